// Starts one program the way the client starts its core and prints the program's process id;
// then waits to be killed. With --after-one, a first copy is started and ended before that one, as a
// switch-on after an earlier one in the same run starts its core.
//   child_lifetime_probe [--after-one] <program> [arguments...]
#include <korvel/tunnel/process/ChildLifetime.h>

#include <QCoreApplication>
#include <QProcess>

#include <cstdio>
#include <memory>

namespace {

std::unique_ptr<QProcess> startWatched(const QStringList &line)
{
    auto child = std::make_unique<QProcess>();
    child->setProgram(line.first());
    child->setArguments(line.mid(1));
    korvel::tunnel::endWithThisProcess(*child);
    child->start();
    return child;
}

void printPid(const QProcess &child)
{
    std::printf("%lld\n", static_cast<long long>(child.processId()));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    QStringList line = application.arguments().mid(1);
    const bool afterOne = !line.isEmpty() && line.first() == u"--after-one";
    if (afterOne)
        line.removeFirst();
    if (line.isEmpty())
        return 2;
    std::unique_ptr<QProcess> child;
    std::unique_ptr<QProcess> first;
    if (afterOne) {
        first = startWatched(line);
        if (!first->waitForStarted(5000))
            return 3;
        first->kill();
        if (!first->waitForFinished(5000))
            return 3;
    }
    child = startWatched(line);
    if (!child->waitForStarted(5000))
        return 3;
    printPid(*child);
    return application.exec();
}
