#include "CoreFixture.h"

#include <korvel/tunnel/vpn_connection_detector.h>

#include <QProcess>
#include <QTest>

#include <sched.h>

#include <cerrno>
#include <cstring>

using namespace korvel::tunnel;
using namespace korvel::testing;
using namespace Qt::StringLiterals;

namespace {

// One interface to create: its name and the addresses (CIDR) it holds.
struct Interface
{
    QString name;
    QStringList addresses;
};
using Interfaces = QList<Interface>;

QString run(const QStringList &arguments)
{
    QProcess ip;
    ip.setProcessChannelMode(QProcess::MergedChannels);
    ip.start(u"ip"_s, arguments);
    if (!ip.waitForFinished(10000) || ip.exitCode() != 0)
        return u"ip %1: %2"_s.arg(arguments.join(u' '), QString::fromLocal8Bit(ip.readAll()).trimmed());
    return QString();
}

} // namespace

Q_DECLARE_METATYPE(Interface)

class TestTunnelVpnDetector : public QObject
{
    Q_OBJECT
private slots:
    void detectsVpnInterfacesByName_data()
    {
        QTest::addColumn<Interfaces>("interfaces");
        QTest::addColumn<bool>("active");
        QTest::newRow("utun0 with IPv4") << Interfaces{{u"utun0"_s, {u"10.8.0.2/24"_s}}} << true;
        QTest::newRow("utun0 with global IPv6") << Interfaces{{u"utun0"_s, {u"2001:db8::2/64"_s}}} << true;
        QTest::newRow("utun3 with link-local IPv6 only") << Interfaces{{u"utun3"_s, {u"fe80::3/64"_s}}} << false;
        QTest::newRow("tun with a loopback address only") << Interfaces{{u"tun7"_s, {u"127.0.0.7/8"_s}}} << false;
        QTest::newRow("PPP0 compared in lower case") << Interfaces{{u"PPP0"_s, {u"10.64.0.5/32"_s}}} << true;
        QTest::newRow("openvpn0") << Interfaces{{u"openvpn0"_s, {u"10.9.0.1/24"_s}}} << true;
        QTest::newRow("ordinary names only")
            << Interfaces{{u"en0"_s, {u"192.168.1.20/24"_s}}, {u"lo0"_s, {u"10.1.1.1/32"_s}}, {u"bridge0"_s, {u"172.16.0.1/16"_s}}}
            << false;
        QTest::newRow("vpn beside ordinary interfaces")
            << Interfaces{{u"en0"_s, {u"192.168.1.20/24"_s}}, {u"wireguard1"_s, {u"10.2.0.2/32"_s}}} << true;
        QTest::newRow("no interfaces at all") << Interfaces{} << false;
    }
    void detectsVpnInterfacesByName()
    {
        QFETCH(Interfaces, interfaces);
        QFETCH(bool, active);

        // A fresh private network namespace for this thread (and the ip tools it starts) per row.
        if (::unshare(CLONE_NEWNET) != 0)
            QSKIP(qPrintable(u"cannot create a private network namespace (%1); run as root to test VPN detection"_s.arg(
                QString::fromLocal8Bit(std::strerror(errno)))));
        for (const Interface &interface : interfaces) {
            const QString failure = run({u"tuntap"_s, u"add"_s, u"dev"_s, interface.name, u"mode"_s, u"tun"_s});
            if (!failure.isEmpty())
                QSKIP(qPrintable(u"cannot create a tun interface (is /dev/net/tun there?): "_s + failure));
            QCOMPARE(run({u"link"_s, u"set"_s, interface.name, u"up"_s}), QString());
            for (const QString &address : interface.addresses) {
                QStringList arguments{u"addr"_s, u"add"_s, address, u"dev"_s, interface.name};
                if (address.contains(u':'))
                    arguments.append(u"nodad"_s);
                QCOMPARE(run(arguments), QString());
            }
        }

        const auto result = runToCompletion(VpnConnectionDetector::isVpnActive());
        QVERIFY(result.finished);
        QVERIFY(result.value.has_value());
        QCOMPARE(*result.value, active);
    }
};

QTEST_GUILESS_MAIN(TestTunnelVpnDetector)
#include "tst_tunnel_vpn_detector.moc"
