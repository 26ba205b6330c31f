#pragma once

#include <QObject>
#include <QString>

#include <memory>

namespace korvel {

// Tells the user something happened while the window may not be in front: one desktop notification.
class Notifier : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    virtual void notify(const QString &title, const QString &body) = 0;

signals:
    // Where the platform's way is the tray icon's own message, the tray shows this.
    void trayMessageRequested(const QString &title, const QString &body);
};

// The backend of this platform (chosen in CMake).
std::unique_ptr<Notifier> createNotifier();

} // namespace korvel
