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

    // Output that never ends a line is not held without bound: what has come by the limit is judged,
    // the rest of that line is dropped (judged alone, its tail could name a destination), and the
    // lines after it pass as usual.
    void overlongLineIsCutAtTheLimit_data()
    {
        QTest::addColumn<QString>("tail"); // what follows the overlong head on the same line
        QTest::newRow("plain tail") << QString(CoreLogFilter::kLongestHeldLine, u'~');
        QTest::newRow("a destination in the tail") << u" accepted tcp:tail-site.example:443 [socks-out]"_s;
        QTest::newRow("only the destination in the tail") << u"tcp:tail-site.example:443 [socks-out]"_s;
    }
    void overlongLineIsCutAtTheLimit()
    {
        QFETCH(QString, tail);
        CoreLogFilter filter;
        const QString block(CoreLogFilter::kLongestHeldLine / 4, u'~');
        QString passed;
        for (int i = 0; i < 5; ++i)
            passed += filter.take(block);
        const qsizetype head = passed.size();
        QVERIFY2(head > CoreLogFilter::kLongestHeldLine && head <= CoreLogFilter::kLongestHeldLine + block.size(),
                 qPrintable(QString::number(head)));
        QCOMPARE(passed, QString(head, u'~'));
        for (qsizetype at = 0; at < tail.size(); at += 7)
            passed += filter.take(QStringView(tail).mid(at, 7));
        passed += filter.take(u"\nthe next line\n"_s);
        passed += filter.flush();
        QCOMPARE(passed, QString(head, u'~') + u"the next line\n"_s);
    }

    // Part of the stream was lost (a chunk that could not be decoded): the line it fell into is
    // dropped up to its end, wherever the record's words were cut.
    void lostPieceDropsItsLine_data()
    {
        QTest::addColumn<QString>("before"); // what came before the lost piece
        QTest::addColumn<bool>("endedTheLine"); // the lost piece ended with a line end
        QTest::addColumn<QString>("after");  // what came after it
        QTest::addColumn<QString>("passed");
        const QString head = u"2026/12/16 10:00:04 from 127.0.0.1:51236 "_s;
        const QString destination = u"lost-site.example:443 [socks-in >> proxy]\n"_s;
        QTest::newRow("the verb lost") << head << false << u"tcp:"_s + destination + u"next\n"_s << u"next\n"_s;
        QTest::newRow("verb and network lost") << head << false << destination + u"next\n"_s << u"next\n"_s;
        QTest::newRow("the next line's head lost with it")
            << head << false << u"next line's tail\nlast\n"_s << u"last\n"_s;
        QTest::newRow("the rest of the line lost") << head << true << u"next\n"_s << u"next\n"_s;
        QTest::newRow("lost between lines") << u"first\n"_s << false << u"rest\nnext\n"_s << u"first\nnext\n"_s;
        QTest::newRow("stream ends in the dropped line") << head << false << destination.chopped(1) << QString();
    }
    void lostPieceDropsItsLine()
    {
        QFETCH(QString, before);
        QFETCH(bool, endedTheLine);
        QFETCH(QString, after);
        QFETCH(QString, passed);
        CoreLogFilter filter;
        QString shown = filter.take(before);
        filter.dropCurrentLine(endedTheLine);
        // The rest arrives in small pieces, as a pipe may hand it on.
        for (qsizetype at = 0; at < after.size(); at += 5)
            shown += filter.take(QStringView(after).mid(at, 5));
        shown += filter.flush();
        QCOMPARE(shown, passed);
    }
};

QTEST_GUILESS_MAIN(TestTunnelCoreLogFilter)
#include "tst_tunnel_core_log_filter.moc"
