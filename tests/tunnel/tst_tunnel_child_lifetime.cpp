// The core ends with the client, whatever ends the client. The kernel's parent-death signal is
// cleared when the child runs a program with file capabilities as a user who lacks them, and
// Debian's v2ray has one: as root in a test that case would pass unseen, so it runs as nobody.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

#include <grp.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// Running and not a zombie (an orphan's reaper may take its time).
bool isRunning(qint64 pid)
{
    QFile stat(u"/proc/%1/stat"_s.arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    return close > 0 && close + 2 < line.size() && line.at(close + 2) != 'Z' && line.at(close + 2) != 'X';
}

constexpr uid_t kNobody = 65534;

} // namespace

class TestTunnelChildLifetime : public QObject
{
    Q_OBJECT

private slots:
    void childEndsWithTheClient_data()
    {
        QTest::addColumn<bool>("withCapability");
        QTest::addColumn<bool>("asNobody");
        QTest::addColumn<bool>("afterOne");
        QTest::newRow("a plain program") << false << false << false;
        QTest::newRow("a plain program, another user") << false << true << false;
        QTest::newRow("a program with a file capability, a user without it") << true << true << false;
        // The client's one watcher serves every later child too.
        QTest::newRow("a program with a file capability, after an earlier one ended") << true << true << true;
    }

    void childEndsWithTheClient()
    {
        QFETCH(bool, withCapability);
        QFETCH(bool, asNobody);
        QFETCH(bool, afterOne);
        const bool root = ::geteuid() == 0;
        if (asNobody && !root)
            QSKIP("needs root to run the client as another user");
        const QString setcap = QStandardPaths::findExecutable(u"setcap"_s, {u"/usr/sbin"_s, u"/sbin"_s});
        if (withCapability && setcap.isEmpty())
            QSKIP("needs setcap (libcap2-bin)");

        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        QVERIFY(QFile::setPermissions(folder.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                                          | QFileDevice::ReadOther | QFileDevice::ExeOther));
        // The stand-in core: a copy of sleep, given a capability as Debian's v2ray has one.
        const QString core = folder.filePath(u"core"_s);
        QVERIFY(QFile::copy(u"/bin/sleep"_s, core));
        QVERIFY(QFile::setPermissions(core, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                                | QFileDevice::ReadOther | QFileDevice::ExeOther));
        if (withCapability)
            QCOMPARE(QProcess::execute(setcap, {u"cap_net_bind_service=ep"_s, core}), 0);

        QProcess client;
        client.setProgram(QStringLiteral(KORVEL_CHILD_LIFETIME_PROBE));
        client.setArguments(afterOne ? QStringList{u"--after-one"_s, core, u"60"_s} : QStringList{core, u"60"_s});
        if (asNobody) {
            client.setChildProcessModifier([] {
                if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
                    ::_exit(126);
            });
        }
        client.start();
        QVERIFY(client.waitForStarted(5000));
        QTRY_VERIFY_WITH_TIMEOUT(client.canReadLine() || client.state() == QProcess::NotRunning, 10000);
        const qint64 corePid = client.readLine().trimmed().toLongLong();
        QVERIFY2(corePid > 0, qPrintable(QString::number(client.exitCode())));
        QVERIFY(isRunning(corePid));

        ::kill(pid_t(client.processId()), SIGKILL);
        QVERIFY(client.waitForFinished(5000));
        QTRY_VERIFY_WITH_TIMEOUT(!isRunning(corePid), 1000);
    }
};

QTEST_GUILESS_MAIN(TestTunnelChildLifetime)
#include "tst_tunnel_child_lifetime.moc"
