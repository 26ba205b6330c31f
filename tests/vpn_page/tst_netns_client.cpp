// The whole client in the whole-system mode with real packets, in the test network's client
// namespace: the round button switches on, a program that ignores the proxy settings (run as another
// user) reaches the site by name through the tunnel, a killed client gives the network back by
// itself, and switching on and off leaves the ruleset and the rules as they were. With the kill
// switch, a drop keeps outside traffic blocked until "Вкл" or "Откл"; a change of network or a
// wake-up finds the tunnel serving again without a hand on it, with nothing leaked meanwhile.
#include "CoreFixture.h"
#include "NetnsLab.h"
#include "PrivateSystemBus.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <optional>

using namespace Qt::StringLiterals;
using korvel::testing::NetnsLab;
using korvel::testing::PrivateSystemBus;
using korvel::testing::StandInLogind;

namespace {

QString binaryDir()
{
    return qEnvironmentVariable("KORVEL_TEST_BINARY_DIR");
}

QString helperProgram()
{
    return binaryDir() + u"/bin/korvel-vpn-system-helper"_s;
}

// The ruleset with the numbers that change at every switch-on (the helper's ports, the handles)
// taken out: what is left shows a duplicated or missing rule.
QString shape(QString state)
{
    static const QRegularExpression numbers(u"\\d+"_s);
    return state.replace(numbers, u"N"_s);
}

// The client's link down and up. The link's routes and IPv6 address go with it; back up, they are
// put in place again as the machine's network manager would.
QList<QStringList> linkDownAndUp()
{
    return {{u"ip"_s, u"link"_s, u"set"_s, u"eth0"_s, u"down"_s},
            {u"ip"_s, u"link"_s, u"set"_s, u"eth0"_s, u"up"_s},
            {u"ip"_s, u"-6"_s, u"addr"_s, u"replace"_s, u"2001:db8:c::2/64"_s, u"dev"_s, u"eth0"_s, u"nodad"_s},
            {u"ip"_s, u"route"_s, u"replace"_s, u"default"_s, u"via"_s, u"192.0.2.1"_s},
            {u"ip"_s, u"-6"_s, u"route"_s, u"replace"_s, u"default"_s, u"via"_s, u"2001:db8:c::1"_s}};
}

// A system bus of the test's own with a stand-in logind on it, to announce sleeps.
struct LogindBus
{
    PrivateSystemBus bus;
    std::optional<StandInLogind> logind;

    bool start(QString *error)
    {
        if (!bus.start(error))
            return false;
        logind.emplace(bus.address());
        if (logind->isConnected() && logind->appear())
            return true;
        *error = u"the stand-in logind did not get its name"_s;
        return false;
    }
};

} // namespace

class TestNetnsClient : public QObject
{
    Q_OBJECT

    NetnsLab m_lab;
    QString m_before; // the client namespace's ruleset and rules before any switch-on
    QString m_server; // the server as the service names it: its address, or a name to look up

    // The process ids of the helper and its children (the look-up relay, the IPv6 forwarder) in the
    // client namespace: each "up" starts the children anew, on the same ports.
    QByteArray helperProcesses() const
    {
        return m_lab
            .runInClient({u"sh"_s, u"-c"_s,
                          u"for p in $(ip netns pids $(ip netns identify)); do "
                          "grep -qa korvel-vpn-system-helper /proc/$p/cmdline && echo $p; done"_s})
            .output;
    }
    std::unique_ptr<QProcess> m_client;
    QStringList m_seen; // the client's lines so far
    qint64 m_corePid = 0;

