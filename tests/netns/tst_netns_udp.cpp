// UDP in the whole-system mode with real packets: the helper and a user core in the client
// namespace of the test network, programs that read no proxy setting and run as other users, the
// site's UDP echo (lab_servers.py mirror) and what the router and the VPN server saw.
#include "CoreFixture.h"
#include "NetnsLab.h"

#include <korvel/tunnel/linux/HelperSystemTunnel.h>

#include <QFile>
#include <QHash>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>

using namespace Qt::StringLiterals;
using korvel::testing::NetnsLab;
using korvel::testing::runToCompletion;
using korvel::tunnel::HelperSystemTunnel;
using korvel::tunnel::SystemTunnelRequest;

namespace {

// A user of the machine who floods: a uid without a name, of no one else.
const QString kFlooder = u"4291"_s;

QStringList asNobody(const QStringList &command)
{
    return NetnsLab::asUser(u"nobody"_s, u"nogroup"_s, command);
}

QStringList udpClient(const QStringList &arguments)
{
    return QStringList{u"/usr/bin/python3"_s, NetnsLab::labFile(u"udp_clients.py"_s)} + arguments;
}

// A call's media: 50 datagrams a second of 160 bytes.
QStringList callFor(const QString &address, const QString &port, int seconds)
{
    return udpClient({u"call"_s, address, port, u"50"_s, u"160"_s, QString::number(seconds)});
}

// "sent 500 received 500 ..." as names and numbers.
QHash<QString, double> figures(const QByteArray &line)
{
    QHash<QString, double> result;
    const QList<QByteArray> words = line.trimmed().split(' ');
    for (qsizetype i = 0; i + 1 < words.size(); i += 2)
        result.insert(QString::fromLatin1(words.at(i)), words.at(i + 1).toDouble());
    return result;
}

// How v2ray's access log writes a destination.
QString logged(const QString &network, const QString &address, const QString &port)
{
    return u"%1:%2:%3"_s.arg(network, address.contains(u':') ? u'[' + address + u']' : address, port);
}

} // namespace

class TestNetnsUdp : public QObject
{
    Q_OBJECT

private:
    NetnsLab m_lab;
    QTemporaryDir m_folder;
    QString m_launcher; // runs the helper in the client namespace, as pkexec would run it
    QString m_before;   // the client's ruleset, rules and routes before any switch-on

    SystemTunnelRequest request(bool killSwitch = false) const { return m_lab.systemTunnelRequest(killSwitch); }
    std::unique_ptr<HelperSystemTunnel> tunnel() const { return NetnsLab::helperTunnel(m_launcher); }
    QString port() const { return m_lab.value(u"MIRROR_PORT"_s); }

    // A program in the client namespace that runs alongside the test.
    std::unique_ptr<QProcess> startInClient(const QStringList &command) const
    {
        auto process = std::make_unique<QProcess>();
        const QStringList line = m_lab.inNamespace(m_lab.value(u"CLIENT"_s), command);
        process->start(line.first(), line.mid(1));
        return process->waitForStarted(5000) ? std::move(process) : nullptr;
    }

    // The resident memory of the helper and its children, in KiB.
    qint64 helperResidentKib() const
    {
        const QByteArray sizes = m_lab.runInClient({u"sh"_s, u"-c"_s,
                                                    u"for p in $(ip netns pids $(ip netns identify)); do "
                                                    "grep -q korvel-vpn-system-helper /proc/$p/cmdline && "
                                                    "awk '/^VmRSS:/ { print $2 }' /proc/$p/status; done"_s})
                                     .output;
        qint64 total = 0;
        for (const QByteArray &size : sizes.split('\n'))
            total += size.toLongLong();
        return total;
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
    }

    void init()
    {
        QString error;
        if (!m_lab.userCorePid())
            QVERIFY2(m_lab.startUserCore(&error), qPrintable(error));
        m_lab.resetDirectPackets();
    }

    void cleanup()
    {
        // A failed case must not leave the next one on.
        m_lab.runInClient({NetnsLab::helperProgram(), u"--cleanup"_s});
    }

