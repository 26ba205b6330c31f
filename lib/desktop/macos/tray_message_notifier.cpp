#include "desktop/notifier.h"

namespace korvel {

namespace {

// On macOS the status item's own message is the notification (Qt hands it to the notification centre).
class TrayMessageNotifier final : public Notifier
{
public:
    void notify(const QString &title, const QString &body) override { emit trayMessageRequested(title, body); }
};

} // namespace

std::unique_ptr<Notifier> createNotifier()
{
    return std::make_unique<TrayMessageNotifier>();
}

} // namespace korvel
