// With the real core: a core that floods its output is forwarded chunk by chunk (nothing grows
// without bound, nothing is lost), the system-proxy marker lives exactly as long as the tunnel, and
// the core writes no access records at all, nor does a record cut by undecodable output slip through.
#include "CoreFixture.h"

#include <korvel/tunnel/macos/NetworksetupProxy.h>
#include <korvel/tunnel/proxy_marker.h>
#include <korvel/tunnel/zeltrun.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

using namespace korvel::tunnel;
using namespace korvel::testing;
using namespace Qt::StringLiterals;

namespace {
constexpr qsizetype kFloodBytes = 2 * 1024 * 1024;
// A pipe holds 64 KiB; a forwarded piece far larger would mean output piles up somewhere.
constexpr qsizetype kLargestPiece = 256 * 1024;
} // namespace

class TestE2eTunnelOutput : public QObject
{
    Q_OBJECT

private slots:
    void floodIsForwardedInBoundedPiecesAndMarkerFollowsTheTunnel()
    {
        QVERIFY2(!isPortOpen(kSocksPort), "port 10807 on 127.0.0.1 is taken by another program; free it to run this test");
        CoreTestBed bed;
        QString error;
        QVERIFY2(bed.setUp(&error), qPrintable(error));
        // Lines of 1023 characters, then a character split across two writes.
        QVERIFY(bed.rewriteAdapter(
            u"head -c %1 /dev/zero | tr '\\000' '~' | fold -w 1023\nprintf '\\320'; sleep 0.2; printf '\\226 end\\n'"_s.arg(
                kFloodBytes)));

        FakeZeltrunPlatform platform(bed.coreFolder());
        NetworksetupProxy proxy;
        QStringList log;
        Zeltrun controller([&log](const QString &line) { log.append(line); }, nullptr, platform, proxy,
                           fixedFolder(bed.supportFolder()));
        ConsoleCapture console; // keeps the flood off the test's own output

        const auto started = runToCompletion(controller.startV2Ray(bed.coreConfiguration()));
        QVERIFY2(started.ok(), qPrintable(started.error));
        QTRY_VERIFY_WITH_TIMEOUT(log.join(QString()).contains(u"Ж end\n"_s), 20000);

        const QString prefix = u"[sing-box] "_s;
        qsizetype flooded = 0;
        qsizetype largest = 0;
        for (const QString &piece : log) {
            QVERIFY(piece.startsWith(prefix));
            flooded += piece.count(u'~');
            largest = std::max(largest, piece.size() - prefix.size());
        }
        QCOMPARE(flooded, kFloodBytes);
        QVERIFY2(largest <= kLargestPiece, qPrintable(u"a forwarded piece of %1 characters"_s.arg(largest)));
        QVERIFY2(log.size() > 1, "the flood must arrive in several pieces");

        const ProxyMarker marker(bed.supportFolder());
        const auto record = marker.read();
        QVERIFY2(record, "a running tunnel must leave its marker");
        QCOMPARE(record->corePid, controller.corePid());
        QCOMPARE(record->configPath, controller.configFilePath());
        QCOMPARE(QFileInfo(marker.path()).permissions() & 0x0FFF, QFileDevice::ReadUser | QFileDevice::WriteUser);

        const auto stopped = runToCompletion(controller.stopV2Ray());
        QVERIFY2(stopped.ok(), qPrintable(stopped.error));
        QVERIFY(!marker.exists());
        QTRY_VERIFY_WITH_TIMEOUT(!isPortOpen(kSocksPort), 10000);
    }

