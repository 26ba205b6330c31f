// One client per user, with real processes: a later launch wakes the running one and ends; a lock
// left by a client killed with SIGKILL does not block the next start.
#include "SingleInstance.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QScopeGuard>
#include <QTest>

#include <csignal>

using namespace Qt::StringLiterals;

namespace {

// Waits (bounded) until the process printed a line with text; answers everything it printed.
bool waitForLine(QProcess &process, const QByteArray &text, QByteArray *seen, int timeoutMs = 15000)
{
    // Everything read is added to seen, so a line from an earlier call with the same buffer
    // matches at once. Text has to equal a whole line: "first" does not match "first one".
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        *seen += process.readAllStandardOutput();
        if (seen->split('\n').contains(text))
            return true;
        // The output was read and searched just above, so an ended process with nothing left to
        // read cannot print the line any more; giving up here saves the rest of the timeout.
        if (process.state() == QProcess::NotRunning && process.bytesAvailable() == 0)
            return false;
        process.waitForReadyRead(100);
    }
    return false;
}

} // namespace

class TestHostSingleInstance : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    void startProbe(QProcess &process, const QString &folder, const QString &mode = {})
    {
        QStringList arguments{folder};
        if (!mode.isEmpty())
            arguments << mode;
        process.start(QStringLiteral(KORVEL_PROBE_EXE), arguments);
        QVERIFY(process.waitForStarted(10000));
    }

    // A launch while another client holds the folder: what it printed once it ended ("second" for a
    // launch that ends at once, as it must), or why it did not.
    QByteArray laterLaunch(const QString &folder)
    {
        QProcess later;
        startProbe(later, folder);
        if (!later.waitForFinished(15000)) {
            stop(later);
            return "still running";
        }
        if (later.exitStatus() != QProcess::NormalExit || later.exitCode() != 0)
            return "ended with " + QByteArray::number(later.exitCode());
        return later.readAllStandardOutput();
    }

    void stop(QProcess &process)
    {
        process.kill();
        process.waitForFinished(10000);
    }

