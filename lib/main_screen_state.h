#pragma once

#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QQmlParserStatus>
#include <QTimer>

#include <chrono>

namespace korvel {

class AppServices;

// The root screen's state: splash, then the welcome screen or the tabbed view with the connection
// and about pages. Every change goes through rebuild(), which prints the "hasKey=" line the way a
// rebuilt page would.
class MainScreenState : public QObject, public QQmlParserStatus
{
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(korvel::AppServices *services READ services WRITE setServices NOTIFY servicesChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY rebuilt)
    Q_PROPERTY(bool hasKey READ hasKey NOTIFY rebuilt)
    Q_PROPERTY(int selectedIndex READ selectedIndex NOTIFY rebuilt)
    Q_PROPERTY(View view READ view NOTIFY rebuilt)
    Q_PROPERTY(bool tabsCreated READ tabsCreated NOTIFY rebuilt)
    Q_PROPERTY(QString noKeyLink READ noKeyLink NOTIFY servicesChanged)
public:
    enum class View { Splash, Welcome, Tabbed };
    Q_ENUM(View)

    // "VPN", "О приложении", "Настройки".
    static constexpr int tabCount = 3;

    struct Durations
    {
        std::chrono::milliseconds splash{3000};
        std::chrono::milliseconds returnDelay{300};
    };

    explicit MainScreenState(QObject *parent = nullptr);
    MainScreenState(AppServices *services, Durations durations, QObject *parent = nullptr);

    [[nodiscard]] AppServices *services() const { return m_services; }
    void setServices(AppServices *services);
    [[nodiscard]] bool isLoading() const { return m_isLoading; }
    [[nodiscard]] bool hasKey() const { return m_hasKey; }
    [[nodiscard]] int selectedIndex() const { return m_selectedIndex; }
    [[nodiscard]] View view() const;
    // The tab pages are made the first time the tabbed view shows and stay from then on.
    [[nodiscard]] bool tabsCreated() const { return m_tabsCreated; }
    // The site's home page with the tariff words picked out as a text fragment.
    [[nodiscard]] QString noKeyLink() const;
    [[nodiscard]] static QString noKeyLinkFor(const QString &siteOrigin);

    // Prints the first "hasKey=" line and starts the splash timer and the key file read, once.
    void start();

    // A bottom bar item was tapped.
    Q_INVOKABLE void selectTab(int index);
    // "У МЕНЯ НЕТ КЛЮЧА": opens the web site without waiting.
    Q_INVOKABLE void openNoKeyLink() const;
    // The add-key page left the navigation stack: the tabbed view follows after the return delay.
    Q_INVOKABLE void addKeyPageClosed();

    // Timer lengths for the states QML creates from now on. Only tests shorten them.
    static void setDefaultDurations(Durations durations);
    [[nodiscard]] static Durations defaultDurations();

    void classBegin() override { m_complete = false; }
    void componentComplete() override;

signals:
    void servicesChanged();
    // One rebuild of the root screen; the view properties may have changed.
    void rebuilt();

private:
    void rebuild();
    void checkResult();

    QPointer<AppServices> m_services;
    Durations m_durations;
    bool m_started = false;
    bool m_complete = true;
    bool m_isLoading = true;
    bool m_hasKey = false;
    int m_selectedIndex = 0;
    bool m_tabsCreated = false;
};

} // namespace korvel
