#pragma once

// The core controller as the client makes it, over a CoreTestBed: the bed's core folder and support
// folder, the macOS proxy backend on the bed's recording networksetup stub, and the controller's
// console lines and status reports recorded. One per test function:
//
//   m_run = std::make_unique<ControllerBed>(*m_bed);
//   runToCompletion(m_run->controller->startV2Ray(config, ConnectionType::systemProxy));
//   QCOMPARE(m_bed->networksetup().calls().at(3), networksetupCalls::webOn());
#include "CoreFixture.h"

#include <korvel/tunnel/macos/NetworksetupProxy.h>
#include <korvel/tunnel/zeltrun.h>

#include <memory>

namespace korvel::testing {

struct ControllerBed
{
    explicit ControllerBed(CoreTestBed &bed)
        : platform(bed.coreFolder())
        , controller(std::make_unique<tunnel::Zeltrun>(
              [this](const QString &line) { log.append(line); },
              [this](const tunnel::V2rayStatus &status) { statuses.append(status); }, platform, proxy,
              fixedFolder(bed.supportFolder())))
    {
    }
    ~ControllerBed()
    {
        // Leaves no core behind for the next test.
        if (controller->isCoreRunning())
            (void)runToCompletion(controller->stopV2Ray());
    }
    ControllerBed(const ControllerBed &) = delete;
    ControllerBed &operator=(const ControllerBed &) = delete;

    FakeZeltrunPlatform platform;
    tunnel::NetworksetupProxy proxy;
    QStringList log;
    QList<tunnel::V2rayStatus> statuses;
    std::unique_ptr<tunnel::Zeltrun> controller;
};

// What the macOS backend asks of networksetup, for the stub's one service "Wi-Fi".
namespace networksetupCalls {
inline QStringList listing() { return {QStringLiteral("-listallnetworkservices")}; }
// What the service had is read before the first change of a run.
inline QStringList webGet() { return {QStringLiteral("-getwebproxy"), QStringLiteral("Wi-Fi")}; }
inline QStringList socksGet() { return {QStringLiteral("-getsocksfirewallproxy"), QStringLiteral("Wi-Fi")}; }
inline QStringList webOn() { return {QStringLiteral("-setwebproxy"), QStringLiteral("Wi-Fi"), QStringLiteral("127.0.0.1"), QStringLiteral("10807")}; }
inline QStringList socksOn() { return {QStringLiteral("-setsocksfirewallproxy"), QStringLiteral("Wi-Fi"), QStringLiteral("127.0.0.1"), QStringLiteral("10807")}; }
inline QStringList socksOff() { return {QStringLiteral("-setsocksfirewallproxystate"), QStringLiteral("Wi-Fi"), QStringLiteral("off")}; }
inline QStringList webOff() { return {QStringLiteral("-setwebproxystate"), QStringLiteral("Wi-Fi"), QStringLiteral("off")}; }
} // namespace networksetupCalls

} // namespace korvel::testing
