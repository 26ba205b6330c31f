#include "CoreFixture.h"

#include <korvel/engine/Channels.h>
#include <korvel/engine/MethodChannel.h>
#include <korvel/tunnel/core_warm_up.h>
#include <korvel/tunnel/macos/NetworksetupProxy.h>
#include <korvel/tunnel/proxy_marker.h>
#include <korvel/tunnel/utils/utils.h>
#include <korvel/tunnel/zeltrun.h>
#include <korvel/tunnel/zeltrun_method_channel.h>

#include <QCoroTimer>
#include <QDir>
#include <QTemporaryDir>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <sys/stat.h>

using namespace korvel::tunnel;
using namespace korvel::testing;
using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

// The permission bits of what is at path, links followed.
int modeOf(const QString &path)
{
    struct stat info{};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

// An executable "xray" in folder that runs the shell command given.
bool writeFakeCore(const QString &folder, const QByteArray &command)
{
    QFile xray(QDir(folder).filePath(u"xray"_s));
    return QDir().mkpath(folder) && xray.open(QIODevice::WriteOnly) && xray.write("#!/bin/sh\n" + command + '\n') > 0
        && xray.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// A support folder and a core that runs but never opens its port, in a folder of the test's own.
struct SilentCore
{
    QTemporaryDir root;
    QString support = root.filePath(u"support"_s);
    QString folder = root.filePath(u"core"_s);

    [[nodiscard]] bool made() const
    {
        return root.isValid() && QDir().mkpath(support) && writeFakeCore(folder, "exec sleep 30");
    }
};

// A go-ahead that answers once `released` is set.
QCoro::Task<bool> answerWhenReleased(const bool *released, bool answer)
{
    while (!*released)
        co_await QCoro::sleepFor(5ms);
    co_return answer;
}

} // namespace

class TestTunnelZeltrun : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<StubNetworksetup> m_networksetup;

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_networksetup = std::make_unique<StubNetworksetup>(m_dir.filePath(u"bin"_s));
        prependToPath(m_dir.filePath(u"bin"_s));
    }

    void statusAndEnumsHaveTheirTextForms()
    {
        QCOMPARE(kStopStatus.toString(),
                 u"V2rayStatus(duration: 0:00:00.000000, state: ConnectionState.disconnected, download: 0, upload: 0, "
                 "totalDownload: 0, totalUpload: 0)"_s);
        const V2rayStatus busy{std::chrono::hours(26) + std::chrono::minutes(3) + std::chrono::seconds(4)
                                   + std::chrono::microseconds(5),
                               ConnectionState::disconnected, 1, 2, 3, 4};
        QCOMPARE(busy.toString(),
                 u"V2rayStatus(duration: 26:03:04.000005, state: ConnectionState.disconnected, download: 1, upload: 2, "
                 "totalDownload: 3, totalUpload: 4)"_s);
        QCOMPARE(toString(ConnectionType::systemProxy), u"ConnectionType.systemProxy"_s);
    }

    // Every row stops before the core folder is asked for (or right after, for accepted configurations).
    void validateConfigChecksTheFirstInbound_data()
    {
        QTest::addColumn<QString>("config");
        QTest::addColumn<QString>("consoleLine"); // empty: no "found" line
        QTest::addColumn<QString>("error");
        const QString noInbounds = u"⛔ Ошибка: В конфигурации нет входящих подключений (inbounds)."_s;
        const QString askedCore = u"asked for the core folder"_s;
        QTest::newRow("built configuration")
            << uR"({"inbounds":[{"protocol":"socks","tag":"socks-in","listen":"127.0.0.1","port":10807}]})"_s
            << u"✅ Прокси найден: socks://127.0.0.1:10807"_s << askedCore;
        QTest::newRow("defaults for listen and port") << uR"({"inbounds":[{"protocol":"mixed"}]})"_s
                                                      << u"✅ Прокси найден: mixed://127.0.0.1:10807"_s << askedCore;
        QTest::newRow("socks5") << uR"({"inbounds":[{"protocol":"socks5","listen":"127.0.0.2","port":1080}]})"_s
                                << u"✅ Прокси найден: socks5://127.0.0.2:1080"_s << askedCore;
        QTest::newRow("http") << uR"({"inbounds":[{"protocol":"http","port":8080}]})"_s
                              << u"✅ Прокси найден: http://127.0.0.1:8080"_s << askedCore;
        QTest::newRow("no inbounds") << uR"({"outbounds":[]})"_s << QString() << noInbounds;
        QTest::newRow("empty inbounds") << uR"({"inbounds":[]})"_s << QString() << noInbounds;
        QTest::newRow("vmess") << uR"({"inbounds":[{"protocol":"vmess"}]})"_s << QString()
                               << u"⛔ Ошибка: Протокол не поддерживается -> vmess"_s;
        QTest::newRow("case-sensitive") << uR"({"inbounds":[{"protocol":"SOCKS"}]})"_s << QString()
                                        << u"⛔ Ошибка: Протокол не поддерживается -> SOCKS"_s;
        QTest::newRow("missing protocol") << uR"({"inbounds":[{"port":10807}]})"_s << QString()
                                          << u"⛔ Ошибка: Протокол не поддерживается -> null"_s;
        QTest::newRow("not JSON") << u"{inbounds"_s << QString() << u"The core configuration is not valid JSON."_s;
        QTest::newRow("port unusable for the proxy")
            << uR"({"inbounds":[{"protocol":"socks","port":"x"}]})"_s << u"✅ Прокси найден: socks://127.0.0.1:x"_s
            << u"inbound proxy is not valid."_s;
    }
    void validateConfigChecksTheFirstInbound()
    {
        QFETCH(QString, config);
        QFETCH(QString, consoleLine);
        QFETCH(QString, error);
        m_networksetup->clearCalls();
        FakeZeltrunPlatform platform(std::nullopt);
        platform.failWith(u"asked for the core folder"_s);
        NetworksetupProxy proxy;
        Zeltrun controller(nullptr, nullptr, platform, proxy, fixedFolder(QString()));

        ConsoleCapture console;
        const auto done = runToCompletion(controller.startV2Ray(config));
        QVERIFY(done.finished);
        QCOMPARE(done.error, error);
        const QStringList found = console.lines().filter(u"✅ Прокси найден: "_s);
        QCOMPARE(found, consoleLine.isEmpty() ? QStringList() : QStringList{consoleLine});
        QVERIFY2(m_networksetup->calls().isEmpty(), "a failed start must leave the proxy untouched");
        QVERIFY(!controller.isCoreRunning());
        QVERIFY(!console.joined().contains(u"inbounds\":[{"_s)); // the configuration never reaches the console
    }

    void unknownCoreFolderFailsTheStartBeforeWriting()
    {
        m_networksetup->clearCalls();
        FakeZeltrunPlatform platform(std::nullopt);
        NetworksetupProxy proxy;
        const QString support = m_dir.filePath(u"support-none"_s);
        Zeltrun controller(nullptr, nullptr, platform, proxy, fixedFolder(support));
        const auto done = runToCompletion(controller.startV2Ray(uR"({"inbounds":[{"protocol":"socks"}]})"_s));
        QVERIFY(done.finished);
        QVERIFY2(done.error.contains(u"folder of the xray core"_s), qPrintable(done.error));
        QCOMPARE(platform.callCount(), 1);
        QVERIFY(!QFile::exists(QDir(support).filePath(u"config.json"_s)));
        QVERIFY(m_networksetup->calls().isEmpty());
    }

    void stopWhenIdleStillSwitchesOffAndReports()
    {
        m_networksetup->clearCalls();
        FakeZeltrunPlatform platform(std::nullopt);
        NetworksetupProxy proxy;
        QList<V2rayStatus> statuses;
        Zeltrun controller(
            nullptr, [&statuses](const V2rayStatus &s) { statuses.append(s); }, platform, proxy,
            fixedFolder(QString()));
        ConsoleCapture console;
        QVERIFY(runToCompletion(controller.stopV2Ray()).ok());
        QVERIFY(runToCompletion(controller.stopV2Ray()).ok());
        QCOMPARE(statuses, (QList<V2rayStatus>{kStopStatus, kStopStatus}));
        QCOMPARE(console.lines().filter(u"stop here"_s).size(), 2);
        QCOMPARE(m_networksetup->calls().size(), 6); // per stop: the listing, then the two switches
        QCOMPARE(platform.callCount(), 0);
    }

    void failingSwitchOffIsLoggedAndTheStopCompletes()
    {
        m_networksetup->clearCalls();
        m_networksetup->setExitCode(1);
        FakeZeltrunPlatform platform(std::nullopt);
        NetworksetupProxy proxy;
        int reported = 0;
        Zeltrun controller(
            nullptr, [&reported](const V2rayStatus &) { ++reported; }, platform, proxy,
            fixedFolder(QString()));
        ConsoleCapture console;
        const auto done = runToCompletion(controller.stopV2Ray());
        m_networksetup->setExitCode(0);
        QVERIFY2(done.ok(), qPrintable(done.error));
        QCOMPARE(reported, 1);
        QCOMPARE(console.lines().filter(u"The system proxy could not be switched off"_s).size(), 1);
    }

    // A link planted at each private file of the support folder, pointing at a file outside: the file
    // outside keeps its bytes and its mode, and an owner-only file of our own takes the link's place.
    void plantedLinksAreReplacedNotFollowed_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::newRow("core configuration") << u"config.json"_s;
        QTest::newRow("proxy marker") << QString::fromLatin1(ProxyMarker::fileName);
        QTest::newRow("core's log settings") << QString::fromLatin1(kCoreLogSettingsFile);
    }
    void plantedLinksAreReplacedNotFollowed()
    {
        QFETCH(QString, fileName);
        QTemporaryDir root;
        QVERIFY(root.isValid());
        // A folder an earlier version left open to others.
        const QString support = root.filePath(u"support"_s);
        QVERIFY(QDir().mkpath(support));
        QVERIFY(::chmod(QFile::encodeName(support).constData(), 0755) == 0);
        const QString outside = root.filePath(u"outside.txt"_s);
        {
            QFile file(outside);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("the user's own file");
        }
        QVERIFY(::chmod(QFile::encodeName(outside).constData(), 0644) == 0);
        const QString planted = QDir(support).filePath(fileName);
        QVERIFY(QFile::link(outside, planted));

        // A core that ends at once: the start writes the configuration, then fails.
        const QString coreFolder = root.filePath(u"core"_s);
        QVERIFY(writeFakeCore(coreFolder, "exit 3"));
        FakeZeltrunPlatform platform(coreFolder);
        NetworksetupProxy proxy;
        Zeltrun controller(nullptr, nullptr, platform, proxy, fixedFolder(support));
        const quint16 port = freeLocalPort();
        const QString config = uR"({"inbounds":[{"protocol":"socks","listen":"127.0.0.1","port":%1}]})"_s.arg(port);
        const auto started = runToCompletion(controller.startV2Ray(config));
        QVERIFY(started.finished);
        QVERIFY2(started.error.contains(u"ended before"_s), qPrintable(started.error));
        // The marker is written as the proxy is pointed at the core.
        const auto pointed = runToCompletion(controller.setSystemProxy(u"socks://127.0.0.1:%1"_s.arg(port)));
        QVERIFY2(pointed.ok(), qPrintable(pointed.error));

        QFile kept(outside);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), QByteArray("the user's own file"));
        QCOMPARE(modeOf(outside), 0644);

        const QFileInfo written(planted);
        QVERIFY(!written.isSymLink());
        QVERIFY(written.isFile());
        QCOMPARE(modeOf(planted), 0600);
        QCOMPARE(modeOf(support), 0700);
        QFile configFile(QDir(support).filePath(u"config.json"_s));
        QVERIFY(configFile.open(QIODevice::ReadOnly));
        QCOMPARE(configFile.readAll(), config.toUtf8());
        QCOMPARE(ProxyMarker(support).read().value_or(ProxyMarkerRecord{}).port, port);
        // No neighbour is left behind by the writes.
        QCOMPARE(QDir(support).entryList(QDir::Files | QDir::System | QDir::Hidden),
                 (QStringList{u"config.json"_s, QString::fromLatin1(kCoreLogSettingsFile),
                              QString::fromLatin1(ProxyMarker::fileName)}));
    }

    // The marker goes down while the core starts: an end at any moment of the start finds it, and the
    // next start stops the core left behind. A start that fails takes its own marker away again; one
    // kept by an earlier failed switch-off is left for the next start.
    void markerFollowsTheStart_data()
    {
        QTest::addColumn<bool>("markerLeftBefore");
        QTest::newRow("no marker before") << false;
        QTest::newRow("one kept by a failed switch-off") << true;
    }
    void markerFollowsTheStart()
    {
        QFETCH(bool, markerLeftBefore);
        const SilentCore core;
        QVERIFY(core.made());
        const QString &support = core.support;
        const QString &coreFolder = core.folder;
        const ProxyMarkerRecord left{u"127.0.0.1"_s, 10807, 0, QString()};
        if (markerLeftBefore)
            QVERIFY(ProxyMarker(support).write(left));

        FakeZeltrunPlatform platform(coreFolder);
        NetworksetupProxy proxy;
        const auto proxyCallsBefore = m_networksetup->calls();
        Zeltrun controller(nullptr, nullptr, platform, proxy, fixedFolder(support));
        controller.setTimeouts({.portReady = 1500ms, .terminate = 500ms, .kill = 3000ms});
        const quint16 port = freeLocalPort();
        auto start = controller.startV2Ray(uR"({"inbounds":[{"protocol":"socks","listen":"127.0.0.1","port":%1}]})"_s.arg(port));

        // While the core starts.
        QTRY_VERIFY_WITH_TIMEOUT(controller.corePid() > 0, 5000);
        if (markerLeftBefore) {
            QTest::qWait(300);
            QCOMPARE(ProxyMarker(support).read(), std::optional<ProxyMarkerRecord>(left));
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(ProxyMarker(support).exists(), 1000);
            const auto during = ProxyMarker(support).read();
            QVERIFY(during);
            QCOMPARE(during->corePid, controller.corePid());
            QCOMPARE(during->port, port);
        }

        const auto started = runToCompletion(std::move(start));
        QVERIFY(started.finished);
        QVERIFY2(started.error.contains(u"in time"_s), qPrintable(started.error));
        QVERIFY2(m_networksetup->calls() == proxyCallsBefore, "a start that fails before its core serves leaves the proxy alone");
        QCOMPARE(ProxyMarker(support).read(), markerLeftBefore ? std::optional<ProxyMarkerRecord>(left) : std::nullopt);
    }

    void warmUpRequestNamesTheServer_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QByteArray>("addressPart");
        QTest::newRow("IPv4") << u"192.0.2.10"_s << QByteArray("\x01\xc0\x00\x02\x0a", 5);
        QTest::newRow("IPv6") << u"2001:db8::7"_s
                              << QByteArray("\x04\x20\x01\x0d\xb8\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x07", 17);
        QTest::newRow("name") << u"vpn.korvel.test"_s << QByteArray("\x03\x0fvpn.korvel.test");
    }
    void warmUpRequestNamesTheServer()
    {
        QFETCH(QString, host);
        QFETCH(QByteArray, addressPart);
        // No authentication offered, then CONNECT to the server; port 8443 in network order.
        const QByteArray expected = QByteArray("\x05\x01\x00\x05\x01\x00", 6) + addressPart + QByteArray("\x20\xfb", 2);
        QCOMPARE(CoreWarmUp::socksRequest({host, 8443}), expected);
        const QString config = uR"({"outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"%1","port":8443}]}}]})"_s.arg(host);
        const std::optional<CoreServer> server = coreServerOf(config);
        QVERIFY(server);
        QCOMPARE(server->host, host);
        QCOMPARE(server->port, quint16(8443));
    }

    // While the go-ahead is awaited one connection goes through the core, asking for the server
    // itself and sending nothing more; it is closed once the answer has come, whatever it is.
    void warmUpWhileTheGoAheadIsAwaited_data()
    {
        QTest::addColumn<bool>("goesAhead");
        QTest::newRow("key active") << true;
        QTest::newRow("key inactive") << false;
    }
    void warmUpWhileTheGoAheadIsAwaited()
    {
        QFETCH(bool, goesAhead);
        // The "core" runs; this test listens on its port once it is launched.
        const SilentCore silent;
        QVERIFY(silent.made());
        FakeZeltrunPlatform platform(silent.folder);
        NetworksetupProxy proxy;
        Zeltrun controller(nullptr, nullptr, platform, proxy, fixedFolder(silent.support));
        controller.setTimeouts({.portReady = 5000ms, .terminate = 500ms, .kill = 3000ms});
        const quint16 port = freeLocalPort();
        const QString config = uR"({"inbounds":[{"protocol":"socks","listen":"127.0.0.1","port":%1}],)"
                               uR"("outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"192.0.2.10","port":8443}]}}]})"_s.arg(port);
        bool released = false;
        const Zeltrun::GoAhead goAhead = [&released, goesAhead] { return answerWhenReleased(&released, goesAhead); };
        auto start = controller.startV2Ray(config, ConnectionType::systemProxy, {}, goAhead);

        QTRY_VERIFY_WITH_TIMEOUT(controller.corePid() > 0, 5000);
        QTcpServer core;
        QVERIFY(core.listen(QHostAddress::LocalHost, port));
        QList<QTcpSocket *> connections;
        QByteArray received;
        connect(&core, &QTcpServer::newConnection, &core, [&] {
            while (QTcpSocket *socket = core.nextPendingConnection()) {
                connections.append(socket);
                connect(socket, &QTcpSocket::readyRead, socket, [&received, socket] { received += socket->readAll(); });
            }
        });
        const QByteArray request = CoreWarmUp::socksRequest({u"192.0.2.10"_s, 8443});
        QTRY_COMPARE_WITH_TIMEOUT(received, request, 5000);
        QTest::qWait(100);
        QCOMPARE(received, request);
        const auto open = [&connections] {
            return std::count_if(connections.cbegin(), connections.cend(), [](const QTcpSocket *socket) {
                return socket->state() == QAbstractSocket::ConnectedState;
            });
        };
        QCOMPARE(open(), 1);

        released = true;
        const auto started = runToCompletion(std::move(start));
        QVERIFY(started.finished);
        QCOMPARE(started.error.isEmpty(), goesAhead);
        QTRY_COMPARE_WITH_TIMEOUT(open(), 0, 3000);
        if (goesAhead)
            QVERIFY(runToCompletion(controller.stopV2Ray()).ok());
    }

    void methodChannelAsksTheHostForTheCoreFolder_data()
    {
        QTest::addColumn<QVariant>("reply");
        QTest::addColumn<bool>("known");
        QTest::newRow("folder") << QVariant(u"/opt/korvel/core"_s) << true;
        QTest::newRow("none") << QVariant() << false;
    }
    void methodChannelAsksTheHostForTheCoreFolder()
    {
        QFETCH(QVariant, reply);
        QFETCH(bool, known);
        korvel::engine::BinaryMessenger messenger;
        korvel::engine::MethodChannel host(&messenger, korvel::channels::zeltrun);
        QString asked;
        host.setMethodCallHandler([&](const korvel::engine::MethodCall &call, const korvel::engine::MethodResult &result) {
            asked = call.method;
            result.success(reply);
        });
        MethodChannelZeltrun platform(&messenger);
        const auto folder = runToCompletion(getXRayPath(platform));
        QVERIFY(folder.finished);
        QCOMPARE(asked, u"getXRayPath"_s);
        QCOMPARE(folder.value->has_value(), known);
        if (known)
            QCOMPARE(**folder.value, reply.toString());
    }

    void startWithoutHostHandlerFailsWithTheChannelError()
    {
        korvel::engine::BinaryMessenger messenger;
        MethodChannelZeltrun platform(&messenger);
        NetworksetupProxy proxy;
        const QString support = m_dir.filePath(u"support-nohandler"_s);
        Zeltrun controller(nullptr, nullptr, platform, proxy, fixedFolder(support));
        const auto done = runToCompletion(controller.startV2Ray(uR"({"inbounds":[{"protocol":"socks"}]})"_s));
        QVERIFY(done.finished);
        QVERIFY_THROWS_EXCEPTION(korvel::engine::MethodCallError, std::rethrow_exception(done.exception));
        QVERIFY(!QFile::exists(QDir(support).filePath(u"config.json"_s)));
    }
};

QTEST_GUILESS_MAIN(TestTunnelZeltrun)
#include "tst_tunnel_zeltrun.moc"
