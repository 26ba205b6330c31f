// The whole client with "Весь трафик через VPN" on, inside the test network's client namespace
// (started there with `ip netns exec`, as root, so the helper runs without pkexec unless asked).
// Everything it talks to lives in this namespace: the fake service on 127.0.0.1, the VPN server of
// the network.
//
//   whole_system_client <work folder> <helper> <VLESS id> <VPN address>[,<VPN address>...] <tunnel DNS> <options>
//
// The service lists one server for each VPN address given. options, separated by commas:
// "killswitch" ("Блокировать интернет без VPN" on as well), "pkexec" (the helper is started through
// the `pkexec` found on PATH, as for a user), or "-" for none. A second run on the same work folder
// is the client's next start.
//
// Prints "ready blocked=<0|1>" once the page shows its server, then one line for every change of
// what the page shows: "status <off|connecting|connected> blocked=<0|1> core=<pid>"; "dialog
// <text>" for each message the page shows; "network <resumed|network>" for each wake-up or change
// of network the client hears of. Reads commands a line each from its standard input: "on" and
// "off" (the round button), "server <index>" (another server of the list), "lift" ("Откл" beside
// the blocked line), "reject" (the service rejects
// the key from now on, and the periodic check runs every 200 ms), "quit" (ends once every tunnel
// operation is done). Ends by itself after three minutes.
#include "ClientBed.h"

#include <korvel/tunnel/linux/HelperSystemTunnel.h>
#include <korvel/tunnel/network/NetworkEvents.h>

#include "dialogs/message_dialogs.h"

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <memory>

#include <unistd.h>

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

