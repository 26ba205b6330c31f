#pragma once

#include "../proxy/SystemProxy.h"

#include <QHash>
#include <QStringList>

namespace korvel::tunnel {

// macOS: the web and SOCKS proxies of every enabled network service (Wi-Fi, Ethernet, USB and
// Thunderbolt networking, ...) through `networksetup`, so traffic goes to the core whichever
// service carries it. What each service had before is put back on switch-off.
class NetworksetupProxy : public SystemProxy
{
public:
    // One proxy setting of a service, as `networksetup -getwebproxy` or `-getsocksfirewallproxy` tells it.
    struct Setting
    {
        bool enabled = false;
        QString server;
        quint16 port = 0;
        friend bool operator==(const Setting &, const Setting &) = default;
    };
    // The web and the SOCKS proxy of one service.
    struct ServiceSettings
    {
        Setting web;
        Setting socks;
        friend bool operator==(const ServiceSettings &, const ServiceSettings &) = default;
    };

    // The enabled services in the answer of `networksetup -listallnetworkservices`: its first line
    // explains the asterisk, then one service a line, a disabled one marked with a leading "*".
    [[nodiscard]] static QStringList enabledServices(const QString &listing);
    // A `-getwebproxy`/`-getsocksfirewallproxy` answer: "Enabled: Yes", "Server: …", "Port: …", one a line.
    [[nodiscard]] static Setting parseSetting(const QString &answer);
    // The arguments of the calls that put one setting back (`kind` "web" or "socks"), in order.
    [[nodiscard]] static QList<QStringList> restoreCalls(const QString &service, const QString &kind,
                                                         const Setting &previous);

    void adoptReplaced(const QJsonObject &replaced) override;

protected:
    QCoro::Task<> applyOn(QString host, quint16 port) override;
    QCoro::Task<> applyOff() override;
    QCoro::Task<std::optional<ProxyEndpoint>> readCurrent() override;

private:
    // The services' settings as kept with the recovery marker, in the services' order, and back.
    [[nodiscard]] static QJsonObject toJson(const QStringList &services, const QHash<QString, ServiceSettings> &settings);
    static void fromJson(const QJsonObject &json, QStringList *services, QHash<QString, ServiceSettings> *settings);

    QCoro::Task<QStringList> listEnabledServices();
    QCoro::Task<Setting> readSetting(QString service, QString kind);

    // Services this run pointed at the core: switched off again even when the listing fails or no
    // longer names them as enabled.
    QStringList m_pointed;
    // What each of them had before this run pointed it at the core.
    QHash<QString, ServiceSettings> m_replaced;
};

} // namespace korvel::tunnel
