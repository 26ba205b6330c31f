// The helper under load from another local user, with real packets in the client namespace of the
// test network: a stand-in for the user's core owned by the test's user (PKEXEC_UID), an attacker
// of another uid, and a third program of the user's that must still be served. Every flood goes to
// the namespace's own addresses only and is bounded in count and time.
#include "NetnsLab.h"

#include <korvel/tunnel/linux/HelperSystemTunnel.h>

#include "CoreFixture.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <vector>

using namespace Qt::StringLiterals;
using korvel::testing::NetnsLab;
using korvel::testing::runToCompletion;
using korvel::tunnel::HelperSystemTunnel;
using korvel::tunnel::SystemTunnelRequest;

namespace {

// The requesting user (whose core it is) and the attacker: uids without a name, of no one else.
constexpr int kUser = 4271;
constexpr int kAttacker = 4272;
// The stand-in's ports, apart from the lab's own core.
constexpr quint16 kSocks = 10837, kRedirect = 10847, kLookup = 10857;

QString helperProgram()
{
    return NetnsLab::helperProgram();
}

QString script(const QString &name)
{
    return qEnvironmentVariable("KORVEL_TEST_SOURCE_DIR") + u"/tests/netns/"_s + name;
}

QStringList as(int uid, const QStringList &command)
{
    return QStringList{u"setpriv"_s, u"--reuid=%1"_s.arg(uid), u"--regid=%1"_s.arg(uid), u"--clear-groups"_s}
           + command;
}

} // namespace

class TestNetnsHelperLoad : public QObject
{
    Q_OBJECT

private:
    NetnsLab m_lab;
    QTemporaryDir m_folder;
    QString m_launcher; // runs the helper in the client namespace as pkexec would, for kUser
    std::unique_ptr<QProcess> m_core;
    // Servers on the VPN server's addresses: 8444 stands for its port over IPv6 (its core listens on
    // IPv4 only), 8443 for any other port.
    std::vector<std::unique_ptr<QProcess>> m_echoes;

    SystemTunnelRequest request(bool killSwitch = false) const
    {
        SystemTunnelRequest request;
        request.socksPort = kSocks;
        request.redirectPort = kRedirect;
        request.lookupPort = kLookup;
        request.dns = m_lab.value(u"TUNNEL_DNS"_s);
        request.bypass = {{m_lab.value(u"VPN_ADDRESS"_s), 443}, {vpn6(), 8444}};
        request.killSwitch = killSwitch;
        return request;
    }

    static QString vpn6() { return u"2001:db8:a::2"_s; }

    std::unique_ptr<HelperSystemTunnel> tunnel() const { return NetnsLab::helperTunnel(m_launcher); }

    // A program in the client namespace that runs alongside the test; "ready" (or the first line)
    // once it is set up.
    std::unique_ptr<QProcess> startInClient(const QStringList &command, const QByteArray &readyLine)
    {
        auto process = std::make_unique<QProcess>();
        const QStringList line = m_lab.inNamespace(m_lab.value(u"CLIENT"_s), command);
        process->start(line.first(), line.mid(1));
        if (!process->waitForStarted(5000))
            return nullptr;
        for (int i = 0; i < 300 && !process->canReadLine(); ++i)
            process->waitForReadyRead(100);
        if (!process->readLine().startsWith(readyLine)) {
            qWarning("%s", process->readAllStandardError().constData());
            return nullptr;
        }
        return process;
    }

    static void end(std::unique_ptr<QProcess> &process)
    {
        if (!process)
            return;
        process->kill();
        process->waitForFinished(5000);
        process.reset();
    }

