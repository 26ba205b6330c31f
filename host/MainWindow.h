#pragma once

#include "InterfaceWindow.h"

namespace korvel::host {

// The application's one window: hosts the engine's view and the native plug-ins App talks to.
class MainWindow : public InterfaceWindow
{
    Q_OBJECT
public:
    using InterfaceWindow::InterfaceWindow;

    // Where App lives, for the view controller made on awaking to begin loading it (see
    // engine::ViewController); none: App is loaded only when run.
    void setAppFrameworksDir(const QString &folder) { m_appFrameworksDir = folder; }
    void awakeFromNib() override;

private:
    QString m_appFrameworksDir;
};

} // namespace korvel::host
