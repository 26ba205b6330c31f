// A minimal client for the single-instance tests: claims the instance in the folder given as its
// argument (or the runtime folder), prints "first" or "second", and as the first prints
// "activated" for every later launch until it is killed. A second argument changes what the first
// does: "no-listen" holds the lock without answering later launches (a client before its first
// frame); "with-child" also starts a program that outlives it and prints "child <pid>".
#include "SingleInstance.h"

#include <QCoreApplication>
#include <QProcess>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    korvel::host::SingleInstance instance(arguments.size() > 1 ? arguments.at(1)
                                                               : korvel::host::SingleInstance::defaultFolder());
    const QString mode = arguments.value(2);
    if (!instance.claim()) {
        std::printf("second\n");
        return 0;
    }
    if (mode != u"no-listen")
        instance.listen();
    if (mode == u"with-child") {
        qint64 child = 0;
        // Bounded: the test ends it, and it ends by itself at the latest after a minute.
        if (!QProcess::startDetached(QStringLiteral("sleep"), {QStringLiteral("60")}, {}, &child))
            return 1;
        std::printf("child %lld\n", child);
    }
    QObject::connect(&instance, &korvel::host::SingleInstance::activationRequested, [] {
        std::printf("activated\n");
        std::fflush(stdout);
    });
    std::printf("first\n");
    std::fflush(stdout);
    return QCoreApplication::exec();
}
