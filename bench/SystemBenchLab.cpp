/*
 * Brings up the namespace lab, then the user's core in it, then a tunnel whose helper starts
 * through a launcher script written to the temporary folder.
 */
#include "SystemBenchLab.h"

#include <cstdio>

using namespace Qt::StringLiterals;

namespace korvel::bench {

std::optional<int> SystemBenchLab::setUp(const char *benchmark)
{
    if (const auto why = korvel::testing::NetnsLab::unavailableReason()) {
        std::fprintf(stderr, "%s: no figures: %s\n", benchmark, qPrintable(*why));
        return 0;
    }
    QString error;
    // The second step is skipped when the first fails, so error tells of the step that failed.
    if (!lab.up(&error) || !lab.startUserCore(&error)) {
        std::fprintf(stderr, "%s: %s\n", benchmark, qPrintable(error));
        return 1;
    }
    const QString launcher = folder.filePath(u"in-client"_s);
    if (!lab.writeClientLauncher(launcher)) {
        std::fprintf(stderr, "%s: the helper's launcher could not be written\n", benchmark);
        return 1;
    }
    korvel::tunnel::HelperSystemTunnel::Launch launch;
    launch.helperProgram = QStringLiteral(KORVEL_BENCH_SYSTEM_HELPER);
    // The launcher stands in pkexec's place, which puts the helper into the client namespace
    // without a consent dialog.
    launch.pkexec = launcher;
    // No consent dialog here: a helper that stays silent fails the benchmark soon.
    launch.consent = std::chrono::seconds(30);
    tunnel = std::make_unique<korvel::tunnel::HelperSystemTunnel>(launch);
    return std::nullopt;
}

} // namespace korvel::bench
