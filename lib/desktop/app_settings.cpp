#include "app_settings.h"

#include "help/read_bounded_file.h"
#include "routing/routing_entry.h"

#include "korvel/engine/PrivateFiles.h"

#include "korvel/engine/Console.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

using namespace Qt::StringLiterals;

namespace korvel {

namespace {

const QString kLaunchAtLogin = u"launchAtLogin"_s;
const QString kConnectAtStart = u"connectAtStart"_s;
const QString kCloseToTray = u"closeToTray"_s;
const QString kLastServer = u"lastServer"_s;
const QString kWholeSystem = u"wholeSystem"_s;
const QString kKillSwitch = u"killSwitch"_s;
const QString kRussianSitesDirect = u"russianSitesDirect"_s;
const QString kOwnRoutingEntries = u"ownRoutingEntries"_s;
const QString kRoutingDirection = u"routingDirection"_s;
const QString kAllButListed = u"allButListed"_s;
const QString kOnlyListed = u"onlyListed"_s;

// A member that is missing keeps the default; one of the wrong type makes the whole file unusable.
bool readFlag(const QJsonObject &object, const QString &key, bool &flag)
{
    const QJsonValue value = object.value(key);
    if (value.isUndefined())
        return true;
    if (!value.isBool())
        return false;
    flag = value.toBool();
    return true;
}

// The own list: texts only, each a valid entry given once, no more than the bound.
bool readEntries(const QJsonObject &object, QStringList &entries)
{
    const QJsonValue value = object.value(kOwnRoutingEntries);
    if (value.isUndefined())
        return true;
    if (!value.isArray() || value.toArray().size() > routing::kMaxOwnEntries)
        return false;
    QStringList read;
    QSet<QString> rules; // each checked once: a long list is read at every start
    for (const QJsonValue &item : value.toArray()) {
        if (!item.isString())
            return false;
        const routing::EntryCheck checked = routing::RoutingEntries::check(item.toString());
        if (!checked.entry || checked.entry->shown != item.toString() || rules.contains(checked.entry->rule))
            return false;
        rules.insert(checked.entry->rule);
        read.append(item.toString());
    }
    entries = read;
    return true;
}

bool readDirection(const QJsonObject &object, bool &onlyListed)
{
    const QJsonValue value = object.value(kRoutingDirection);
    if (value.isUndefined())
        return true;
    if (value != QJsonValue(kAllButListed) && value != QJsonValue(kOnlyListed))
        return false;
    onlyListed = value == QJsonValue(kOnlyListed);
    return true;
}

} // namespace

AppSettings::AppSettings(QObject *parent)
    : QObject(parent)
{
}

std::optional<AppSettings::Values> AppSettings::parse(const QByteArray &bytes)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    Values values;
    if (!readFlag(object, kLaunchAtLogin, values.launchAtLogin) || !readFlag(object, kConnectAtStart, values.connectAtStart)
        || !readFlag(object, kCloseToTray, values.closeToTray) || !readFlag(object, kWholeSystem, values.wholeSystem)
        || !readFlag(object, kKillSwitch, values.killSwitch)
        || !readFlag(object, kRussianSitesDirect, values.russianSitesDirect)
        || !readEntries(object, values.ownRoutingEntries) || !readDirection(object, values.onlyListedThroughVpn))
        return std::nullopt;
    const QJsonValue server = object.value(kLastServer);
    if (!server.isUndefined() && !server.isString())
        return std::nullopt;
    values.lastServer = server.toString();
    return values;
}

QByteArray AppSettings::serialize(const Values &values)
{
    QJsonObject object{{kLaunchAtLogin, values.launchAtLogin},
                       {kConnectAtStart, values.connectAtStart},
                       {kCloseToTray, values.closeToTray},
                       {kWholeSystem, values.wholeSystem},
                       {kKillSwitch, values.killSwitch},
                       {kRussianSitesDirect, values.russianSitesDirect},
                       {kOwnRoutingEntries, QJsonArray::fromStringList(values.ownRoutingEntries)},
                       {kRoutingDirection, values.onlyListedThroughVpn ? kOnlyListed : kAllButListed}};
    if (!values.lastServer.isEmpty())
        object.insert(kLastServer, values.lastServer);
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

void AppSettings::load(const QString &folder)
{
    m_path = folder.isEmpty() ? QString() : QDir(folder).filePath(QString::fromLatin1(fileName));
    Values values;
    QString problem;
    if (m_path.isEmpty()) {
        problem = u"no application-support folder"_s;
    } else if (!QFileInfo::exists(m_path)) {
        problem = u"no settings file yet"_s;
    } else if (const auto bytes = readBoundedFile(m_path, maxFileBytes); !bytes) {
        problem = u"the settings file is unreadable or too large"_s;
    } else if (const auto parsed = parse(*bytes); !parsed) {
        problem = u"the settings file is not readable as settings"_s;
    } else {
        values = *parsed;
    }
    if (!problem.isEmpty())
        consoleLine(u"Settings: "_s + problem + u"; using the defaults"_s);
    const bool differs = !(values == m_values);
    m_values = values;
    m_loaded = true;
    if (differs)
        emit changed();
    emit loadedChanged();
}

bool AppSettings::store(const Values &values)
{
    if (values == m_values)
        return true;
    QString error = u"no application-support folder"_s;
    if (m_path.isEmpty() || !writePrivateFile(m_path, serialize(values), &error)) {
        consoleLine(u"Settings: the settings file could not be written: "_s + error);
        // Whoever shows the setting (a control that flipped itself on a click) shows the old value again.
        emit changed();
        emit saveFailed();
        return false;
    }
    m_values = values;
    emit changed();
    return true;
}

template<typename T>
bool AppSettings::setValue(T Values::*member, T value)
{
    Values values = m_values;
    values.*member = std::move(value);
    return store(values);
}

bool AppSettings::setLaunchAtLogin(bool on)
{
    return setValue(&Values::launchAtLogin, on);
}

bool AppSettings::setConnectAtStart(bool on)
{
    return setValue(&Values::connectAtStart, on);
}

bool AppSettings::setCloseToTray(bool on)
{
    return setValue(&Values::closeToTray, on);
}

bool AppSettings::setWholeSystem(bool on)
{
    return setValue(&Values::wholeSystem, on);
}

bool AppSettings::setKillSwitch(bool on)
{
    return setValue(&Values::killSwitch, on);
}

bool AppSettings::setRussianSitesDirect(bool on)
{
    return setValue(&Values::russianSitesDirect, on);
}

bool AppSettings::setOwnRoutingEntries(const QStringList &entries)
{
    return setValue(&Values::ownRoutingEntries, entries);
}

bool AppSettings::setOnlyListedThroughVpn(bool on)
{
    return setValue(&Values::onlyListedThroughVpn, on);
}

bool AppSettings::setLastServer(const QString &urlAddress)
{
    return setValue(&Values::lastServer, urlAddress);
}

} // namespace korvel
