// The latency probe: the endpoint is the core's, three loopback servers (at once, late, never) give
// figures in the order of their delays and "no answer" within the bound, nothing of the user reaches
// them, and the probe keeps to its concurrency, its bound and its injected clock.
#include "FakeTlsServer.h"
#include "TestCa.h"

#include <korvel/tunnel/latency_probe.h>

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using korvel::testing::FakeTlsServer;
using korvel::testing::TestCa;
using korvel::tunnel::LatencyProbe;
using korvel::tunnel::ProbeEndpoint;

namespace {

const QString kUserId = u"5b0c1d2e-3f40-4a51-8b62-7c83d94ea5f6"_s;
const QString kEmail = u"subscriber@example.com"_s;

// A connect step of the test's own: records each attempt, answers as `answer(index)` says
// (nullopt: never) after the given time, and counts the attempts still alive.
struct ScriptedConnect
{
    std::function<std::optional<std::chrono::milliseconds>(const ProbeEndpoint &)> answer;
    int started = 0;
    int alive = 0;

    LatencyProbe::Connect step()
    {
        return [this](const ProbeEndpoint &endpoint, std::function<void(bool)> done) {
            ++started;
            ++alive;
            auto attempt = std::make_unique<QObject>();
            QObject::connect(attempt.get(), &QObject::destroyed, [this] { --alive; });
            if (const auto after = answer(endpoint))
                QTimer::singleShot(*after, attempt.get(), [done] { done(true); });
            return attempt;
        };
    }
};

QList<ProbeEndpoint> numberedEndpoints(int count)
{
    QList<ProbeEndpoint> endpoints;
    for (int i = 0; i < count; ++i)
        endpoints.append({u"192.0.2.%1"_s.arg(i + 1), 443, u"192.0.2.%1"_s.arg(i + 1)});
    return endpoints;
}

} // namespace

class TestLatencyProbe : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    std::optional<TestCa> m_ca;

