#pragma once

#include "InterfaceWindow.h"

namespace korvel::host {

// The application's one window: hosts the engine's view and the native plug-ins App talks to.
class MainWindow : public InterfaceWindow
{
    Q_OBJECT
public:
    using InterfaceWindow::InterfaceWindow;

    void awakeFromNib() override;
};

} // namespace korvel::host
