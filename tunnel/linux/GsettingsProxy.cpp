#include "korvel/tunnel/linux/GsettingsProxy.h"

using namespace Qt::StringLiterals;

namespace korvel::tunnel {

namespace {

const QString kTool = u"gsettings"_s;

// gsettings reads values as GVariant text; quoting keeps any host text a plain string.
QString gvariantString(QString text)
{
    text.replace(u'\\', u"\\\\"_s);
    text.replace(u'\'', u"\\'"_s);
    return u'\'' + text + u'\'';
}

// A GVariant string as gsettings prints it ('text' or "text", backslash escapes) as plain text.
QString plainString(QString printed)
{
    printed = printed.trimmed();
    if (printed.size() < 2 || (printed.front() != u'\'' && printed.front() != u'"') || printed.back() != printed.front())
        return printed;
    const QString quoted = printed.mid(1, printed.size() - 2);
    QString text;
    for (qsizetype i = 0; i < quoted.size(); ++i) {
        if (quoted.at(i) == u'\\' && i + 1 < quoted.size())
            ++i;
        text += quoted.at(i);
    }
    return text;
}

QStringList getKey(const QString &schema, const QString &key)
{
    return {u"get"_s, schema, key};
}

QStringList setKey(const QString &schema, const QString &key, const QString &value)
{
    return {u"set"_s, schema, key, value};
}

} // namespace

QCoro::Task<> GsettingsProxy::applyOn(QString host, quint16 port)
{
    // The host and port first: "manual" must never point at a stale SOCKS address.
    co_await runCommand(kTool, setKey(u"org.gnome.system.proxy.socks"_s, u"host"_s, gvariantString(host)));
    co_await runCommand(kTool, setKey(u"org.gnome.system.proxy.socks"_s, u"port"_s, QString::number(port)));
    co_await runCommand(kTool, setKey(u"org.gnome.system.proxy"_s, u"mode"_s, u"'manual'"_s));
}

QCoro::Task<std::optional<ProxyEndpoint>> GsettingsProxy::readCurrent()
{
    const QStringList modeKey = getKey(u"org.gnome.system.proxy"_s, u"mode"_s);
    const QString mode = plainString(co_await commandOutput(kTool, modeKey));
    if (mode != u"manual"_s)
        co_return std::nullopt;
    const QStringList hostKey = getKey(u"org.gnome.system.proxy.socks"_s, u"host"_s);
    const QString host = plainString(co_await commandOutput(kTool, hostKey));
    const QStringList portKey = getKey(u"org.gnome.system.proxy.socks"_s, u"port"_s);
    const QString portText = co_await commandOutput(kTool, portKey);
    bool ok = false;
    const uint port = portText.trimmed().toUInt(&ok);
    if (host.isEmpty() || !ok || port == 0 || port > 65535)
        co_return std::nullopt;
    co_return ProxyEndpoint{host, quint16(port)};
}

QCoro::Task<> GsettingsProxy::applyOff()
{
    co_await runCommand(kTool, setKey(u"org.gnome.system.proxy"_s, u"mode"_s, u"'none'"_s));
}

} // namespace korvel::tunnel
