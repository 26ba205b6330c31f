// The whole-system mode's privileged side with real packets: the helper and a user core in the
// client namespace of the test network, programs that ignore the proxy settings, and what the router
// and the VPN server saw.
#include "CoreFixture.h"
#include "NetnsLab.h"

#include <korvel/tunnel/linux/HelperSystemTunnel.h>

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using korvel::testing::NetnsLab;
using korvel::testing::runToCompletion;
using korvel::tunnel::HelperSystemTunnel;
using korvel::tunnel::SystemTunnelRequest;

namespace {

QString helperProgram()
{
    return NetnsLab::helperProgram();
}

} // namespace

class TestNetnsSystemHelper : public QObject
{
    Q_OBJECT

private:
    NetnsLab m_lab;
    QTemporaryDir m_folder;
    QString m_launcher; // runs the helper in the client namespace, as pkexec would run it
    QString m_before;   // the client's ruleset and rules before any switch-on

    SystemTunnelRequest request(bool killSwitch = false) const { return m_lab.systemTunnelRequest(killSwitch); }

    std::unique_ptr<HelperSystemTunnel> tunnel() const { return NetnsLab::helperTunnel(m_launcher); }

    // What the router's web server saw as the asker: the client itself, or the VPN server.
    QByteArray routerSeesAsker() const
    {
        return m_lab.runInClient({u"curl"_s, u"-s"_s, u"-m"_s, u"8"_s, u"http://%1:8080/"_s.arg(m_lab.value(u"ROUTER4"_s))})
            .output;
    }

    bool clientIsAsItWas() const { return m_lab.clientNetworkState() == m_before; }

    // How many of the helper's tables, processes (itself, the look-up relay, the IPv6 forwarder and
    // the UDP relay) and TCP or UDP sockets the client namespace holds.
    QString helperFootprint() const
    {
        const QByteArray tables = m_lab.runInClient({u"nft"_s, u"list"_s, u"tables"_s}).output;
        const QByteArray processes = m_lab.runInClient({u"sh"_s, u"-c"_s,
                                                        u"for p in $(ip netns pids $(ip netns identify)); do "
                                                        "tr '\\0' ' ' < /proc/$p/cmdline; echo; done"_s})
                                         .output;
        // ss names a process by its first 15 characters.
        const QByteArray sockets = m_lab.runInClient({u"ss"_s, u"-Htuap"_s}).output;
        return u"tables %1 processes %2 sockets %3"_s.arg(tables.count("korvel_vpn"))
            .arg(processes.count("korvel-vpn-system-helper"))
            .arg(sockets.count("\"korvel-vpn-syst"));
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
        QVERIFY(m_before.contains(u"lookup main"_s));
        QVERIFY(routerSeesAsker().contains(m_lab.value(u"CLIENT4"_s).toLatin1()));
    }

    void init()
    {
        QString error;
        if (!m_lab.userCorePid())
            QVERIFY2(m_lab.startUserCore(&error), qPrintable(error));
        // The last packets of an earlier case's connections (sent after its switch-off) settle first.
        QTest::qWait(300);
        m_lab.resetDirectPackets();
    }

    void cleanup()
    {
        // A failed case must not leave the next one on.
        m_lab.runInClient({helperProgram(), u"--cleanup"_s});
    }

    void cleanupTestCase() { m_lab.down(); }

    // Programs that ignore the proxy settings, run as another user: what goes through and what is refused.
    void trafficWhileOn_data()
    {
        QTest::addColumn<QStringList>("command");
        QTest::addColumn<QByteArray>("expected"); // the start of the output; empty: must fail
        QTest::newRow("by name") << QStringList{u"curl"_s, u"-s"_s, u"-m"_s, u"10"_s, u"http://site.korvel.test/"_s}
                                 << QByteArray("korvel-site");
        QTest::newRow("IPv4 address") << QStringList{u"curl"_s, u"-s"_s, u"-m"_s, u"10"_s, u"http://203.0.113.2/"_s}
                                      << QByteArray("korvel-site");
        QTest::newRow("IPv6 address")
            << QStringList{u"curl"_s, u"-s"_s, u"-6"_s, u"-m"_s, u"10"_s, u"http://[2001:db8:5::2]/"_s}
            << QByteArray("korvel-site");
        QTest::newRow("name, IPv6 only")
            << QStringList{u"curl"_s, u"-s"_s, u"-6"_s, u"-m"_s, u"10"_s, u"http://site.korvel.test/"_s}
            << QByteArray("korvel-site");
        // UDP other than look-ups is refused at once, so QUIC falls back to TCP.
        QTest::newRow("UDP datagram")
            << QStringList{u"/usr/bin/python3"_s, u"-c"_s,
                           u"import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
                           "s.sendto(b'x', ('203.0.113.2', 443)); print('sent')"_s}
            << QByteArray();
        QTest::newRow("UDP over IPv6")
            << QStringList{u"/usr/bin/python3"_s, u"-c"_s,
                           u"import socket; s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM); "
                           "s.sendto(b'x', ('2001:db8:5::2', 443)); print('sent')"_s}
            << QByteArray();
    }

