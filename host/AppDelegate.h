#pragma once

#include <QObject>

class QGuiApplication;

namespace korvel::host {

// The application's answers to the platform: how it ends and how it restores state.
class AppDelegate : public QObject
{
    Q_OBJECT
public:
    // Applies the answers to `application`, whose child the delegate becomes.
    explicit AppDelegate(QGuiApplication *application);

    // Closing the main window ends the application.
    [[nodiscard]] bool applicationShouldTerminateAfterLastWindowClosed() const { return true; }
    [[nodiscard]] bool applicationSupportsSecureRestorableState() const { return true; }
};

} // namespace korvel::host
