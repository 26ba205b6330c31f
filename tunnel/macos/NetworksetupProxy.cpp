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
