#pragma once

#include <QObject>
#include <QPointer>

namespace korvel {

class AppSettings;
class VPNAppState;

// Remembers the server the user chose, and at the next start chooses it again once the first server
// list holding it has arrived, without reconnecting; only if "Подключаться при запуске" is set does
// it switch on, through the page's own operations, as if the user had pressed.
class ServerMemory : public QObject
{
    Q_OBJECT
public:
    ServerMemory(AppSettings *settings, QObject *parent = nullptr);

    // What is remembered for "Самый быстрый сервер": no server address looks like it (a host name
    // holds no "@").
    static constexpr auto fastestChoice = "@fastest";

    // The connection page to watch (nullptr when it is gone).
    void watch(VPNAppState *page);

private:
    void update();

    AppSettings *m_settings;
    QPointer<VPNAppState> m_page;
    QMetaObject::Connection m_pageConnection;
    bool m_restoreDone = false;
};

} // namespace korvel