    NetnsLab::Result runAs(int uid, const QStringList &command, int timeoutMs = 20000) const
    {
        return m_lab.runInClient(as(uid, command), NetnsLab::As::root, timeoutMs);
    }

private slots:
    void initTestCase()
    {
        if (const auto why = NetnsLab::unavailableReason())
            QSKIP(qPrintable(*why));
        QVERIFY(QFile::exists(helperProgram()));
        QString error;
        QVERIFY2(m_lab.up(&error), qPrintable(error));
        m_launcher = m_folder.filePath(u"in-client"_s);
        QFile launcher(m_launcher);
        QVERIFY(launcher.open(QIODevice::WriteOnly));
        // The soft descriptor limit of a desktop session, which pkexec passes on.
        launcher.write(u"#!/bin/sh\nulimit -S -n 1024\nexec env PKEXEC_UID=%1 ip netns exec %2 \"$@\"\n"_s.arg(kUser)
                           .arg(m_lab.value(u"CLIENT"_s))
                           .toUtf8());
        launcher.close();
        launcher.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

        for (const QString &port : {u"8443"_s, u"8444"_s}) {
            auto echo = std::make_unique<QProcess>();
            const QStringList line = m_lab.inNamespace(m_lab.value(u"VPN"_s),
                                                       {u"/usr/bin/python3"_s, script(u"lab_servers.py"_s), u"echo"_s,
                                                        port, m_lab.value(u"VPN_ADDRESS"_s), vpn6()});
            echo->start(line.first(), line.mid(1));
            QVERIFY(echo->waitForStarted(5000));
            QVERIFY(echo->waitForReadyRead(10000));
            m_echoes.push_back(std::move(echo));
        }
    }

    void init()
    {
        m_core = startInClient(as(kUser, {u"/usr/bin/python3"_s, script(u"standin_core.py"_s), QString::number(kSocks),
                                          QString::number(kRedirect), QString::number(kLookup)}),
                               "ready");
        QVERIFY(m_core);
    }

    void cleanup()
    {
        end(m_core);
        // A failed case must not leave the next one on.
        m_lab.runInClient({helperProgram(), u"--cleanup"_s});
    }

    void cleanupTestCase()
    {
        for (auto &echo : m_echoes)
            end(echo);
        m_lab.down();
    }

    // One user's flood of look-ups that are never answered, from one socket or from many, while
    // the user asks: the user's question is answered within a second.
    void lookupFlood_data()
    {
        QTest::addColumn<int>("sockets");
        QTest::addColumn<int>("each");
        QTest::newRow("300 from one socket") << 1 << 300;
        QTest::newRow("600 from 20 sockets") << 20 << 30;
    }

    void lookupFlood()
    {
        QFETCH(int, sockets);
        QFETCH(int, each);
        const auto system = tunnel();
        const auto up = runToCompletion(system->up(request()), 30000);
        QVERIFY2(up.ok(), qPrintable(up.error));
        const QString resolver = m_lab.value(u"ROUTER4"_s);
        QVERIFY(runAs(kUser, {u"/usr/bin/python3"_s, script(u"load_clients.py"_s), u"ask"_s, resolver,
                              u"before.example"_s, u"3"_s})
                    .output.startsWith("answer"));

        auto flood = startInClient(as(kAttacker, {u"/usr/bin/python3"_s, script(u"load_clients.py"_s), u"flood"_s,
                                                  resolver, QString::number(sockets), QString::number(each), u"8"_s}),
                                   "sent");
        QVERIFY(flood);
        // A functional bound with a wide margin (an answer comes in milliseconds), not a speed goal.
        const NetnsLab::Result asked = runAs(kUser, {u"/usr/bin/python3"_s, script(u"load_clients.py"_s), u"ask"_s,
                                                     resolver, u"during.example"_s, u"1"_s});
        end(flood);
        QVERIFY2(asked.exitCode == 0 && asked.output.startsWith("answer"), asked.errors.constData());
        QVERIFY(runToCompletion(system->down()).ok());
    }

    // An answer larger than what the asker can take over UDP comes back cut, with TC set (the
    // asker asks again over TCP); one within what EDNS offered comes whole.
    void largeAnswer_data()
    {
        QTest::addColumn<QString>("ednsSize");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("plain asker") << u"0"_s << QByteArray("tc=1");
        QTest::newRow("EDNS asker") << u"4096"_s << QByteArray("tc=0");
    }

