// The whole-system mode's launcher against stand-ins for the helper and for pkexec: what it sends,
// how it reads the answers, and what the user is told when something fails.
#include "CoreFixture.h"
#include "RecordingSystemTunnel.h"

#include <korvel/tunnel/linux/HelperSystemTunnel.h>

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using korvel::testing::runToCompletion;
using korvel::tunnel::HelperSystemTunnel;
using korvel::tunnel::SystemTunnelError;
using korvel::tunnel::SystemTunnelRequest;

namespace {

// A helper stand-in: records its arguments and each line it reads into "lines" beside it, answers
// "up" with upAnswer, "down" with downAnswer and "release" and the list lines with "ok", and notes when its input
// ends. With startExit it ends at once with that code, before reading anything. Once a file "drop"
// appears beside it (within 10 s) it says "dropped 3", as a helper whose user core went does. With
// `holdAfterInput` it then takes its time (until a file "release" appears beside it, at most 10 s)
// before it notes "gone" and ends, as a helper taking its rules down does.
QString writeHelper(const QString &folder, const QString &upAnswer, int startExit = 0,
                    const QString &downAnswer = u"ok"_s, bool holdAfterInput = false)
{
    const QString path = folder + u"/helper"_s;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.write(u"#!/bin/sh\n"
               "here=\"$(dirname \"$0\")\"\n"
               "log=\"$here/lines\"\n"
               "echo \"args${1:+ $*}\" >> \"$log\"\n"
               "[ %2 -ne 0 ] && exit %2\n"
               "trap 'exit $(cat \"$here/exit\")' TERM\n"
               "( i=0; while [ ! -e \"$here/drop\" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done\n"
               "  [ -e \"$here/drop\" ] && echo 'dropped 3' ) &\n"
               "while IFS= read -r line; do\n"
               "  echo \"$line\" >> \"$log\"\n"
               "  case \"$line\" in up*) echo '%1' ;; down) echo '%3' ;; release|direct-*) echo ok ;; esac\n"
               "done\n"
               "echo eof >> \"$log\"\n"
               "%4"_s.arg(upAnswer)
                   .arg(startExit)
                   .arg(downAnswer)
                   .arg(holdAfterInput ? u"i=0\n"
                                         "while [ ! -e \"$here/release\" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done\n"
                                         "echo gone >> \"$log\"\n"_s
                                       : QString())
                   .toUtf8());
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

// A pkexec stand-in: notes "pkexec" in "lines" beside it (each start is a consent asked), then
// either exits with a code of pkexec's own, or runs the program it is given.
QString writePkexec(const QString &folder, int exitCode)
{
    const QString path = folder + u"/pkexec"_s;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    const QByteArray note = "#!/bin/sh\necho pkexec >> \"$(dirname \"$0\")/lines\"\n";
    file.write(note + (exitCode == 0 ? QByteArray("exec \"$@\"\n") : u"exit %1\n"_s.arg(exitCode).toUtf8()));
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

QStringList recordedLines(const QString &folder)
{
    // A file that does not exist yet gives an empty list and no failure, so tests can poll this
    // while the helper is still starting.
    QFile file(folder + u"/lines"_s);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
}

SystemTunnelRequest sampleRequest()
{
    SystemTunnelRequest request;
    request.socksPort = 10807;
    request.redirectPort = 41001;
    request.lookupPort = 41002;
    request.dns = u"192.0.2.53"_s;
    request.bypass = {{u"198.51.100.7"_s, 443}, {u"2001:db8::7"_s, 8443}};
    return request;
}

// An empty pkexec means the helper is started directly, the way the tests that need its own pid
// and exit code use it.
HelperSystemTunnel::Launch launchFor(const QString &helper, const QString &pkexec)
{
    HelperSystemTunnel::Launch launch;
    launch.helperProgram = helper;
    launch.pkexec = pkexec;
    launch.consent = 10s;
    launch.answer = 10s;
    return launch;
}

} // namespace

class TestSystemTunnel : public QObject
{
    Q_OBJECT

private slots:
    void requestLine_data()
    {
        QTest::addColumn<SystemTunnelRequest>("request");
        QTest::addColumn<QByteArray>("line");
        SystemTunnelRequest plain = sampleRequest();
        // An IPv6 address in brackets, so its port is not read as a part of it.
        QTest::newRow("two bypass endpoints") << plain
                                              << QByteArray("up socks=10807 redirect=41001 lookup=41002 dns=192.0.2.53 "
                                                            "bypass=198.51.100.7:443,[2001:db8::7]:8443 killswitch=0");
        SystemTunnelRequest blocking = plain;
        blocking.killSwitch = true;
        blocking.socksPort = 20000;
        blocking.dns = u"2001:db8::53"_s;
        blocking.bypass = {{u"203.0.113.9"_s, 443}};
        QTest::newRow("kill switch, IPv6 resolver")
            << blocking
            << QByteArray("up socks=20000 redirect=41001 lookup=41002 dns=2001:db8::53 bypass=203.0.113.9:443 killswitch=1");
    }

    void requestLine()
    {
        QFETCH(SystemTunnelRequest, request);
        QFETCH(QByteArray, line);
        QCOMPARE(request.upCommand(), line);
    }

    // The lists go before "up" in lines the helper takes (at most 2,048 bytes each), every entry
    // once and in order, however long the user's list; "only the list" marks the up line.
    void listLines_data()
    {
        QTest::addColumn<QStringList>("domains");
        QTest::addColumn<QStringList>("networks");
        QTest::newRow("none") << QStringList() << QStringList();
        QTest::newRow("preset zones and a range")
            << QStringList{u"ru"_s, u"xn--p1ai"_s, u"su"_s} << QStringList{u"203.0.113.0/24"_s, u"2001:db8::/32"_s};
        QStringList longNames;
        for (int i = 0; i < 1000; ++i)
            longNames << QString(60, QLatin1Char('a' + i % 26)) + u".example%1.ru"_s.arg(i);
        QStringList ranges;
        for (int i = 0; i < 1000; ++i)
            ranges << u"10.%1.%2.0/24"_s.arg(i / 256).arg(i % 256);
        QTest::newRow("a thousand long names") << longNames << QStringList();
        QTest::newRow("a thousand ranges, with names") << QStringList{u"ru"_s} << ranges;
    }

    void listLines()
    {
        QFETCH(QStringList, domains);
        QFETCH(QStringList, networks);
        SystemTunnelRequest request = sampleRequest();
        request.routing.domains = domains;
        request.routing.networks = networks;
        const QByteArrayList sent = request.listCommands();
        QStringList gotDomains, gotNetworks;
        for (qsizetype i = 0; i < sent.size(); ++i) {
            const QByteArray &line = sent[i];
            QVERIFY2(line.size() <= 2048, line.left(40).constData());
            // Packed: the next line of the same kind could not have taken its first entry here.
            if (i + 1 < sent.size() && sent[i + 1].left(12) == line.left(12))
                QVERIFY(line.size() + 1 + sent[i + 1].split(' ')[1].split(',')[0].size() > 2048);
            const QList<QByteArray> words = line.split(' ');
            QCOMPARE(words.size(), 2);
            QStringList &into = words[0] == "direct-domains" ? gotDomains : gotNetworks;
            QVERIFY(words[0] == "direct-domains" || words[0] == "direct-nets");
            for (const QByteArray &entry : words[1].split(','))
                into << QString::fromLatin1(entry);
        }
        QCOMPARE(gotDomains, domains);
        QCOMPARE(gotNetworks, networks);
        QVERIFY(!request.upCommand().contains("split="));
        request.routing.direction = korvel::tunnel::SplitRouting::Direction::onlyListed;
        QCOMPARE(request.upCommand().endsWith(" split=tunnel"), !domains.isEmpty() || !networks.isEmpty());
    }

    // The helper hears the lists before the up they belong to, on the same pipe.
    void listsBeforeUp()
    {
        QTemporaryDir dir;
        HelperSystemTunnel tunnel(launchFor(writeHelper(dir.path(), u"ok"_s), QString()));
        SystemTunnelRequest request = sampleRequest();
        request.routing.domains = {u"ru"_s, u"vk.com"_s};
        request.routing.networks = {u"203.0.113.0/24"_s};
        QVERIFY(runToCompletion(tunnel.up(request)).ok());
        QCOMPARE(recordedLines(dir.path()), (QStringList{u"args"_s, u"direct-domains ru,vk.com"_s,
                                                         u"direct-nets 203.0.113.0/24"_s,
                                                         QString::fromLatin1(request.upCommand())}));
        QVERIFY(runToCompletion(tunnel.down()).ok());
    }

    // Directly and through pkexec, the helper gets the request, then "down", and waits for the next
    // request: the next up goes to it (no second pkexec). Its input ends with the tunnel.
    void upAndDown_data()
    {
        QTest::addColumn<bool>("throughPkexec");
        QTest::newRow("direct (root)") << false;
        QTest::newRow("through pkexec") << true;
    }

    void upAndDown()
    {
        QFETCH(bool, throughPkexec);
        QTemporaryDir dir;
        const QString helper = writeHelper(dir.path(), u"ok"_s);
        auto tunnel = std::make_unique<HelperSystemTunnel>(
            launchFor(helper, throughPkexec ? writePkexec(dir.path(), 0) : QString()));
        QSignalSpy ended(tunnel.get(), &HelperSystemTunnel::endedUnasked);

        const QString upLine = QString::fromLatin1(sampleRequest().upCommand());
        const QStringList started = throughPkexec ? QStringList{u"pkexec"_s, u"args"_s} : QStringList{u"args"_s};
        const auto up = runToCompletion(tunnel->up(sampleRequest()));
        QVERIFY2(up.ok(), qPrintable(up.error));
        QVERIFY(tunnel->isUp());
        const qint64 pid = tunnel->helperPid();
        const auto down = runToCompletion(tunnel->down());
        QVERIFY2(down.ok(), qPrintable(down.error));
        QVERIFY(!tunnel->isUp());
        QCOMPARE(tunnel->helperPid(), pid);
        QCOMPARE(recordedLines(dir.path()), (started + QStringList{upLine, u"down"_s}));

        QVERIFY(runToCompletion(tunnel->up(sampleRequest())).ok());
        QCOMPARE(tunnel->helperPid(), pid);
        QVERIFY(runToCompletion(tunnel->down()).ok());
        QVERIFY(!recordedLines(dir.path()).contains(u"eof"_s));
        tunnel.reset();
        QTRY_VERIFY_WITH_TIMEOUT(recordedLines(dir.path()).contains(u"eof"_s), 5000);
        QCOMPARE(recordedLines(dir.path()), (started + QStringList{upLine, u"down"_s, upLine, u"down"_s, u"eof"_s}));
        QCOMPARE(ended.count(), 0);
    }

    // The helper took its interception down by itself (the user's core went) and says so: the
    // tunnel hears one unasked end, and the helper serves the release, the lifting of the block and
    // the next up (no second start).
    void droppedHelperStays()
    {
        QTemporaryDir dir;
        HelperSystemTunnel tunnel(launchFor(writeHelper(dir.path(), u"ok"_s), writePkexec(dir.path(), 0)));
        QSignalSpy ended(&tunnel, &HelperSystemTunnel::endedUnasked);
        QVERIFY(runToCompletion(tunnel.up(sampleRequest())).ok());
        const qint64 pid = tunnel.helperPid();
        QFile drop(dir.filePath(u"drop"_s));
        QVERIFY(drop.open(QIODevice::WriteOnly));
        drop.close();
        QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, 5000);
        QCOMPARE(ended.first().first().toString(), u"the tunnel's core stopped answering"_s);
        QVERIFY(!tunnel.isUp());
        QCOMPARE(tunnel.helperPid(), pid);
        QVERIFY(runToCompletion(tunnel.release()).ok());
        QVERIFY(runToCompletion(tunnel.cleanUpLeftovers()).ok());
        QVERIFY(runToCompletion(tunnel.up(sampleRequest())).ok());
        QCOMPARE(tunnel.helperPid(), pid);
        const QStringList lines = recordedLines(dir.path());
        QCOMPARE(lines.count(u"pkexec"_s), 1);
        QCOMPARE(lines.mid(3), (QStringList{u"release"_s, u"down"_s, QString::fromLatin1(sampleRequest().upCommand())}));
        QCOMPARE(ended.count(), 1);
    }

    // Destroyed while its helper is up, the tunnel closes the helper's input and returns without
    // waiting for it (it may be the UI thread at the end): the helper takes its rules down in its
    // own time, and its process goes once it has ended.
    void destructionLeavesTheHelperToEndByItself()
    {
        QTemporaryDir dir;
        auto tunnel = std::make_unique<HelperSystemTunnel>(
            launchFor(writeHelper(dir.path(), u"ok"_s, 0, u"ok"_s, true), QString()));
        QVERIFY(runToCompletion(tunnel->up(sampleRequest())).ok());
        const qint64 pid = tunnel->helperPid();
        QVERIFY(pid > 0);
        tunnel.reset();
        QTRY_VERIFY_WITH_TIMEOUT(recordedLines(dir.path()).contains(u"eof"_s), 5000);
        // Still taking its time: nothing waited for it, and nothing killed it.
        QVERIFY(korvel::testing::isProcessAlive(pid));
        QVERIFY(!recordedLines(dir.path()).contains(u"gone"_s));
        QFile release(dir.filePath(u"release"_s));
        QVERIFY(release.open(QIODevice::WriteOnly));
        release.close();
        QTRY_VERIFY_WITH_TIMEOUT(recordedLines(dir.path()).contains(u"gone"_s), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!korvel::testing::isProcessAlive(pid), 5000);
        QCOMPARE(recordedLines(dir.path()),
                 (QStringList{u"args"_s, QString::fromLatin1(sampleRequest().upCommand()), u"eof"_s, u"gone"_s}));
    }

    // A second up goes to the same helper and replaces the first; down with nothing up is harmless.
    void upTwiceOneHelper()
    {
        QTemporaryDir dir;
        HelperSystemTunnel tunnel(launchFor(writeHelper(dir.path(), u"ok"_s), QString()));
        QVERIFY(runToCompletion(tunnel.down()).ok());
        QVERIFY(runToCompletion(tunnel.up(sampleRequest())).ok());
        const qint64 pid = tunnel.helperPid();
        SystemTunnelRequest second = sampleRequest();
        second.killSwitch = true;
        QVERIFY(runToCompletion(tunnel.up(second)).ok());
        QCOMPARE(tunnel.helperPid(), pid);
        QVERIFY(runToCompletion(tunnel.down()).ok());
        QVERIFY(runToCompletion(tunnel.down()).ok());
        QCOMPARE(tunnel.helperPid(), pid);
        QCOMPARE(recordedLines(dir.path()).count(u"args"_s), 1);
        QVERIFY(recordedLines(dir.path()).contains(QString::fromLatin1(second.upCommand())));
    }

    void failures_data()
    {
        QTest::addColumn<QString>("upAnswer");
        QTest::addColumn<int>("pkexecExit"); // -1: no pkexec stand-in (direct); -2: pkexec missing
        QTest::addColumn<bool>("helperExists");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("reason"); // what the user is told to do about it
        using Reason = SystemTunnelError::Reason;
        // The helper's "error " prefix is taken off and the rest is passed on to the user after
        // "the system helper refused: ".
        QTest::newRow("helper refuses") << u"error dns is not an address"_s << -1 << true
                                        << u"the system helper refused: dns is not an address"_s << int(Reason::failed);
        QTest::newRow("unreadable answer") << u"maybe"_s << -1 << true
                                           << u"the system helper gave an unreadable answer"_s << int(Reason::failed);
        // 126 and 127 are exit codes of pkexec itself, for a dismissed question and for a missing
        // authorization. Both end as Reason::refused with the same message.
        QTest::newRow("consent dismissed") << u"ok"_s << 126 << true
                                           << u"permission to change the network settings was not given"_s
                                           << int(Reason::refused);
        QTest::newRow("not authorized") << u"ok"_s << 127 << true
                                        << u"permission to change the network settings was not given"_s
                                        << int(Reason::refused);
        // This is told apart from a refusal, because the user can solve it by installing
        // something. Hence Reason::unavailable.
        QTest::newRow("pkexec missing") << u"ok"_s << -2 << true
                                        << u"pkexec is not installed: install polkit's pkexec to use this mode"_s
                                        << int(Reason::unavailable);
        QTest::newRow("helper missing") << u"ok"_s << -1 << false << u"the system helper could not be started"_s
                                        << int(Reason::failed);
    }

    void failures()
    {
        QFETCH(QString, upAnswer);
        QFETCH(int, pkexecExit);
        QFETCH(bool, helperExists);
        QFETCH(QString, message);
        QFETCH(int, reason);
        QTemporaryDir dir;
        QString helper = writeHelper(dir.path(), upAnswer);
        if (!helperExists)
            helper = dir.filePath(u"no-such-helper"_s);
        QString pkexec;
        if (pkexecExit >= 0)
            pkexec = writePkexec(dir.path(), pkexecExit);
        else if (pkexecExit == -2)
            pkexec = dir.filePath(u"no-such-pkexec"_s);
        HelperSystemTunnel tunnel(launchFor(helper, pkexec));

        const auto up = runToCompletion(tunnel.up(sampleRequest()));
        QVERIFY(up.finished);
        QVERIFY(up.exception);
        QVERIFY_THROWS_EXCEPTION(SystemTunnelError, std::rethrow_exception(up.exception));
        QVERIFY2(up.error.startsWith(message), qPrintable(up.error));
        try {
            std::rethrow_exception(up.exception);
        } catch (const SystemTunnelError &error) {
            QCOMPARE(int(error.reason()), reason);
        }
        QVERIFY(!tunnel.isUp());
        if (pkexecExit == -1 && helperExists) {
            // The helper changed nothing and waits for the next request.
            QVERIFY(tunnel.helperPid() > 0);
            QVERIFY(!recordedLines(dir.path()).contains(u"eof"_s));
        } else {
            QCOMPARE(tunnel.helperPid(), 0);
        }
        // A consent refused is asked again at the next switch-on.
        if (pkexecExit > 0) {
            QVERIFY(!runToCompletion(tunnel.up(sampleRequest())).ok());
            QCOMPARE(recordedLines(dir.path()), (QStringList{u"pkexec"_s, u"pkexec"_s}));
        }
    }

    // A helper that ends while up is reported once, with what ended it; a later up starts a new one.
    void helperEnds_data()
    {
        QTest::addColumn<int>("exitCode"); // 0: killed with SIGKILL
        QTest::addColumn<QString>("reason");
        QTest::newRow("killed") << 0 << u"the system helper ended"_s;
        QTest::newRow("user core gone") << 3 << u"the tunnel's core stopped answering"_s;
        QTest::newRow("relay or forwarder stopped") << 5 << u"the system helper's look-up relay, UDP relay or IPv6 forwarder stopped"_s;
        QTest::newRow("rules removed, not put back") << 6 << u"the whole-system rules were removed and could not be put back"_s;
        QTest::newRow("other failure") << 9 << u"the system helper ended (exit code 9)"_s;
    }

    void helperEnds()
    {
        QFETCH(int, exitCode);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        HelperSystemTunnel tunnel(launchFor(writeHelper(dir.path(), u"ok"_s), QString()));
        QSignalSpy ended(&tunnel, &HelperSystemTunnel::endedUnasked);
        QVERIFY(runToCompletion(tunnel.up(sampleRequest())).ok());
        const qint64 pid = tunnel.helperPid();
        QVERIFY(pid > 0);
        if (exitCode == 0) {
            // SIGKILL cannot be trapped, so the helper ends without an exit code of its own and
            // the message names none.
            QCOMPARE(::kill(pid_t(pid), SIGKILL), 0);
        } else {
            // The file has to be complete before the signal is sent, because the trap reads it at
            // the moment it runs.
            QFile exitFile(dir.filePath(u"exit"_s));
            QVERIFY(exitFile.open(QIODevice::WriteOnly));
            exitFile.write(QByteArray::number(exitCode));
            exitFile.close();
            QCOMPARE(::kill(pid_t(pid), SIGTERM), 0); // the stand-in exits with the code in "exit"
        }
        // The end of the process arrives through the event loop, so the count is polled rather
        // than read once.
        QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, 5000);
        QVERIFY2(ended.first().first().toString().startsWith(reason), qPrintable(ended.first().first().toString()));
        QVERIFY(!tunnel.isUp());
        // The same object has to be usable again after the loss. The different pid shows that a
        // new helper was started for it.
        QVERIFY(runToCompletion(tunnel.up(sampleRequest())).ok());
        QVERIFY(tunnel.helperPid() != pid);
        QVERIFY(runToCompletion(tunnel.down()).ok());
        // Still 1: the second helper was ended by down(), and an end that was asked for is not
        // reported.
        QCOMPARE(ended.count(), 1);
    }