    // Starts the client in the client namespace on `folder` (a second start on the same folder is
    // its next start) and waits for it to show its server; answers whether it shows the block.
    std::optional<bool> startClient(QTemporaryDir &folder, const QString &options = u"-"_s,
                                    const QString &systemBus = {})
    {
        m_client = std::make_unique<QProcess>();
        m_seen.clear();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Its desktop proxy settings in its own store; no session bus of this machine.
        environment.insert(u"GSETTINGS_BACKEND"_s, u"keyfile"_s);
        environment.insert(u"XDG_CONFIG_HOME"_s, folder.filePath(u"config"_s));
        environment.insert(u"DBUS_SESSION_BUS_ADDRESS"_s, u"unix:path="_s + folder.filePath(u"no-bus"_s));
        if (!systemBus.isEmpty())
            environment.insert(u"DBUS_SYSTEM_BUS_ADDRESS"_s, systemBus);
        environment.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
        // Found first when the client starts its helper through pkexec ("pkexec" among the options).
        environment.insert(u"PATH"_s, m_pkexecFolder.path() + u':' + environment.value(u"PATH"_s));
        m_client->setProcessEnvironment(environment);
        m_client->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        const QStringList line = m_lab.inNamespace(
            m_lab.value(u"CLIENT"_s),
            {QStringLiteral(KORVEL_WHOLE_SYSTEM_CLIENT), folder.path(), helperProgram(), m_lab.value(u"VLESS_ID"_s),
             m_server.isEmpty() ? m_lab.value(u"VPN_ADDRESS"_s) : m_server, m_lab.value(u"TUNNEL_DNS"_s), options});
        m_client->start(line.first(), line.mid(1));
        const QString ready = waitForLine(u"ready "_s, 60000);
        if (ready.isEmpty())
            return std::nullopt;
        return ready == u"ready blocked=1"_s;
    }

    void send(const QByteArray &command) { m_client->write(command + '\n'); }

    // The next line (from now on) that starts with `prefix`; empty when none came in time or the
    // client ended.
    QString waitForLine(const QString &prefix, int timeoutMs = 40000)
    {
        QString found;
        (void)QTest::qWaitFor([&] {
            while (m_client->canReadLine()) {
                const QString line = QString::fromUtf8(m_client->readLine()).trimmed();
                m_seen << line;
                if (line.startsWith(prefix)) {
                    found = line;
                    return true;
                }
            }
            return m_client->state() == QProcess::NotRunning && !m_client->canReadLine();
        }, timeoutMs);
        return found;
    }

    // "on" with the round button; false unless the page shows the tunnel up.
    bool switchOn()
    {
        send("on");
        return waitUntilConnected();
    }

    // The page shows the tunnel up (from now on), with its core.
    bool waitUntilConnected()
    {
        const QString connected = waitForLine(u"status connected"_s);
        if (connected.isEmpty())
            return false;
        m_corePid = connected.section(u"core="_s, 1).toLongLong();
        return m_corePid > 0;
    }

    // The stand-in pkexec: each start is noted (a consent the user would be asked for); with a file
    // "refuse" beside it, it answers as a dismissed dialog does, else it runs the helper.
    QTemporaryDir m_pkexecFolder;
    [[nodiscard]] int pkexecStarts() const
    {
        QFile starts(m_pkexecFolder.filePath(u"starts"_s));
        return starts.open(QIODevice::ReadOnly) ? int(starts.readAll().count('\n')) : 0;
    }
    void resetPkexecStarts() const { QFile::remove(m_pkexecFolder.filePath(u"starts"_s)); }
    void refuseConsent(bool refuse) const
    {
        QFile file(m_pkexecFolder.filePath(u"refuse"_s));
        if (refuse)
            (void)file.open(QIODevice::WriteOnly);
        else
            file.remove();
    }

    // The client's lines since `from` that start with `prefix`.
    [[nodiscard]] QStringList seenSince(qsizetype from, const QString &prefix) const
    {
        return m_seen.mid(from).filter(QRegularExpression(u"^"_s + QRegularExpression::escape(prefix)));
    }

    void stopClient()
    {
        if (m_client && m_client->state() != QProcess::NotRunning) {
            m_client->kill();
            m_client->waitForFinished(5000);
        }
        // A core whose client was killed is left to this test to end.
        if (m_corePid > 0)
            ::kill(pid_t(m_corePid), SIGKILL);
        m_corePid = 0;
    }

    // "quit": switched off and ended on its own.
    bool quitClient()
    {
        send("quit");
        const bool ended = m_client->waitForFinished(30000);
        if (!ended || m_client->exitStatus() != QProcess::NormalExit || m_client->exitCode() != 0)
            qWarning("the client did not end cleanly: %s, exit code %d", ended ? "ended" : "still running",
                     m_client->exitCode());
        return ended && m_client->exitStatus() == QProcess::NormalExit && m_client->exitCode() == 0;
    }

