// The client's network events in the namespace it is started in (with `ip netns exec`): prints
// "ready" once it watches, then one line per signal: "sleep", "changed network", "changed resumed".
// Ends when its standard input closes, or after two minutes at the latest.
#include <korvel/tunnel/network/NetworkEvents.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <unistd.h>

using namespace korvel::tunnel;

namespace {

void say(const char *line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const auto events = createNetworkEvents();
    QObject::connect(events.get(), &NetworkEvents::goingToSleep, [] { say("sleep"); });
    QObject::connect(events.get(), &NetworkEvents::changed, [](NetworkEvents::Change change) {
        say(change == NetworkEvents::Change::resumed ? "changed resumed" : "changed network");
    });
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&input] {
        char byte = 0;
        if (::read(STDIN_FILENO, &byte, 1) <= 0) {
            input.setEnabled(false);
            QCoreApplication::quit();
        }
    });
    QTimer::singleShot(std::chrono::minutes(2), &application, &QCoreApplication::quit);
    say(events->isWatching() ? "ready" : "not watching");
    return application.exec();
}
