/*
 * Measures elapsed time on a steady clock, reduces samples to a median, prints figures, and points
 * a desktop session at a given home. One function builds the redirected variables for a child; the
 * other writes that same set into the running process.
 */
#include "BenchBasics.h"

#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

using namespace Qt::StringLiterals;

namespace korvel::bench {

namespace {

// Desktop hints that would pick another proxy backend than the GSettings store.
constexpr const char *kDesktopHints[] = {"XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "DESKTOP_SESSION",
                                         "KDE_FULL_SESSION", "KDE_SESSION_VERSION"};

} // namespace

double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Taking the samples by value lets the sort leave the caller's order alone. For {4, 1, 3, 2} the
// middle index is 2, so the result is (2 + 3) / 2 = 2.5.
double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void printFigure(const char *name, double value, int decimals)
{
    std::printf("%s: %.*f\n", name, decimals, value);
    // Piped output is block buffered; the flush hands each figure to a reader at once.
    std::fflush(stdout);
}

void isolateDesktop(const QTemporaryDir &home)
{
    const QProcessEnvironment environment = isolatedEnvironment(home.path());
    for (const QString &name : environment.keys())
        qputenv(name.toLocal8Bit().constData(), environment.value(name).toLocal8Bit());
    // The loop above only sets variables, so hints this process inherited have to be unset
    // separately.
    for (const char *hint : kDesktopHints)
        qunsetenv(hint);
}

QProcessEnvironment isolatedEnvironment(const QString &home)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *hint : kDesktopHints)
        environment.remove(QString::fromLatin1(hint));
    environment.insert(u"HOME"_s, home);
    environment.insert(u"XDG_CONFIG_HOME"_s, home + u"/.config"_s);
    environment.insert(u"XDG_DATA_HOME"_s, home + u"/.local/share"_s);
    environment.insert(u"XDG_CACHE_HOME"_s, home + u"/.cache"_s);
    environment.insert(u"XDG_DOCUMENTS_DIR"_s, home + u"/Documents"_s);
    environment.insert(u"GSETTINGS_BACKEND"_s, u"keyfile"_s);
    if (!environment.contains(u"QT_QPA_PLATFORM"_s))
        environment.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
    return environment;
}

} // namespace korvel::bench
