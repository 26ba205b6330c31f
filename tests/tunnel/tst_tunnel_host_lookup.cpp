// The system resolver as the client uses it: names are looked up at every whole-system connect and
// re-apply, so a lookup that damages the heap crashes every real build. Under the sanitizers these
// cases catch it.
#include <korvel/tunnel/host_lookup.h>

#include <QCoroTask>
#include <QTest>

#include <algorithm>
#include <optional>
#include <vector>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using korvel::tunnel::lookUpHost;

namespace {

// Runs a task to its end on the event loop (bounded).
template<typename T>
std::optional<T> run(QCoro::Task<T> task)
{
    std::optional<T> result;
    [](QCoro::Task<T> awaited, std::optional<T> &into) -> QCoro::Task<> {
        into = co_await awaited;
    }(std::move(task), result);
    (void)QTest::qWaitFor([&result] { return result.has_value(); }, 10000);
    return result;
}

QStringList texts(const QList<QHostAddress> &addresses)
{
    QStringList out;
    for (const QHostAddress &address : addresses)
        out << address.toString();
    out.sort();
    out.removeDuplicates();
    return out;
}

bool privateNames()
{
    return qEnvironmentVariableIntValue("KORVEL_PRIVATE_HOSTS") == 1;
}

} // namespace

class TestTunnelHostLookup : public QObject
{
    Q_OBJECT

private slots:
    void answers_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("needsPrivateNames");
        QTest::addColumn<QStringList>("expected"); // a subset of the answer; empty: the answer is empty

        QTest::newRow("IPv4 literal") << u"192.0.2.1"_s << false << QStringList{u"192.0.2.1"_s};
        QTest::newRow("IPv6 literal") << u"2001:db8::1"_s << false << QStringList{u"2001:db8::1"_s};
        QTest::newRow("empty") << QString() << false << QStringList{};
        QTest::newRow("localhost") << u"localhost"_s << false << QStringList{u"127.0.0.1"_s};
        QTest::newRow("a name only this test knows")
            << u"server.korvel.test"_s << true << QStringList{u"192.0.2.10"_s, u"2001:db8::10"_s};
        QTest::newRow("a name nobody knows") << u"unknown.korvel.test"_s << true << QStringList{};
    }

    void answers()
    {
        QFETCH(QString, host);
        QFETCH(bool, needsPrivateNames);
        QFETCH(QStringList, expected);
        if (needsPrivateNames && !privateNames())
            QSKIP("needs the test's own hosts file (root, a mount namespace)");

        const auto answer = run(lookUpHost(host, 5s));
        QVERIFY(answer);
        const QStringList got = texts(*answer);
        if (expected.isEmpty())
            QVERIFY2(got.isEmpty(), qPrintable(got.join(u", "_s)));
        for (const QString &address : expected)
            QVERIFY2(got.contains(address), qPrintable(got.join(u", "_s)));
    }

    // Many lookups at once, some given up before their answer lands: each answers (or gives up) on
    // its own and nothing outlives it.
    void manyAtOnceSomeGivenUp()
    {
        const QString name = privateNames() ? u"service.korvel.test"_s : u"localhost"_s;
        std::vector<std::optional<QList<QHostAddress>>> results(24);
        for (std::size_t i = 0; i < results.size(); ++i) {
            const auto bound = i % 3 == 0 ? 0ms : 5s;
            [](QString host, std::chrono::milliseconds within, std::optional<QList<QHostAddress>> &into) -> QCoro::Task<> {
                into = co_await lookUpHost(std::move(host), within);
            }(name, bound, results[i]);
        }
        QVERIFY(QTest::qWaitFor(
            [&results] { return std::all_of(results.begin(), results.end(), [](const auto &r) { return r.has_value(); }); },
            10000));
        for (std::size_t i = 0; i < results.size(); ++i) {
            if (i % 3 != 0)
                QVERIFY2(texts(*results[i]).contains(u"127.0.0.1"_s), qPrintable(QString::number(i)));
        }
        // Answers of the lookups given up land late, and nowhere harmful.
        QTest::qWait(200);
    }
};

QTEST_GUILESS_MAIN(TestTunnelHostLookup)
#include "tst_tunnel_host_lookup.moc"