    void largeAnswer()
    {
        QFETCH(QString, ednsSize);
        QFETCH(QByteArray, expected);
        const auto system = tunnel();
        QVERIFY(runToCompletion(system->up(request()), 30000).ok());
        const NetnsLab::Result asked = runAs(kUser, {u"/usr/bin/python3"_s, script(u"load_clients.py"_s), u"ask"_s,
                                                     m_lab.value(u"ROUTER4"_s), u"big.example"_s, u"3"_s, ednsSize});
        QVERIFY2(asked.output.contains(expected), (asked.output + asked.errors).constData());
        const int size = asked.output.split(' ').value(1).toInt();
        QVERIFY2(ednsSize == u"0"_s ? size > 0 && size <= 512 : size > 512, asked.output.constData());
        QVERIFY(runToCompletion(system->down()).ok());
    }

    // 500 idle IPv6 connections of another user stay open while the user's new one is carried.
    void idleIpv6Connections()
    {
        const auto system = tunnel();
        QVERIFY(runToCompletion(system->up(request()), 30000).ok());
        const QString site6 = m_lab.value(u"SITE6"_s);
        auto idle = startInClient(as(kAttacker, {u"/usr/bin/python3"_s, script(u"load_clients.py"_s), u"hold"_s,
                                                 site6, u"80"_s, u"500"_s, u"20"_s}),
                                  "open 500");
        QVERIFY(idle);
        // Each of them reached the stand-in core: they hold the forwarder's resources now.
        QTest::qWait(500);
        const NetnsLab::Result reached = runAs(kUser, {u"/usr/bin/python3"_s, script(u"load_clients.py"_s),
                                                       u"connect"_s, site6, u"80"_s, u"5"_s});
        end(idle);
        QCOMPARE(reached.output, QByteArray("standin\n"));
        QVERIFY(runToCompletion(system->down()).ok());
    }

    // With only the kill switch's block left (the tunnel ended unasked), the requesting user's TCP
    // to the VPN server's port gets through; any other user, port or protocol to that address does not.
    void bypassWhileBlocked_data()
    {
        QTest::addColumn<int>("uid");
        QTest::addColumn<QString>("protocol");
        QTest::addColumn<bool>("v6");
        QTest::addColumn<QString>("port");
        QTest::addColumn<bool>("passes");
        QTest::newRow("the user's TCP to the server's port") << kUser << u"tcp"_s << false << u"443"_s << true;
        QTest::newRow("the user's TCP to the server's port, IPv6") << kUser << u"tcp"_s << true << u"8444"_s << true;
        QTest::newRow("the user's TCP to another port") << kUser << u"tcp"_s << false << u"8443"_s << false;
        QTest::newRow("the user's TCP to another port, IPv6") << kUser << u"tcp"_s << true << u"8443"_s << false;
        QTest::newRow("another user's TCP to the server's port") << kAttacker << u"tcp"_s << false << u"443"_s << false;
        QTest::newRow("another user's TCP, IPv6") << kAttacker << u"tcp"_s << true << u"8444"_s << false;
        QTest::newRow("the user's UDP to the server's port") << kUser << u"udp"_s << false << u"443"_s << false;
    }

    void bypassWhileBlocked()
    {
        QFETCH(int, uid);
        QFETCH(QString, protocol);
        QFETCH(bool, v6);
        QFETCH(QString, port);
        QFETCH(bool, passes);
        const QString address = v6 ? vpn6() : m_lab.value(u"VPN_ADDRESS"_s);
        const QStringList send{u"/usr/bin/python3"_s, script(u"load_clients.py"_s), u"send"_s, protocol, address, port, u"3"_s};
        // Nothing of ours: the address and port answer (so a refusal below is the block's).
        QCOMPARE(runAs(uid, send).output, QByteArray("passed\n"));

        const auto system = tunnel();
        QVERIFY(runToCompletion(system->up(request(true)), 30000).ok());
        QVERIFY(runToCompletion(system->release(), 30000).ok());
        QTRY_COMPARE_WITH_TIMEOUT(m_lab.runInClient({u"nft"_s, u"list"_s, u"tables"_s}).output,
                                  QByteArray("table inet korvel_vpn_block\n"), 8000);
        const NetnsLab::Result result = runAs(uid, send);
        QVERIFY2((result.exitCode == 0) == passes, (result.output + result.errors).constData());
    }
};

QTEST_GUILESS_MAIN(TestNetnsHelperLoad)
#include "tst_netns_helper_load.moc"