    [[nodiscard]] QByteArray fetchSiteAsAnotherUser() const
    {
        return m_lab.runInClient({u"curl"_s, u"-s"_s, u"-m"_s, u"10"_s, u"http://%1/"_s.arg(m_lab.value(u"SITE_NAME"_s))},
                                 NetnsLab::As::nobody)
            .output;
    }

    // The router answers the client's own address: traffic that is not sent into the tunnel.
    [[nodiscard]] bool directTrafficWorks() const
    {
        return m_lab
            .runInClient({u"curl"_s, u"-s"_s, u"-m"_s, u"3"_s, u"http://%1:8080/"_s.arg(m_lab.value(u"ROUTER4"_s))})
            .output.contains(m_lab.value(u"CLIENT4"_s).toLatin1());
    }

    // While the block holds: nothing gets past it, and loopback and the LAN still answer.
    void verifyBlocked()
    {
        const QString breach = m_lab.blockBreach();
        QVERIFY2(breach.isEmpty(), qPrintable(breach));
    }

    // The site by name through the tunnel, retried while a change settles (bounded).
    bool tunnelServesAgain()
    {
        return QTest::qWaitFor([this] { return fetchSiteAsAnotherUser().startsWith("korvel-site"); }, 30000);
    }

    // The server by address, or by a name the client looks up at every switch-on and re-apply.
    static void addServerColumn()
    {
        QTest::addColumn<QString>("server");
    }
    void useServer()
    {
        QFETCH(QString, server);
        m_server = m_lab.value(server);
    }

private slots:
    void initTestCase()
    {
        if (const auto why = NetnsLab::unavailableReason())
            QSKIP(qPrintable(*why));
        QVERIFY(QFile::exists(helperProgram()));
        QString error;
        QVERIFY2(m_lab.up(&error), qPrintable(error));
        m_before = m_lab.clientNetworkState();
        QVERIFY(directTrafficWorks());
        QFile pkexec(m_pkexecFolder.filePath(u"pkexec"_s));
        QVERIFY(pkexec.open(QIODevice::WriteOnly));
        pkexec.write(u"#!/bin/sh\n"
                     "echo start >> '%1/starts'\n"
                     "[ -e '%1/refuse' ] && exit 126\n"
                     "exec \"$@\"\n"_s.arg(m_pkexecFolder.path())
                         .toUtf8());
        pkexec.close();
        QVERIFY(pkexec.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }

    void cleanup()
    {
        m_server.clear();
        stopClient();
        resetPkexecStarts();
        refuseConsent(false);
        // A failed case must not leave the next one on, nor its network changed.
        m_lab.runInClient({helperProgram(), u"--cleanup"_s});
        m_lab.runInClient({u"ip"_s, u"link"_s, u"set"_s, u"eth0"_s, u"up"_s});
        m_lab.runInClient({u"ip"_s, u"-6"_s, u"addr"_s, u"replace"_s, u"2001:db8:c::2/64"_s, u"dev"_s, u"eth0"_s, u"nodad"_s});
        m_lab.runInClient({u"ip"_s, u"route"_s, u"replace"_s, u"default"_s, u"via"_s, m_lab.value(u"ROUTER4"_s)});
        m_lab.runInClient({u"ip"_s, u"-6"_s, u"route"_s, u"replace"_s, u"default"_s, u"via"_s, u"2001:db8:c::1"_s});
    }

    void cleanupTestCase() { m_lab.down(); }

    // On with the round button: a program that ignores the proxy settings, run as another user,
    // reaches the site by name, and nothing went the direct way. Killed with SIGKILL, the client
    // gives the network back within seconds, without a new start.
    void onThenKilled_data()
    {
        addServerColumn();
        QTest::newRow("server by address") << u"VPN_ADDRESS"_s;
        QTest::newRow("server by name") << u"VPN_NAME"_s;
    }
    void onThenKilled()
    {
        useServer();
        QTemporaryDir folder;
        m_lab.resetDirectPackets();
        QCOMPARE(startClient(folder), std::optional<bool>(false));
        QVERIFY2(switchOn(), qPrintable(m_seen.join(u" | "_s)));
        QVERIFY(m_lab.clientNetworkState() != m_before);
        QVERIFY(fetchSiteAsAnotherUser().startsWith("korvel-site"));
        QCOMPARE(m_lab.directPackets(), 0);
        QVERIFY(m_lab.accessLog().contains(m_lab.value(u"SITE_NAME"_s)));

        ::kill(pid_t(m_client->processId()), SIGKILL);
        QVERIFY(m_client->waitForFinished(5000));
        // Its core ends with it at once, connected to the server no longer.
        QTRY_VERIFY_WITH_TIMEOUT(!korvel::testing::isProcessAlive(m_corePid), 1000);
        QTRY_VERIFY_WITH_TIMEOUT(m_lab.clientNetworkState() == m_before, 8000);
        QVERIFY(directTrafficWorks());
    }

    // On and off with the round button leaves the ruleset and the rules exactly as before.
    void onOffLeavesTheNetworkAsBefore()
    {
        QTemporaryDir folder;
        QVERIFY(startClient(folder));
        QVERIFY2(switchOn(), qPrintable(m_seen.join(u" | "_s)));
        send("off");
        QVERIFY(!waitForLine(u"status off blocked=0"_s).isEmpty());
        QVERIFY(quitClient());
        QCOMPARE(m_lab.clientNetworkState(), m_before);
        QVERIFY(directTrafficWorks());
    }

    // A drop the user did not ask for: with the kill switch nothing goes out directly until "Вкл"
    // or "Откл" (also across a killed client and its next start); without it direct traffic comes
    // back by itself. Either way "Откл" or the end leaves the network exactly as before.
    void dropsWithAndWithoutTheKillSwitch_data()
    {
        QTest::addColumn<QString>("drop");
        QTest::addColumn<bool>("killSwitch");
        for (const bool on : {true, false}) {
            const char *option = on ? "kill switch on" : "kill switch off";
            QTest::addRow("core killed, %s", option) << u"core"_s << on;
            QTest::addRow("client killed, %s", option) << u"client"_s << on;
            QTest::addRow("key rejected by the periodic check, %s", option) << u"key"_s << on;
        }
    }
    void dropsWithAndWithoutTheKillSwitch()
    {
        QFETCH(QString, drop);
        QFETCH(bool, killSwitch);
        QTemporaryDir folder;
        const QString options = killSwitch ? u"killswitch"_s : u"-"_s;
        QCOMPARE(startClient(folder, options), std::optional<bool>(false));
        QVERIFY2(switchOn(), qPrintable(m_seen.join(u" | "_s)));
        QVERIFY(fetchSiteAsAnotherUser().startsWith("korvel-site"));

        if (drop == u"client"_s) {
            ::kill(pid_t(m_client->processId()), SIGKILL);
            QVERIFY(m_client->waitForFinished(5000));
            // Its core, orphaned, is ended by the next start (or by this test).
        } else {
            if (drop == u"core"_s)
                QCOMPARE(::kill(pid_t(m_corePid), SIGKILL), 0);
            else
                send("reject");
            const QString shown = waitForLine(u"status off"_s);
            QCOMPARE(shown.section(u' ', 2, 2), killSwitch ? u"blocked=1"_s : u"blocked=0"_s);
        }

        if (!killSwitch) {
            QTRY_VERIFY_WITH_TIMEOUT(m_lab.clientNetworkState() == m_before, 8000);
            QVERIFY(directTrafficWorks());
            if (m_client->state() != QProcess::NotRunning)
                QVERIFY(quitClient());
            QCOMPARE(m_lab.clientNetworkState(), m_before);
            return;
        }

        // The helper is gone; its block is all that is left.
        QTRY_COMPARE_WITH_TIMEOUT(m_lab.runInClient({u"nft"_s, u"list"_s, u"tables"_s}).output,
                                  QByteArray("table inet korvel_vpn_block\n"), 8000);
        verifyBlocked();
        if (QTest::currentTestFailed())
            return;

        if (drop == u"client"_s) {
            // The next start shows the block; "Вкл" brings the tunnel back, "Откл" then the network.
            QCOMPARE(startClient(folder, options), std::optional<bool>(true));
            verifyBlocked();
            QVERIFY2(switchOn(), qPrintable(m_seen.join(u" | "_s)));
            QVERIFY(fetchSiteAsAnotherUser().startsWith("korvel-site"));
            send("off");
            QVERIFY(!waitForLine(u"status off blocked=0"_s).isEmpty());
        } else {
            send("lift");
            QVERIFY(!waitForLine(u"status off blocked=0"_s).isEmpty());
        }
        QCOMPARE(m_lab.clientNetworkState(), m_before);
        QVERIFY(directTrafficWorks());
        QVERIFY(quitClient());
    }

    // The client's link down and up, and the default route moved to another router: the client
    // hears of it, applies the mode again, and the tunnel serves without a hand on it; nothing went
    // out directly meanwhile (programs kept trying), and no rule was doubled.
    void networkChangeKeepsTheTunnel_data()
    {
        QTest::addColumn<QList<QStringList>>("change");
        addServerColumn();
        const QList<QStringList> linkFlap = linkDownAndUp();
        const QList<QStringList> otherRouter{
            {u"ip"_s, u"route"_s, u"replace"_s, u"default"_s, u"via"_s, u"192.0.2.254"_s},
            {u"ip"_s, u"-6"_s, u"route"_s, u"replace"_s, u"default"_s, u"via"_s, u"2001:db8:c::fe"_s}};
        QTest::newRow("link down and up") << linkFlap << u"VPN_ADDRESS"_s;
        QTest::newRow("link down and up, server by name") << linkFlap << u"VPN_NAME"_s;
        QTest::newRow("default route via another router") << otherRouter << u"VPN_ADDRESS"_s;
    }
    void networkChangeKeepsTheTunnel()
    {
        QFETCH(QList<QStringList>, change);
        useServer();
        QTemporaryDir folder;
        QVERIFY(startClient(folder, u"killswitch"_s));
        QVERIFY2(switchOn(), qPrintable(m_seen.join(u" | "_s)));
        QVERIFY(fetchSiteAsAnotherUser().startsWith("korvel-site"));
        // The rules only: the change itself may move the routes.
        const QString on = shape(m_lab.clientRules());
        const QByteArray processesOn = helperProcesses();

        m_lab.resetDirectPackets();
        // A program that keeps trying the site directly while the change settles (bounded).
        QProcess trying;
        const QStringList loop = m_lab.inNamespace(
            m_lab.value(u"CLIENT"_s),
            {u"sh"_s, u"-c"_s, u"for i in $(seq 60); do curl -s -m 1 -o /dev/null http://%1/; sleep 0.1; done"_s.arg(m_lab.value(u"SITE4"_s))});
        trying.start(loop.first(), loop.mid(1));
        for (const QStringList &command : change) {
            const NetnsLab::Result result = m_lab.runInClient(command);
            QVERIFY2(result.exitCode == 0, result.errors.constData());
        }
        QVERIFY(!waitForLine(u"network network"_s).isEmpty());
        QVERIFY(tunnelServesAgain());
        QVERIFY(m_seen.filter(u"status off"_s).isEmpty());
        QVERIFY(trying.waitForFinished(30000));
        QCOMPARE(m_lab.directPackets(), 0);
        QCOMPARE(m_lab.resolverQuestions(), QStringList());
        // Applied again (the privileged side's children started anew), and nothing doubled.
        QVERIFY(helperProcesses() != processesOn);
        QCOMPARE(shape(m_lab.clientRules()), on);

        send("off");
        QVERIFY(!waitForLine(u"status off blocked=0"_s).isEmpty());
        QVERIFY(quitClient());
        // The routes as they were before the test's own change (the link's default routes).
        for (const QStringList &command : linkDownAndUp().mid(3))
            QCOMPARE(m_lab.runInClient(command).exitCode, 0);
        QCOMPARE(m_lab.clientNetworkState(), m_before);
    }

    // A stand-in logind on a system bus of the test's own announces a sleep and the wake-up: the
    // client applies the mode again and the tunnel serves after it, with the rules as before.
    void wakeUpKeepsTheTunnel_data()
    {
        addServerColumn();
        QTest::newRow("server by address") << u"VPN_ADDRESS"_s;
        QTest::newRow("server by name") << u"VPN_NAME"_s;
    }
    void wakeUpKeepsTheTunnel()
    {
        useServer();
        LogindBus sleeps;
        QString error;
        QVERIFY2(sleeps.start(&error), qPrintable(error));
        StandInLogind &logind = *sleeps.logind;

        QTemporaryDir folder;
        QVERIFY(startClient(folder, u"killswitch"_s, sleeps.bus.address()));
        QVERIFY2(switchOn(), qPrintable(m_seen.join(u" | "_s)));
        const QString onExactly = m_lab.clientNetworkState();
        const QByteArray processesOn = helperProcesses();
        m_lab.resetDirectPackets();

        QVERIFY(logind.prepareForSleep(true));
        QTest::qWait(300);
        QVERIFY(logind.prepareForSleep(false));
        QVERIFY(!waitForLine(u"network resumed"_s).isEmpty());
        QVERIFY(tunnelServesAgain());
        QVERIFY(m_seen.filter(u"status off"_s).isEmpty());
        QCOMPARE(m_lab.directPackets(), 0);
        QVERIFY(helperProcesses() != processesOn);
        QCOMPARE(shape(m_lab.clientNetworkState()), shape(onExactly));

        QVERIFY(quitClient());
        QCOMPARE(m_lab.clientNetworkState(), m_before);
    }

    // A day of use in one run of the client, its helper started through pkexec: the start after a
    // killed run cleans up; on, off, on; another server; a link flap and a sleep; the core killed
    // with the kill switch on and the block lifted; on, then quit. pkexec starts once (one consent),
    // and every step's network checks hold.
    void aDayInTheLifeAsksOnce()
    {
        LogindBus sleeps;
        QString error;
        QVERIFY2(sleeps.start(&error), qPrintable(error));
        StandInLogind &logind = *sleeps.logind;
        const QString bus = sleeps.bus.address();
        QTemporaryDir folder;
        m_server = m_lab.value(u"VPN_ADDRESS"_s) + u',' + m_lab.value(u"VPN_NAME"_s);

        // Yesterday's run, killed while on, left its marker.
        QCOMPARE(startClient(folder, u"pkexec"_s, bus), std::optional<bool>(false));
        QVERIFY2(switchOn(), qPrintable(m_seen.join(u" | "_s)));
        ::kill(pid_t(m_client->processId()), SIGKILL);
        QVERIFY(m_client->waitForFinished(5000));
        QTRY_VERIFY_WITH_TIMEOUT(m_lab.clientNetworkState() == m_before, 8000);
        resetPkexecStarts();

        // Today's start cleans up through the helper it keeps for the day.
        QCOMPARE(startClient(folder, u"pkexec,killswitch"_s, bus), std::optional<bool>(false));
        QTRY_COMPARE_WITH_TIMEOUT(pkexecStarts(), 1, 15000);
        QCOMPARE(m_lab.clientNetworkState(), m_before);

        // On, off, on.
        m_lab.resetDirectPackets();
        QVERIFY2(switchOn(), qPrintable(m_seen.join(u" | "_s)));
        QVERIFY(fetchSiteAsAnotherUser().startsWith("korvel-site"));
        QCOMPARE(m_lab.directPackets(), 0);
        send("off");
        QVERIFY(!waitForLine(u"status off blocked=0"_s).isEmpty());
        QCOMPARE(m_lab.clientNetworkState(), m_before);
        QVERIFY(directTrafficWorks());
        QVERIFY2(switchOn(), qPrintable(m_seen.join(u" | "_s)));
        const QString on = shape(m_lab.clientNetworkState());
        QVERIFY(fetchSiteAsAnotherUser().startsWith("korvel-site"));

        // Another server (the same one by name).
        m_lab.resetDirectPackets();
        send("server 1");
        QVERIFY2(waitUntilConnected(), qPrintable(m_seen.join(u" | "_s)));
        QVERIFY(tunnelServesAgain());
        QCOMPARE(m_lab.directPackets(), 0);
        QCOMPARE(shape(m_lab.clientNetworkState()), on);

        // The link down and up, then a sleep: applied again without a hand on it.
        const qsizetype beforeChanges = m_seen.size();
        m_lab.resetDirectPackets();
        for (const QStringList &command : linkDownAndUp()) {
            const NetnsLab::Result result = m_lab.runInClient(command);
            QVERIFY2(result.exitCode == 0, result.errors.constData());
        }
        QVERIFY(!waitForLine(u"network network"_s).isEmpty());
        QVERIFY(tunnelServesAgain());
        // The link's own link-local address is back from its duplicate check (the LAN answers it).
        QTRY_VERIFY_WITH_TIMEOUT(m_lab.runInClient({u"ip"_s, u"-6"_s, u"addr"_s, u"show"_s, u"dev"_s, u"eth0"_s, u"scope"_s,
                                                    u"link"_s, u"tentative"_s})
                                     .output.isEmpty(),
                                 10000);
        QVERIFY(logind.prepareForSleep(true));
        QTest::qWait(300);
        QVERIFY(logind.prepareForSleep(false));
        QVERIFY(!waitForLine(u"network resumed"_s).isEmpty());
        QVERIFY(tunnelServesAgain());
        QVERIFY(seenSince(beforeChanges, u"status off"_s).isEmpty());
        QCOMPARE(m_lab.directPackets(), 0);
        QCOMPARE(m_lab.resolverQuestions(), QStringList());
        QCOMPARE(shape(m_lab.clientNetworkState()), on);

        // The core killed with the kill switch on: blocked until the block is lifted.
        QCOMPARE(::kill(pid_t(m_corePid), SIGKILL), 0);
        QCOMPARE(waitForLine(u"status off"_s).section(u' ', 2, 2), u"blocked=1"_s);
        QTRY_COMPARE_WITH_TIMEOUT(m_lab.runInClient({u"nft"_s, u"list"_s, u"tables"_s}).output,
                                  QByteArray("table inet korvel_vpn_block\n"), 8000);
        verifyBlocked();
        if (QTest::currentTestFailed())
            return;
        send("lift");
        QVERIFY(!waitForLine(u"status off blocked=0"_s).isEmpty());
        QCOMPARE(m_lab.clientNetworkState(), m_before);
        QVERIFY(directTrafficWorks());

        // On, then quit: the machine as before.
        QVERIFY2(switchOn(), qPrintable(m_seen.join(u" | "_s)));
        QVERIFY(fetchSiteAsAnotherUser().startsWith("korvel-site"));
        QVERIFY(quitClient());
        QCOMPARE(m_lab.clientNetworkState(), m_before);
        QCOMPARE(pkexecStarts(), 1);
    }

    // The consent refused (pkexec's answer to a dismissed dialog): the page says so, nothing is
    // left, and the next "Вкл" asks again.
    void refusedConsentAsksAgain()
    {
        QTemporaryDir folder;
        QCOMPARE(startClient(folder, u"pkexec"_s), std::optional<bool>(false));
        refuseConsent(true);
        send("on");
        QCOMPARE(waitForLine(u"dialog "_s), u"dialog Разрешение не получено: весь трафик через VPN не направлен, VPN не включён."_s);
        QTRY_VERIFY_WITH_TIMEOUT(!seenSince(0, u"status off"_s).isEmpty() && !m_seen.last().startsWith(u"status connecting"_s), 10000);
        QCOMPARE(m_lab.clientNetworkState(), m_before);
        QVERIFY(directTrafficWorks());
        QCOMPARE(pkexecStarts(), 1);

        refuseConsent(false);
        QVERIFY2(switchOn(), qPrintable(m_seen.join(u" | "_s)));
        QCOMPARE(pkexecStarts(), 2);
        QVERIFY(fetchSiteAsAnotherUser().startsWith("korvel-site"));
        QVERIFY(quitClient());
        QCOMPARE(m_lab.clientNetworkState(), m_before);
    }
};

QTEST_GUILESS_MAIN(TestNetnsClient)
#include "tst_netns_client.moc"
