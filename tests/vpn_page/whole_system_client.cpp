// The whole client with "Весь трафик через VPN" on, inside the test network's client namespace
// (started there with `ip netns exec`, as root, so the helper runs without pkexec). Everything it
// talks to lives in this namespace: the fake service on 127.0.0.1, the VPN server of the network.
//
//   whole_system_client <stay|onoff> <work folder> <helper> <VLESS id> <VPN address> <tunnel DNS>
//
// The round button switches on; prints "connected <client pid> <core pid>" once the page shows the
// tunnel up. "stay" then waits to be killed (at most two minutes); "onoff" switches off again with
// the button, prints "off" and ends. Exits 1 when it cannot connect or switch off.
#include "ClientBed.h"

#include <korvel/tunnel/linux/HelperSystemTunnel.h>

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QTimer>

#include <cstdio>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using namespace korvel;
using namespace korvel::testing;

namespace {

int fail(const char *why)
{
    std::fprintf(stderr, "%s\n", why);
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    if (arguments.size() != 7)
        return fail("usage: whole_system_client <stay|onoff> <folder> <helper> <VLESS id> <VPN address> <tunnel DNS>");
    const bool stay = arguments.at(1) == u"stay"_s;
    const QDir folder(arguments.at(2));
    const QString helper = arguments.at(3);
    const QString link = u"vless://%1@ip_server:443?type=tcp&security=tls#user@example.com"_s.arg(arguments.at(4));
    const QString vpnAddress = arguments.at(5);
    const QString tunnelDns = arguments.at(6);
    const QString key = u"netns-key"_s;

    QDir().mkpath(folder.filePath(u"ca"_s));
    const auto ca = TestCa::createBlocking(folder.filePath(u"ca"_s));
    if (!ca)
        return fail("openssl could not make the test CA");
    FakeService service(ca->serverConfiguration());
    if (!service.listen())
        return fail("the fake service could not listen");
    service.setKeyReply(key, FakeReply::accepted(link));
    service.setEmailReply(u"user@example.com"_s,
                          FakeReply::serverList({QVariantMap{{u"url_address"_s, vpnAddress}, {u"location"_s, u"Сеть"_s}}},
                                                u"31.12.2030"_s));
    const QString coreFolder = folder.filePath(u"core"_s);
    if (writeXrayAdapter(coreFolder).isEmpty())
        return fail("the core adapter could not be written");

    const QString documents = folder.filePath(u"Documents"_s);
    const QString support = folder.filePath(u"support"_s);
    QDir().mkpath(documents);
    QDir().mkpath(support);
    {
        // The option as the tray or the window would have stored it.
        QFile settings(QDir(support).filePath(u"settings.json"_s));
        if (!settings.open(QIODevice::WriteOnly) || settings.write("{\"wholeSystem\": true}") <= 0)
            return fail("the settings could not be written");
    }

    const Client app = startHarnessClient(coreFolder, service.origin(), ca->clientConfiguration(), 300ms,
                                          [&](AppHarness &harness) {
                                              harness.setDocumentsDirectory(documents);
                                              harness.setSupportDirectory(support);
                                              return harness.writeDocumentsFile(u"token.txt"_s, key.toUtf8())
                                                  && harness.writeDocumentsFile(u"info.txt"_s, link.toUtf8());
                                          });
    if (!app)
        return fail("the client did not start");
    // The build tree's helper, run directly: this process is root in the client namespace already.
    tunnel::HelperSystemTunnel::Launch launch;
    launch.helperProgram = helper;
    launch.pkexec.clear();
    launch.consent = 20s;
    launch.answer = 20s;
    app->services()->setSystemTunnel(std::make_unique<tunnel::HelperSystemTunnel>(launch));
    app->services()->setSystemTunnelDns(tunnelDns);

    VPNAppState *state = connectionPageState(*app);
    if (!state || !QTest::qWaitFor([state] { return state->hasServers() && state->wholeSystem(); }, 15000))
        return fail("no server list, or the option did not reach the page");
    if (!chooseServer(*app, 0))
        return fail("the server could not be chosen");
    state->toggleVPN();
    const bool connected = QTest::qWaitFor([state] { return state->statusText() == u"ПОДКЛЮЧЕНО"_s; }, 40000);
    if (!connected || state->modeText() != u"Режим: весь трафик"_s)
        return fail("could not switch on in the whole-system mode");
    std::printf("connected %lld %lld\n", static_cast<long long>(QCoreApplication::applicationPid()),
                static_cast<long long>(state->core()->corePid()));
    std::fflush(stdout);
    if (!stay) {
        state->toggleVPN();
        const bool off = QTest::qWaitFor([state] { return state->statusText() == u"НЕ ПОДКЛЮЧЕНО"_s; }, 20000)
            && QTest::qWaitFor([] { return VPNAppState::runningCoreOperations() == 0; }, 20000);
        if (!off)
            return fail("could not switch off");
        std::printf("off\n");
        std::fflush(stdout);
        return 0;
    }
    // Waits to be killed; a test that forgets to does not leave it running for long.
    QTimer::singleShot(2min, &application, [] { QCoreApplication::exit(3); });
    return application.exec();
}
