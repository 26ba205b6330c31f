// The whole client in the whole-system mode with real packets, in the test network's client
// namespace: the round button switches on, a program that ignores the proxy settings (run as another
// user) reaches the site by name through the tunnel, a killed client gives the network back by
// itself, and switching on and off leaves the ruleset and the rules as they were.
#include "CoreFixture.h"
#include "NetnsLab.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace Qt::StringLiterals;
using korvel::testing::NetnsLab;

namespace {

QString binaryDir()
{
    return qEnvironmentVariable("KORVEL_TEST_BINARY_DIR");
}

} // namespace

class TestNetnsClient : public QObject
{
    Q_OBJECT

    NetnsLab m_lab;
    QString m_before; // the client namespace's ruleset and rules before any switch-on
    std::unique_ptr<QProcess> m_client;
    qint64 m_corePid = 0;

    // Starts the client in the client namespace; answers its "connected" line's pids (0 on failure).
    bool startClient(const QString &mode, QTemporaryDir &folder)
    {
        m_client = std::make_unique<QProcess>();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Its desktop proxy settings in its own store; no session bus of this machine.
        environment.insert(u"GSETTINGS_BACKEND"_s, u"keyfile"_s);
        environment.insert(u"XDG_CONFIG_HOME"_s, folder.filePath(u"config"_s));
        environment.insert(u"DBUS_SESSION_BUS_ADDRESS"_s, u"unix:path="_s + folder.filePath(u"no-bus"_s));
        environment.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
        m_client->setProcessEnvironment(environment);
        m_client->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        const QStringList line = m_lab.inNamespace(
            m_lab.value(u"CLIENT"_s),
            {QStringLiteral(KORVEL_WHOLE_SYSTEM_CLIENT), mode, folder.path(), binaryDir() + u"/bin/korvel-vpn-system-helper"_s,
             m_lab.value(u"VLESS_ID"_s), m_lab.value(u"VPN_ADDRESS"_s), m_lab.value(u"TUNNEL_DNS"_s)});
        m_client->start(line.first(), line.mid(1));
        if (!QTest::qWaitFor([this] { return m_client->canReadLine() || m_client->state() == QProcess::NotRunning; }, 60000))
            return false;
        const QStringList words = QString::fromLatin1(m_client->readLine()).split(u' ', Qt::SkipEmptyParts);
        if (words.size() != 3 || words.first() != u"connected"_s)
            return false;
        m_corePid = words.at(2).trimmed().toLongLong();
        return true;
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

private slots:
    void initTestCase()
    {
        if (const auto why = NetnsLab::unavailableReason())
            QSKIP(qPrintable(*why));
        QVERIFY(QFile::exists(binaryDir() + u"/bin/korvel-vpn-system-helper"_s));
        QString error;
        QVERIFY2(m_lab.up(&error), qPrintable(error));
        m_before = m_lab.clientNetworkState();
        QVERIFY(directTrafficWorks());
    }

    void cleanup()
    {
        stopClient();
        // A failed case must not leave the next one on.
        m_lab.runInClient({binaryDir() + u"/bin/korvel-vpn-system-helper"_s, u"--cleanup"_s});
    }

    void cleanupTestCase() { m_lab.down(); }

    // On with the round button: a program that ignores the proxy settings, run as another user,
    // reaches the site by name, and nothing went the direct way. Killed with SIGKILL, the client
    // gives the network back within seconds, without a new start.
    void onThenKilled()
    {
        QTemporaryDir folder;
        m_lab.resetDirectPackets();
        QVERIFY2(startClient(u"stay"_s, folder), "the client did not switch on");
        QVERIFY(m_lab.clientNetworkState() != m_before);
        QVERIFY(fetchSiteAsAnotherUser().startsWith("korvel-site"));
        QCOMPARE(m_lab.directPackets(), 0);
        QVERIFY(m_lab.accessLog().contains(m_lab.value(u"SITE_NAME"_s)));

        ::kill(pid_t(m_client->processId()), SIGKILL);
        QVERIFY(m_client->waitForFinished(5000));
        QTRY_VERIFY_WITH_TIMEOUT(m_lab.clientNetworkState() == m_before, 8000);
        QVERIFY(directTrafficWorks());
    }

    // On and off with the round button leaves the ruleset and the rules exactly as before.
    void onOffLeavesTheNetworkAsBefore()
    {
        QTemporaryDir folder;
        QVERIFY2(startClient(u"onoff"_s, folder), "the client did not switch on");
        QVERIFY(QTest::qWaitFor([this] { return m_client->canReadLine() || m_client->state() == QProcess::NotRunning; }, 30000));
        QCOMPARE(m_client->readLine().trimmed(), QByteArray("off"));
        QVERIFY(m_client->waitForFinished(20000));
        QCOMPARE(m_client->exitCode(), 0);
        QCOMPARE(m_lab.clientNetworkState(), m_before);
        QVERIFY(directTrafficWorks());
    }
};

QTEST_GUILESS_MAIN(TestNetnsClient)
#include "tst_netns_client.moc"
