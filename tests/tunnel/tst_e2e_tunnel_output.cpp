// With the real core: a core that floods its output is forwarded chunk by chunk (nothing grows
// without bound, nothing is lost), and the system-proxy marker lives exactly as long as the tunnel.
#include "CoreFixture.h"

#include <korvel/tunnel/macos/NetworksetupProxy.h>
#include <korvel/tunnel/proxy_marker.h>
#include <korvel/tunnel/zeltrun.h>

#include <QFileInfo>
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
        // One line without a line break, then a character split across two writes.
        QVERIFY(bed.rewriteAdapter(u"head -c %1 /dev/zero | tr '\\000' '~'\nprintf '\\320'; sleep 0.2; printf '\\226 end\\n'"_s.arg(kFloodBytes)));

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
};

QTEST_GUILESS_MAIN(TestE2eTunnelOutput)
#include "tst_e2e_tunnel_output.moc"