    void trafficWhileOn()
    {
        QFETCH(QStringList, command);
        QFETCH(QByteArray, expected);
        const auto system = tunnel();
        const auto up = runToCompletion(system->up(request()), 30000);
        QVERIFY2(up.ok(), qPrintable(up.error));

        const NetnsLab::Result result = m_lab.runInClient(command, NetnsLab::As::nobody);
        if (expected.isEmpty()) {
            QVERIFY2(result.exitCode != 0, result.output.constData());
        } else {
            QVERIFY2(result.output.startsWith(expected), (result.output + result.errors).constData());
            // The site was reached from the VPN server.
            QVERIFY2(result.output.contains("198.51.100.2") || result.output.contains("2001:db8:a::2"),
                     result.output.constData());
        }
        QCOMPARE(m_lab.resolverQuestions(), QStringList());
        if (command.last().contains(u"site.korvel.test"_s))
            QVERIFY2(m_lab.accessLog().contains(u"tcp:site.korvel.test:80"_s), qPrintable(m_lab.accessLog()));
        // Late packets of the connection (a retransmitted FIN) would show here too.
        QTest::qWait(500);
        QCOMPARE(m_lab.directPackets(), 0);

        QVERIFY(runToCompletion(system->down()).ok());
        QVERIFY(clientIsAsItWas());
    }

    // While on, what is not the user's outgoing traffic stays as it was: connections into the client,
    // link-local (LAN) addresses; everything else reaches the router from the VPN server.
    void leftAlone()
    {
        const auto system = tunnel();
        QVERIFY(runToCompletion(system->up(request()), 30000).ok());

        const NetnsLab::Result ssh = m_lab.run(m_lab.value(u"ROUTER"_s),
                                               {u"bash"_s, u"-c"_s,
                                                u"exec 3<>/dev/tcp/%1/2222 && timeout 5 head -1 <&3"_s.arg(
                                                    m_lab.value(u"CLIENT4"_s))});
        QCOMPARE(ssh.output, QByteArray("hello\n"));

        const NetnsLab::Result link = m_lab.run(m_lab.value(u"ROUTER"_s),
                                                {u"ip"_s, u"-6"_s, u"-o"_s, u"addr"_s, u"show"_s, u"dev"_s, u"toc"_s,
                                                 u"scope"_s, u"link"_s});
        const QString linkLocal = QString::fromLatin1(link.output).section(u"inet6 "_s, 1).section(u'/', 0, 0);
        QVERIFY2(linkLocal.startsWith(u"fe80:"_s), link.output.constData());
        const NetnsLab::Result lan = m_lab.runInClient(
            {u"curl"_s, u"-s"_s, u"-m"_s, u"8"_s, u"http://[%1%25eth0]:8080/"_s.arg(linkLocal)}, NetnsLab::As::nobody);
        QVERIFY2(lan.output.startsWith("router fe80:"), (lan.output + lan.errors).constData()); // asked directly

        QVERIFY(routerSeesAsker().contains("198.51.100.2"));
        QVERIFY(runToCompletion(system->down()).ok());
        QVERIFY(routerSeesAsker().contains(m_lab.value(u"CLIENT4"_s).toLatin1()));
    }

    // Whatever ends the tunnel unasked, direct traffic works again within seconds and nothing of
    // ours is left; with nobody asking for it.
    void unaskedEnd_data()
    {
        QTest::addColumn<QString>("what");
        QTest::newRow("user core killed") << u"core"_s;
        QTest::newRow("client killed") << u"client"_s;
        QTest::newRow("client closes its end") << u"close"_s;
    }

