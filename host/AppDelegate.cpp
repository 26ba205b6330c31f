#include "AppDelegate.h"

#include <QGuiApplication>

namespace korvel::host {

AppDelegate::AppDelegate(QGuiApplication *application)
    : QObject(application)
{
    QGuiApplication::setQuitOnLastWindowClosed(applicationShouldTerminateAfterLastWindowClosed());
}

} // namespace korvel::host
