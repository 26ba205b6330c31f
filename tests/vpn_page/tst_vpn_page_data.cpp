// The connection page's state in what does not need a core: the key check, the data load, the
// periodic check and the switch-ons that stop before any core serves. Real key files and the real
// service client against the fake HTTPS service; the core controller gets a stand-in core folder
// with no core in it, so a start that got that far would fail (and each test says none runs).
#include "PageBed.h"

#include "ConsoleCapture.h"

#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using namespace korvel;
using namespace korvel::testing;

// Runs a VPNAppState from PageBed through key checks, data loads and switch-ons, comparing its
// texts, dialogs, proxy calls and the requests the fake service saw. Tests build a fresh bed, so
// files, replies and recorded calls do not carry over; only the CA, the empty core folder and the
// link are shared. A bed from makeBed() is not started yet, which leaves room to write key files
// or swap the service client before the state reads them. startedBed() is already past start-up,
// so its tests change replies afterwards. Results arrive through the event loop, hence the timed
// waits before the comparisons.
class TestVpnPageData : public QObject
{
    Q_OBJECT

    QTemporaryDir m_caDir;
    // Empty until initTestCase() fills it. makeBed() dereferences it unchecked, which holds
    // because Qt Test runs no test function after a failed initTestCase().
    std::optional<TestCa> m_ca;
    QTemporaryDir m_noCore; // the stand-in core's folder: nothing to run there
    // Random for each run, so finding it in captured console output can only mean that the link,
    // or part of it, was printed.
    const QString m_userId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // Built from m_userId, so it must stay declared after it: members are initialised in
    // declaration order. The part after # has to match kEmail, under which the service's replies
    // are registered.
    const QString m_link =
        u"vless://%1@ip_server:443?type=ws&security=reality&sni=x.example#user@example.com"_s.arg(m_userId);

    std::unique_ptr<PageBed> makeBed() { return std::make_unique<PageBed>(*m_ca, m_noCore.path()); }
    // The result can be null when the page did not come up, so callers check it with QVERIFY
    // before use.
    std::unique_ptr<PageBed> startedBed() { return startPage(makeBed(), m_link, {server(u"127.0.0.1"_s, u"Локальный"_s)}); }

private slots:
    void initTestCase()
    {
        m_ca = TestCa::createBlocking(m_caDir.path());
        QVERIFY2(m_ca, "openssl could not make the test CA");
    }

