#include "ZeltrunPlugin.h"

#include "ExecutableSearch.h"

#include <korvel/engine/Channels.h>
#include <korvel/engine/MethodChannel.h>
#include <korvel/engine/PluginRegistry.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

using namespace Qt::StringLiterals;

namespace korvel::host {

namespace {

bool holdsXRay(const QString &folder)
{
    const QFileInfo candidate(QDir(folder).filePath(u"xray"_s));
    return candidate.isFile() && candidate.isExecutable();
}

} // namespace

QString ZeltrunPlugin::defaultCoreDir()
{
    const QString exeDir = QCoreApplication::applicationDirPath();
#if defined(Q_OS_MACOS)
    // Contents/MacOS/korvel_vpn -> Contents/Resources/core
    return QDir::cleanPath(exeDir + u"/../Resources/core"_s);
#else
    return QDir::cleanPath(exeDir + u"/../core"_s);
#endif
}

std::optional<QString> ZeltrunPlugin::findXRayFolder(const QString &ownCoreDir, const QString &searchPath)
{
    if (!ownCoreDir.isEmpty() && holdsXRay(ownCoreDir))
        return QDir::cleanPath(QDir(ownCoreDir).absolutePath());
    const QString onPath = findOnAbsolutePath(u"xray"_s, searchPath);
    if (onPath.isEmpty())
        return std::nullopt;
    return QFileInfo(onPath).path();
}

void ZeltrunPlugin::registerWithRegistrar(engine::PluginRegistrar *registrar)
{
    registerWithRegistrar(registrar, defaultCoreDir());
}

void ZeltrunPlugin::registerWithRegistrar(engine::PluginRegistrar *registrar, const QString &ownCoreDir)
{
    const engine::MethodChannel channel(registrar->messenger(), channels::zeltrun);
    channel.setMethodCallHandler([ownCoreDir](const engine::MethodCall &call, const engine::MethodResult &result) {
        if (call.method != u"getXRayPath"_s) {
            result.notImplemented();
            return;
        }
        // PATH is read on every call, so a core installed while the client runs is found.
        const auto folder = findXRayFolder(ownCoreDir, qEnvironmentVariable("PATH"));
        result.success(folder ? QVariant(*folder) : QVariant());
    });
}

} // namespace korvel::host
