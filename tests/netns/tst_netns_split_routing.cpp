// "Мимо VPN" in the whole-system mode with real packets: what the lists send past the tunnel
// reaches the lab's local site directly (the router lets it through and counts it; the VPN server
// never hears of it), while the first site still comes only through the tunnel. By name (looked up
// at the network's own resolver), by range, TCP and UDP; the other direction; a change of the lists
// while on; repeated switch-ons; and the kill switch's block, which lets nothing of the lists out.
#include "CoreFixture.h"
#include "NetnsLab.h"

#include <korvel/tunnel/linux/HelperSystemTunnel.h>

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>

using namespace Qt::StringLiterals;
using korvel::testing::NetnsLab;
using korvel::testing::runToCompletion;
using korvel::tunnel::HelperSystemTunnel;
using korvel::tunnel::SplitRouting;
using korvel::tunnel::SystemTunnelRequest;

namespace {

// The lab's resolver zones as the Russian sites' preset names them.
const QStringList kPresetZones{u"ru"_s, u"xn--p1ai"_s, u"su"_s};

SplitRouting routing(const QStringList &domains, const QStringList &networks,
                     SplitRouting::Direction direction = SplitRouting::Direction::allButListed)
{
    SplitRouting split;
    split.direction = direction;
    split.domains = domains;
    split.networks = networks;
    return split;
}

// A page of the lab's sites ends with the address that asked for it.
bool cameThroughTunnel(const QByteArray &page)
{
    return page.contains(" 198.51.100.2") || page.contains(" 2001:db8:a::2");
}

bool cameDirectly(const QByteArray &page)
{
    return page.contains(" 192.0.2.2") || page.contains(" 2001:db8:c::2");
}

} // namespace

class TestNetnsSplitRouting : public QObject
{
    Q_OBJECT

private:
    NetnsLab m_lab;
    QTemporaryDir m_folder;
    QString m_launcher;
    QString m_before; // the client's ruleset and rules before any switch-on

    SystemTunnelRequest request(const SplitRouting &split, bool killSwitch = false) const
    {
        SystemTunnelRequest wanted = m_lab.systemTunnelRequest(killSwitch);
        wanted.routing = split;
        return wanted;
    }

    std::unique_ptr<HelperSystemTunnel> tunnel() const { return NetnsLab::helperTunnel(m_launcher); }

    // A program that ignores the proxy settings, run as another user.
    QByteArray fetch(const QString &url, bool v6 = false) const
    {
        QStringList command{u"curl"_s, u"-s"_s, u"-m"_s, u"10"_s};
        if (v6)
            command << u"-6"_s;
        const NetnsLab::Result result = m_lab.runInClient(command << url, NetnsLab::As::nobody);
        return result.output + result.errors;
    }

    // One datagram as another user: true when this machine let it out (no EPERM at the send).
    bool datagramLeaves(const QString &address) const
    {
        const QString family = address.contains(u':') ? u"AF_INET6"_s : u"AF_INET"_s;
        const QString script = u"import socket; s = socket.socket(socket.%1, socket.SOCK_DGRAM); "
                               "s.sendto(b'x', ('%2', 9))"_s.arg(family, address);
        return m_lab.runInClient({u"/usr/bin/python3"_s, u"-c"_s, script}, NetnsLab::As::nobody).exitCode == 0;
    }

    QString url(const QString &host) const
    {
        return host.contains(u':') ? u"http://[%1]/"_s.arg(host) : u"http://%1/"_s.arg(host);
    }

