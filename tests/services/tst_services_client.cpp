#include "ConsoleCapture.h"
#include "FakeService.h"
#include "SecureFakeService.h"
#include "services/serverce.h"

#include <QCoroTask>
#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using korvel::ServiceClient;
using korvel::testing::ConsoleCapture;
using korvel::testing::FakeReply;
using korvel::testing::FakeRequest;
using korvel::testing::FakeService;
using korvel::testing::SecureFakeService;

namespace {

const QString subscribePrefix = u"Ошибка при выполнении запроса fetchGetSubscribeById: "_s;
const QString serversPrefix = u"Ошибка при выполнении запроса fetchGetByEmailAndName: "_s;

// The secrets every failure text must keep out.
const QString secretKey = u"KEY-s3cr3t-4711"_s;
const QString secretEmail = u"mailbox.s3cr3t@example.org"_s;
const QByteArray secretBody = "BODY-s3cr3t-0815";

enum class Expect { Map, None, Failure };

} // namespace

Q_DECLARE_METATYPE(FakeReply)
Q_DECLARE_METATYPE(Expect)

class ServicesClientTest : public QObject
{
    Q_OBJECT

private:
    SecureFakeService m_https;
    std::optional<ConsoleCapture> m_console; // per test, from init to cleanup

    std::unique_ptr<ServiceClient> client() const
    {
        return std::make_unique<ServiceClient>(m_https.service().origin(), m_https.ca().clientConfiguration());
    }

    // Runs one call; the function is fetchGetByEmailAndName when servers is true.
    static std::optional<QVariantMap> call(ServiceClient &client, bool servers, const QString &argument)
    {
        return servers ? QCoro::waitFor(client.fetchGetByEmailAndName(argument))
                       : QCoro::waitFor(client.fetchGetSubscribeById(argument));
    }

    void setReply(bool servers, const QString &argument, const FakeReply &reply)
    {
        m_https.service().clearReplies();
        m_https.service().clearRequests();
        if (servers)
            m_https.service().setEmailReply(argument, reply);
        else
            m_https.service().setKeyReply(argument, reply);
    }

    // A failure's text names no URL, key, e-mail or reply body.
    void verifyNoSecret(const QString &text) const
    {
        QVERIFY2(!text.contains(secretKey), qPrintable(text));
        QVERIFY2(!text.contains(secretEmail), qPrintable(text));
        QVERIFY2(!text.contains(QString::fromUtf8(secretBody)), qPrintable(text));
        QVERIFY2(!text.contains(u"127.0.0.1"_s), qPrintable(text));
        QVERIFY2(!text.contains(QString::number(m_https.service().port())), qPrintable(text));
        QVERIFY2(!text.contains(u"/api/"_s), qPrintable(text));
    }

    // Checks one result against the expectation for the chosen function.
    void verifyOutcome(bool servers, const std::optional<QVariantMap> &result, Expect expect,
                       const QVariantMap &expectedMap, const QString &failureKind)
    {
        switch (expect) {
        case Expect::Map:
            QVERIFY(result.has_value());
            QCOMPARE(*result, expectedMap);
            QVERIFY(m_console->lines().isEmpty());
            break;
        case Expect::None:
            QVERIFY(!result.has_value());
            QVERIFY2(m_console->lines().isEmpty(), qPrintable(m_console->joined()));
            break;
        case Expect::Failure:
            if (servers) {
                QVERIFY(result.has_value());
                QCOMPARE(result->keys(), QStringList{u"error"_s});
                const QString error = result->value(u"error"_s).toString();
                QVERIFY2(error.startsWith(serversPrefix), qPrintable(error));
                QVERIFY2(error.mid(serversPrefix.size()).startsWith(failureKind), qPrintable(error));
                verifyNoSecret(error);
                QVERIFY(m_console->lines().isEmpty());
            } else {
                QVERIFY(!result.has_value());
                QCOMPARE(m_console->lines().size(), 1);
                const QString line = m_console->lines().first();
                QVERIFY2(line.startsWith(subscribePrefix), qPrintable(line));
                QVERIFY2(line.mid(subscribePrefix.size()).startsWith(failureKind), qPrintable(line));
                verifyNoSecret(line);
            }
            break;
        }
    }

private slots:
    void initTestCase()
    {
        QString why;
        QVERIFY2(m_https.start(&why), qPrintable(why));
    }

