#pragma once

#include <korvel/engine/MethodChannel.h>

#include <QObject>
#include <QPointer>

#include <vector>

class QQuickWindow;

namespace korvel::engine {
class PluginRegistrar;
}

namespace korvel::host {

// Carries out App's window requests on the registrar's window: size, resizability, maximize
// button, focus, icon, and the wait until the window can be shown.
class WindowManagerPlugin : public QObject
{
    Q_OBJECT
public:
    static void registerWithRegistrar(engine::PluginRegistrar *registrar);

    explicit WindowManagerPlugin(engine::PluginRegistrar *registrar, QObject *parent = nullptr);

    void handle(const engine::MethodCall &call, const engine::MethodResult &result);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    [[nodiscard]] QQuickWindow *window() const;
    void waitUntilReady(QQuickWindow *window, const engine::MethodResult &result);
    void answerIfReady();
    void applySizeLimits(QQuickWindow *window, const QSize &size) const;

    engine::PluginRegistrar *m_registrar;
    QPointer<QQuickWindow> m_watched;
    std::vector<engine::MethodResult> m_waiting;
    bool m_resizable = true;
};

} // namespace korvel::host