    // Nothing of the local site in the VPN server's log: neither its name nor its addresses.
    bool vpnServerNeverHeardOfListedSite() const
    {
        const QString log = m_lab.accessLog();
        return !log.contains(u"korvel.ru"_s) && !log.contains(m_lab.value(u"LISTED4"_s))
               && !log.contains(m_lab.value(u"LISTED6"_s));
    }

private slots:
    void initTestCase()
    {
        if (const auto why = NetnsLab::unavailableReason())
            QSKIP(qPrintable(*why));
        QString error;
        m_launcher = m_folder.filePath(u"in-client"_s);
        QVERIFY2(m_lab.upWithUserCore(m_launcher, &error), qPrintable(error));
        m_before = m_lab.clientNetworkState();
        // Without the client, the local site answers the client itself.
        QVERIFY(cameDirectly(fetch(u"http://shop.korvel.ru/"_s)));
    }

    void init()
    {
        QString error;
        if (!m_lab.userCorePid())
            QVERIFY2(m_lab.startUserCore(&error), qPrintable(error));
        // The last packets of an earlier case's connections settle first.
        QTest::qWait(300);
        m_lab.resetDirectPackets();
        m_lab.resetListedDirectPackets();
    }

    void cleanup() { m_lab.runInClient({NetnsLab::helperProgram(), u"--cleanup"_s}); }

    void cleanupTestCase() { m_lab.down(); }

    // The preset's zones: a name in them is looked up at the network's resolver and reached
    // directly; any other name is looked up and reached through the tunnel only.
    void presetByName_data()
    {
        QTest::addColumn<bool>("v6");
        QTest::newRow("IPv4") << false;
        QTest::newRow("IPv6") << true;
    }

    void presetByName()
    {
        QFETCH(bool, v6);
        const auto system = tunnel();
        const auto up = runToCompletion(system->up(request(routing(kPresetZones, {}))), 30000);
        QVERIFY2(up.ok(), qPrintable(up.error));
        const qsizetype asked = m_lab.resolverQuestions().size();

        const QByteArray local = fetch(u"http://shop.korvel.ru/"_s, v6);
        QVERIFY2(local.startsWith("korvel-local-site") && cameDirectly(local), local.constData());
        QVERIFY(m_lab.listedDirectPackets() > 0);
        const QStringList questions = m_lab.resolverQuestions().mid(asked);
        QVERIFY2(!questions.isEmpty() && questions.filter(u"shop.korvel.ru"_s).size() == questions.size(),
                 qPrintable(questions.join(u"; "_s)));

        const QByteArray far = fetch(u"http://site.korvel.test/"_s, v6);
        QVERIFY2(far.startsWith("korvel-site") && cameThroughTunnel(far), far.constData());
        QVERIFY(m_lab.accessLog().contains(u"site.korvel.test"_s));
        QCOMPARE(m_lab.resolverQuestions().mid(asked).filter(u"site.korvel.test"_s), QStringList());
        QVERIFY2(vpnServerNeverHeardOfListedSite(), qPrintable(m_lab.accessLog()));
        QTest::qWait(500);
        QCOMPARE(m_lab.directPackets(), 0);

        QVERIFY(runToCompletion(system->down()).ok());
        QCOMPARE(m_lab.clientNetworkState(), m_before);
    }

    // An own-list range: that address goes directly, TCP and UDP alike; the first site's does not.
    void byRange_data()
    {
        QTest::addColumn<QString>("range");
        QTest::addColumn<QString>("listed");
        QTest::addColumn<QString>("other");
        QTest::addColumn<bool>("udp");
        const QString listed4 = u"203.0.113.3"_s, listed6 = u"2001:db8:5::3"_s;
        QTest::newRow("TCP, IPv4") << u"203.0.113.3/32"_s << listed4 << u"203.0.113.2"_s << false;
        QTest::newRow("TCP, IPv6") << u"2001:db8:5::3/128"_s << listed6 << u"2001:db8:5::2"_s << false;
        QTest::newRow("UDP, IPv4") << u"203.0.113.3/32"_s << listed4 << u"203.0.113.2"_s << true;
        QTest::newRow("UDP, IPv6") << u"2001:db8:5::3/128"_s << listed6 << u"2001:db8:5::2"_s << true;
    }

