// The tunnel with real parts: Debian's v2ray as the client core (behind the "xray" adapter) and as
// a VLESS+TLS server, an HTTP target, all on 127.0.0.1; the system proxy is a recording stub.
#include "ControllerBed.h"

#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>

#include <csignal>

using namespace korvel::tunnel;
using namespace korvel::testing;
using namespace korvel::testing::networksetupCalls;
using namespace Qt::StringLiterals;

namespace {

using Calls = QList<QStringList>;

} // namespace

class TestE2eTunnel : public QObject
{
    Q_OBJECT

    std::unique_ptr<CoreTestBed> m_bed;
    std::unique_ptr<ControllerBed> m_run;

private slots:
    void initTestCase()
    {
        QVERIFY2(!isPortOpen(kSocksPort), "port 10807 on 127.0.0.1 is taken by another program; free it to run this test");
        m_bed = std::make_unique<CoreTestBed>();
        QString error;
        QVERIFY2(m_bed->setUp(&error), qPrintable(error));
    }

    void init()
    {
        m_bed->networksetup().clearCalls();
        m_run = std::make_unique<ControllerBed>(*m_bed);
    }

    void cleanup()
    {
        m_run.reset();
        QTRY_VERIFY_WITH_TIMEOUT(!isPortOpen(kSocksPort), 10000);
    }

    void fetchesThroughTheTunnelAndStopsCleanly()
    {
        ConsoleCapture console;
        const QString config = m_bed->coreConfiguration();
        const auto started = runToCompletion(m_run->controller->startV2Ray(config));
        QVERIFY2(started.ok(), qPrintable(started.error));
        QVERIFY(m_run->controller->isCoreRunning());
        QCOMPARE(m_bed->networksetup().calls(), (Calls{listing(), webGet(), socksGet(), webOn(), socksOn()}));

        // config.json: in the support folder (created on the way), exactly the text, owner-only.
        QFile file(m_run->controller->configFilePath());
        QCOMPARE(QFileInfo(file).absolutePath(), QFileInfo(m_bed->supportFolder()).absoluteFilePath());
        QCOMPARE(QFileInfo(file).fileName(), u"config.json"_s);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), config.toUtf8());
        QCOMPARE(file.permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner);

        const auto fetched = runToCompletion(fetchThroughSocks5(kSocksPort, m_bed->target().port()));
        QVERIFY2(fetched.finished && !fetched.exception, qPrintable(fetched.error));
        QCOMPARE(*fetched.value, m_bed->target().body());

        const qint64 pid = m_run->controller->corePid();
        QVERIFY(isProcessAlive(pid));
        const auto stopped = runToCompletion(m_run->controller->stopV2Ray());
        QVERIFY2(stopped.ok(), qPrintable(stopped.error));
        QVERIFY2(!isProcessAlive(pid), "stopV2Ray must complete only once the core is gone");
        QVERIFY(!isPortOpen(kSocksPort));
        QVERIFY(!m_run->controller->isCoreRunning());
        QCOMPARE(m_bed->networksetup().calls(), (Calls{listing(), webGet(), socksGet(), webOn(), socksOn(), listing(), socksOff(), webOff()}));
        QCOMPARE(m_run->statuses, QList<V2rayStatus>{kStopStatus});

        const QStringList lines = console.lines();
        const qsizetype found = lines.indexOf(u"✅ Прокси найден: socks://127.0.0.1:10807"_s);
        QVERIFY(found >= 0);
        QVERIFY(lines.indexOf(u"here"_s) > found);
        QVERIFY(lines.contains(u"stop here"_s));
        QVERIFY2(!m_run->log.isEmpty(), "the core's output must reach the log callback");
        for (const QString &line : std::as_const(m_run->log))
            QVERIFY2(line.startsWith(u"[sing-box] "_s), qPrintable(line));
        for (const QString &line : lines)
            QVERIFY2(!line.contains(m_bed->userId()), "the user id must never reach the console");
    }

    void coreKilledMidwaySwitchesTheProxyOff()
    {
        const auto started = runToCompletion(m_run->controller->startV2Ray(m_bed->coreConfiguration()));
        QVERIFY2(started.ok(), qPrintable(started.error));
        m_bed->networksetup().clearCalls();
        QSignalSpy unexpected(m_run->controller.get(), &Zeltrun::unexpectedExit);

        ConsoleCapture console;
        QCOMPARE(::kill(static_cast<pid_t>(m_run->controller->corePid()), SIGKILL), 0);
        QVERIFY(unexpected.wait(10000));
        QVERIFY(!m_run->controller->isCoreRunning());
        QCOMPARE(m_bed->networksetup().calls(), (Calls{listing(), socksOff(), webOff()}));
        QCOMPARE(m_run->statuses, QList<V2rayStatus>{kStopStatus});
        QCOMPARE(console.lines().filter(u"xray exited unexpectedly with exit code"_s).size(), 1);
        QVERIFY(!console.lines().contains(u"stop here"_s));

        // The page's own stop afterwards still works and reports again.
        QVERIFY(runToCompletion(m_run->controller->stopV2Ray()).ok());
        QCOMPARE(m_run->statuses.size(), 2);
        QCOMPARE(unexpected.size(), 1);
    }

    void requestedStopIsNotAnUnexpectedExit()
    {
        QSignalSpy unexpected(m_run->controller.get(), &Zeltrun::unexpectedExit);
        QVERIFY(runToCompletion(m_run->controller->startV2Ray(m_bed->coreConfiguration())).ok());
        QVERIFY(runToCompletion(m_run->controller->stopV2Ray()).ok());
        QTest::qWait(200); // let any late exit notice arrive
        QCOMPARE(unexpected.size(), 0);
        QCOMPARE(m_run->statuses.size(), 1);
    }

    void startWhileRunningKeepsTheCoreAndItsFile()
    {
        const QString config = m_bed->coreConfiguration();
        QVERIFY(runToCompletion(m_run->controller->startV2Ray(config)).ok());
        const qint64 pid = m_run->controller->corePid();
        const auto again = runToCompletion(m_run->controller->startV2Ray(config + u' '));
        QVERIFY2(again.ok(), qPrintable(again.error));
        QCOMPARE(m_run->controller->corePid(), pid);
        QFile file(m_run->controller->configFilePath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), config.toUtf8());
        QCOMPARE(m_bed->networksetup().calls(), (Calls{listing(), webGet(), socksGet(), webOn(), socksOn(), listing(), webOn(), socksOn()}));
        QCOMPARE(m_run->platform.callCount(), 1);
    }

    void stopRequestedDuringStartRunsAfterIt()
    {
        auto start = m_run->controller->startV2Ray(m_bed->coreConfiguration());
        auto stop = m_run->controller->stopV2Ray();
        const auto started = runToCompletion(std::move(start));
        const auto stopped = runToCompletion(std::move(stop));
        QVERIFY2(started.ok(), qPrintable(started.error));
        QVERIFY2(stopped.ok(), qPrintable(stopped.error));
        QVERIFY(!m_run->controller->isCoreRunning());
        QVERIFY(!isPortOpen(kSocksPort));
        QCOMPARE(m_bed->networksetup().calls(), (Calls{listing(), webGet(), socksGet(), webOn(), socksOn(), listing(), socksOff(), webOff()}));
    }
};

QTEST_GUILESS_MAIN(TestE2eTunnel)
#include "tst_e2e_tunnel.moc"