void say(const QString &line)
{
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

QString statusWord(const VPNAppState &state)
{
    if (state.statusText() == u"ПОДКЛЮЧЕНО"_s)
        return u"connected"_s;
    if (state.statusText() == u"ПОДКЛЮЧЕНИЕ..."_s)
        return u"connecting"_s;
    return u"off"_s;
}

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    if (arguments.size() != 7)
        return fail("usage: whole_system_client <folder> <helper> <VLESS id> <VPN address> <tunnel DNS> <options>");
    const QDir folder(arguments.at(1));
    const QString helper = arguments.at(2);
    const QString link = u"vless://%1@ip_server:443?type=tcp&security=tls#user@example.com"_s.arg(arguments.at(3));
    const QStringList vpnAddresses = arguments.at(4).split(u',');
    const QString tunnelDns = arguments.at(5);
    const QStringList options = arguments.at(6).split(u',');
    const bool killSwitch = options.contains(u"killswitch"_s);
    const QString key = u"netns-key"_s;

    QDir().mkpath(folder.filePath(u"ca"_s));
    const auto ca = TestCa::createBlocking(folder.filePath(u"ca"_s));
    if (!ca)
        return fail("openssl could not make the test CA");
    FakeService service(ca->serverConfiguration());
    if (!service.listen())
        return fail("the fake service could not listen");
    service.setKeyReply(key, FakeReply::accepted(link));
    QVariantList servers;
    for (const QString &address : vpnAddresses)
        servers << QVariantMap{{u"url_address"_s, address}, {u"location"_s, u"Сеть %1"_s.arg(servers.size() + 1)}};
    service.setEmailReply(u"user@example.com"_s, FakeReply::serverList(servers, u"31.12.2030"_s));
    const QString coreFolder = folder.filePath(u"core"_s);
    if (writeXrayAdapter(coreFolder).isEmpty())
        return fail("the core adapter could not be written");

    const QString documents = folder.filePath(u"Documents"_s);
    const QString support = folder.filePath(u"support"_s);
    QDir().mkpath(documents);
    QDir().mkpath(support);
    {
        // The options as the tray or the window would have stored them.
        QFile settings(QDir(support).filePath(u"settings.json"_s));
        const QByteArray stored = killSwitch ? "{\"wholeSystem\": true, \"killSwitch\": true}" : "{\"wholeSystem\": true}";
        if (!settings.open(QIODevice::WriteOnly | QIODevice::Truncate) || settings.write(stored) <= 0)
            return fail("the settings could not be written");
    }

    // The build tree's helper, run directly (this process is root in the client namespace already)
    // or through the pkexec on PATH. Given before the start, whose clean-up of a killed run uses it.
    tunnel::HelperSystemTunnel::Launch launch;
    launch.helperProgram = helper;
    if (!options.contains(u"pkexec"_s))
        launch.pkexec.clear();
    launch.consent = 20s;
    launch.answer = 20s;
    const Client app = startHarnessClient(coreFolder, service.origin(), ca->clientConfiguration(), 300ms,
                                          [&](AppHarness &harness) {
                                              harness.setDocumentsDirectory(documents);
                                              harness.setSupportDirectory(support);
                                              harness.setSystemTunnel(std::make_unique<tunnel::HelperSystemTunnel>(launch));
                                              return harness.writeDocumentsFile(u"token.txt"_s, key.toUtf8())
                                                  && harness.writeDocumentsFile(u"info.txt"_s, link.toUtf8());
                                          });
    if (!app)
        return fail("the client did not start");
    app->services()->setSystemTunnelDns(tunnelDns);
    if (tunnel::NetworkEvents *events = app->services()->networkEvents().get()) {
        QObject::connect(events, &tunnel::NetworkEvents::changed, &application, [](tunnel::NetworkEvents::Change change) {
            say(change == tunnel::NetworkEvents::Change::resumed ? u"network resumed"_s : u"network network"_s);
        });
    }
    QObject::connect(app->services()->dialogs(), &MessageDialogs::dialogRequested, &application,
                     [](const QString &, const QString &message, const QString &) { say(u"dialog "_s + message); });

    VPNAppState *state = connectionPageState(*app);
    if (!state || !QTest::qWaitFor([&] { return state->hasServers() && state->wholeSystem() && state->killSwitch() == killSwitch; }, 15000))
        return fail("no server list, or the options did not reach the page");
    if (!chooseServer(*app, 0))
        return fail("the server could not be chosen");
    say(u"ready blocked=%1"_s.arg(state->internetBlocked() ? 1 : 0));

    // Shared: the page may still change while the client is taken apart after the loop.
    auto shown = std::make_shared<QString>();
    QObject::connect(state, &VPNAppState::rebuilt, &application, [state, shown] {
        const qint64 core = state->core() ? state->core()->corePid() : 0;
        const QString now = u"status %1 blocked=%2 core=%3"_s.arg(statusWord(*state)).arg(state->internetBlocked() ? 1 : 0).arg(core);
        if (now != *shown)
            say(*shown = now);
    });

    QByteArray input;
    QSocketNotifier commands(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&commands, &QSocketNotifier::activated, &application, [&] {
        char chunk[256];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n <= 0) {
            commands.setEnabled(false);
            return;
        }
        input.append(chunk, n);
        for (qsizetype end = input.indexOf('\n'); end >= 0; end = input.indexOf('\n')) {
            const QByteArray command = input.left(end).trimmed();
            input.remove(0, end + 1);
            if (command == "on" || command == "off") {
                if ((command == "on") != state->isConnected())
                    state->toggleVPN();
            } else if (command.startsWith("server ")) {
                if (!chooseServer(*app, command.mid(7).toInt()))
                    say(u"error the server could not be chosen"_s);
            } else if (command == "lift") {
                state->liftBlock();
            } else if (command == "reject") {
                service.setKeyReply(key, FakeReply::detail(u"token key not found"_s));
                state->setKeyCheckInterval(200);
            } else if (command == "quit") {
                if (state->isConnected())
                    state->toggleVPN();
                // Once: the client is taken apart after the loop, and the page with it.
                QTimer *done = new QTimer(&application);
                QObject::connect(done, &QTimer::timeout, &application, [state = QPointer<VPNAppState>(state), done] {
                    if (state && !state->isConnected() && AppHarness::runningCoreOperations() == 0) {
                        done->stop();
                        QCoreApplication::exit(0);
                    }
                });
                done->start(50);
            }
        }
    });
    // A test that forgets to end it does not leave it running for long.
    QTimer::singleShot(3min, &application, [] { QCoreApplication::exit(3); });
    return application.exec();
}
