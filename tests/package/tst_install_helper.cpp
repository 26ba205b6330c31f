// `make install-helper` and `make uninstall-helper` into a temporary root (DESTDIR): the helper lands
// where the polkit action's exec.path says and where the client looks for it, root's and mode 0755,
// the action among polkit's, the system user's sysusers.d entry; the uninstall removes them. Nothing
// reaches the machine's own folders.
#include <korvel/tunnel/system/SystemTunnel.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

const QString kActionFile = u"/usr/share/polkit-1/actions/com.korvelvpn.KorvelVPN.system-tunnel.policy"_s;
const QString kSysusersFile = u"/usr/lib/sysusers.d/korvel-vpn.conf"_s;

QString sourceDir()
{
    return qEnvironmentVariable("KORVEL_TEST_SOURCE_DIR");
}

QString binaryDir()
{
    return qEnvironmentVariable("KORVEL_TEST_BINARY_DIR");
}

// `make <target>` of the source tree on this build folder into root; its output when it failed.
QString make(const QString &target, const QString &root)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"DESTDIR"_s, root);
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(u"make"_s, {u"-C"_s, sourceDir(), u"--no-print-directory"_s, target, u"BUILD="_s + binaryDir()});
    if (!process.waitForFinished(300000)) {
        process.kill();
        process.waitForFinished(5000);
        return u"make %1 did not finish"_s.arg(target);
    }
    const bool ok = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    return ok ? QString() : QString::fromLocal8Bit(process.readAll());
}

// The helper's path as the installed action names it (pkexec runs only that program for it).
QString execPathOf(const QString &actionFile)
{
    QFile file(actionFile);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    static const QRegularExpression annotation(u"key=\"org\\.freedesktop\\.policykit\\.exec\\.path\">([^<]+)<"_s);
    return annotation.match(QString::fromUtf8(file.readAll())).captured(1);
}

QByteArray digestOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256) : QByteArray();
}

} // namespace

class TestInstallHelper : public QObject
{
    Q_OBJECT

private slots:
    void installThenUninstall()
    {
        if (::geteuid() != 0)
            QSKIP("installs files owned by root: needs root");
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const QString failed = make(u"install-helper"_s, root.path());
        QVERIFY2(failed.isEmpty(), qPrintable(failed));

        const QString action = root.filePath(kActionFile.mid(1));
        QVERIFY2(QFileInfo::exists(action), qPrintable(action));
        const QString execPath = execPathOf(action);
        QCOMPARE(execPath, QString::fromLatin1(korvel::tunnel::kSystemHelperPath));
        const QString helper = root.path() + execPath;
        struct stat status{};
        QCOMPARE(::stat(QFile::encodeName(helper).constData(), &status), 0);
        QVERIFY(S_ISREG(status.st_mode));
        QCOMPARE(status.st_mode & 07777, mode_t(0755));
        QCOMPARE(status.st_uid, uid_t(0));
        QCOMPARE(status.st_gid, gid_t(0));
        QCOMPARE(digestOf(helper), digestOf(binaryDir() + u"/bin/korvel-vpn-system-helper"_s));
        QCOMPARE(::stat(QFile::encodeName(action).constData(), &status), 0);
        QCOMPARE(status.st_mode & 07777, mode_t(0644));
        QCOMPARE(status.st_uid, uid_t(0));
        // Without it the helper's children would run as a spare user id instead of their own user.
        const QString sysusers = root.filePath(kSysusersFile.mid(1));
        QCOMPARE(digestOf(sysusers), digestOf(sourceDir() + u"/system_helper/korvel-vpn.sysusers"_s));
        QCOMPARE(::stat(QFile::encodeName(sysusers).constData(), &status), 0);
        QCOMPARE(status.st_mode & 07777, mode_t(0644));

        const QString notRemoved = make(u"uninstall-helper"_s, root.path());
        QVERIFY2(notRemoved.isEmpty(), qPrintable(notRemoved));
        QVERIFY(!QFileInfo::exists(helper));
        QVERIFY(!QFileInfo::exists(action));
        QVERIFY(!QFileInfo::exists(sysusers));
        QVERIFY(!QFileInfo::exists(QFileInfo(helper).path()));
    }
};

QTEST_GUILESS_MAIN(TestInstallHelper)
#include "tst_install_helper.moc"
