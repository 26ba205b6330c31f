#include "app_services.h"

#include <QPointer>

namespace korvel {

namespace {
QPointer<AppServices> registeredInstance;
} // namespace

AppServices::AppServices(engine::BinaryMessenger *messenger, QString siteOrigin, QObject *parent)
    : QObject(parent)
    , m_messenger(messenger)
    , m_siteOrigin(std::move(siteOrigin))
    , m_directories(messenger)
    , m_keyFiles([this]() { return m_directories.documentsDirectory(); })
    , m_linkLauncher(messenger)
    , m_dialogs(new MessageDialogs(&m_linkLauncher, m_siteOrigin, this))
{
}

AppServices::~AppServices() = default;

void AppServices::setInstance(AppServices *instance)
{
    registeredInstance = instance;
}

AppServices *AppServices::create(QQmlEngine *, QJSEngine *)
{
    Q_ASSERT_X(registeredInstance, "AppServices", "setInstance() must run before QML asks for AppServices");
    QJSEngine::setObjectOwnership(registeredInstance, QJSEngine::CppOwnership);
    return registeredInstance;
}

} // namespace korvel
