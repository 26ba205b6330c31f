#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace korvel {

// The client's own options and the last server chosen, in one small file in the application-support
// folder. Read once at start; every change writes the whole file. A bad file means the defaults
// (every option off, no server remembered), never a failed start.
class AppSettings : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool launchAtLogin READ launchAtLogin NOTIFY changed)
    Q_PROPERTY(bool connectAtStart READ connectAtStart NOTIFY changed)
    Q_PROPERTY(bool closeToTray READ closeToTray NOTIFY changed)
    Q_PROPERTY(QString lastServer READ lastServer NOTIFY changed)
    Q_PROPERTY(bool wholeSystem READ wholeSystem NOTIFY changed)
    Q_PROPERTY(bool killSwitch READ killSwitch NOTIFY changed)
    Q_PROPERTY(bool russianSitesDirect READ russianSitesDirect NOTIFY changed)
    Q_PROPERTY(QStringList ownRoutingEntries READ ownRoutingEntries NOTIFY changed)
    Q_PROPERTY(bool onlyListedThroughVpn READ onlyListedThroughVpn NOTIFY changed)
    Q_PROPERTY(bool loaded READ isLoaded NOTIFY loadedChanged)
public:
    struct Values
    {
        bool launchAtLogin = false;
        bool connectAtStart = false;
        bool closeToTray = false;
        QString lastServer; // "url_address" of the server chosen last; empty when none
        bool wholeSystem = false; // every program's traffic through the tunnel, not only the proxy's
        bool killSwitch = false;  // with wholeSystem: outside traffic stays blocked when the tunnel drops
        // "Мимо VPN": the Russian sites' preset, the user's own entries (as the list shows them, each
        // one valid) and the direction ("Через VPN только список" when true).
        bool russianSitesDirect = false;
        QStringList ownRoutingEntries{};
        bool onlyListedThroughVpn = false;
        bool operator==(const Values &) const = default;
    };

    // Room for the longest own list: a thousand names of 253 characters, two bytes each in UTF-8.
    static constexpr qint64 maxFileBytes = 1024 * 1024;
    static constexpr auto fileName = "settings.json";

    explicit AppSettings(QObject *parent = nullptr);

    // The file's content as values; nullopt when it is not a settings document of ours.
    [[nodiscard]] static std::optional<Values> parse(const QByteArray &bytes);
    [[nodiscard]] static QByteArray serialize(const Values &values);

    // Reads the file in `folder` (an empty folder: none to read). Anything but a good file gives the
    // defaults and one console line. Later changes are written there.
    void load(const QString &folder);

    [[nodiscard]] bool isLoaded() const { return m_loaded; }
    [[nodiscard]] const Values &values() const { return m_values; }
    [[nodiscard]] bool launchAtLogin() const { return m_values.launchAtLogin; }
    [[nodiscard]] bool connectAtStart() const { return m_values.connectAtStart; }
    [[nodiscard]] bool closeToTray() const { return m_values.closeToTray; }
    [[nodiscard]] QString lastServer() const { return m_values.lastServer; }
    [[nodiscard]] bool wholeSystem() const { return m_values.wholeSystem; }
    [[nodiscard]] bool killSwitch() const { return m_values.killSwitch; }
    [[nodiscard]] bool russianSitesDirect() const { return m_values.russianSitesDirect; }
    [[nodiscard]] QStringList ownRoutingEntries() const { return m_values.ownRoutingEntries; }
    [[nodiscard]] bool onlyListedThroughVpn() const { return m_values.onlyListedThroughVpn; }
    [[nodiscard]] QString filePath() const { return m_path; }

    // Each setter writes the file with the new value; when it cannot be written the old value stays
    // (and is shown again: changed() follows), the answer is false and saveFailed() follows.
    bool setLaunchAtLogin(bool on);
    bool setConnectAtStart(bool on);
    bool setCloseToTray(bool on);
    bool setLastServer(const QString &urlAddress);
    bool setWholeSystem(bool on);
    bool setKillSwitch(bool on);
    bool setRussianSitesDirect(bool on);
    // The list as a whole: its entries must already be checked (routing::RoutingEntries).
    bool setOwnRoutingEntries(const QStringList &entries);
    bool setOnlyListedThroughVpn(bool on);

signals:
    void changed();
    void loadedChanged();
    // A change could not be written; the setting kept its old value.
    void saveFailed();

private:
    bool store(const Values &values);
    // One value changed, the others kept: stored like every change.
    template<typename T>
    bool setValue(T Values::*member, T value);

    Values m_values;
    QString m_path;
    bool m_loaded = false;
};

} // namespace korvel
