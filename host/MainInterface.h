#pragma once

#include <QRect>
#include <QString>

#include <memory>

namespace korvel::host {

class MainWindow;

// The host's main interface description: the main window's title and initial frame.
struct MainInterface
{
    QString title;
    QRect frame;

    // Reads the description bundled with the host.
    [[nodiscard]] static MainInterface bundled();
    // Parses a description; missing or broken entries fall back to the bundled defaults.
    [[nodiscard]] static MainInterface fromJson(const QByteArray &json);

    // Creates the main window from the description and runs its awake step; App's load from
    // appFrameworksDir (if given) begins meanwhile.
    [[nodiscard]] std::unique_ptr<MainWindow> loadMainWindow(const QString &appFrameworksDir = {}) const;
};

} // namespace korvel::host
