// The picker's figures: how they read, when they are measured again (a minute, on the injected
// clock), which server is the fastest, and that links the core cannot use are never probed.
#include "CoreFixture.h"

#include "server_latency.h"

#include <QSignalSpy>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using korvel::ServerLatency;
using korvel::testing::runToCompletion;
using korvel::tunnel::LatencyProbe;
using korvel::tunnel::ProbeEndpoint;

namespace {

const QString kLink = u"vless://0f1e2d3c@ip_server:8443?security=tls#user@example.com"_s;

// Answers each server after the time its address maps to (none: never), on a clock the test moves.
struct Bench
{
    QHash<QString, std::optional<std::chrono::milliseconds>> answers;
    std::chrono::steady_clock::time_point now{1000s};
    QStringList probed;
    ServerLatency latency;

    Bench()
    {
        latency.setProbe(
            [this](const ProbeEndpoint &endpoint, std::function<void(bool)> done) {
                probed << endpoint.host;
                auto attempt = std::make_unique<QObject>();
                if (const auto after = answers.value(endpoint.host)) {
                    QTimer::singleShot(0, attempt.get(), [this, after, done] {
                        now += *after;
                        done(true);
                    });
                }
                return attempt;
            },
            [this] { return now; });
    }

    bool measured()
    {
        return QTest::qWaitFor([this] { return !latency.isMeasuring(); }, 10000);
    }
};

} // namespace

class TestServerLatency : public QObject
{
    Q_OBJECT

private slots:
    void figureText_data()
    {
        QTest::addColumn<std::optional<std::chrono::milliseconds>>("result");
        QTest::addColumn<QString>("text");
        QTest::newRow("instant") << std::optional(0ms) << u"0 мс"_s;
        QTest::newRow("42 ms") << std::optional(42ms) << u"42 мс"_s;
        QTest::newRow("2999 ms") << std::optional(2999ms) << u"2999 мс"_s;
        QTest::newRow("no answer") << std::optional<std::chrono::milliseconds>() << u"нет ответа"_s;
    }
    void figureText()
    {
        QFETCH(std::optional<std::chrono::milliseconds>, result);
        QFETCH(QString, text);
        QCOMPARE(ServerLatency::figureText(result), text);
    }

    // The fastest of the listed servers that answered; ties go to the one listed first.
    void fastest_data()
    {
        QTest::addColumn<QList<int>>("answers"); // per server: ms, or -1 for none
        QTest::addColumn<int>("fastest");        // index, or -1 for none
        QTest::newRow("middle") << QList<int>{30, 5, 12} << 1;
        QTest::newRow("silent ones skipped") << QList<int>{-1, 40, -1} << 1;
        QTest::newRow("tie keeps the list's order") << QList<int>{7, 7, 9} << 0;
        QTest::newRow("none answers") << QList<int>{-1, -1} << -1;
        QTest::newRow("no servers") << QList<int>{} << -1;
    }
    void fastest()
    {
        QFETCH(QList<int>, answers);
        QFETCH(int, fastest);
        Bench bench;
        QStringList addresses;
        for (int i = 0; i < answers.size(); ++i) {
            addresses << u"127.0.0.%1"_s.arg(i + 1);
            if (answers.at(i) >= 0)
                bench.answers.insert(addresses.last(), std::chrono::milliseconds(answers.at(i)));
        }
        // One at a time so each answer moves the clock for its own server only.
        for (const QString &address : std::as_const(addresses)) {
            bench.latency.measure(kLink, {address});
            QVERIFY(bench.measured());
        }
        const auto found = bench.latency.fastest(addresses);
        QCOMPARE(found.has_value(), fastest >= 0);
        if (fastest >= 0)
            QCOMPARE(*found, addresses.at(fastest));
    }

    // Measured again only once the figures are a minute old; meanwhile ensureFresh() takes them as they are.
    void measuredAgainAfterAMinute()
    {
        Bench bench;
        const QStringList addresses{u"127.0.0.1"_s, u"127.0.0.2"_s};
        bench.answers.insert(u"127.0.0.1"_s, 3ms);
        QVERIFY(!bench.latency.isFresh(addresses));
        bench.latency.measure(kLink, addresses);
        QVERIFY(bench.measured());
        QCOMPARE(bench.probed.size(), 2);
        QCOMPARE(bench.latency.figureFor(u"127.0.0.2"_s), u"нет ответа"_s);
        QVERIFY(bench.latency.isFresh(addresses));

        bench.now += 59s;
        bench.latency.measureIfStale(kLink, addresses);
        QVERIFY(runToCompletion(bench.latency.ensureFresh(kLink, addresses), 5000).ok());
        QCOMPARE(bench.probed.size(), 2);

        bench.now += 2s;
        QVERIFY(!bench.latency.isFresh(addresses));
        const auto fresh = runToCompletion(bench.latency.ensureFresh(kLink, addresses), 10000);
        QVERIFY(fresh.ok());
        QCOMPARE(bench.probed.size(), 4);
        QVERIFY(bench.latency.isFresh(addresses));
        QCOMPARE(bench.latency.fastest(addresses), std::optional(u"127.0.0.1"_s));
    }

    // A server whose configuration cannot be built has no answer and is never probed; an address
    // listed twice is probed once.
    void onlyWhatTheCoreWouldUse()
    {
        Bench bench;
        bench.answers.insert(u"127.0.0.1"_s, 1ms);
        bench.latency.measure(u"VLESS://0f1e2d3c@ip_server:443#m"_s, {u"127.0.0.1"_s});
        QVERIFY(bench.measured());
        QVERIFY(bench.probed.isEmpty());
        QCOMPARE(bench.latency.figureFor(u"127.0.0.1"_s), u"нет ответа"_s);

        bench.latency.measure(kLink, {u"127.0.0.1"_s, u"127.0.0.1"_s, QString()});
        QVERIFY(bench.measured());
        QCOMPARE(bench.probed, QStringList{u"127.0.0.1"_s});
        QCOMPARE(bench.latency.figureFor(u"127.0.0.1"_s), u"1 мс"_s);
    }
};

QTEST_GUILESS_MAIN(TestServerLatency)
#include "tst_server_latency.moc"
