#include "korvel/tunnel/macos/NetworksetupProxy.h"

#include "korvel/tunnel/errors.h"

#include <QJsonArray>

#include <exception>

using namespace Qt::StringLiterals;

namespace korvel::tunnel {

namespace {

const QString kTool = u"networksetup"_s;
const QString kWeb = u"web"_s;
const QString kSocks = u"socks"_s;

QString getOption(const QString &kind)
{
    return kind == kWeb ? u"-getwebproxy"_s : u"-getsocksfirewallproxy"_s;
}
QString setOption(const QString &kind)
{
    return kind == kWeb ? u"-setwebproxy"_s : u"-setsocksfirewallproxy"_s;
}
QString stateOption(const QString &kind)
{
    return kind == kWeb ? u"-setwebproxystate"_s : u"-setsocksfirewallproxystate"_s;
}

QJsonObject settingJson(const NetworksetupProxy::Setting &setting)
{
    return {{u"enabled"_s, setting.enabled}, {u"server"_s, setting.server}, {u"port"_s, int(setting.port)}};
}

NetworksetupProxy::Setting settingFromJson(const QJsonValue &value)
{
    const QJsonObject object = value.toObject();
    const int port = object.value(u"port"_s).toInt(0);
    NetworksetupProxy::Setting setting{object.value(u"enabled"_s).toBool(false), object.value(u"server"_s).toString(),
                                       quint16(port > 0 && port <= 65535 ? port : 0)};
    if (setting.server.isEmpty() || setting.port == 0)
        setting = {};
    return setting;
}

} // namespace

NetworksetupProxy::Setting NetworksetupProxy::parseSetting(const QString &answer)
{
    QString enabled;
    QString server;
    QString portText;
    for (const QString &line : answer.split(u'\n')) {
        const qsizetype colon = line.indexOf(u':');
        if (colon < 0)
            continue;
        const QString key = line.left(colon).trimmed();
        const QString value = line.mid(colon + 1).trimmed();
        if (key == u"Enabled"_s)
            enabled = value;
        else if (key == u"Server"_s)
            server = value;
        else if (key == u"Port"_s)
            portText = value;
    }
    bool ok = false;
    const uint port = portText.toUInt(&ok);
    if (server.isEmpty() || !ok || port == 0 || port > 65535)
        return Setting{enabled.compare(u"Yes"_s, Qt::CaseInsensitive) == 0, QString(), 0};
    return Setting{enabled.compare(u"Yes"_s, Qt::CaseInsensitive) == 0, server, quint16(port)};
}

QList<QStringList> NetworksetupProxy::restoreCalls(const QString &service, const QString &kind, const Setting &previous)
{
    // Setting the server switches that proxy on; one that was off goes off again, keeping its server.
    const bool hasServer = !previous.server.isEmpty() && previous.port != 0;
    QList<QStringList> calls;
    if (hasServer)
        calls.append({setOption(kind), service, previous.server, QString::number(previous.port)});
    if (!hasServer || !previous.enabled)
        calls.append({stateOption(kind), service, u"off"_s});
    return calls;
}

QJsonObject NetworksetupProxy::toJson(const QStringList &services, const QHash<QString, ServiceSettings> &settings)
{
    QJsonArray list;
    for (const QString &service : services) {
        const auto found = settings.constFind(service);
        if (found == settings.constEnd())
            continue;
        list.append(QJsonObject{{u"service"_s, service}, {kWeb, settingJson(found->web)}, {kSocks, settingJson(found->socks)}});
    }
    return {{u"networksetup"_s, list}};
}

void NetworksetupProxy::fromJson(const QJsonObject &json, QStringList *services, QHash<QString, ServiceSettings> *settings)
{
    for (const QJsonValue &entry : json.value(u"networksetup"_s).toArray()) {
        const QJsonObject object = entry.toObject();
        const QString service = object.value(u"service"_s).toString();
        if (service.isEmpty())
            continue;
        if (!services->contains(service))
            services->append(service);
        if (!settings->contains(service))
            settings->insert(service, {settingFromJson(object.value(kWeb)), settingFromJson(object.value(kSocks))});
    }
}

void NetworksetupProxy::adoptReplaced(const QJsonObject &replaced)
{
    fromJson(replaced, &m_pointed, &m_replaced);
}

QStringList NetworksetupProxy::enabledServices(const QString &listing)
{
    QStringList lines = listing.split(u'\n');
    if (!lines.isEmpty())
        lines.removeFirst();
    QStringList services;
    for (QString &line : lines) {
        if (line.endsWith(u'\r'))
            line.chop(1);
        if (!line.trimmed().isEmpty() && !line.startsWith(u'*'))
            services.append(line);
    }
    return services;
}

QCoro::Task<QStringList> NetworksetupProxy::listEnabledServices()
{
    const QStringList query{u"-listallnetworkservices"_s};
    const QString listing = co_await commandOutput(kTool, query);
    co_return enabledServices(listing);
}

QCoro::Task<NetworksetupProxy::Setting> NetworksetupProxy::readSetting(QString service, QString kind)
{
    const QStringList query{getOption(kind), service};
    const QString answer = co_await commandOutput(kTool, query);
    co_return parseSetting(answer);
}

QCoro::Task<> NetworksetupProxy::applyOn(QString host, quint16 port)
{
    const QStringList services = co_await listEnabledServices();
    // Connected with nothing pointed at the core would be a failure reported as success.
    if (services.isEmpty())
        throw SystemProxyError(u"networksetup lists no enabled network service"_s);
    // What each service has now is read before anything changes and kept with the marker, so the
    // switch-off (or the next start, after an unclean end) puts the user's own proxy back. A service
    // already pointed at the core by this run keeps what it had before that.
    const auto isOurs = [&host, port](const Setting &setting) { return setting.server == host && setting.port == port; };
    for (const QString &service : services) {
        if (m_replaced.contains(service))
            continue;
        const Setting web = co_await readSetting(service, kWeb);
        const Setting socks = co_await readSetting(service, kSocks);
        ServiceSettings before{web, socks};
        // Our own address left over from an earlier run, on or off, is nothing to put back.
        for (Setting *setting : {&before.web, &before.socks}) {
            if (isOurs(*setting))
                *setting = {};
        }
        m_replaced.insert(service, before);
    }
    for (const QString &service : services) {
        if (!m_pointed.contains(service))
            m_pointed.append(service);
    }
    keepReplaced(toJson(m_pointed, m_replaced));
    const QString portText = QString::number(port);
    for (const QString &service : services) {
        // Named arguments: g++ 12 may destroy temporaries in a co_await operand twice.
        const QStringList web{u"-setwebproxy"_s, service, host, portText};
        co_await runCommand(kTool, web);
        const QStringList socks{u"-setsocksfirewallproxy"_s, service, host, portText};
        co_await runCommand(kTool, socks);
    }
}

QCoro::Task<> NetworksetupProxy::applyOff()
{
    // Every switch of every service is tried even when one fails, so as little as possible stays
    // pointed at the core; the first failure is reported at the end.
    std::exception_ptr firstFailure;
    QStringList services;
    try {
        services = co_await listEnabledServices();
    } catch (...) {
        firstFailure = std::current_exception();
    }
    for (const QString &service : std::as_const(m_pointed)) {
        if (!services.contains(service))
            services.append(service);
    }
    // SOCKS first, then web, each put back as it was before the switch-on (off when unknown).
    for (const QString &service : std::as_const(services)) {
        const ServiceSettings before = m_replaced.value(service);
        const QList<QStringList> calls = restoreCalls(service, kSocks, before.socks) + restoreCalls(service, kWeb, before.web);
        for (const QStringList &call : calls) {
            try {
                co_await runCommand(kTool, call);
            } catch (...) {
                if (!firstFailure)
                    firstFailure = std::current_exception();
            }
        }
    }
    if (firstFailure)
        std::rethrow_exception(firstFailure);
    m_pointed.clear();
    m_replaced.clear();
}

QCoro::Task<std::optional<ProxyEndpoint>> NetworksetupProxy::readCurrent()
{
    // The first enabled service whose SOCKS proxy is on; its answer is "Enabled: Yes",
    // "Server: 127.0.0.1", "Port: 10807", ... one per line.
    const QStringList services = co_await listEnabledServices();
    for (const QString &service : services) {
        const Setting socks = co_await readSetting(service, kSocks);
        if (socks.enabled && !socks.server.isEmpty() && socks.port != 0)
            co_return ProxyEndpoint{socks.server, socks.port};
    }
    co_return std::nullopt;
}

} // namespace korvel::tunnel
