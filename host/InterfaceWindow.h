#pragma once

#include <QQuickWindow>
#include <QRect>

#include <memory>

namespace korvel::engine {
class ViewController;
}

namespace korvel::host {

// A window built from the host's interface description. Like a toolkit window it owns a content
// view controller and gets an awake step once it has been loaded; subclasses extend that step.
class InterfaceWindow : public QQuickWindow
{
    Q_OBJECT
public:
    explicit InterfaceWindow(QWindow *parent = nullptr);
    ~InterfaceWindow() override;

    // The window's frame in logical pixels.
    [[nodiscard]] QRect frame() const { return geometry(); }
    void setFrame(const QRect &frame, bool display);

    // Takes ownership of the controller and shows its view in this window. The window takes the
    // size the view prefers, as a native window does when its content changes.
    void setContentViewController(std::unique_ptr<engine::ViewController> controller);
    [[nodiscard]] engine::ViewController *contentViewController() const { return m_contentViewController.get(); }

    // Called once, after the window has been loaded with its frame and title.
    virtual void awakeFromNib();

Q_SIGNALS:
    // The base awake step has run.
    void awoken();

private:
    std::unique_ptr<engine::ViewController> m_contentViewController;
};

} // namespace korvel::host
