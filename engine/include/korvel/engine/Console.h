#pragma once

#include <QDebug>
#include <QString>

namespace korvel {

// Writes one unformatted diagnostic line. Goes through Qt's message handler so tests can capture it.
// Never pass secrets here: no key, link, e-mail, service reply or core configuration.
inline void consoleLine(const QString &line)
{
    qInfo().noquote() << line;
}

} // namespace korvel