    void cleanupTestCase() { m_lab.down(); }

    // A call from a program that reads no proxy setting, run as another user: every reply comes
    // back from the address it was sent to, nothing takes the direct path, and the VPN server
    // carried the site's address with the UDP network.
    void call_data()
    {
        QTest::addColumn<QString>("site");
        QTest::newRow("IPv4") << u"SITE4"_s;
        QTest::newRow("IPv6") << u"SITE6"_s;
    }

    void call()
    {
        QFETCH(QString, site);
        const QString address = m_lab.value(site);
        const auto system = tunnel();
        const auto up = runToCompletion(system->up(request()), 30000);
        QVERIFY2(up.ok(), qPrintable(up.error));

        const NetnsLab::Result result = m_lab.runInClient(callFor(address, port(), 10), NetnsLab::As::nobody, 30000);
        QVERIFY2(result.exitCode == 0, result.errors.constData());
        const auto call = figures(result.output);
        qInfo("%s: %s", qPrintable(site), result.output.trimmed().constData());
        QCOMPARE(call.value(u"sent"_s), 500.0);
        QCOMPARE(call.value(u"errors"_s), 0.0);
        QCOMPARE(call.value(u"received"_s), 500.0);
        QCOMPARE(call.value(u"strangers"_s), 0.0);

        QCOMPARE(m_lab.directUdpPackets(), 0);
        QCOMPARE(m_lab.directPackets(), 0);
        const QString log = m_lab.accessLog();
        QVERIFY2(log.contains(logged(u"udp"_s, address, port())), qPrintable(log));
        QVERIFY(runToCompletion(system->down()).ok());
        QCOMPARE(m_lab.clientNetworkState(), m_before);
    }

    // A game: 20 flows at once to different ports, all answered; one of them silent for longer
    // than a NAT's keep-alive (30 s) is answered again when it resumes.
    void game()
    {
        const auto system = tunnel();
        QVERIFY(runToCompletion(system->up(request()), 30000).ok());
        const NetnsLab::Result result = m_lab.runInClient(
            udpClient({u"game"_s, m_lab.value(u"SITE4"_s), port(), m_lab.value(u"MIRROR_PORTS"_s), u"35"_s}),
            NetnsLab::As::nobody, 90000);
        QCOMPARE(result.output.trimmed(), u"flows %1 answered %1 resumed 5"_s.arg(m_lab.value(u"MIRROR_PORTS"_s)).toLatin1());
        QCOMPARE(m_lab.directUdpPackets(), 0);
        QVERIFY(runToCompletion(system->down()).ok());
    }

    // QUIC (UDP to port 443) is refused with an error the program sees, so browsers fall back to
    // TCP at once; the site's echo on 443 would answer a datagram that reached it. Other ports are
    // carried. The wait is a generous bound for a functional check, not a speed goal.
    void quic_data()
    {
        QTest::addColumn<QString>("site");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QByteArray>("expected"); // the first word of udp_clients.py refused
        QTest::newRow("IPv4, 443") << u"SITE4"_s << u"443"_s << QByteArray("refused");
        QTest::newRow("IPv6, 443") << u"SITE6"_s << u"443"_s << QByteArray("refused");
        QTest::newRow("IPv4, another port") << u"SITE4"_s << u"7001"_s << QByteArray("answered");
        QTest::newRow("IPv6, another port") << u"SITE6"_s << u"7001"_s << QByteArray("answered");
    }

    void quic()
    {
        QFETCH(QString, site);
        QFETCH(QString, to);
        QFETCH(QByteArray, expected);
        const auto system = tunnel();
        QVERIFY(runToCompletion(system->up(request()), 30000).ok());
        const NetnsLab::Result result
            = m_lab.runInClient(udpClient({u"refused"_s, m_lab.value(site), to, u"5"_s}), NetnsLab::As::nobody);
        qInfo("%s:%s: %s", qPrintable(site), qPrintable(to), result.output.trimmed().constData());
        QVERIFY2(result.output.startsWith(expected + ' '), (result.output + result.errors).constData());
        QCOMPARE(m_lab.directUdpPackets(), 0);
        QVERIFY(runToCompletion(system->down()).ok());
    }

