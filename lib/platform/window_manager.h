#pragma once

#include "korvel/engine/MethodChannel.h"

#include <QCoroTask>
#include <QString>

namespace korvel {

// The window facility: each request goes to the host's window-management plug-in and is awaited.
// Failures arrive as engine::MethodCallError.
class WindowManager
{
public:
    explicit WindowManager(engine::BinaryMessenger *messenger);

    QCoro::Task<> ensureInitialized() const;
    QCoro::Task<> waitUntilReadyToShow() const;
    QCoro::Task<> setSize(double width, double height, bool animate = false) const;
    QCoro::Task<> setResizable(bool value) const;
    QCoro::Task<> setMaximizable(bool value) const;
    QCoro::Task<> focus() const;
    QCoro::Task<> setIcon(QString path) const;

private:
    engine::MethodChannel m_channel;
};

} // namespace korvel
