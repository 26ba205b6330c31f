#include "standard_directories.h"

#include "korvel/engine/Channels.h"

#include <stdexcept>

using namespace Qt::StringLiterals;

namespace korvel {

StandardDirectories::StandardDirectories(engine::BinaryMessenger *messenger)
    : m_channel(messenger, channels::standardDirectories)
{
}

QCoro::Task<QString> StandardDirectories::documentsDirectory() const
{
    return ask(u"getApplicationDocumentsDirectory"_s);
}

QCoro::Task<QString> StandardDirectories::applicationSupportDirectory() const
{
    return ask(u"getApplicationSupportDirectory"_s);
}

QCoro::Task<QString> StandardDirectories::ask(QString method) const
{
    const QVariant reply = co_await m_channel.invoke(method);
    const QString path = reply.toString();
    if (path.isEmpty())
        throw std::runtime_error("the folder is not known on this system");
    co_return path;
}

} // namespace korvel
