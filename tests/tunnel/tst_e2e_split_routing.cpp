// "Мимо VPN" in the proxy mode, with the real core and a real VLESS server on 127.0.0.1: what is
// listed reaches the site directly (the site answers, the server's access log never names it), the
// rest comes through the tunnel (the server forwarded it); "only the list" the other way round.
// Without a rule the core runs on config.json and its log settings alone, config.json byte for
// byte the configuration it was given.
#include "CoreFixture.h"

#include <korvel/tunnel/core_log_filter.h>
#include <korvel/tunnel/core_routing.h>
#include <korvel/tunnel/macos/NetworksetupProxy.h>
#include <korvel/tunnel/zeltrun.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

using namespace korvel::tunnel;
using namespace korvel::testing;
using namespace Qt::StringLiterals;

namespace {

// "localhost" the core resolves itself (the machine's hosts file); the test names stand for
// 127.0.0.1 only where the VLESS server resolves them, so they load through the tunnel or not at all.
const QString kLocalName = u"localhost"_s;
const QString kTunnelName = kTunnelHostNames.first();
const QString kAddress = u"127.0.0.1"_s;

SplitRouting rules(SplitRouting::Direction direction, QStringList domains, QStringList networks = {})
{
    SplitRouting routing;
    routing.direction = direction;
    routing.domains = std::move(domains);
    routing.networks = std::move(networks);
    return routing;
}

Completion<QByteArray> fetch(quint16 targetPort, const QString &host)
{
    // A reply cut short now and then (the target closes right after writing) is tried again.
    Completion<QByteArray> fetched;
    for (int attempt = 0; attempt < 3 && !fetched.value; ++attempt)
        fetched = host == kAddress ? runToCompletion(fetchThroughSocks5(kSocksPort, targetPort))
                                   : runToCompletion(fetchNameThroughSocks5(kSocksPort, host, targetPort));
    return fetched;
}

// How the server's access log names a fetch of host on port.
QString forwarded(const QString &host, quint16 port)
{
    return u"tcp:%1:%2"_s.arg(host).arg(port);
}

// Empty when the bed is ready, or why it is not.
QString setUp(CoreTestBed &bed)
{
    QString error;
    return bed.setUp(&error) ? QString() : (error.isEmpty() ? u"the test bed could not be made"_s : error);
}

// The test's servers and a controller of the core on them.
struct Tunnel
{
    CoreTestBed bed;
    QString error = setUp(bed);
    FakeZeltrunPlatform platform{bed.coreFolder()};
    NetworksetupProxy proxy;
    Zeltrun controller{nullptr, nullptr, platform, proxy, fixedFolder(bed.supportFolder())};
    ConsoleCapture console;
};

} // namespace

using Direction = SplitRouting::Direction;
Q_DECLARE_METATYPE(SplitRouting)

