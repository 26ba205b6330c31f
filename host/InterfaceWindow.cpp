#include "InterfaceWindow.h"

#include <korvel/engine/ViewController.h>

namespace korvel::host {

InterfaceWindow::InterfaceWindow(QWindow *parent)
    : QQuickWindow(parent)
{
}

// The controller's scene goes before the window it is drawn in.
InterfaceWindow::~InterfaceWindow() = default;

void InterfaceWindow::setFrame(const QRect &frame, bool display)
{
    setGeometry(frame);
    if (display)
        requestUpdate();
}

void InterfaceWindow::setContentViewController(std::unique_ptr<engine::ViewController> controller)
{
    m_contentViewController = std::move(controller);
    if (!m_contentViewController)
        return;
    m_contentViewController->attachToWindow(this);
    resize(m_contentViewController->preferredSize());
}

void InterfaceWindow::awakeFromNib()
{
    Q_EMIT awoken();
}

} // namespace korvel::host
