#pragma once

#include "app_settings.h"

#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QString>
#include <QStringList>

namespace korvel {

// The section "Мимо VPN" of the options page, but for its preset (an option of OptionsState): the
// user's own list with its editor (a field, "Добавить", each entry removed by itself) and the direction. Everything is a
// setting of settings.json; what is shown follows the settings, also after a change that could not
// be saved. The page's QML only lays it out; OptionsState hands it the settings.
class RoutingOptions : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by OptionsState")
    Q_PROPERTY(bool onlyListed READ onlyListed NOTIFY changed)
    Q_PROPERTY(QStringList entries READ entries NOTIFY changed)
    Q_PROPERTY(QString countText READ countText NOTIFY changed)
    Q_PROPERTY(QString entryError READ entryError NOTIFY entryErrorChanged)
    Q_PROPERTY(bool usable READ usable NOTIFY changed)
public:
    explicit RoutingOptions(QObject *parent = nullptr);

    // The settings shown and changed; none: nothing to show, nothing changes.
    void setSettings(AppSettings *settings);

    [[nodiscard]] bool usable() const { return m_settings; }
    [[nodiscard]] bool onlyListed() const;
    [[nodiscard]] QStringList entries() const;
    // "N из 1000" under the list.
    [[nodiscard]] QString countText() const;
    // Why the last entry typed was not added; empty once one is added or the field is edited.
    [[nodiscard]] QString entryError() const { return m_entryError; }

    Q_INVOKABLE void setOnlyListed(bool on);
    // Adds what was typed when it is a valid new entry and the list was saved; otherwise nothing
    // changes and entryError says why. The answer says whether it was added (the field is emptied).
    Q_INVOKABLE bool add(const QString &typed);
    Q_INVOKABLE void remove(int index);
    Q_INVOKABLE void clearEntryError() { setEntryError({}); }

signals:
    void changed();
    void entryErrorChanged();

private:
    void setEntryError(const QString &text);

    QPointer<AppSettings> m_settings;
    QString m_entryError;
};

} // namespace korvel
