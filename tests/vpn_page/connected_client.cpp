// A client that connects and then waits to be killed: the "previous run" of tests that end a
// connected client abruptly (SIGKILL) and check what the next start does about it.
//
//   connected_client <documents> <support> <core folder> <service origin> <CA certificate file>
//
// The stored key and link must already be in <documents>. Prints "connected <core pid>" once the
// page shows the tunnel up, then keeps running (at most two minutes); exits 1 when it cannot connect.
#include "ClientBed.h"

#include <QGuiApplication>
#include <QTimer>

#include <cstdio>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using namespace korvel;
using namespace korvel::testing;

int main(int argc, char **argv)
{
    QGuiApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    if (arguments.size() != 6) {
        std::fputs("usage: connected_client <documents> <support> <core folder> <origin> <CA file>\n", stderr);
        return 2;
    }
    TestCa ca;
    ca.caCertificateFile = arguments.at(5);

    const QString documents = arguments.at(1);
    const QString support = arguments.at(2);
    // The service client is swapped in before the splash ends, so the page's first request already
    // goes to the test service.
    const Client app = startHarnessClient(arguments.at(3), arguments.at(4), ca.clientConfiguration(), 300ms,
                                          [&](AppHarness &harness) {
                                              harness.setDocumentsDirectory(documents);
                                              harness.setSupportDirectory(support);
                                              return true;
                                          });
    if (!app)
        return 1;
    VPNAppState *state = connectionPageState(*app);
    const bool connected = state && QTest::qWaitFor([state] { return state->hasServers(); }, 15000)
        && chooseServer(*app, 0) && switchOn(*app, state, ProxySettings());
    if (!connected) {
        std::fputs("could not connect\n", stderr);
        return 1;
    }
    std::printf("connected %lld\n", static_cast<long long>(state->core()->corePid()));
    std::fflush(stdout);
    // Waits to be killed; a test that forgets to does not leave it running for long.
    QTimer::singleShot(2min, &application, [] { QCoreApplication::exit(3); });
    return application.exec();
}
