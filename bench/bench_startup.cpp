// Start-up: from process start to the first frame of the splash on screen, the real korvel_vpn
// (KORVEL_EXIT_AFTER_FIRST_FRAME=1, temporary HOME) against the smallest Qt Quick window built with
// the same Qt. The two alternate, after one warm-up run each; medians of the measured runs. Both
// programs' own files are read back from disk before the warm-up run (see readBackFromDisk).
#include "BenchBasics.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QEventLoop>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

using namespace Qt::StringLiterals;
using namespace korvel::bench;

namespace {

constexpr int kRuns = 25;
const QByteArray kMarker = "First frame shown";

QProcessEnvironment environmentFor(const QString &home)
{
    QProcessEnvironment environment = isolatedEnvironment(home);
    // Its own runtime folder: the single-instance guard runs as on a desktop, apart from any client
    // the user has running (which a second launch would wake instead of starting).
    environment.insert(u"XDG_RUNTIME_DIR"_s, home + u"/runtime"_s);
    environment.insert(u"KORVEL_EXIT_AFTER_FIRST_FRAME"_s, u"1"_s);
    return environment;
}

// Milliseconds from the start request until the marker line appears; none when it never does.
std::optional<double> timeToFirstFrame(const QString &program, const QProcessEnvironment &environment)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    QEventLoop loop;
    QByteArray output;
    std::optional<double> shown;
    Clock::time_point started;
    QObject::connect(&process, &QProcess::readyRead, &loop, [&] {
        output += process.readAll();
        if (!shown && output.contains(kMarker)) {
            shown = millisecondsSince(started);
            loop.quit();
        }
    });
    QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
    QObject::connect(&process, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    started = Clock::now();
    process.start(program, {});
    loop.exec();
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(2000);
    }
    if (!shown)
        std::fprintf(stderr, "bench_startup: %s showed no first frame:\n%s\n", qPrintable(program), output.constData());
    return shown;
}

// The build has just written the programs' own files (the executables, App and the engine). The
// kernel keeps pages written that way apart from pages it read from disk, and mapping them made each
// start of the client about a millisecond slower (App alone is 50 MB with its debugging data; the
// floor's few pages hardly count), a state a client started at login after a reboot never sees. Each
// file is written back and dropped from the page cache, so the warm-up run reads it back from disk.
void readBackFromDisk(const QStringList &paths)
{
    for (const QString &path : paths) {
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            std::fprintf(stderr, "bench_startup: cannot open %s\n", qPrintable(path));
            continue;
        }
        ::fdatasync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

// The client's executable and the libraries of its own beside it (in ../Frameworks).
QStringList clientFiles(const QString &client)
{
    QStringList files{client};
    const QDir frameworks(QFileInfo(client).dir().filePath(u"../Frameworks"_s));
    for (const QString &library : frameworks.entryList({u"*.so"_s}, QDir::Files))
        files.append(frameworks.filePath(library));
    return files;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir clientHome;
    QTemporaryDir floorHome;
    for (const QTemporaryDir *home : {&clientHome, &floorHome}) {
        QDir(home->path()).mkpath(u"Documents"_s);
        QDir(home->path()).mkpath(u"runtime"_s);
        QFile::setPermissions(home->filePath(u"runtime"_s),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    const QProcessEnvironment clientEnvironment = environmentFor(clientHome.path());
    const QProcessEnvironment floorEnvironment = environmentFor(floorHome.path());
    const QString client = QStringLiteral(KORVEL_BENCH_CLIENT);
    const QString floorWindow = QStringLiteral(KORVEL_BENCH_FLOOR_WINDOW);

    readBackFromDisk(clientFiles(client) << floorWindow);
    std::vector<double> clientTimes, floorTimes;
    for (int run = -1; run < kRuns; ++run) {
        const auto floorTime = timeToFirstFrame(floorWindow, floorEnvironment);
        const auto clientTime = timeToFirstFrame(client, clientEnvironment);
        if (!floorTime || !clientTime)
            return 1;
        if (run < 0)
            continue; // warm-up: caches filled, libraries paged in
        floorTimes.push_back(*floorTime);
        clientTimes.push_back(*clientTime);
    }
    const double clientMs = median(clientTimes);
    const double floorMs = median(floorTimes);
    printFigure("startup_ms", clientMs);
    printFigure("startup_floor_ms", floorMs);
    printFigure("startup_ratio", clientMs / floorMs, 2);
    return 0;
}
