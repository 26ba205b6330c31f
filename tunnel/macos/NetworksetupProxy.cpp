#include "korvel/tunnel/macos/NetworksetupProxy.h"

#include <exception>

using namespace Qt::StringLiterals;

namespace korvel::tunnel {

namespace {

const QString kTool = u"networksetup"_s;
const QString kService = u"wi-fi"_s;

QStringList arguments(const QString &option, const QString &value, const QString &extra = QString())
{
    QStringList list{option, kService, value};
    if (!extra.isEmpty())
        list.append(extra);
    return list;
}

} // namespace

QCoro::Task<> NetworksetupProxy::applyOn(QString host, quint16 port)
{
    const QString portText = QString::number(port);
    co_await runCommand(kTool, arguments(u"-setwebproxy"_s, host, portText));
    co_await runCommand(kTool, arguments(u"-setsocksfirewallproxy"_s, host, portText));
}

QCoro::Task<std::optional<ProxyEndpoint>> NetworksetupProxy::readCurrent()
{
    // "Enabled: Yes", "Server: 127.0.0.1", "Port: 10807", ... one per line.
    const QStringList query{u"-getsocksfirewallproxy"_s, kService};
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
    if (enabled.compare(u"Yes"_s, Qt::CaseInsensitive) != 0 || server.isEmpty() || !ok || port == 0 || port > 65535)
        co_return std::nullopt;
    co_return ProxyEndpoint{server, quint16(port)};
}

QCoro::Task<> NetworksetupProxy::applyOff()
{
    // Both switches are tried even when the first fails, so as little as possible stays pointed at the core.
    const QStringList options{u"-setsocksfirewallproxystate"_s, u"-setwebproxystate"_s};
    std::exception_ptr firstFailure;
    for (const QString &option : options) {
        try {
            co_await runCommand(kTool, arguments(option, u"off"_s));
        } catch (...) {
            if (!firstFailure)
                firstFailure = std::current_exception();
        }
    }
    if (firstFailure)
        std::rethrow_exception(firstFailure);
}

} // namespace korvel::tunnel