    void unaskedEnd()
    {
        QFETCH(QString, what);
        // The client: a process that holds the helper's input, as the real client does.
        QByteArray answer;
        const auto held = m_lab.startHeldHelper(request().upCommand(), &answer);
        QVERIFY2(held, answer.constData());
        QProcess &holder = held->client;
        QProcess &helper = held->helper;
        QVERIFY(routerSeesAsker().contains("198.51.100.2"));

        if (what == u"core")
            QCOMPARE(::kill(pid_t(m_lab.userCorePid()), SIGKILL), 0);
        else if (what == u"client")
            QCOMPARE(::kill(pid_t(holder.processId()), SIGKILL), 0);
        else
            holder.terminate();
        QTRY_VERIFY_WITH_TIMEOUT(clientIsAsItWas(), 5000);
        if (what == u"core") {
            // No fault of its own: it says so and waits, idle, for its client's next request.
            QTRY_VERIFY_WITH_TIMEOUT(helper.canReadLine(), 5000);
            QCOMPARE(helper.readLine(), QByteArray("dropped 3\n"));
            QCOMPARE(helper.state(), QProcess::Running);
            QCOMPARE(helperFootprint(), u"tables 0 processes 1 sockets 0"_s);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(helper.state(), QProcess::NotRunning, 5000);
        }
        QVERIFY(routerSeesAsker().contains(m_lab.value(u"CLIENT4"_s).toLatin1()));
        holder.kill();
        holder.waitForFinished(5000);
    }

    // With the kill switch, an unasked end keeps outside traffic blocked (look-ups included) while
    // loopback and the LAN answer; a new switch-on carries traffic again, a switch-off lifts it all.
    void killSwitchHolds_data()
    {
        QTest::addColumn<QString>("what");
        QTest::newRow("user core killed") << u"core"_s;
        QTest::newRow("client killed") << u"client"_s;
    }

    void killSwitchHolds()
    {
        QFETCH(QString, what);
        QByteArray answer;
        const auto held = m_lab.startHeldHelper(request(true).upCommand(), &answer);
        QVERIFY2(held, answer.constData());
        QProcess &holder = held->client;
        QProcess &helper = held->helper;
        QVERIFY(routerSeesAsker().contains("198.51.100.2"));

        QCOMPARE(::kill(pid_t(what == u"core" ? m_lab.userCorePid() : holder.processId()), SIGKILL), 0);
        if (what == u"core") {
            // The helper drops the interception, keeps the block and waits; its client then goes.
            QTRY_VERIFY_WITH_TIMEOUT(helper.canReadLine(), 8000);
            QCOMPARE(helper.readLine(), QByteArray("dropped 3\n"));
            QCOMPARE(m_lab.runInClient({u"nft"_s, u"list"_s, u"tables"_s}).output, QByteArray("table inet korvel_vpn_block\n"));
            QCOMPARE(::kill(pid_t(holder.processId()), SIGKILL), 0);
        }
        QTRY_COMPARE_WITH_TIMEOUT(helper.state(), QProcess::NotRunning, 8000);
        const QByteArray tables = m_lab.runInClient({u"nft"_s, u"list"_s, u"tables"_s}).output;
        QCOMPARE(tables, QByteArray("table inet korvel_vpn_block\n"));

        const QString breach = m_lab.blockBreach();
        QVERIFY2(breach.isEmpty(), qPrintable(breach));

        // Switching on while the user's core is still gone fails and keeps the block: trying again
        // never opens the direct path.
        if (what == u"core") {
            const auto early = tunnel();
            QVERIFY(!runToCompletion(early->up(request(true)), 30000).ok());
            QCOMPARE(m_lab.runInClient({u"nft"_s, u"list"_s, u"tables"_s}).output, QByteArray("table inet korvel_vpn_block\n"));
            QCOMPARE(m_lab.directPackets(), 0);
        }

        // "Вкл" again: the tunnel carries traffic; "Откл": nothing of ours is left.
        QString error;
        if (!m_lab.userCorePid())
            QVERIFY2(m_lab.startUserCore(&error), qPrintable(error));
        const auto system = tunnel();
        QVERIFY(runToCompletion(system->up(request(true)), 30000).ok());
        QVERIFY(routerSeesAsker().contains("198.51.100.2"));
        QVERIFY(runToCompletion(system->down()).ok());
        QVERIFY(clientIsAsItWas());
        QVERIFY(routerSeesAsker().contains(m_lab.value(u"CLIENT4"_s).toLatin1()));
        holder.kill();
        holder.waitForFinished(5000);
    }

