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

QCoro::Task<> GsettingsProxy::applyOff()
{
    co_await runCommand(kTool, setKey(u"org.gnome.system.proxy"_s, u"mode"_s, u"'none'"_s));
}

} // namespace korvel::tunnel