    // Look-ups keep their own path: asked of the network's resolver (IPv4 or IPv6) or through the
    // system's resolver, they are answered through the tunnel's look-up inbound (TCP to the chosen
    // resolver), never by the network's resolver and never as a UDP flow of the relay.
    void dnsUnchanged_data()
    {
        QTest::addColumn<QStringList>("command");
        QTest::newRow("the system's resolver")
            << QStringList{u"getent"_s, u"ahostsv4"_s, u"site.korvel.test"_s};
        QTest::newRow("the network's resolver, IPv4")
            << QStringList{u"/usr/bin/python3"_s, NetnsLab::labFile(u"load_clients.py"_s), u"ask"_s, u"192.0.2.1"_s,
                           u"site.korvel.test"_s, u"5"_s};
        QTest::newRow("the network's resolver, IPv6")
            << QStringList{u"/usr/bin/python3"_s, NetnsLab::labFile(u"load_clients.py"_s), u"ask"_s,
                           u"2001:db8:c::1"_s, u"site.korvel.test"_s, u"5"_s};
    }

    void dnsUnchanged()
    {
        QFETCH(QStringList, command);
        const auto system = tunnel();
        QVERIFY(runToCompletion(system->up(request()), 30000).ok());
        const NetnsLab::Result result = m_lab.runInClient(command, NetnsLab::As::nobody);
        QVERIFY2(result.exitCode == 0, (result.output + result.errors).constData());
        QVERIFY2(!result.output.isEmpty(), result.errors.constData());
        QCOMPARE(m_lab.resolverQuestions(), QStringList());
        const QString log = m_lab.accessLog();
        const QString dns = m_lab.value(u"TUNNEL_DNS"_s);
        QVERIFY2(log.contains(logged(u"tcp"_s, dns, u"53"_s)), qPrintable(log));
        QVERIFY2(!log.contains(u"udp:"_s + dns + u":53"_s), qPrintable(log));
        QCOMPARE(m_lab.directPackets(), 0);
        QVERIFY(runToCompletion(system->down()).ok());
    }

    // Kill -9 on the user's core or on the client during a call, with and without the kill switch.
    // With it, nothing of the call (nor anything else) leaves directly while blocked, and lifting
    // the block leaves the client as it was; without it, the client is as it was within seconds
    // and UDP takes the direct path again, as TCP does.
    void drops_data()
    {
        QTest::addColumn<QString>("what");
        QTest::addColumn<bool>("killSwitch");
        QTest::newRow("core killed") << u"core"_s << false;
        QTest::newRow("client killed") << u"client"_s << false;
        QTest::newRow("core killed, kill switch") << u"core"_s << true;
        QTest::newRow("client killed, kill switch") << u"client"_s << true;
    }