private slots:
    // When this fails, Qt Test skips the test functions, so they can use m_dir without checking
    // it.
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    void secondLaunchWakesTheFirstAndEnds()
    {
        const QString folder = m_dir.filePath(u"wake"_s);
        QProcess first;
        startProbe(first, folder);
        QByteArray firstOutput;
        QVERIFY2(waitForLine(first, "first", &firstOutput), firstOutput.constData());

        for (int launch = 0; launch < 2; ++launch) {
            QCOMPARE(laterLaunch(folder), QByteArray("second\n"));
        }
        // One wake-up per later launch, no more.
        QElapsedTimer timer;
        timer.start();
        while (firstOutput.count("activated\n") < 2 && timer.elapsed() < 15000)
            waitForLine(first, "never", &firstOutput, 200);
        waitForLine(first, "never", &firstOutput, 300);
        QCOMPARE(firstOutput.count("activated\n"), 2);
        stop(first);
    }

    void lockOfAKilledClientDoesNotBlock()
    {
        const QString folder = m_dir.filePath(u"stale"_s);
        QProcess killed;
        startProbe(killed, folder);
        QByteArray output;
        QVERIFY2(waitForLine(killed, "first", &output), output.constData());
        killed.kill(); // SIGKILL: no clean-up runs
        QVERIFY(killed.waitForFinished(10000));
        QVERIFY2(QFile::exists(QDir(folder).filePath(u"korvel_vpn.lock"_s)), "the killed client's lock stays behind");

        QProcess next;
        startProbe(next, folder);
        QByteArray nextOutput;
        QVERIFY2(waitForLine(next, "first", &nextOutput), nextOutput.constData());

        // ... and it answers later launches again.
        QCOMPARE(laterLaunch(folder), QByteArray("second\n"));
        QVERIFY2(waitForLine(next, "activated", &nextOutput), nextOutput.constData());
        stop(next);
    }

    // The lock alone keeps a second client out: a launch while the first has not started answering
    // yet (before its first frame) ends too, only without waking it.
    void launchBeforeTheFirstAnswersEnds()
    {
        const QString folder = m_dir.filePath(u"not-listening"_s);
        QProcess first;
        startProbe(first, folder, u"no-listen"_s);
        QByteArray output;
        QVERIFY2(waitForLine(first, "first", &output), output.constData());

        QCOMPARE(laterLaunch(folder), QByteArray("second\n"));
        waitForLine(first, "never", &output, 200);
        QVERIFY(!output.contains("activated"));
        stop(first);
    }

    // The programs a client starts (its core among them) do not inherit the lock: once the client
    // is killed, the next launch is the running client even while they still run.
    void lockStaysWithTheClientNotItsPrograms()
    {
        const QString folder = m_dir.filePath(u"child"_s);
        QProcess killed;
        startProbe(killed, folder, u"with-child"_s);
        QByteArray output;
        QVERIFY2(waitForLine(killed, "first", &output), output.constData());
        qint64 child = 0;
        for (const QByteArray &line : output.split('\n'))
            if (line.startsWith("child "))
                child = line.mid(6).toLongLong();
        QVERIFY2(child > 0, output.constData());
        const auto endChild = qScopeGuard([child] { ::kill(pid_t(child), SIGKILL); });
        killed.kill();
        QVERIFY(killed.waitForFinished(10000));
        QCOMPARE(::kill(pid_t(child), 0), 0); // still running

        QProcess next;
        startProbe(next, folder);
        QByteArray nextOutput;
        QVERIFY2(waitForLine(next, "first", &nextOutput), nextOutput.constData());
        stop(next);
    }

    // A connection that never sends its whole line is closed by the running client within a short
    // bound, wakes nothing, and the client goes on answering later launches.
    void silentConnectionIsClosed_data()
    {
        QTest::addColumn<QByteArray>("sent");
        QTest::newRow("nothing") << QByteArray();
        QTest::newRow("half a line") << QByteArray("activ");
    }
    void silentConnectionIsClosed()
    {
        QFETCH(QByteArray, sent);
        const QString folder = m_dir.filePath(u"silent-"_s + QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-'));
        QProcess first;
        startProbe(first, folder);
        QByteArray output;
        QVERIFY2(waitForLine(first, "first", &output), output.constData());

        QLocalSocket silent;
        silent.connectToServer(QDir(folder).filePath(u"korvel_vpn.socket"_s));
        QVERIFY(silent.waitForConnected(10000));
        if (!sent.isEmpty()) {
            silent.write(sent);
            QVERIFY(silent.waitForBytesWritten(5000));
        }
        const auto bound = int(korvel::host::kIdleConnectionTimeout.count());
        QVERIFY(QTest::qWaitFor([&silent] { return silent.state() == QLocalSocket::UnconnectedState; }, bound * 5));
        waitForLine(first, "never", &output, 200);
        QVERIFY(!output.contains("activated"));

        QCOMPARE(laterLaunch(folder), QByteArray("second\n"));
        QVERIFY2(waitForLine(first, "activated", &output), output.constData());
        stop(first);
    }

    // The real client: started while another client runs in the same runtime folder, it wakes that
    // one and ends at once, before loading anything.
    void clientLaunchedTwiceEndsAtOnce()
    {
        const QString runtime = m_dir.filePath(u"runtime"_s);
        QVERIFY(QDir().mkpath(runtime));
        QVERIFY(QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"XDG_RUNTIME_DIR"_s, runtime);

        QProcess running;
        running.setProcessEnvironment(environment);
        // No folder is passed here; the shared XDG_RUNTIME_DIR is what brings the probe and the
        // client together.
        running.start(QStringLiteral(KORVEL_PROBE_EXE), {});
        QVERIFY(running.waitForStarted(10000));
        QByteArray output;
        QVERIFY2(waitForLine(running, "first", &output), output.constData());

        QProcess client;
        client.setProcessEnvironment(environment);
        client.setProcessChannelMode(QProcess::MergedChannels);
        client.start(QStringLiteral(KORVEL_VPN_EXE), {});
        QVERIFY(client.waitForStarted(10000));
        // The result is kept before stop() kills a hanging client, so the check below still fails
        // and can show what the client printed.
        const bool ended = client.waitForFinished(20000);
        if (!ended)
            stop(client);
        QVERIFY2(ended, client.readAll().constData());
        QCOMPARE(client.exitStatus(), QProcess::NormalExit);
        QCOMPARE(client.exitCode(), 0);
        QVERIFY2(waitForLine(running, "activated", &output), output.constData());
        stop(running);
    }
};

// The core application this creates is enough for the event loop that qWaitFor needs; no display
// is required.
QTEST_GUILESS_MAIN(TestHostSingleInstance)
#include "tst_host_single_instance.moc"