    void init()
    {
        m_console.emplace();
    }

    void cleanup() { m_console.reset(); }

    void replies_data()
    {
        QTest::addColumn<bool>("servers");
        QTest::addColumn<FakeReply>("reply");
        QTest::addColumn<Expect>("expect");
        QTest::addColumn<QVariantMap>("expectedMap");
        QTest::addColumn<QString>("failureKind");

        const QVariantMap accepted{{u"vless_link"_s, u"vless://uuid@ip_server:443?type=tcp#"_s + secretEmail}};
        const QVariantMap both{{u"vless_link"_s, u"vless://x@ip_server:1#a"_s}, {u"detail"_s, u"id is used"_s}};
        const QVariantList servers{QVariantMap{{u"url_address"_s, u"10.0.0.1"_s}, {u"location"_s, u"Амстердам"_s}},
                                   QVariantMap{{u"url_address"_s, u"10.0.0.2"_s}, {u"location"_s, u"Хельсинки"_s}}};
        const QVariantMap serverList{{u"servers"_s, servers}, {u"end_date"_s, u"2031-01-31"_s}};
        const QByteArray cyrillic = QStringLiteral("{\"location\":\"Москва\"}").toUtf8();

        for (const bool fn : {false, true}) {
            const char *name = fn ? "servers" : "subscribe";
            auto row = [&](const char *what) { return &QTest::newRow(qPrintable(u"%1: %2"_s.arg(QLatin1StringView(name), QLatin1StringView(what)))); };
            *row("accepted key") << fn << FakeReply::accepted(accepted.value(u"vless_link"_s).toString()) << Expect::Map << accepted << QString();
            *row("id is used") << fn << FakeReply::detail(u"id is used"_s) << Expect::Map << QVariantMap{{u"detail"_s, u"id is used"_s}} << QString();
            *row("link and detail passed whole") << fn << FakeReply::json(both) << Expect::Map << both << QString();
            *row("server list, nested values") << fn << FakeReply::serverList(servers, u"2031-01-31"_s) << Expect::Map << serverList << QString();
            *row("404 token key not found") << fn << FakeReply::detail(u"token key not found"_s, 404) << Expect::None << QVariantMap() << QString();
            *row("500 with a body") << fn << FakeReply::raw(500, "{\"detail\":\"" + secretBody + "\"}") << Expect::None << QVariantMap() << QString();
            *row("404 non-JSON") << fn << FakeReply::raw(404, secretBody, "text/html") << Expect::None << QVariantMap() << QString();
            *row("plain text") << fn << FakeReply::raw(200, "not json " + secretBody, "text/plain") << Expect::Failure << QVariantMap() << u"FormatException"_s;
            *row("JSON array") << fn << FakeReply::raw(200, "[\"" + secretBody + "\"]") << Expect::Failure << QVariantMap() << u"FormatException"_s;
            *row("JSON string") << fn << FakeReply::raw(200, "\"" + secretBody + "\"") << Expect::Failure << QVariantMap() << u"FormatException"_s;
            *row("empty body") << fn << FakeReply::raw(200, QByteArray()) << Expect::Failure << QVariantMap() << u"FormatException"_s;
            *row("malformed UTF-8") << fn << FakeReply::raw(200, "{\"detail\":\"\xC3\x28" + secretBody + "\"}") << Expect::Failure << QVariantMap() << u"FormatException"_s;
            *row("latin-1 charset header, UTF-8 body") << fn << FakeReply::raw(200, cyrillic, "application/json; charset=iso-8859-1") << Expect::Map << QVariantMap{{u"location"_s, u"Москва"_s}} << QString();
            *row("5 redirects") << fn << FakeReply::accepted(u"vless://r@ip_server:1#x"_s).withRedirects(5) << Expect::Map << QVariantMap{{u"vless_link"_s, u"vless://r@ip_server:1#x"_s}} << QString();
            *row("6 redirects") << fn << FakeReply::accepted(u"vless://r@ip_server:1#x"_s).withRedirects(6) << Expect::Failure << QVariantMap() << u"RedirectException"_s;
            *row("redirect to 404") << fn << FakeReply::detail(u"token key not found"_s, 404).withRedirects(2) << Expect::None << QVariantMap() << QString();
            *row("oversized") << fn << FakeReply::oversized(ServiceClient::defaultMaxReplyBytes + 1) << Expect::Failure << QVariantMap() << u"FormatException"_s;
            *row("slow but complete") << fn << FakeReply::accepted(u"vless://s@ip_server:1#x"_s).withDelay(200ms) << Expect::Map << QVariantMap{{u"vless_link"_s, u"vless://s@ip_server:1#x"_s}} << QString();
        }
    }

