// The core's access records (one per forwarded connection, naming where the user went) never get
// past the filter, however the output is cut into chunks; every other line passes unchanged.
#include <korvel/tunnel/core_log_filter.h>

#include <QTest>

using namespace korvel::tunnel;
using namespace Qt::StringLiterals;

namespace {

// The lines a core writes at start-up and when something goes wrong: all of them must pass.
const QString kKeptLines = u"V2Ray 4.34.0 (user) 20230518-074445 (go1.19.8 linux/amd64)\n"
                           "A unified platform for anti-censorship.\n"
                           "2026/12/16 10:00:00 [Warning] v2ray.com/core: V2Ray 4.34.0 started\n"
                           "2026/12/16 10:00:01 [Warning] [31337] app/proxyman/outbound: failed to process outbound traffic "
                           "> proxy/vless/outbound: failed to find an available destination\n"
                           "Xray 1.8.4 (Xray, Penetrates Everything.) Custom (go1.21.4 linux/amd64)\n"
                           "2026/12/16 10:00:02 [Warning] core: Xray 1.8.4 started\n"_s;

// Access records as v2ray and xray write them, for TCP and UDP, accepted and rejected.
const QStringList kAccessRecords{
    u"2026/12/16 10:00:03 tcp:127.0.0.1:51234 accepted tcp:first-site.example:443 [socks-out]\n"_s,
    u"2026/12/16 10:00:03 127.0.0.1:51239 accepted tcp:93.184.216.34:443 [socks-out]\n"_s,
    u"2026/12/16 10:00:03 127.0.0.1:51235 accepted udp:198.51.100.7:53 \n"_s,
    u"2026/12/16 10:00:04 from 127.0.0.1:51236 accepted tcp:second-site.example:80 [socks-in >> proxy] email: a@b.c\n"_s,
    u"2026/12/16 10:00:04 from 127.0.0.1:51237 rejected tcp:third-site.example:443 [socks-in -> block]\n"_s,
    u"2026/12/16 10:00:05 from [::1]:51238 accepted udp:[2001:db8::1]:443 [socks-in >> proxy]\n"_s,
};

} // namespace

class TestTunnelCoreLogFilter : public QObject
{
    Q_OBJECT

private slots:
    void recognisesAccessRecords_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("isAccessRecord");
        for (const QString &record : kAccessRecords)
            QTest::newRow(qPrintable(record.section(u' ', 2, 4))) << record << true;
        const QStringList kept = kKeptLines.split(u'\n', Qt::SkipEmptyParts);
        for (const QString &line : kept)
            QTest::newRow(qPrintable(line.left(40))) << line << false;
        QTest::newRow("the word alone") << u"[Warning] dialer: connection rejected by peer"_s << false;
    }

    void recognisesAccessRecords()
    {
        QFETCH(QString, line);
        QFETCH(bool, isAccessRecord);
        QCOMPARE(CoreLogFilter::isAccessRecord(line), isAccessRecord);
    }

    // The same output in chunks of every size: what passes is the kept lines, in order, whole.
    void dropsRecordsWhereverTheChunksBreak_data()
    {
        QTest::addColumn<int>("chunkSize");
        for (int size : {1, 2, 7, 31, 64, 100000})
            QTest::newRow(qPrintable(u"%1 characters"_s.arg(size))) << size;
    }

    void dropsRecordsWhereverTheChunksBreak()
    {
        QFETCH(int, chunkSize);
        const QStringList kept = kKeptLines.split(u'\n', Qt::SkipEmptyParts);
        QString output;
        for (qsizetype i = 0; i < kept.size(); ++i)
            output += kept[i] + u'\n' + kAccessRecords[i % kAccessRecords.size()];

        CoreLogFilter filter;
        QString passed;
        for (qsizetype at = 0; at < output.size(); at += chunkSize)
            passed += filter.take(QStringView(output).mid(at, chunkSize));
        passed += filter.flush();
        QCOMPARE(passed, kKeptLines);
    }

    void unfinishedLineAtTheEnd_data()
    {
        QTest::addColumn<QString>("rest");
        QTest::addColumn<QString>("flushed");
        QTest::newRow("a last message") << u"panic: out of memory"_s << u"panic: out of memory"_s;
        QTest::newRow("a last access record") << u"127.0.0.1:1 accepted tcp:last-site.example:443"_s << QString();
    }

    // A line without its end waits until the stream ends, and is judged then like any other.
    void unfinishedLineAtTheEnd()
    {
        QFETCH(QString, rest);
        QFETCH(QString, flushed);
        CoreLogFilter filter;
        QCOMPARE(filter.take(rest), QString());
        QCOMPARE(filter.flush(), flushed);
        QCOMPARE(filter.flush(), QString());
    }

    // Output that never ends a line is not held without bound.
    void overlongLineIsPassedInBoundedPieces()
    {
        CoreLogFilter filter;
        const QString block(CoreLogFilter::kLongestHeldLine / 4, u'~');
        qsizetype passed = 0;
        for (int i = 0; i < 40; ++i)
            passed += filter.take(block).size();
        passed += filter.flush().size();
        QCOMPARE(passed, block.size() * 40);
    }
};

QTEST_GUILESS_MAIN(TestTunnelCoreLogFilter)
#include "tst_tunnel_core_log_filter.moc"