    void byRange()
    {
        QFETCH(QString, range);
        QFETCH(QString, listed);
        QFETCH(QString, other);
        QFETCH(bool, udp);
        const auto system = tunnel();
        QVERIFY(runToCompletion(system->up(request(routing({}, {range}))), 30000).ok());
        if (udp) {
            QVERIFY(datagramLeaves(listed));
            QTRY_VERIFY(m_lab.listedDirectPackets() > 0);
            // Not listed: through the tunnel, as all other UDP is (never sent directly).
            m_lab.resetDirectPackets();
            QVERIFY(datagramLeaves(other));
            QTest::qWait(300);
            QCOMPARE(m_lab.directPackets(), 0);
        } else {
            const QByteArray local = fetch(url(listed));
            QVERIFY2(local.startsWith("korvel-local-site") && cameDirectly(local), local.constData());
            QVERIFY(m_lab.listedDirectPackets() > 0);
            const QByteArray far = fetch(url(other));
            QVERIFY2(far.startsWith("korvel-site") && cameThroughTunnel(far), far.constData());
        }
        QVERIFY2(vpnServerNeverHeardOfListedSite(), qPrintable(m_lab.accessLog()));
        QTest::qWait(500);
        QCOMPARE(m_lab.directPackets(), 0);
        QVERIFY(runToCompletion(system->down()).ok());
        QCOMPARE(m_lab.clientNetworkState(), m_before);
    }

    // "Через VPN только список": the listed site comes through the tunnel, everything else
    // directly; every look-up still goes through the tunnel.
    void onlyListedInverts_data()
    {
        QTest::addColumn<SplitRouting>("split");
        const auto only = SplitRouting::Direction::onlyListed;
        QTest::newRow("by range") << routing({}, {u"203.0.113.2/32"_s, u"2001:db8:5::2/128"_s}, only);
        QTest::newRow("by name") << routing({u"site.korvel.test"_s}, {}, only);
    }

    void onlyListedInverts()
    {
        QFETCH(SplitRouting, split);
        const auto system = tunnel();
        QVERIFY(runToCompletion(system->up(request(split)), 30000).ok());
        const qsizetype asked = m_lab.resolverQuestions().size();
        const QByteArray far = fetch(u"http://site.korvel.test/"_s);
        QVERIFY2(far.startsWith("korvel-site") && cameThroughTunnel(far), far.constData());
        const QByteArray local = fetch(url(m_lab.value(u"LISTED4"_s)));
        QVERIFY2(local.startsWith("korvel-local-site") && cameDirectly(local), local.constData());
        const QByteArray local6 = fetch(url(m_lab.value(u"LISTED6"_s)));
        QVERIFY2(local6.startsWith("korvel-local-site") && cameDirectly(local6), local6.constData());
        QVERIFY(datagramLeaves(m_lab.value(u"LISTED4"_s)));
        QCOMPARE(m_lab.resolverQuestions().mid(asked), QStringList());
        QVERIFY2(vpnServerNeverHeardOfListedSite(), qPrintable(m_lab.accessLog()));
        QTest::qWait(500);
        QCOMPARE(m_lab.directPackets(), 0);
        QVERIFY(runToCompletion(system->down()).ok());
        QCOMPARE(m_lab.clientNetworkState(), m_before);
    }