    void replies()
    {
        QFETCH(bool, servers);
        QFETCH(FakeReply, reply);
        QFETCH(Expect, expect);
        QFETCH(QVariantMap, expectedMap);
        QFETCH(QString, failureKind);

        const QString argument = servers ? secretEmail : secretKey;
        setReply(servers, argument, reply);
        auto c = client();
        const auto result = call(*c, servers, argument);
        verifyOutcome(servers, result, expect, expectedMap, failureKind);

        // Every request of the call (redirect hops included) carries the header and no cookie,
        // although every answer sets one.
        QVERIFY(!m_https.service().requests().isEmpty());
        // The client stops at the sixth redirect without following it.
        QCOMPARE(m_https.service().requests().size(), qMin(reply.redirects, ServiceClient::maxRedirects) + 1);
        for (const FakeRequest &request : m_https.service().requests()) {
            QCOMPARE(request.method, QByteArray("GET"));
            QCOMPARE(request.headers.value("content-type"), QByteArray("application/json"));
            QVERIFY(!request.headers.contains("cookie"));
            QVERIFY(!request.headers.contains("authorization"));
        }
        const FakeRequest &first = m_https.service().requests().first();
        QCOMPARE(first.endpoint, servers ? FakeRequest::Endpoint::ServerList : FakeRequest::Endpoint::Subscribe);
        QCOMPARE(servers ? first.email : first.key, argument);
    }

    void noCookieAcrossCalls()
    {
        setReply(false, secretKey, FakeReply::accepted(u"vless://a@ip_server:1#b"_s));
        auto c = client();
        QVERIFY(call(*c, false, secretKey).has_value());
        QVERIFY(call(*c, false, secretKey).has_value());
        QCOMPARE(m_https.service().requests().size(), 2);
        for (const FakeRequest &request : m_https.service().requests())
            QVERIFY(!request.headers.contains("cookie"));
    }

