/*
 * Runs the built client as a real process from a temporary install tree and judges it by its exit
 * and the lines it prints. The tests first build a tree with makeLayout, with or without the App
 * library, and then pass it to runHost, which gives the process its own runtime folder and hands
 * back a HostRun. The tree must outlive the run, since the executable, its libraries and the
 * runtime folder all lie in it.
 */
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// bin/korvel_vpn and Frameworks/ as the install tree has them, made from the build's files.
bool makeLayout(const QTemporaryDir &root, bool withApp)
{
    const QDir dir(root.path());
    // The chain stops at the first failure, so both folders exist before anything is put into
    // them. The executable is copied because a symbolic link would make the system report its path
    // in the build folder, outside this tree.
    return dir.mkpath(u"bin"_s) && dir.mkpath(u"Frameworks"_s)
           && QFile::copy(QStringLiteral(KORVEL_VPN_EXE), dir.filePath(u"bin/korvel_vpn"_s))
           && QFile::link(QStringLiteral(KORVEL_ENGINE_LIB),
                          dir.filePath(u"Frameworks/"_s + QFileInfo(QStringLiteral(KORVEL_ENGINE_LIB)).fileName()))
           && (!withApp || QFile::copy(QStringLiteral(KORVEL_FAKE_APP_LIB), dir.filePath(u"Frameworks/libApp.so"_s)));
}

// A session's environment: the test's own, plus the runtime folder a desktop session provides.
QProcessEnvironment sessionEnvironment(const QTemporaryDir &root)
{
    const QString runtimeDir = root.filePath(u"runtime"_s);
    QDir().mkpath(runtimeDir);
    // The XDG base directory specification wants this folder open to its owner alone.
    QFile::setPermissions(runtimeDir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"XDG_RUNTIME_DIR"_s, runtimeDir);
    return environment;
}

QStringList nonEmptyLines(const QByteArray &output)
{
    QStringList lines = QString::fromUtf8(output).split(u'\n');
    lines.removeIf([](const QString &line) { return line.trimmed().isEmpty(); });
    return lines;
}

// One run of the laid-out korvel_vpn to its end (killed after a minute).
struct HostRun
{
    // The defaults describe a run that did not start, so it cannot pass for a clean exit.
    bool finished = false;
    QProcess::ExitStatus exitStatus = QProcess::CrashExit;
    int exitCode = -1;
    QByteArray output; // standard output and error together
};

HostRun runHost(const QTemporaryDir &root)
{
    QProcess host;
    host.setProcessChannelMode(QProcess::MergedChannels);
    host.setProcessEnvironment(sessionEnvironment(root));
    host.start(root.filePath(u"bin/korvel_vpn"_s), {});
    HostRun run;
    if (!host.waitForStarted())
        return run;
    // On a timeout finished stays false, and what was printed so far is kept for the failure
    // message before the process is killed.
    run.finished = host.waitForFinished(60000);
    run.output = host.readAll();
    if (!run.finished) {
        host.kill();
        host.waitForFinished(5000);
    }
    run.exitStatus = host.exitStatus();
    run.exitCode = host.exitCode();
    return run;
}

} // namespace

class TestHostProcess : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void closingTheMainWindowEndsTheProcess()
    {
        QTemporaryDir root;
        QVERIFY(root.isValid());
        QVERIFY(makeLayout(root, true));

        // The stand-in App closes the window once every plug-in answered; nothing else ends the process.
        const HostRun host = runHost(root);
        const QByteArray &output = host.output;
        QVERIFY2(host.finished, output.constData());
        QCOMPARE(host.exitStatus, QProcess::NormalExit);
        QCOMPARE(host.exitCode, 0);

        // The list compares whole lines, so "fake-app: zeltrun ok" has to stand alone on its line;
        // other lines may surround it.
        const QStringList lines = nonEmptyLines(output);
        for (const QString &channel : {u"korvel/connectivity"_s, u"zeltrun"_s, u"korvel/standard_directories"_s,
                                       u"korvel/screen_info"_s, u"korvel/link_opener"_s,
                                       u"korvel/window_manager"_s}) {
            QVERIFY2(lines.contains(u"fake-app: "_s + channel + u" ok"_s), output.constData());
        }
    }

    void missingAppPrintsOneLineAndFails()
    {
        QTemporaryDir root;
        QVERIFY(root.isValid());
        QVERIFY(makeLayout(root, false));

        const HostRun host = runHost(root);
        const QByteArray &output = host.output;
        QVERIFY2(host.finished, output.constData());
        QCOMPARE(host.exitStatus, QProcess::NormalExit);
        QVERIFY(host.exitCode != 0);

        // Both channels are merged, so a stray warning on standard error would make this two lines
        // and fail the test.
        const QStringList lines = nonEmptyLines(output);
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().contains(QDir::cleanPath(root.filePath(u"Frameworks/libApp.so"_s))),
                 qPrintable(lines.first()));
    }
};

QTEST_GUILESS_MAIN(TestHostProcess)
#include "tst_host_process.moc"
