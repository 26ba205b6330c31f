// Starts one program the way the client starts its core and prints the program's process id;
// then waits to be killed.
//   child_lifetime_probe <program> [arguments...]
#include <korvel/tunnel/process/ChildLifetime.h>

#include <QCoreApplication>
#include <QProcess>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    if (arguments.size() < 2)
        return 2;
    QProcess child;
    child.setProgram(arguments.at(1));
    child.setArguments(arguments.mid(2));
    korvel::tunnel::endWithThisProcess(child);
    QObject::connect(&child, &QProcess::started, &child, [&child] {
        std::printf("%lld\n", static_cast<long long>(child.processId()));
        std::fflush(stdout);
    });
    child.start();
    return application.exec();
}