    void keyEncoding_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QByteArray>("target");
        QTest::newRow("unreserved kept") << u"Az09-._~"_s << QByteArray("/api/v1/subscribe/Az09-._~");
        QTest::newRow("slash, query, fragment, spaces") << u"a/b?c#d e"_s << QByteArray("/api/v1/subscribe/a%2Fb%3Fc%23d%20e");
        QTest::newRow("percent and plus") << u"50%+1"_s << QByteArray("/api/v1/subscribe/50%25%2B1");
        QTest::newRow("non-ASCII as UTF-8") << u"ключ"_s << QByteArray("/api/v1/subscribe/%D0%BA%D0%BB%D1%8E%D1%87");
        QTest::newRow("dots inside a key") << u"a..b"_s << QByteArray("/api/v1/subscribe/a..b");
        QTest::newRow("backslash and at") << u"a\\b@c"_s << QByteArray("/api/v1/subscribe/a%5Cb%40c");
    }

    void keyEncoding()
    {
        QFETCH(QString, key);
        QFETCH(QByteArray, target);
        setReply(false, key, FakeReply::accepted(u"vless://k@ip_server:1#x"_s));
        auto c = client();
        QVERIFY(call(*c, false, key).has_value());
        QCOMPARE(m_https.service().requests().size(), 1);
        QCOMPARE(m_https.service().requests().first().target, target);
        QCOMPARE(m_https.service().requests().first().key, key);
    }

    // A key that is only dots must never turn into a request for another path.
    void dotKeys_data()
    {
        QTest::addColumn<QString>("key");
        QTest::newRow("dot") << u"."_s;
        QTest::newRow("two dots") << u".."_s;
    }

    void dotKeys()
    {
        QFETCH(QString, key);
        QCOMPARE(korvel::encodeKeySegment(key), key == u"."_s ? QByteArray("%2E") : QByteArray("%2E%2E"));
        m_https.service().clearRequests();
        m_https.service().setDefaultKeyReply(FakeReply::accepted(u"vless://wrong@ip_server:1#x"_s));
        m_https.service().setDefaultEmailReply(FakeReply::accepted(u"vless://wrong@ip_server:1#x"_s));
        auto c = client();
        const auto result = call(*c, false, key);
        // Qt's URL handling would fold "%2E" back into a dot segment, so the key is refused before
        // any request is made: no other path of the service is ever asked.
        QVERIFY(m_https.service().requests().isEmpty());
        QVERIFY(!result.has_value());
        QCOMPARE(m_console->lines().size(), 1);
        QVERIFY(m_console->lines().first().startsWith(subscribePrefix));
        m_https.service().clearReplies();
    }

    void emailEncoding_data()
    {
        QTest::addColumn<QString>("email");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QString>("decoded");
        const QByteArray base = "/api/v1/servers/list?email=";
        QTest::newRow("at and plus kept") << u"user+tag@example.com"_s << base + "user+tag@example.com" << u"user+tag@example.com"_s;
        QTest::newRow("space") << u"a b@x.org"_s << base + "a%20b@x.org" << u"a b@x.org"_s;
        QTest::newRow("existing escape kept") << u"a%40b@x.org"_s << base + "a%40b@x.org" << u"a@b@x.org"_s;
        QTest::newRow("lone percent") << u"50%@x.org"_s << base + "50%25@x.org" << u"50%@x.org"_s;
        QTest::newRow("empty") << QString() << base << QString();
        QTest::newRow("non-ASCII, quotes, brackets") << u"ä\"<>@x"_s << base + "%C3%A4%22%3C%3E@x" << u"ä\"<>@x"_s;
        QTest::newRow("no extra parameter or fragment") << u"a&admin=1#f@x"_s << base + "a%26admin=1%23f@x" << u"a&admin=1#f@x"_s;
    }

    void emailEncoding()
    {
        QFETCH(QString, email);
        QFETCH(QByteArray, target);
        QFETCH(QString, decoded);
        m_https.service().clearRequests();
        m_https.service().setDefaultEmailReply(FakeReply::serverList({}, u"2030-01-01"_s));
        auto c = client();
        const auto result = call(*c, true, email);
        QVERIFY(result.has_value());
        QVERIFY(result->contains(u"servers"_s));
        QCOMPARE(m_https.service().requests().size(), 1);
        QCOMPARE(m_https.service().requests().first().target, target);
        QCOMPARE(m_https.service().requests().first().email, decoded);
        m_https.service().clearReplies();
    }

    // A reply that never completes ends on the call's own bound.
    void timeout_data()
    {
        QTest::addColumn<bool>("servers");
        QTest::newRow("subscribe") << false;
        QTest::newRow("servers") << true;
    }

    void timeout()
    {
        QFETCH(bool, servers);
        const QString argument = servers ? secretEmail : secretKey;
        setReply(servers, argument, FakeReply::hanging());
        auto c = client();
        c->setTimeout(300ms);
        const auto result = call(*c, servers, argument);
        verifyOutcome(servers, result, Expect::Failure, {}, u"TimeoutException"_s);
    }

    // A server whose certificate the client does not trust is a failure, never a silent success.
    void untrustedCertificate_data() { timeout_data(); }

    void untrustedCertificate()
    {
        QFETCH(bool, servers);
        const QString argument = servers ? secretEmail : secretKey;
        setReply(servers, argument, FakeReply::accepted(u"vless://t@ip_server:1#x"_s));
        ServiceClient c(m_https.service().origin(), korvel::serviceTlsConfiguration(m_https.service().origin()));
        const auto result = call(c, servers, argument);
        verifyOutcome(servers, result, Expect::Failure, {}, u"TlsException"_s);
        QVERIFY(m_https.service().requests().isEmpty());
    }

    // The demo's authority is trusted for a service on this machine, and for no other origin.
    void demoAuthorityOnlyForThisMachine_data()
    {
        QTest::addColumn<QString>("origin");
        QTest::addColumn<bool>("trusted");
        QTest::newRow("IPv4 loopback") << u"https://127.0.0.1:18443"_s << true;
        QTest::newRow("another IPv4 loopback") << u"https://127.8.9.10"_s << true;
        QTest::newRow("IPv6 loopback") << u"https://[::1]:18443"_s << true;
        QTest::newRow("localhost") << u"https://LocalHost:18443"_s << true;
        QTest::newRow("real service") << u"https://api.example.com"_s << false;
        QTest::newRow("a name that starts like localhost") << u"https://localhost.example.com"_s << false;
        QTest::newRow("an address near loopback") << u"https://128.0.0.1"_s << false;
        QTest::newRow("no origin") << QString() << false;
    }

    void demoAuthorityOnlyForThisMachine()
    {
        QFETCH(QString, origin);
        QFETCH(bool, trusted);
        QFile pem(m_https.ca().caCertificateFile);
        QVERIFY(pem.open(QIODevice::ReadOnly));
        const QList<QSslCertificate> demo = QSslCertificate::fromDevice(&pem, QSsl::Pem);
        QCOMPARE(demo.size(), 1);
        pem.seek(0);
        const QSslConfiguration tls = korvel::serviceTlsConfiguration(origin, pem.readAll());
        QCOMPARE(tls.caCertificates().contains(demo.first()), trusted);
        QCOMPARE(tls.caCertificates().size(), QSslConfiguration::defaultConfiguration().caCertificates().size() + (trusted ? 1 : 0));
    }

    // What the client builds for the demo really reaches the demo service.
    void demoAuthorityReachesTheLocalService()
    {
        setReply(false, secretKey, FakeReply::accepted(u"vless://f@ip_server:1#x"_s));
        QFile pem(m_https.ca().caCertificateFile);
        QVERIFY(pem.open(QIODevice::ReadOnly));
        ServiceClient c(m_https.service().origin(), korvel::serviceTlsConfiguration(m_https.service().origin(), pem.readAll()));
        QVERIFY(call(c, false, secretKey).has_value());
    }

    // Nothing listening: the connection failure takes the failure path.
    void networkDown_data() { timeout_data(); }

    void networkDown()
    {
        QFETCH(bool, servers);
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        const quint16 closedPort = probe.serverPort();
        probe.close();
        ServiceClient c(u"https://127.0.0.1:%1"_s.arg(closedPort), m_https.ca().clientConfiguration());
        const auto result = call(c, servers, servers ? secretEmail : secretKey);
        verifyOutcome(servers, result, Expect::Failure, {}, u"NetworkException"_s);
        const QString text = servers ? result->value(u"error"_s).toString() : m_console->lines().value(0);
        QVERIFY(!text.contains(QString::number(closedPort)));
    }

    // Calls in flight at once are independent and each gets its own answer.
    void concurrentCalls()
    {
        m_https.service().clearReplies();
        m_https.service().setKeyReply(u"slow"_s, FakeReply::accepted(u"vless://slow@ip_server:1#x"_s).withDelay(300ms));
        m_https.service().setKeyReply(u"fast"_s, FakeReply::accepted(u"vless://fast@ip_server:1#x"_s));
        auto c = client();
        auto slow = c->fetchGetSubscribeById(u"slow"_s);
        auto fast = c->fetchGetSubscribeById(u"fast"_s);
        const auto fastResult = QCoro::waitFor(std::move(fast));
        const auto slowResult = QCoro::waitFor(std::move(slow));
        QVERIFY(fastResult && slowResult);
        QCOMPARE(fastResult->value(u"vless_link"_s).toString(), u"vless://fast@ip_server:1#x"_s);
        QCOMPARE(slowResult->value(u"vless_link"_s).toString(), u"vless://slow@ip_server:1#x"_s);
    }
};

QTEST_GUILESS_MAIN(ServicesClientTest)
#include "tst_services_client.moc"