    // A "down" the helper could not carry out (nftables failed) is an error for the caller, who
    // then knows the block is not lifted; the helper stays for a later try.
    void downRefused()
    {
        QTemporaryDir dir;
        HelperSystemTunnel tunnel(launchFor(
            writeHelper(dir.path(), u"ok"_s, 0, u"error nftables could not remove the rules; the block is not lifted"_s),
            QString()));
        QVERIFY(runToCompletion(tunnel.up(sampleRequest())).ok());
        const auto down = runToCompletion(tunnel.down());
        QCOMPARE(down.error, u"the system helper could not remove its rules: the block is not lifted"_s);
        QVERIFY(tunnel.helperPid() > 0);
        QVERIFY(!tunnel.isUp());
        QCOMPARE(recordedLines(dir.path()).count(u"down"_s), 1);
    }

    // The clean-up is the "down" of the helper of this run, started for it and kept for the
    // switch-ons that follow.
    void cleanUp_data()
    {
        QTest::addColumn<int>("helperExit"); // at its start
        QTest::addColumn<QString>("downAnswer");
        QTest::addColumn<int>("pkexecExit");
        QTest::addColumn<QString>("error"); // empty: succeeds
        QTest::newRow("nothing left") << 0 << u"ok"_s << 0 << QString();
        QTest::newRow("helper fails") << 1 << u"ok"_s << 0 << u"the system helper ended (exit code 1)"_s;
        QTest::newRow("rules not removed") << 0 << u"error nftables could not remove the rules; the block is not lifted"_s
                                           << 0 << u"the system helper could not remove its rules: the block is not lifted"_s;
        QTest::newRow("consent dismissed") << 0 << u"ok"_s << 126 << u"permission to change the network settings was not given"_s;
    }

