#include "korvel/tunnel/macos/NetworksetupProxy.h"

#include "korvel/tunnel/errors.h"

#include <exception>

using namespace Qt::StringLiterals;

namespace korvel::tunnel {

namespace {

const QString kTool = u"networksetup"_s;

} // namespace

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

QCoro::Task<> NetworksetupProxy::applyOn(QString host, quint16 port)
{
    const QStringList services = co_await listEnabledServices();
    // Connected with nothing pointed at the core would be a failure reported as success.
    if (services.isEmpty())
        throw SystemProxyError(u"networksetup lists no enabled network service"_s);
    const QString portText = QString::number(port);
    for (const QString &service : services) {
        if (!m_pointed.contains(service))
            m_pointed.append(service);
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
    const QStringList options{u"-setsocksfirewallproxystate"_s, u"-setwebproxystate"_s};
    for (const QString &service : std::as_const(services)) {
        for (const QString &option : options) {
            try {
                const QStringList off{option, service, u"off"_s};
                co_await runCommand(kTool, off);
            } catch (...) {
                if (!firstFailure)
                    firstFailure = std::current_exception();
            }
        }
    }
    if (firstFailure)
        std::rethrow_exception(firstFailure);
    m_pointed.clear();
}

QCoro::Task<std::optional<ProxyEndpoint>> NetworksetupProxy::readCurrent()
{
    // The first enabled service whose SOCKS proxy is on; its answer is "Enabled: Yes",
    // "Server: 127.0.0.1", "Port: 10807", ... one per line.
    const QStringList services = co_await listEnabledServices();
    for (const QString &service : services) {
        const QStringList query{u"-getsocksfirewallproxy"_s, service};
        const QString output = co_await commandOutput(kTool, query);
        QString enabled;
        QString server;
        QString portText;
        for (const QString &line : output.split(u'\n')) {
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
        if (enabled.compare(u"Yes"_s, Qt::CaseInsensitive) == 0 && !server.isEmpty() && ok && port > 0 && port <= 65535)
            co_return ProxyEndpoint{server, quint16(port)};
    }
    co_return std::nullopt;
}

} // namespace korvel::tunnel
