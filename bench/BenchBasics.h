#pragma once

// What every benchmark needs, on Qt Core alone: timing, medians, figure lines, and an isolated
// desktop (home, XDG folders, desktop proxy settings) for this process or a child.

#include <QProcessEnvironment>
#include <QString>

#include <chrono>
#include <vector>

class QTemporaryDir;

namespace korvel::bench {

using Clock = std::chrono::steady_clock;

[[nodiscard]] double millisecondsSince(Clock::time_point start);
[[nodiscard]] double median(std::vector<double> values);
// One figure a line, as `name: value`.
void printFigure(const char *name, double value, int decimals = 1);

// HOME, XDG folders and the desktop proxy settings (a GSettings key file store) of this process and
// its children all go to `home`; the offscreen platform unless one is named.
void isolateDesktop(const QTemporaryDir &home);
// The same isolation for a child process.
[[nodiscard]] QProcessEnvironment isolatedEnvironment(const QString &home);

} // namespace korvel::bench
