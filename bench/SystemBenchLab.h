#pragma once

// The namespace test network as the whole-system benchmarks use it: the lab built, the user's core
// serving in it, and the privileged side launched in its client namespace (the build tree's helper).

#include "NetnsLab.h"

#include <korvel/tunnel/linux/HelperSystemTunnel.h>

#include <QTemporaryDir>

#include <memory>
#include <optional>

namespace korvel::bench {

struct SystemBenchLab
{
    korvel::testing::NetnsLab lab;
    QTemporaryDir folder;
    std::unique_ptr<korvel::tunnel::HelperSystemTunnel> tunnel;

    // nullopt once everything is ready; otherwise the benchmark's exit code, said why on stderr
    // under the benchmark's name (0 where the lab cannot run here: no figures, no failure).
    [[nodiscard]] std::optional<int> setUp(const char *benchmark);
};

} // namespace korvel::bench
