#include "korvel/tunnel/linux/KdeProxy.h"

#include "korvel/tunnel/errors.h"

#include <QStandardPaths>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace korvel::tunnel {

namespace {

// Plasma 6 ships kwriteconfig6, Plasma 5 kwriteconfig5; both take the same arguments.
QString writeTool()
{
    return QStandardPaths::findExecutable(u"kwriteconfig6"_s).isEmpty() ? u"kwriteconfig5"_s : u"kwriteconfig6"_s;
}

QString readTool()
{
    return QStandardPaths::findExecutable(u"kreadconfig6"_s).isEmpty() ? u"kreadconfig5"_s : u"kreadconfig6"_s;
}

QStringList readKey(const QString &key)
{
    return {u"--file"_s, u"kioslaverc"_s, u"--group"_s, u"Proxy Settings"_s, u"--key"_s, key};
}

QStringList writeKey(const QString &key, const QString &value)
{
    return {u"--file"_s, u"kioslaverc"_s, u"--group"_s, u"Proxy Settings"_s, u"--key"_s, key, value};
}

// KIO's ProxyType values.
const QString kNoProxy = u"0"_s;
const QString kManualProxy = u"1"_s;

} // namespace

bool KdeProxy::isRunningDesktop(const QString &xdgCurrentDesktop)
{
    const QStringList desktops = xdgCurrentDesktop.split(u':', Qt::SkipEmptyParts);
    return std::any_of(desktops.cbegin(), desktops.cend(),
                       [](const QString &desktop) { return desktop.compare(u"KDE"_s, Qt::CaseInsensitive) == 0; });
}

QCoro::Task<> KdeProxy::applyOn(QString host, quint16 port)
{
    // KIO keeps a manual proxy as "scheme://host port": a host with white space would not read back.
    if (host.isEmpty() || std::any_of(host.cbegin(), host.cend(), [](QChar c) { return c.isSpace(); }))
        throw SystemProxyError(u"the proxy host is not usable for KDE"_s);
    const QString tool = writeTool();
    // The address first: manual mode must never point at a stale SOCKS address.
    const QStringList address = writeKey(u"socksProxy"_s, u"socks://%1 %2"_s.arg(host).arg(port));
    co_await runCommand(tool, address);
    const QStringList manual = writeKey(u"ProxyType"_s, kManualProxy);
    co_await runCommand(tool, manual);
    co_await notifyReparse();
}

QCoro::Task<std::optional<ProxyEndpoint>> KdeProxy::readCurrent()
{
    const QString tool = readTool();
    const QStringList type = readKey(u"ProxyType"_s);
    const QString proxyType = co_await commandOutput(tool, type);
    if (proxyType.trimmed() != kManualProxy)
        co_return std::nullopt;
    const QStringList socks = readKey(u"socksProxy"_s);
    // "socks://host port", or "host:port" as older settings dialogs wrote it.
    const QString socksValue = co_await commandOutput(tool, socks);
    QString address = socksValue.trimmed();
    if (const qsizetype scheme = address.indexOf(u"://"_s); scheme >= 0)
        address = address.mid(scheme + 3);
    qsizetype split = address.lastIndexOf(u' ');
    if (split < 0)
        split = address.lastIndexOf(u':');
    if (split <= 0)
        co_return std::nullopt;
    const QString host = address.left(split).trimmed();
    bool ok = false;
    const uint port = address.mid(split + 1).trimmed().toUInt(&ok);
    if (host.isEmpty() || !ok || port == 0 || port > 65535)
        co_return std::nullopt;
    co_return ProxyEndpoint{host, quint16(port)};
}

QCoro::Task<> KdeProxy::applyOff()
{
    const QString tool = writeTool();
    const QStringList none = writeKey(u"ProxyType"_s, kNoProxy);
    co_await runCommand(tool, none);
    co_await notifyReparse();
}

QCoro::Task<> KdeProxy::notifyReparse()
{
    const QString program = u"dbus-send"_s;
    const QStringList arguments{u"--type=signal"_s, u"/KIO/Scheduler"_s,
                                u"org.kde.KIO.Scheduler.reparseSlaveConfiguration"_s, u"string:"_s};
    try {
        co_await runCommand(program, arguments);
    } catch (const SystemProxyError &) {
        // The settings are written; applications started from now on read them anyway.
    }
}

} // namespace korvel::tunnel
