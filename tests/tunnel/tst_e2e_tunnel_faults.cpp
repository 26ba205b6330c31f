// How the controller copes when the core or the proxy tool misbehaves, with the real core.
#include "ControllerBed.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <csignal>

using namespace korvel::tunnel;
using namespace korvel::testing;
using namespace korvel::testing::networksetupCalls;
using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

using Calls = QList<QStringList>;

qint64 readPid(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toLongLong() : 0;
}

} // namespace

class TestE2eTunnelFaults : public QObject
{
    Q_OBJECT

    std::unique_ptr<CoreTestBed> m_bed;
    std::unique_ptr<ControllerBed> m_run;

    QString pidFile(const QString &name) const { return QDir(m_bed->root()).filePath(name); }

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
        QVERIFY(m_bed->rewriteAdapter(QString()));
        m_bed->networksetup().clearCalls();
        m_bed->networksetup().setExitCode(0);
        m_run = std::make_unique<ControllerBed>(*m_bed);
        m_run->controller->setTimeouts({.portReady = 1500ms, .terminate = 500ms, .kill = 3000ms});
    }

    void cleanup()
    {
        m_bed->networksetup().setExitCode(0);
        m_run.reset();
        QTRY_VERIFY_WITH_TIMEOUT(!isPortOpen(kSocksPort), 10000);
    }

    void portTakenByAnotherProgramFailsTheStart()
    {
        QTcpServer squatter;
        QVERIFY(squatter.listen(QHostAddress::LocalHost, kSocksPort));
        const auto started = runToCompletion(m_run->controller->startV2Ray(m_bed->coreConfiguration()));
        squatter.close();
        QVERIFY(started.finished);
        QVERIFY2(started.error.contains(u"already taken"_s), qPrintable(started.error));
        QVERIFY(!m_run->controller->isCoreRunning());
        QVERIFY(m_bed->networksetup().calls().isEmpty());
    }

    void coreThatEndsBeforeListeningFailsTheStart()
    {
        QVERIFY(m_bed->rewriteAdapter(u"echo 'cannot read the configuration' >&2\nexit 3"_s));
        const auto started = runToCompletion(m_run->controller->startV2Ray(m_bed->coreConfiguration()));
        QVERIFY(started.finished);
        QVERIFY2(started.error.contains(u"ended before it opened port 10807 (exit code 3)"_s), qPrintable(started.error));
        QVERIFY(!m_run->controller->isCoreRunning());
        QVERIFY(m_bed->networksetup().calls().isEmpty());
        QCOMPARE(m_run->statuses.size(), 0);
    }

    void coreThatNeverListensIsTerminated()
    {
        QVERIFY(m_bed->rewriteAdapter(u"echo $$ > '%1'\nexec sleep 60"_s.arg(pidFile(u"silent.pid"_s))));
        const auto started = runToCompletion(m_run->controller->startV2Ray(m_bed->coreConfiguration()));
        QVERIFY(started.finished);
        QVERIFY2(started.error.contains(u"did not open port 10807 in time"_s), qPrintable(started.error));
        const qint64 pid = readPid(pidFile(u"silent.pid"_s));
        QVERIFY(pid > 0);
        QVERIFY2(!isProcessAlive(pid), "a core that never listens must be gone when the start fails");
        QVERIFY(m_bed->networksetup().calls().isEmpty());
    }

    void failingProxyCommandFailsTheStartAndStopsTheCore()
    {
        m_bed->networksetup().setExitCode(1);
        const auto started = runToCompletion(m_run->controller->startV2Ray(m_bed->coreConfiguration()));
        QVERIFY(started.finished);
        // The first command after the listing, reading what the service had, already fails.
        QVERIFY2(started.error.contains(u"networksetup -getwebproxy failed with exit code 1"_s), qPrintable(started.error));
        QVERIFY(!m_run->controller->isCoreRunning());
        QVERIFY(!isPortOpen(kSocksPort));
        QCOMPARE(m_bed->networksetup().calls(), (Calls{listing(), webGet(), listing(), socksOff(), webOff()}));
    }

    void outputKeepsCharactersSplitAcrossChunks()
    {
        // "Ж" is D0 96 in UTF-8; FF is never valid.
        QVERIFY(m_bed->rewriteAdapter(u"printf '\\320'; sleep 0.3; printf '\\226 ok\\n'; sleep 0.3\n"
                                      "printf '\\377bad\\n'; sleep 0.3; printf 'after\\n'; sleep 0.3"_s));
        const auto started = runToCompletion(m_run->controller->startV2Ray(m_bed->coreConfiguration()));
        QVERIFY2(started.ok(), qPrintable(started.error));
        QVERIFY2(m_run->log.contains(u"[sing-box] Ж ok\n"_s), qPrintable(m_run->log.join(u'|')));
        QVERIFY2(m_run->log.contains(u"[sing-box] after\n"_s), qPrintable(m_run->log.join(u'|')));
        QVERIFY(m_run->log.filter(u"bad"_s).isEmpty());
    }

    void coreIgnoringTerminateIsKilled()
    {
        QVERIFY(m_bed->rewriteAdapter(u"trap '' TERM\necho $$ > '%1'\nv2ray -config \"$3\" >/dev/null 2>&1 &\n"
                                      "echo $! > '%2'\nwait\nexec sleep 60"_s.arg(pidFile(u"stubborn.pid"_s), pidFile(u"child.pid"_s))));
        const auto started = runToCompletion(m_run->controller->startV2Ray(m_bed->coreConfiguration()));
        QVERIFY2(started.ok(), qPrintable(started.error));
        const qint64 pid = m_run->controller->corePid();
        QCOMPARE(readPid(pidFile(u"stubborn.pid"_s)), pid);

        const auto stopped = runToCompletion(m_run->controller->stopV2Ray());
        const qint64 child = readPid(pidFile(u"child.pid"_s));
        if (child > 0)
            ::kill(static_cast<pid_t>(child), SIGKILL); // the adapter's own child, left behind by design of this test
        QVERIFY2(stopped.ok(), qPrintable(stopped.error));
        QVERIFY2(!isProcessAlive(pid), "a core that ignores SIGTERM must be killed before the stop completes");
        QCOMPARE(m_run->statuses.size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestE2eTunnelFaults)
#include "tst_e2e_tunnel_faults.moc"
