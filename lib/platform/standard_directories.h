#pragma once

#include "korvel/engine/MethodChannel.h"

#include <QCoroTask>
#include <QString>

namespace korvel {

// The standard-directories facility: asks the host's plug-in for the user's folders.
class StandardDirectories
{
public:
    explicit StandardDirectories(engine::BinaryMessenger *messenger);

    // Throws when the plug-in fails or knows no such folder.
    QCoro::Task<QString> documentsDirectory() const;
    QCoro::Task<QString> applicationSupportDirectory() const;

private:
    QCoro::Task<QString> ask(QString method) const;

    engine::MethodChannel m_channel;
};

} // namespace korvel
