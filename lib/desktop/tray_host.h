#pragma once

#include <QObject>

#include <memory>

namespace korvel {

// Whether the desktop shows tray icons right now. Where no tray host runs the client makes no icon,
// and closing the window still ends it (a hidden window nobody can reach is a trap).
class TrayHost : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    [[nodiscard]] virtual bool isAvailable() const = 0;
    // Whether the first answer is in (the desktop may be asked without waiting for it).
    [[nodiscard]] virtual bool isKnown() const = 0;

signals:
    // The first answer, and every change after it.
    void availableChanged();
};

// The backend of this platform (chosen in CMake).
std::unique_ptr<TrayHost> createTrayHost();

} // namespace korvel