    // The core is started with its access log off: what it writes itself, before any filter, names
    // no page the user loaded. Started on config.json alone, the same core does write the records,
    // so the check can see them.
    void coreWritesNoAccessRecords_data()
    {
        QTest::addColumn<bool>("asTheControllerStartsIt");
        QTest::newRow("config.json alone") << false;
        QTest::newRow("as the controller starts it") << true;
    }
    void coreWritesNoAccessRecords()
    {
        QFETCH(bool, asTheControllerStartsIt);
        QVERIFY2(!isPortOpen(kSocksPort), "port 10807 on 127.0.0.1 is taken by another program; free it to run this test");
        CoreTestBed bed;
        QString error;
        QVERIFY2(bed.setUp(&error), qPrintable(error));
        // Everything the core writes goes to a file of the test's, past the client's filter.
        const QString raw = QDir(bed.root()).filePath(u"core-output.log"_s);
        QVERIFY(bed.rewriteAdapter(u"exec >'%1' 2>&1"_s.arg(raw)));

        FakeZeltrunPlatform platform(bed.coreFolder());
        NetworksetupProxy proxy;
        Zeltrun controller(nullptr, nullptr, platform, proxy, fixedFolder(bed.supportFolder()));
        QProcess alone;
        ConsoleCapture console;
        if (asTheControllerStartsIt) {
            const auto started = runToCompletion(controller.startV2Ray(bed.coreConfiguration()));
            QVERIFY2(started.ok(), qPrintable(started.error));
            // config.json is exactly the configuration; the log settings sit beside it, owner-only.
            QFile config(controller.configFilePath());
            QVERIFY(config.open(QIODevice::ReadOnly));
            QCOMPARE(config.readAll(), bed.coreConfiguration().toUtf8());
            const QString settings = QDir(bed.supportFolder()).filePath(QString::fromLatin1(kCoreLogSettingsFile));
            QCOMPARE(QFileInfo(settings).permissions() & 0x0FFF, QFileDevice::ReadUser | QFileDevice::WriteUser);
        } else {
            QVERIFY(QDir().mkpath(bed.supportFolder()));
            const QString config = QDir(bed.supportFolder()).filePath(u"config.json"_s);
            QFile file(config);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(bed.coreConfiguration().toUtf8());
            file.close();
            endWithParent(alone);
            alone.start(QDir(bed.coreFolder()).filePath(u"xray"_s), {u"run"_s, u"-c"_s, config});
            QTRY_VERIFY_WITH_TIMEOUT(isPortOpen(kSocksPort), 10000);
        }
        for (const QString &host : kTunnelHostNames) {
            // The core logs a record as it accepts the connection; a reply cut short now and then
            // (the target closes right after writing) is tried again, a bounded number of times.
            Completion<QByteArray> fetched;
            for (int attempt = 0; attempt < 3 && !fetched.value; ++attempt)
                fetched = runToCompletion(fetchNameThroughSocks5(kSocksPort, host, bed.target().port()));
            QVERIFY2(fetched.value, qPrintable(host + u": "_s + fetched.error));
        }
        if (asTheControllerStartsIt) {
            QVERIFY(runToCompletion(controller.stopV2Ray()).ok());
        } else {
            alone.terminate();
            QVERIFY(alone.waitForFinished(10000));
        }
        QTRY_VERIFY_WITH_TIMEOUT(!isPortOpen(kSocksPort), 10000);

        QFile output(raw);
        QVERIFY(output.open(QIODevice::ReadOnly));
        const QString written = QString::fromUtf8(output.readAll());
        QVERIFY2(written.contains(u"started"_s), qPrintable(written)); // the core did write its log
        for (const QString &host : kTunnelHostNames)
            QCOMPARE(written.contains(host), !asTheControllerStartsIt);
        QCOMPARE(written.contains(u" accepted "_s), !asTheControllerStartsIt);
    }

    // One access record cut into three writes, the middle one not valid UTF-8: the lost middle takes
    // the rest of its line with it, so the destination in the last write never reaches the log.
    void recordCutByUndecodableOutputStaysOut()
    {
        QVERIFY2(!isPortOpen(kSocksPort), "port 10807 on 127.0.0.1 is taken by another program; free it to run this test");
        CoreTestBed bed;
        QString error;
        QVERIFY2(bed.setUp(&error), qPrintable(error));
        QVERIFY(bed.rewriteAdapter(u"printf '2026/12/16 10:00:04 from 127.0.0.1:51236 '; sleep 0.3\n"
                                   "printf 'accepted\\377 tcp:'; sleep 0.3\n"
                                   "printf 'cut-site.example:443 [socks-in >> proxy]\\nthe next line\\n'"_s));
        FakeZeltrunPlatform platform(bed.coreFolder());
        NetworksetupProxy proxy;
        QStringList log;
        Zeltrun controller([&log](const QString &line) { log.append(line); }, nullptr, platform, proxy,
                           fixedFolder(bed.supportFolder()));
        ConsoleCapture console;
        const auto started = runToCompletion(controller.startV2Ray(bed.coreConfiguration()));
        QVERIFY2(started.ok(), qPrintable(started.error));
        QTRY_VERIFY_WITH_TIMEOUT(log.join(QString()).contains(u"the next line\n"_s), 20000);
        QVERIFY(runToCompletion(controller.stopV2Ray()).ok());
        for (const QString &where : {log.join(QString()), console.lines().join(u'\n')})
            QVERIFY2(!where.contains(u"cut-site"_s), qPrintable(where));
    }
};

QTEST_GUILESS_MAIN(TestE2eTunnelOutput)
#include "tst_e2e_tunnel_output.moc"