    void cleanUp()
    {
        QFETCH(int, helperExit);
        QFETCH(QString, downAnswer);
        QFETCH(int, pkexecExit);
        QFETCH(QString, error);
        QTemporaryDir dir;
        HelperSystemTunnel tunnel(
            launchFor(writeHelper(dir.path(), u"ok"_s, helperExit, downAnswer), writePkexec(dir.path(), pkexecExit)));
        const auto cleaned = runToCompletion(tunnel.cleanUpLeftovers());
        QVERIFY(cleaned.finished);
        QCOMPARE(cleaned.error, error);
        if (!error.isEmpty())
            return;
        QCOMPARE(recordedLines(dir.path()), (QStringList{u"pkexec"_s, u"args"_s, u"down"_s}));
        QVERIFY(runToCompletion(tunnel.up(sampleRequest())).ok());
        QCOMPARE(recordedLines(dir.path()).count(u"pkexec"_s), 1);
    }

    // The stand-in other tests use records what the launcher would send.
    void recordingStandIn()
    {
        korvel::testing::RecordingSystemTunnel tunnel;
        QSignalSpy ended(&tunnel, &korvel::tunnel::SystemTunnel::endedUnasked);
        // Applies to the next call only: the first up() fails with this text and the second, with
        // the same request, succeeds.
        tunnel.failNext(u"refused"_s);
        const auto refused = runToCompletion(tunnel.up(sampleRequest()));
        QCOMPARE(refused.error, u"refused"_s);
        QVERIFY(!tunnel.isUp());
        QVERIFY(runToCompletion(tunnel.up(sampleRequest())).ok());
        QVERIFY(tunnel.isUp());
        // Plays a helper that ends by itself: the signal is sent once and the tunnel is no longer
        // up, without a call being recorded.
        tunnel.endUnasked(u"gone"_s);
        QCOMPARE(ended.count(), 1);
        QVERIFY(!tunnel.isUp());
        QVERIFY(runToCompletion(tunnel.cleanUpLeftovers()).ok());
        const QString line = QString::fromLatin1(sampleRequest().upCommand());
        // The refused request is in the list too, so the line appears twice. Tests that count
        // calls have to reckon with attempts as well as successes.
        QCOMPARE(tunnel.calls(), (QStringList{line, line, u"cleanup"_s}));
    }
};

QTEST_GUILESS_MAIN(TestSystemTunnel)
#include "tst_tunnel_system_tunnel.moc"