    void drops()
    {
        QFETCH(QString, what);
        QFETCH(bool, killSwitch);
        QByteArray answer;
        const auto held = m_lab.startHeldHelper(request(killSwitch).upCommand(), &answer);
        QVERIFY2(held, answer.constData());

        auto call = startInClient(asNobody(callFor(m_lab.value(u"SITE4"_s), port(), 5)));
        QVERIFY(call);
        QTest::qWait(1000);
        QCOMPARE(::kill(pid_t(what == u"core" ? m_lab.userCorePid() : held->client.processId()), SIGKILL), 0);
        if (killSwitch) {
            QTRY_COMPARE_WITH_TIMEOUT(m_lab.runInClient({u"nft"_s, u"list"_s, u"tables"_s}).output,
                                      QByteArray("table inet korvel_vpn_block\n"), 8000);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(m_lab.clientNetworkState(), m_before, 8000);
        }
        QVERIFY(call->waitForFinished(20000));
        const auto figuresOfCall = figures(call->readAllStandardOutput());
        qInfo("%s: received %g of %g", QTest::currentDataTag(), figuresOfCall.value(u"received"_s),
              figuresOfCall.value(u"sent"_s));
        QVERIFY(figuresOfCall.value(u"received"_s) > 0); // carried until the kill
        if (killSwitch) {
            QCOMPARE(m_lab.directUdpPackets(), 0);
            const QString breach = m_lab.blockBreach();
            QVERIFY2(breach.isEmpty(), qPrintable(breach));
            // The client quits (a helper whose core went waits for it), and the next start's
            // clean-up lifts the block: with it goes everything of ours.
            held->client.kill();
            QTRY_COMPARE_WITH_TIMEOUT(held->helper.state(), QProcess::NotRunning, 8000);
            QCOMPARE(m_lab.runInClient({u"nft"_s, u"list"_s, u"tables"_s}).output, QByteArray("table inet korvel_vpn_block\n"));
            QCOMPARE(m_lab.runInClient({NetnsLab::helperProgram(), u"--cleanup"_s}).exitCode, 0);
            QCOMPARE(m_lab.clientNetworkState(), m_before);
        } else {
            // The rest of the call went out directly, where the router counted and dropped it.
            QVERIFY(m_lab.directUdpPackets() > 0);
        }
    }

    // One user's flood of 10,000 new flows (bounded: at most 10 s, only to the site's echo) does
    // not stop another user's call, a new call of another user is carried whole while the flood's
    // flows are still held, and the helper's memory stays bounded.
    void flood()
    {
        const auto system = tunnel();
        QVERIFY(runToCompletion(system->up(request()), 30000).ok());
        const qint64 residentBefore = helperResidentKib();
        QVERIFY(residentBefore > 0);

        auto call = startInClient(asNobody(callFor(m_lab.value(u"SITE4"_s), port(), 10)));
        QVERIFY(call);
        QTest::qWait(1000);
        const NetnsLab::Result flooded = m_lab.runInClient(
            NetnsLab::asUser(kFlooder, kFlooder, udpClient({u"flood"_s, m_lab.value(u"SITE4"_s), port(), m_lab.value(u"MIRROR_PORTS"_s),
                                    u"10000"_s, u"10"_s})),
            NetnsLab::As::root, 30000);
        QVERIFY2(flooded.exitCode == 0, flooded.errors.constData());
        const qint64 residentAfter = helperResidentKib();
        QVERIFY(call->waitForFinished(30000));
        const QByteArray line = call->readAllStandardOutput();
        qInfo("flood: %s; the call: %s; the helper's resident memory %lld KiB before, %lld KiB after",
              flooded.output.trimmed().constData(), line.trimmed().constData(), residentBefore, residentAfter);
        const auto callFigures = figures(line);
        QCOMPARE(callFigures.value(u"sent"_s), 500.0);
        // The flood's datagrams arrive all at once and share the relay's intake queue with the
        // call's: the kernel drops some of both when it overflows, as on a congested path, and the
        // call goes on.
        QVERIFY2(callFigures.value(u"received"_s) >= 450, line.constData());
        const NetnsLab::Result after = m_lab.runInClient(callFor(m_lab.value(u"SITE4"_s), port(), 2), NetnsLab::As::nobody, 30000);
        qInfo("a new call after the flood: %s", after.output.trimmed().constData());
        const auto afterFigures = figures(after.output);
        QCOMPARE(afterFigures.value(u"sent"_s), 100.0);
        QCOMPARE(afterFigures.value(u"received"_s), 100.0);
        // Bounded: its tables hold a few hundred bytes a flow, not a buffer each.
        QVERIFY2(residentAfter - residentBefore < 32 * 1024, qPrintable(QString::number(residentAfter - residentBefore)));
        QCOMPARE(m_lab.directUdpPackets(), 0);
        QVERIFY(runToCompletion(system->down()).ok());
        QCOMPARE(m_lab.clientNetworkState(), m_before);
    }
};

QTEST_GUILESS_MAIN(TestNetnsUdp)
#include "tst_netns_udp.moc"
