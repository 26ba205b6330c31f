#pragma once

#include "app_services.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QString>
#include <QTimer>

namespace korvel {

// State of the add-key page: the key field's text, its error line and the submit steps that store the
// key, ask the service and store the access link it returns. The page (QML) only lays it out.
class AddKeyPageState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(korvel::AppServices *services READ services WRITE setServices NOTIFY servicesChanged)
    Q_PROPERTY(QString keyText READ keyText WRITE setKeyText NOTIFY keyTextChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY errorTextChanged)
public:
    static constexpr int focusDelayMs = 500;

    explicit AddKeyPageState(QObject *parent = nullptr);
    ~AddKeyPageState() override;

    [[nodiscard]] AppServices *services() const { return m_services; }
    void setServices(AppServices *services);

    // The key field's text, as shown (untrimmed).
    [[nodiscard]] QString keyText() const { return m_keyText; }
    void setKeyText(const QString &text);

    // The error line under the key field; null while none is shown. Only a submit changes it.
    [[nodiscard]] QString errorText() const { return m_errorText; }

    // "Продолжить": runs the submit steps on the field's text without waiting for them. Runs are not
    // serialised: every press starts its own.
    Q_INVOKABLE void validateAndSubmit(const QString &fieldText);
    // A result delivered by the scanner: shown in the field as decoded, then submitted at once.
    Q_INVOKABLE void onScanResult(const QString &text);
    // The page has left the navigation stack: checks still running neither close it nor show dialogs.
    Q_INVOKABLE void pageClosed();

    [[nodiscard]] bool isPageClosed() const { return m_pageClosed; }

    // The submit steps as an awaitable run; safe if this state is destroyed while it waits.
    QCoro::Task<> submit(QString fieldText);

signals:
    void servicesChanged();
    void keyTextChanged();
    void errorTextChanged();
    // The key was accepted and stored: the page must leave the navigation stack now.
    void closeRequested();
    // 500 ms after creation: the page gives the key field focus unless it already has it.
    void focusRequested();
    // One run of the submit steps has ended (also after an empty key).
    void submitFinished();

private:
    // Holds only guarded pointers: the page may close, and this state be destroyed, while a key file is
    // written or the service answers.
    static QCoro::Task<> run(QPointer<AddKeyPageState> page, QPointer<AppServices> services, QString fieldText);
    void setErrorText(const QString &text);

    QPointer<AppServices> m_services;
    QString m_keyText;
    QString m_errorText;
    QTimer m_focusTimer;
    bool m_pageClosed = false;
};

} // namespace korvel
