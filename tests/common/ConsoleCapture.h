#pragma once

// Collects console lines (qInfo/qWarning text) while it lives; one capture at a time. Header-only,
// so tests that do not link the core fixture library use it too.

#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace korvel::testing {

class ConsoleCapture
{
public:
    ConsoleCapture()
    {
        s_active = this;
        m_previous = qInstallMessageHandler(&ConsoleCapture::handler);
    }
    ~ConsoleCapture()
    {
        qInstallMessageHandler(m_previous);
        s_active = nullptr;
    }
    ConsoleCapture(const ConsoleCapture &) = delete;
    ConsoleCapture &operator=(const ConsoleCapture &) = delete;
    [[nodiscard]] QStringList lines() const { return m_lines; }
    [[nodiscard]] QString joined() const { return m_lines.join(u'\n'); }

private:
    static void handler(QtMsgType, const QMessageLogContext &, const QString &message)
    {
        if (s_active)
            s_active->m_lines.append(message);
    }
    static inline ConsoleCapture *s_active = nullptr;
    QStringList m_lines;
    QtMessageHandler m_previous = nullptr;
};

} // namespace korvel::testing