    void extractEmail_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("email");
        QTest::newRow("no hash") << u"vless://id@ip_server:443"_s << QString();
        QTest::newRow("one hash") << u"vless://id@ip_server:443?a=b#user@example.com"_s << u"user@example.com"_s;
        QTest::newRow("several hashes: after the last") << u"vless://id@h#x#user+tag@example.com"_s << u"user+tag@example.com"_s;
        QTest::newRow("trailing hash") << u"vless://id@h#"_s << QString();
        // The %40 and both outer spaces must come through unchanged.
        QTest::newRow("neither decoded nor trimmed") << u"vless://id@h# user%40example.com "_s << u" user%40example.com "_s;
    }

    // Needs no bed, as the function is called on the class. QString compares null and empty as
    // equal, so the rows expecting QString() accept either.
    void extractEmail()
    {
        QFETCH(QString, link);
        QFETCH(QString, email);
        QCOMPARE(VPNAppState::extractEmail(link), email);
    }

    // Only a 200 reply whose detail is exactly the text "token key not found" makes the key
    // inactive. A missing or blank key, another status, another detail and an unreachable service
    // all leave it active, so a network failure does not count as a rejection.
    void checkToken_data()
    {
        QTest::addColumn<QByteArray>("tokenFile"); // "-" means no file
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");      // empty: the service is down
        QTest::addColumn<bool>("active");
        QTest::addColumn<bool>("asked");
        // The body is not empty although no request is expected: an empty one would swap the
        // client, and the fake service could then not show that nothing was asked.
        QTest::newRow("no token file") << QByteArray("-") << 200 << QByteArray("{}") << true << false;
        QTest::newRow("blank token file") << QByteArray(" \n") << 200 << QByteArray("{}") << true << false;
        QTest::newRow("token key not found") << kKey.toUtf8() << 200 << QByteArray("{\"detail\":\"token key not found\"}") << false << true;
        QTest::newRow("same detail on 404 is not read") << kKey.toUtf8() << 404 << QByteArray("{\"detail\":\"token key not found\"}") << true << true;
        QTest::newRow("another detail") << kKey.toUtf8() << 200 << QByteArray("{\"detail\":\"id is used\"}") << true << true;
        QTest::newRow("detail that is not text") << kKey.toUtf8() << 200 << QByteArray("{\"detail\":404}") << true << true;
        QTest::newRow("accepted") << kKey.toUtf8() << 200 << QByteArray("{\"vless_link\":\"vless://x@ip_server:1#a\"}") << true << true;
        // The status is unused here, since the empty body selects the unreachable address.
        QTest::newRow("service down") << kKey.toUtf8() << 0 << QByteArray() << true << true;
    }

    void checkToken()
    {
        QFETCH(QByteArray, tokenFile);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, active);
        QFETCH(bool, asked);
        auto bed = makeBed();
        if (tokenFile != "-")
            bed->writeKeyFile(u"token.txt"_s, tokenFile);
        // Points the client at a loopback port other than the fake service's, so the request fails
        // to get an answer and the fake service records nothing.
        if (body.isEmpty())
            bed->services->setServiceClient(new ServiceClient(u"https://127.0.0.1:1"_s, m_ca->clientConfiguration(), bed->services.get()));
        else
            bed->service->setKeyReply(kKey, FakeReply::raw(status, body));
        const auto result = runToCompletion(bed->state->checkToken());
        // Checked first, because the next line dereferences the value.
        QVERIFY(result.finished);
        QCOMPARE(*result.value, active);
        // With the service down the key is still asked about, but not at the fake service: asked
        // is true, the body is empty, and the expected count is 0.
        QCOMPARE(bed->subscribeRequests() > 0, asked && !body.isEmpty());
    }

    void startUpShowsFoundVpnAndLoadsData()
    {
        auto bed = makeBed();
        bed->services->setVpnDetector([]() -> QCoro::Task<bool> { co_return true; });
        bed->writeKeyFile(u"info.txt"_s, m_link.toUtf8());
        const QVariantList servers{server(u"10.0.0.1"_s, u"Амстердам"_s), server(u"10.0.0.2"_s, u"Франкфурт"_s)};
        bed->service->setEmailReply(kEmail, FakeReply::serverList(servers, u"2030-01-31"_s));
        // Has to exist before initState(), or lines printed during start-up would be missed by the
        // checks below.
        ConsoleCapture console;
        bed->state->initState();
        QVERIFY(bed->state->core());
        QVERIFY(bed->state->keyCheckActive());
        QCOMPARE(bed->state->keyCheckInterval(), 60000);
        // Waits for both the list and the switch, because the checks below read results of the
        // data load and of the VPN detection.
        QTRY_VERIFY_WITH_TIMEOUT(bed->state->hasServers() && bed->state->isConnected(), 15000);
        QCOMPARE(bed->state->statusText(), u"ПОДКЛЮЧЕНО"_s);
        QVERIFY(console.lines().contains(u"_checkVpnActive=true"_s));
        QVERIFY(console.lines().contains(u"object"_s));
        QCOMPARE(bed->state->servers(), servers);
        QCOMPARE(bed->state->endDate(), u"2030-01-31"_s);
        QCOMPARE(bed->state->endDateText(), u"Окончание подписки:\n2030-01-31"_s);
        QCOMPARE(bed->state->vlessLink(), m_link);
        QVERIFY(!bed->state->hasSelectedServer());
        QVERIFY(bed->state->statusBlockVisible());
        // The page shows a connection that was only detected; no core of its own runs behind it.
        QVERIFY(!bed->coreRunning());
        // The service saw the e-mail of the link; no console line carries it or the link.
        QCOMPARE(bed->service->requests().last().email, kEmail);
        QVERIFY(!console.joined().contains(kEmail));
        // Searching for the id rather than the whole link also catches a line that prints just a
        // part of it.
        QVERIFY(!console.joined().contains(m_userId));
    }

    // hasServers separates a list that is empty (true, 0 entries) from one that is null, of the
    // wrong type or absent (false, 0 entries). The expiry dialog depends on the detail key being
    // present, whatever its value, so a null detail still raises it while a reply with neither key
    // stays silent.
    void dataLoad_data()
    {
        QTest::addColumn<bool>("infoFile");
        QTest::addColumn<QByteArray>("reply"); // empty: the service is down
        QTest::addColumn<bool>("hasServers");
        QTest::addColumn<int>("serverCount");
        QTest::addColumn<QString>("endDate");
        QTest::addColumn<QString>("dialog");
        QTest::newRow("servers null") << true << QByteArray("{\"servers\":null,\"end_date\":\"2031-01-01\"}") << false << 0 << u"2031-01-01"_s << QString();
        QTest::newRow("empty list") << true << QByteArray("{\"servers\":[],\"end_date\":\"2031-01-01\"}") << true << 0 << u"2031-01-01"_s << QString();
        // An end_date that is a number reads as empty text, not as "5".
        QTest::newRow("servers not a list") << true << QByteArray("{\"servers\":\"x\",\"end_date\":5}") << false << 0 << QString() << QString();
        QTest::newRow("expired") << true << QByteArray("{\"detail\":\"expired\"}") << false << 0 << QString() << u"Срок подписки истек"_s;
        QTest::newRow("detail null still expired") << true << QByteArray("{\"detail\":null}") << false << 0 << QString() << u"Срок подписки истек"_s;
        QTest::newRow("neither key") << true << QByteArray("{\"other\":1}") << false << 0 << QString() << QString();
        QTest::newRow("service down") << true << QByteArray() << false << 0 << QString() << QString();
        QTest::newRow("no info file") << false << QByteArray("{\"servers\":[]}") << false << 0 << QString() << QString();
    }

    void dataLoad()
    {
        QFETCH(bool, infoFile);
        QFETCH(QByteArray, reply);
        QFETCH(bool, hasServers);
        QFETCH(int, serverCount);
        QFETCH(QString, endDate);
        QFETCH(QString, dialog);
        auto bed = makeBed();
        if (infoFile)
            bed->writeKeyFile(u"info.txt"_s, u"vless://id@ip_server:443#user@example.com"_s.toUtf8());
        if (reply.isEmpty())
            bed->services->setServiceClient(new ServiceClient(u"https://127.0.0.1:1"_s, m_ca->clientConfiguration(), bed->services.get()));
        else
            bed->service->setEmailReply(kEmail, FakeReply::raw(200, reply));
        // Called directly, without initState(), so the outcome belongs to this one load.
        const auto done = runToCompletion(bed->state->checkAndPromptForData());
        // Holds for all rows: a load without a link or without a service ends normally instead of
        // throwing.
        QVERIFY(done.ok());
        QCOMPARE(bed->state->hasServers(), hasServers);
        QCOMPARE(bed->state->servers().size(), serverCount);
        QCOMPARE(bed->state->endDate(), endDate);
        QCOMPARE(bed->dialogMessages(), dialog.isEmpty() ? QStringList() : QStringList{dialog});
        QCOMPARE(bed->service->requests().isEmpty(), !infoFile || reply.isEmpty());
    }

    void keyRejectedOnSwitchingOn()
    {
        auto bed = startedBed();
        QVERIFY(bed);
        bed->service->setKeyReply(kKey, FakeReply::detail(u"token key not found"_s));
        bed->state->changeServer(u"127.0.0.1"_s);
        bed->state->toggleVPN();
        // toggleVPN() shows the connecting text before it returns, so this wait cannot be
        // satisfied by the same text from before the press.
        QTRY_COMPARE_WITH_TIMEOUT(bed->state->statusText(), u"НЕ ПОДКЛЮЧЕНО"_s, 15000);
        QCOMPARE(bed->dialogMessages(), QStringList{u"Ваш ключ не активен"_s});
        QVERIFY(bed->state->isConnected()); // the switch stays on
        // The core's start may have begun beside the key check: no core runs, and the proxy never
        // pointed anywhere.
        QVERIFY(!bed->coreRunning());
        // Exactly one call: the rejection switches the proxy off, and no "on" came before it.
        QCOMPARE(bed->proxy->calls, QStringList{u"off"_s});

        // A second press switches off, a third tries again.
        bed->state->toggleVPN();
        QVERIFY(!bed->state->isConnected());
        QTRY_COMPARE_WITH_TIMEOUT(bed->state->statusText(), u"НЕ ПОДКЛЮЧЕНО"_s, 15000);
        bed->state->toggleVPN();
        // The second dialog comes from the third press, whose key check is rejected again; the
        // press that switched off added none.
        QTRY_COMPARE_WITH_TIMEOUT(bed->dialogs->count(), 2, 15000);
    }

    void periodicRejectionEndsTheChecks()
    {
        auto bed = startedBed();
        QVERIFY(bed);
        bed->service->setKeyReply(kKey, FakeReply::detail(u"token key not found"_s));
        // Shortens the 60000 ms default so that a rejection arrives within the test's time.
        bed->state->setKeyCheckInterval(100);
        QTRY_VERIFY_WITH_TIMEOUT(!bed->state->keyCheckActive(), 15000);
        QCOMPARE(bed->dialogMessages(), QStringList{u"Ваш ключ не активен"_s});
        QCOMPARE(bed->state->statusText(), u"НЕ ПОДКЛЮЧЕНО"_s);
        QCOMPARE(bed->proxy->calls.last(), u"off"_s);

        // Even with the key active again no further periodic check is made. Checks already on their
        // way when the rejection came may still arrive: let them land before counting.
        bed->service->setKeyReply(kKey, FakeReply::accepted(m_link));
        QTest::qWait(1000);
        const int asked = bed->subscribeRequests();
        // Six intervals of 100 ms: a timer still running would raise the count taken just before.
        QTest::qWait(600);
        QCOMPARE(bed->subscribeRequests(), asked);
        // Still one dialog, even if several checks were under way when the first rejection came.
        QCOMPARE(bed->dialogs->count(), 1);
    }

    void periodicCheckPassesQuietly()
    {
        auto bed = startedBed();
        QVERIFY(bed);
        bed->state->setKeyCheckInterval(50);
        // Two requests show that an accepted check is followed by another one.
        QTRY_VERIFY_WITH_TIMEOUT(bed->subscribeRequests() >= 2, 15000);
        QVERIFY(bed->state->keyCheckActive());
        QVERIFY(bed->dialogMessages().isEmpty());
        // No calls at all, not even "off": a passing check leaves the system proxy alone.
        QVERIFY(bed->proxy->calls.isEmpty());
    }

    // Mend: without a chosen server (a VPN found at start-up) switching on fails cleanly.
    void connectWithoutServerFailsCleanly()
    {
        // The bed lists one server but none is chosen, and the list alone is not enough to
        // connect.
        auto bed = startedBed();
        QVERIFY(bed);
        bed->state->toggleVPN();
        QTRY_VERIFY_WITH_TIMEOUT(!bed->state->isConnected(), 15000);
        QTRY_COMPARE_WITH_TIMEOUT(bed->dialogMessages(), QStringList{u"Сначала выберите сервер."_s}, 15000);
        // The platform was not asked for anything, so the attempt stopped before a core start.
        QCOMPARE(bed->platform->callCount(), 0);
    }
};

QTEST_MAIN(TestVpnPageData)
#include "tst_vpn_page_data.moc"