    // A change of the lists while on takes effect at once, through the same helper (no new
    // consent), and a download through the tunnel goes on undisturbed.
    void changeWhileOn()
    {
        const auto system = tunnel();
        QVERIFY(runToCompletion(system->up(request({})), 30000).ok());
        const qint64 helper = system->helperPid();
        const QString local = url(m_lab.value(u"LISTED4"_s));
        QVERIFY(cameThroughTunnel(fetch(local)));

        QProcess download;
        const QStringList line = m_lab.inNamespace(
            m_lab.value(u"CLIENT"_s), {u"setpriv"_s, u"--reuid=nobody"_s, u"--regid=nogroup"_s, u"--clear-groups"_s,
                                       u"curl"_s, u"-s"_s, u"--limit-rate"_s, u"256k"_s, u"-o"_s, u"/dev/null"_s,
                                       u"http://%1:8081/"_s.arg(m_lab.value(u"SITE4"_s))});
        download.start(line.first(), line.mid(1));
        QVERIFY(download.waitForStarted(5000));
        QTest::qWait(1000);

        QVERIFY(runToCompletion(system->up(request(routing({}, {u"203.0.113.3/32"_s})))).ok());
        QCOMPARE(system->helperPid(), helper);
        const QByteArray direct = fetch(local);
        QVERIFY2(cameDirectly(direct), direct.constData());

        QVERIFY(runToCompletion(system->up(request({})), 30000).ok());
        QCOMPARE(system->helperPid(), helper);
        QVERIFY(cameThroughTunnel(fetch(local)));
        // 32 MiB at 256 KiB/s: still going, over the same connection, after both changes.
        QTest::qWait(1000);
        QCOMPARE(download.state(), QProcess::Running);
        download.kill();
        download.waitForFinished(5000);

        QVERIFY(runToCompletion(system->down()).ok());
        QCOMPARE(m_lab.clientNetworkState(), m_before);
    }

    // On and off again with lists (and the kill switch in one round) leaves the ruleset, the rules
    // and the tables as they were.
    void onOffRepeated()
    {
        const auto system = tunnel();
        for (int round = 0; round < 3; ++round) {
            const SplitRouting split = routing(kPresetZones, {u"198.51.100.0/24"_s, u"2001:db8:5::3/128"_s});
            QVERIFY(runToCompletion(system->up(request(split, round == 1)), 30000).ok());
            QVERIFY(cameDirectly(fetch(u"http://shop.korvel.ru/"_s)));
            QVERIFY(runToCompletion(system->down()).ok());
            QCOMPARE(m_lab.clientNetworkState(), m_before);
        }
    }

    // The kill switch: while the tunnel serves, listed sites go directly through its block too;
    // once the tunnel ends unasked, the block that stays lets nothing of the lists out.
    void killSwitchBlocksListedOnceTheTunnelEnds()
    {
        auto system = tunnel();
        const SplitRouting split = routing(kPresetZones, {u"203.0.113.3/32"_s});
        QVERIFY(runToCompletion(system->up(request(split, true)), 30000).ok());
        QVERIFY(cameDirectly(fetch(u"http://shop.korvel.ru/"_s)));
        QVERIFY(cameDirectly(fetch(url(m_lab.value(u"LISTED4"_s)))));

        QSignalSpy ended(system.get(), &HelperSystemTunnel::endedUnasked);
        QCOMPARE(::kill(pid_t(m_lab.userCorePid()), SIGKILL), 0);
        QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, 8000);
        QCOMPARE(m_lab.runInClient({u"nft"_s, u"list"_s, u"tables"_s}).output, QByteArray("table inet korvel_vpn_block\n"));
        m_lab.resetListedDirectPackets();
        QVERIFY(!fetch(url(m_lab.value(u"LISTED4"_s))).startsWith("korvel-local-site"));
        QVERIFY(!fetch(url(m_lab.value(u"LISTED6"_s))).startsWith("korvel-local-site"));
        QVERIFY(!datagramLeaves(m_lab.value(u"LISTED4"_s)));
        const qsizetype asked = m_lab.resolverQuestions().size();
        QVERIFY(m_lab.runInClient({u"getent"_s, u"ahosts"_s, u"shop.korvel.ru"_s}, NetnsLab::As::nobody).exitCode != 0);
        QCOMPARE(m_lab.resolverQuestions().mid(asked), QStringList());
        QCOMPARE(m_lab.listedDirectPackets(), 0);

        QVERIFY(runToCompletion(system->down()).ok());
        QCOMPARE(m_lab.clientNetworkState(), m_before);
    }
};

QTEST_GUILESS_MAIN(TestNetnsSplitRouting)
#include "tst_netns_split_routing.moc"