class TestE2eSplitRouting : public QObject
{
    Q_OBJECT

private slots:
    void listedDirectlyTheRestThroughTheTunnel_data()
    {
        QTest::addColumn<SplitRouting>("routing");
        QTest::addColumn<QStringList>("direct");
        QTest::addColumn<QStringList>("tunnelled");
        QTest::newRow("no rule") << SplitRouting{} << QStringList{} << QStringList{kTunnelName, kAddress};
        QTest::newRow("a listed name") << rules(Direction::allButListed, {kLocalName}) << QStringList{kLocalName}
                                       << QStringList{kTunnelName, kAddress};
        QTest::newRow("a listed range") << rules(Direction::allButListed, {}, {u"127.0.0.0/8"_s})
                                        << QStringList{kAddress} << QStringList{kTunnelName};
        QTest::newRow("only the list") << rules(Direction::onlyListed, {u"korvel.test"_s})
                                       << QStringList{kLocalName, kAddress} << QStringList{kTunnelName};
        QTest::newRow("only the list, a range") << rules(Direction::onlyListed, {}, {u"127.0.0.1/32"_s})
                                                << QStringList{kLocalName} << QStringList{kAddress};
    }
    void listedDirectlyTheRestThroughTheTunnel()
    {
        QFETCH(SplitRouting, routing);
        QFETCH(QStringList, direct);
        QFETCH(QStringList, tunnelled);
        QVERIFY2(!isPortOpen(kSocksPort), "port 10807 on 127.0.0.1 is taken by another program; free it to run this test");
        Tunnel tunnel;
        QVERIFY2(tunnel.error.isEmpty(), qPrintable(tunnel.error));
        CoreTestBed &bed = tunnel.bed;
        Zeltrun &controller = tunnel.controller;
        const auto started = runToCompletion(
            controller.startV2Ray(bed.coreConfiguration(), ConnectionType::systemProxy, {}, {}, routing));
        QVERIFY2(started.ok(), qPrintable(started.error));

        // config.json is the configuration as given, whatever the rules; they have a file of their own.
        QFile config(controller.configFilePath());
        QVERIFY(config.open(QIODevice::ReadOnly));
        QCOMPARE(config.readAll(), bed.coreConfiguration().toUtf8());
        const QString routingFile = QDir(bed.supportFolder()).filePath(QString::fromLatin1(kCoreRoutingFile));
        QCOMPARE(QFileInfo::exists(routingFile), !routing.isEmpty());
        if (!routing.isEmpty())
            QCOMPARE(QFileInfo(routingFile).permissions() & 0x0FFF, QFileDevice::ReadUser | QFileDevice::WriteUser);

        const quint16 port = bed.target().port();
        for (const QString &host : direct + tunnelled) {
            const auto fetched = fetch(port, host);
            QVERIFY2(fetched.value, qPrintable(host + u": "_s + fetched.error));
            QCOMPARE(*fetched.value, bed.target().body());
        }
        // The server logs each connection as it forwards it: once the last tunnelled one is there,
        // every one before it is too.
        for (const QString &host : tunnelled)
            QTRY_VERIFY2_WITH_TIMEOUT(bed.server().accessLog().contains(forwarded(host, port)),
                                      qPrintable(host + u" did not come through the tunnel"_s), 5000);
        for (const QString &host : direct)
            QVERIFY2(!bed.server().accessLog().contains(forwarded(host, port)),
                     qPrintable(host + u" came through the tunnel"_s));
        QCOMPARE(bed.target().requestCount(), int(direct.size() + tunnelled.size()));

        QVERIFY(runToCompletion(controller.stopV2Ray()).ok());
        QTRY_VERIFY_WITH_TIMEOUT(!isPortOpen(kSocksPort), 10000);
    }

    // Rules switched off again: the next start leaves no routing file behind and the core runs
    // without one (the listed name goes through the tunnel again).
    void rulesOffLeaveNoFile()
    {
        QVERIFY2(!isPortOpen(kSocksPort), "port 10807 on 127.0.0.1 is taken by another program; free it to run this test");
        Tunnel tunnel;
        QVERIFY2(tunnel.error.isEmpty(), qPrintable(tunnel.error));
        CoreTestBed &bed = tunnel.bed;
        Zeltrun &controller = tunnel.controller;
        const SplitRouting listed = rules(Direction::allButListed, {u"korvel.test"_s});
        QVERIFY(runToCompletion(controller.startV2Ray(bed.coreConfiguration(), ConnectionType::systemProxy, {}, {}, listed)).ok());
        QVERIFY(runToCompletion(controller.stopV2Ray()).ok());
        const QString routingFile = QDir(bed.supportFolder()).filePath(QString::fromLatin1(kCoreRoutingFile));
        QVERIFY(QFileInfo::exists(routingFile));

        QVERIFY(runToCompletion(controller.startV2Ray(bed.coreConfiguration())).ok());
        QVERIFY(!QFileInfo::exists(routingFile));
        const auto fetched = fetch(bed.target().port(), kTunnelName);
        QVERIFY2(fetched.value, qPrintable(fetched.error));
        QTRY_VERIFY_WITH_TIMEOUT(bed.server().accessLog().contains(forwarded(kTunnelName, bed.target().port())), 5000);
        QVERIFY(runToCompletion(controller.stopV2Ray()).ok());
        QTRY_VERIFY_WITH_TIMEOUT(!isPortOpen(kSocksPort), 10000);
    }
};

QTEST_GUILESS_MAIN(TestE2eSplitRouting)
#include "tst_e2e_split_routing.moc"
