#include "MainWindow.h"

#include "GeneratedPlugins.h"

#include <korvel/engine/ViewController.h>

namespace korvel::host {

void MainWindow::awakeFromNib()
{
    auto controller = std::make_unique<engine::ViewController>(m_appFrameworksDir);
    engine::ViewController *registry = controller.get();
    // Installing the view resizes the window; the interface description's frame wins.
    const QRect windowFrame = frame();
    setContentViewController(std::move(controller));
    setFrame(windowFrame, true);
    RegisterGeneratedPlugins(registry);
    InterfaceWindow::awakeFromNib();
}

} // namespace korvel::host
