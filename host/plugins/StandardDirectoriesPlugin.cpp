#include "StandardDirectoriesPlugin.h"

#include <korvel/engine/Channels.h>
#include <korvel/engine/MethodChannel.h>
#include <korvel/engine/PluginRegistry.h>
#include <korvel/engine/PrivateFiles.h>

#include <QStandardPaths>

using namespace Qt::StringLiterals;

namespace korvel::host {

namespace {

QVariant pathOrNull(const QString &path)
{
    return path.isEmpty() ? QVariant() : QVariant(path);
}

// "Korvel/korvel_vpn" under the user's data folder, whatever name the application shows: the
// settings, the core configuration and the proxy marker of earlier versions stay where they are.
QString applicationSupportPath()
{
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return data.isEmpty() ? QString() : data + u"/Korvel/korvel_vpn"_s;
}

} // namespace

void StandardDirectoriesPlugin::registerWithRegistrar(engine::PluginRegistrar *registrar)
{
    const engine::MethodChannel channel(registrar->messenger(), channels::standardDirectories);
    channel.setMethodCallHandler([](const engine::MethodCall &call, const engine::MethodResult &result) {
        if (call.method == u"getApplicationDocumentsDirectory"_s) {
            // The user's own folder: reported as it is, never created by us.
            result.success(pathOrNull(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)));
        } else if (call.method == u"getApplicationSupportDirectory"_s) {
            // The client's private folder, open to the user alone: made on first request so the core
            // configuration can be written.
            const QString path = applicationSupportPath();
            QString reason;
            if (!path.isEmpty() && !makePrivateFolder(path, &reason)) {
                result.error(u"directory_unavailable"_s, u"the application support folder is refused: "_s + reason);
                return;
            }
            result.success(pathOrNull(path));
        } else {
            result.notImplemented();
        }
    });
}

} // namespace korvel::host
