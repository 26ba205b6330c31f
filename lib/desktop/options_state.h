#pragma once

#include "routing_options.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QString>

#include <functional>

namespace korvel {

class AppServices;
class DesktopIntegration;
class TrayController;

// One option of the options page: what it is called, what it does, whether it is on and whether it
// applies on this machine. It reads and changes the same setting the tray menu does.
class OptionItem : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by OptionsState")
    Q_PROPERTY(QString key READ key CONSTANT)
    Q_PROPERTY(QString name READ name CONSTANT)
    Q_PROPERTY(QString explanation READ explanation NOTIFY changed)
    Q_PROPERTY(bool checked READ isChecked NOTIFY changed)
    Q_PROPERTY(bool available READ isAvailable NOTIFY changed)
public:
    struct Definition
    {
        QString key;
        QString name;
        QString explanation;
        std::function<bool(TrayController &)> read;
        std::function<void(TrayController &, bool)> write;
        // Why the option does not apply here; empty text when it does.
        std::function<QString(DesktopIntegration &)> unavailableReason = [](DesktopIntegration &) { return QString(); };
    };

    OptionItem(Definition definition, QObject *parent);

    [[nodiscard]] QString key() const { return m_definition.key; }
    [[nodiscard]] QString name() const { return m_definition.name; }
    // The option's one-line explanation, or the reason it does not apply.
    [[nodiscard]] QString explanation() const;
    [[nodiscard]] bool isChecked() const;
    [[nodiscard]] bool isAvailable() const;

    // The user switched it; the shown value follows the setting (the old one when it was not saved).
    Q_INVOKABLE void request(bool on);

    void attach(DesktopIntegration *desktop);

signals:
    void changed();

private:
    Definition m_definition;
    QPointer<DesktopIntegration> m_desktop;
};

// The options page's state: every option of the tray menu, bound to the same settings, and the
// message shown when a change could not be saved.
class OptionsState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(korvel::AppServices *services READ services WRITE setServices NOTIFY servicesChanged)
    Q_PROPERTY(QList<korvel::OptionItem *> options READ options CONSTANT)
    Q_PROPERTY(korvel::OptionItem *russianSites READ russianSites CONSTANT)
    Q_PROPERTY(korvel::RoutingOptions *routing READ routing CONSTANT)
    Q_PROPERTY(QString errorText READ errorText NOTIFY errorTextChanged)
public:
    explicit OptionsState(QObject *parent = nullptr);

    [[nodiscard]] AppServices *services() const { return m_services; }
    void setServices(AppServices *services);
    [[nodiscard]] QList<OptionItem *> options() const { return m_options; }
    [[nodiscard]] OptionItem *option(const QString &key) const;
    // "Российские сайты напрямую", shown in the section "Мимо VPN" (not in the tray's menu).
    [[nodiscard]] OptionItem *russianSites() const { return m_russianSites; }
    // The rest of "Мимо VPN": the own list and the direction.
    [[nodiscard]] RoutingOptions *routing() const { return m_routing; }
    [[nodiscard]] QString errorText() const { return m_errorText; }

    // Why the whole-system mode and its kill switch do not apply here (no such mode on this
    // platform, or its helper not installed, with how to get it); empty text where they do.
    [[nodiscard]] static QString noWholeSystemReason(const TrayController &tray);

signals:
    void servicesChanged();
    void errorTextChanged();

private:
    void attach();
    void setErrorText(const QString &text);

    QPointer<AppServices> m_services;
    QPointer<DesktopIntegration> m_desktop;
    QList<OptionItem *> m_options;
    OptionItem *m_russianSites = nullptr;
    RoutingOptions *m_routing = nullptr;
    QString m_errorText;
    QMetaObject::Connection m_notSaved;
    QMetaObject::Connection m_changed;
};

} // namespace korvel
