// A minimal client for the single-instance tests: claims the instance in the folder given as its
// argument (or the runtime folder), prints "first" or "second", and as the first prints
// "activated" for every later launch until it is killed.
#include "SingleInstance.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    korvel::host::SingleInstance instance(arguments.size() > 1 ? arguments.at(1)
                                                               : korvel::host::SingleInstance::defaultFolder());
    if (!instance.claim()) {
        std::printf("second\n");
        return 0;
    }
    QObject::connect(&instance, &korvel::host::SingleInstance::activationRequested, [] {
        std::printf("activated\n");
        std::fflush(stdout);
    });
    std::printf("first\n");
    std::fflush(stdout);
    return QCoreApplication::exec();
}
