#include "korvel/tunnel/host_lookup.h"

#include "wait_until.h"

#include <QHostInfo>
#include <QObject>
#include <QPointer>

#include <memory>
#include <optional>

using namespace std::chrono_literals;

namespace korvel::tunnel {

QCoro::Task<QList<QHostAddress>> lookUpHost(QString host, std::chrono::milliseconds bound)
{
    if (const QHostAddress literal(host); !literal.isNull())
        co_return QList<QHostAddress>{literal};
    if (host.isEmpty())
        co_return QList<QHostAddress>{};

    // The answer lands in shared state, so a lookup that outlives the bound writes nowhere harmful.
    // It is not aborted (Qt then never frees its callback): the context lives until the answer
    // lands, however late, and goes with it.
    auto answer = std::make_shared<std::optional<QList<QHostAddress>>>();
    auto *context = new QObject;
    QHostInfo::lookupHost(host, context, [answer, context](const QHostInfo &info) {
        *answer = info.error() == QHostInfo::NoError ? info.addresses() : QList<QHostAddress>{};
        context->deleteLater();
    });
    // The wait reads the answer through a plain pointer; `answer` here keeps it alive.
    const std::optional<QList<QHostAddress>> *landed = answer.get();
    const auto hasLanded = [landed] { return landed->has_value(); };
    const bool answered = co_await waitUntil(hasLanded, bound, 2ms);
    co_return answered ? **answer : QList<QHostAddress>{};
}

QHostAddress preferredAddress(const QList<QHostAddress> &addresses)
{
    for (const QHostAddress &address : addresses) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol)
            return address;
    }
    return addresses.isEmpty() ? QHostAddress() : addresses.first();
}

} // namespace korvel::tunnel