private slots:
    void initTestCase()
    {
        m_ca = TestCa::createBlocking(m_dir.path());
        if (!m_ca)
            QSKIP("openssl could not make the test authority");
    }

    // Address, port and server name exactly as the core configuration is built from the link.
    void endpointIsTheCores_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("built");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("serverName");
        QTest::newRow("the link's port; its own transport and sni dropped")
            << u"vless://%1@ip_server:8443?type=ws&security=reality&sni=cdn.example#%2"_s.arg(kUserId, kEmail)
            << u"203.0.113.7"_s << true << u"203.0.113.7"_s << 8443 << u"203.0.113.7"_s;
        QTest::newRow("no port") << u"vless://%1@ip_server?security=tls#%2"_s.arg(kUserId, kEmail) << u"vpn.example"_s
                                 << true << u"vpn.example"_s << 443 << u"vpn.example"_s;
        QTest::newRow("no placeholder: the link's host") << u"vless://%1@198.51.100.4:9000#m"_s.arg(kUserId)
                                                         << u"203.0.113.7"_s << true << u"198.51.100.4"_s << 9000
                                                         << u"198.51.100.4"_s;
        QTest::newRow("upper-case scheme") << u"VLESS://%1@ip_server:443#m"_s.arg(kUserId) << u"203.0.113.7"_s << false
                                           << QString() << 0 << QString();
        QTest::newRow("no link") << QString() << u"203.0.113.7"_s << false << QString() << 0 << QString();
    }
    void endpointIsTheCores()
    {
        QFETCH(QString, link);
        QFETCH(QString, address);
        QFETCH(bool, built);
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(QString, serverName);
        const auto endpoint = korvel::tunnel::coreEndpoint(link, address);
        QCOMPARE(endpoint.has_value(), built);
        if (built)
            QCOMPARE(*endpoint, (ProbeEndpoint{host, quint16(port), serverName}));
    }

    // Three servers on one port, as a subscription's servers are: one answers at once, one late,
    // one never. The figures follow the delays, the silent one has none once the bound has passed,
    // and what reached them is a TLS handshake without anything of the user.
    void figuresFollowTheServers()
    {
        FakeTlsServer atOnce(FakeTlsServer::Answer::atOnce);
        FakeTlsServer late(FakeTlsServer::Answer::afterDelay, 1000ms);
        FakeTlsServer never(FakeTlsServer::Answer::never);
        QVERIFY(atOnce.listen(QHostAddress(u"127.0.0.1"_s), 0, m_ca->serverConfiguration()));
        const quint16 port = atOnce.port();
        if (!late.listen(QHostAddress(u"127.0.0.2"_s), port, m_ca->serverConfiguration())
            || !never.listen(QHostAddress(u"127.0.0.3"_s), port, m_ca->serverConfiguration()))
            QSKIP("127.0.0.2 and 127.0.0.3 cannot be listened on with that port");
        const QString link = u"vless://%1@ip_server:%2?type=tcp&security=tls#%3"_s.arg(kUserId).arg(port).arg(kEmail);
        QList<ProbeEndpoint> endpoints;
        for (const QString &address : {u"127.0.0.1"_s, u"127.0.0.2"_s, u"127.0.0.3"_s}) {
            const auto endpoint = korvel::tunnel::coreEndpoint(link, address);
            QVERIFY(endpoint);
            endpoints.append(*endpoint);
        }

        LatencyProbe probe;
        QSignalSpy finished(&probe, &LatencyProbe::finished);
        probe.measure(endpoints);
        QVERIFY(probe.isRunning());
        // Bounded: the silent server is given up after the probe's own bound.
        QVERIFY(finished.wait(int((LatencyProbe::defaultBound + 5s).count())));
        QCOMPARE(finished.count(), 1);
        QVERIFY(!probe.isRunning());
        const auto results = probe.results();
        QCOMPARE(results.size(), 3);
        QVERIFY2(results.at(0).has_value(), "the server that answers at once has no figure");
        QVERIFY2(results.at(1).has_value(), "the late server has no figure");
        QVERIFY(*results.at(0) < *results.at(1));
        QVERIFY(*results.at(1) >= 1000ms);
        QVERIFY(!results.at(2).has_value());

        QTRY_VERIFY(!never.received().isEmpty());
        for (const FakeTlsServer *server : {&atOnce, &late, &never}) {
            QCOMPARE(server->connections(), 1);
            const QByteArray bytes = server->received();
            QCOMPARE(bytes.at(0), char(0x16)); // a TLS handshake record, nothing before it
            for (const QString &secret : {kUserId, kEmail, u"5b0c1d2e"_s})
                QVERIFY2(!bytes.contains(secret.toUtf8()), qPrintable(secret));
            QVERIFY(server->receivedInsideTls().isEmpty()); // no request after the handshake
        }
    }

    // At most eight at a time, every attempt given up in the end, answers and silence told apart.
    void concurrencyAndBound()
    {
        ScriptedConnect scripted;
        scripted.answer = [](const ProbeEndpoint &endpoint) -> std::optional<std::chrono::milliseconds> {
            const int number = endpoint.host.section(u'.', 3).toInt();
            if (number % 3 == 0)
                return std::nullopt;
            return std::chrono::milliseconds(number % 5);
        };
        LatencyProbe probe(scripted.step(), LatencyProbe::steadyClock(), 300ms);
        QSignalSpy finished(&probe, &LatencyProbe::finished);
        QSignalSpy each(&probe, &LatencyProbe::resultReady);
        probe.measure(numberedEndpoints(20));
        QCOMPARE(scripted.started, LatencyProbe::maxConcurrent);
        QVERIFY(finished.wait(10000));
        QCOMPARE(scripted.started, 20);
        QCOMPARE(each.count(), 20);
        QCOMPARE(probe.peakConcurrency(), LatencyProbe::maxConcurrent);
        QTRY_COMPARE(scripted.alive, 0);
        const auto results = probe.results();
        for (int i = 0; i < 20; ++i)
            QCOMPARE(results.at(i).has_value(), (i + 1) % 3 != 0);
    }

    // The figure is what the injected clock says passed between the start and the answer.
    void figureFromTheClock_data()
    {
        QTest::addColumn<qint64>("elapsedMs");
        QTest::newRow("instant") << qint64(0);
        QTest::newRow("42 ms") << qint64(42);
        QTest::newRow("2.9 s") << qint64(2900);
    }
    void figureFromTheClock()
    {
        QFETCH(qint64, elapsedMs);
        const auto start = std::chrono::steady_clock::time_point(100s);
        int reads = 0;
        LatencyProbe::Clock clock = [&] { return reads++ == 0 ? start : start + std::chrono::milliseconds(elapsedMs); };
        ScriptedConnect scripted;
        scripted.answer = [](const ProbeEndpoint &) { return std::optional(0ms); };
        LatencyProbe probe(scripted.step(), clock);
        QSignalSpy finished(&probe, &LatencyProbe::finished);
        probe.measure(numberedEndpoints(1));
        QVERIFY(finished.wait(5000));
        QCOMPARE(probe.results().value(0), std::optional(std::chrono::milliseconds(elapsedMs)));
    }

    // A new list while a run goes: the old attempts are given up at once and report nothing.
    void newRunReplacesTheOld()
    {
        ScriptedConnect scripted;
        scripted.answer = [](const ProbeEndpoint &endpoint) -> std::optional<std::chrono::milliseconds> {
            if (endpoint.port == 443)
                return std::nullopt;
            return 5ms;
        };
        LatencyProbe probe(scripted.step(), LatencyProbe::steadyClock(), 60s);
        QSignalSpy finished(&probe, &LatencyProbe::finished);
        probe.measure(numberedEndpoints(3));
        QCOMPARE(scripted.alive, 3);
        probe.measure({{u"127.0.0.1"_s, 8443, u"127.0.0.1"_s}});
        QCOMPARE(scripted.alive, 1);
        QVERIFY(finished.wait(5000));
        QCOMPARE(finished.count(), 1);
        QCOMPARE(probe.results().size(), 1);
        QVERIFY(probe.results().at(0).has_value());

        probe.measure({});
        QCOMPARE(finished.count(), 2); // an empty list is finished at once
    }
};

QTEST_GUILESS_MAIN(TestLatencyProbe)
#include "tst_latency_probe.moc"
