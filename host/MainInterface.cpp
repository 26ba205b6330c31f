#include "MainInterface.h"

#include "MainWindow.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

using namespace Qt::StringLiterals;

namespace korvel::host {

namespace {

const QString kResourcePath = u":/korvel/host/MainInterface.json"_s;
// Used when the bundled description cannot be read.
const MainInterface kFallback{u"KORVEL VPN"_s, QRect(200, 200, 600, 610)};

} // namespace

MainInterface MainInterface::fromJson(const QByteArray &json)
{
    MainInterface result = kFallback;
    const QJsonObject root = QJsonDocument::fromJson(json).object();
    if (root.value(u"title"_s).isString())
        result.title = root.value(u"title"_s).toString();
    const QJsonObject frame = root.value(u"frame"_s).toObject();
    const QRect rect(frame.value(u"x"_s).toInt(), frame.value(u"y"_s).toInt(),
                     frame.value(u"width"_s).toInt(), frame.value(u"height"_s).toInt());
    if (rect.isValid())
        result.frame = rect;
    return result;
}

MainInterface MainInterface::bundled()
{
    QFile file(kResourcePath);
    if (!file.open(QIODevice::ReadOnly))
        return kFallback;
    return fromJson(file.readAll());
}

std::unique_ptr<MainWindow> MainInterface::loadMainWindow(const QString &appFrameworksDir) const
{
    auto window = std::make_unique<MainWindow>();
    window->setAppFrameworksDir(appFrameworksDir);
    window->setTitle(title);
    window->setFrame(frame, false);
    window->awakeFromNib();
    return window;
}

} // namespace korvel::host