    // A block left by a killed client is lifted by the clean-up at the next start as well.
    void cleanupLiftsBlock()
    {
        auto system = tunnel();
        QVERIFY(runToCompletion(system->up(request(true)), 30000).ok());
        QSignalSpy ended(system.get(), &HelperSystemTunnel::endedUnasked);
        QCOMPARE(::kill(pid_t(m_lab.userCorePid()), SIGKILL), 0);
        QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, 8000);
        QVERIFY(!clientIsAsItWas());
        QVERIFY(runToCompletion(system->cleanUpLeftovers(), 30000).ok());
        QVERIFY(clientIsAsItWas());
    }

    // The client's link goes down and up again (its address configuration restored as a network
    // manager would): the rules need nothing, and the tunnel serves again.
    void linkDownAndUp()
    {
        const auto system = tunnel();
        QVERIFY(runToCompletion(system->up(request(true)), 30000).ok());
        const QString on = m_lab.clientNetworkState();
        QCOMPARE(m_lab.runInClient({u"ip"_s, u"link"_s, u"set"_s, u"eth0"_s, u"down"_s}).exitCode, 0);
        QVERIFY(m_lab.runInClient({u"curl"_s, u"-s"_s, u"-m"_s, u"3"_s, u"http://site.korvel.test/"_s}).exitCode != 0);
        QCOMPARE(m_lab.runInClient({u"ip"_s, u"link"_s, u"set"_s, u"eth0"_s, u"up"_s}).exitCode, 0);
        QCOMPARE(m_lab.runInClient({u"ip"_s, u"route"_s, u"replace"_s, u"default"_s, u"via"_s, m_lab.value(u"ROUTER4"_s)}).exitCode, 0);
        // IPv6 addresses go with the link; IPv4 ones stay.
        QCOMPARE(m_lab.runInClient({u"ip"_s, u"-6"_s, u"addr"_s, u"replace"_s, u"2001:db8:c::2/64"_s, u"dev"_s, u"eth0"_s, u"nodad"_s}).exitCode, 0);
        QCOMPARE(m_lab.runInClient({u"ip"_s, u"-6"_s, u"route"_s, u"replace"_s, u"default"_s, u"via"_s, u"2001:db8:c::1"_s}).exitCode, 0);
        QTRY_VERIFY_WITH_TIMEOUT(m_lab.runInClient({u"curl"_s, u"-s"_s, u"-m"_s, u"5"_s, u"http://site.korvel.test/"_s},
                                                   NetnsLab::As::nobody)
                                     .output.startsWith("korvel-site"),
                                 15000);
        QCOMPARE(m_lab.clientNetworkState(), on);
        QCOMPARE(m_lab.directPackets(), 0);
        QCOMPARE(m_lab.resolverQuestions(), QStringList());
        QVERIFY(runToCompletion(system->down()).ok());
        QVERIFY(clientIsAsItWas());
    }

    // The helper itself killed: its children die with it; what it left is removed by --cleanup.
    void cleanupAfterKilledHelper()
    {
        auto system = tunnel();
        QVERIFY(runToCompletion(system->up(request()), 30000).ok());
        QCOMPARE(::kill(pid_t(system->helperPid()), SIGKILL), 0);
        QSignalSpy ended(system.get(), &HelperSystemTunnel::endedUnasked);
        QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, 5000);
        QVERIFY(!clientIsAsItWas()); // the rules outlive a SIGKILL of the helper itself
        const auto cleaned = runToCompletion(system->cleanUpLeftovers(), 30000);
        QVERIFY2(cleaned.ok(), qPrintable(cleaned.error));
        QVERIFY(clientIsAsItWas());
        QVERIFY(runToCompletion(system->cleanUpLeftovers(), 30000).ok());
        QVERIFY(routerSeesAsker().contains(m_lab.value(u"CLIENT4"_s).toLatin1()));
    }


    // On and off again and again, with repeated ups and downs, leaves the client as it was; a
    // repeated up (as after a wake-up) replaces, never duplicates. One helper serves every round.
    void onOffRepeated()
    {
        const auto system = tunnel();
        qint64 helper = 0;
        for (int round = 0; round < 3; ++round) {
            QVERIFY(runToCompletion(system->up(request()), 30000).ok());
            if (round == 0)
                helper = system->helperPid();
            QCOMPARE(system->helperPid(), helper);
            QVERIFY(helperFootprint().startsWith(u"tables 1 processes 4 "_s));
            QVERIFY(runToCompletion(system->up(request(round == 1)), 30000).ok());
            QVERIFY(helperFootprint().startsWith(round == 1 ? u"tables 2 processes 4 "_s : u"tables 1 processes 4 "_s));
            // The policy rule and the route for UDP, once each for either family however often "up" came.
            const QString on = m_lab.clientNetworkState();
            QCOMPARE(on.count(u"fwmark 0x6b76706e lookup 27510"_s), 2);
            QCOMPARE(on.count(u"local default dev lo"_s), 2);
            QVERIFY(routerSeesAsker().contains("198.51.100.2"));
            QVERIFY(runToCompletion(system->down()).ok());
            QVERIFY(runToCompletion(system->down()).ok());
            QCOMPARE(m_lab.clientNetworkState(), m_before);
            // The one helper waits for the next "up" holding nothing: no rules, no children, no
            // sockets.
            QCOMPARE(helperFootprint(), u"tables 0 processes 1 sockets 0"_s);
        }
    }
};

QTEST_GUILESS_MAIN(TestNetnsSystemHelper)
#include "tst_netns_system_helper.moc"
