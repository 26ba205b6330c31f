#include "add_vless_link.h"

#include "app_services.h"
#include "help/work_with_info_file.h"
#include "services/serverce.h"

#include "korvel/engine/Console.h"

#include <QDir>

#include <optional>

using namespace Qt::StringLiterals;

namespace korvel {

namespace {

// The dialogs' texts: translated where they are shown (MessageDialogs::shownText).
const QString errorTitle = QString::fromUtf8(QT_TRANSLATE_NOOP("korvel::MessageDialogs", "Ошибка"));
const QString successTitle = QString::fromUtf8(QT_TRANSLATE_NOOP("korvel::MessageDialogs", "Поздравляем!"));
const QString successMessage = QString::fromUtf8(QT_TRANSLATE_NOOP(
    "korvel::MessageDialogs", "Ключ успешно принят! 🎉 Поздравляем! Теперь вы можете пользоваться VPN без ограничений."));
const QString keyNotFoundMessage = QString::fromUtf8(QT_TRANSLATE_NOOP(
    "korvel::MessageDialogs", "Ошибка в ключе.\nКлюч не найден введите из личного кабинета или сканируйте."));
const QString keyInUseMessage = QString::fromUtf8(QT_TRANSLATE_NOOP("korvel::MessageDialogs",
                                                                    "Ваш ключ используется.\n"
                                                                    "Пожалуйста зайдите в ваш личный кабинет и создайте новый.\n"
                                                                    "Из личного кабинета вы может создать до 5 ключей"));
// An accepted key whose link could not be stored: the user must not land on a main view with no link.
const QString linkNotStoredMessage = QString::fromUtf8(
    QT_TRANSLATE_NOOP("korvel::MessageDialogs", "Не удалось сохранить ключ на этом компьютере. Попробуйте ещё раз."));

// The access link of an accepting reply; none when the entry holds no usable text.
std::optional<QString> usableLink(const QVariant &entry)
{
    if (entry.typeId() != QMetaType::QString || trimWhiteSpace(entry.toString()).isEmpty())
        return std::nullopt;
    return entry.toString();
}

// The page has been destroyed or has left the stack: outcomes are no longer shown for it.
bool pageGone(const QPointer<AddKeyPageState> &page)
{
    return !page || page->isPageClosed();
}

} // namespace

AddKeyPageState::AddKeyPageState(QObject *parent)
    : QObject(parent)
{
    m_focusTimer.setSingleShot(true);
    m_focusTimer.setInterval(focusDelayMs);
    connect(&m_focusTimer, &QTimer::timeout, this, [this]() {
        if (!m_pageClosed)
            emit focusRequested();
    });
    m_focusTimer.start();
}

AddKeyPageState::~AddKeyPageState() = default;

void AddKeyPageState::setServices(AppServices *services)
{
    if (m_services == services)
        return;
    m_services = services;
    emit servicesChanged();
}

void AddKeyPageState::setKeyText(const QString &text)
{
    if (m_keyText == text)
        return;
    m_keyText = text;
    emit keyTextChanged();
}

void AddKeyPageState::setErrorText(const QString &text)
{
    if (m_errorText == text && m_errorText.isNull() == text.isNull())
        return;
    m_errorText = text;
    emit errorTextChanged();
}

void AddKeyPageState::validateAndSubmit(const QString &fieldText)
{
    // Started, not awaited: the run finishes on its own even if the page goes away.
    (void)submit(fieldText);
}

void AddKeyPageState::onScanResult(const QString &text)
{
    consoleLine(u"result qr = "_s);
    setKeyText(text);
    validateAndSubmit(text);
}

void AddKeyPageState::pageClosed()
{
    m_pageClosed = true;
    m_focusTimer.stop();
}

QCoro::Task<> AddKeyPageState::submit(QString fieldText)
{
    return run(QPointer<AddKeyPageState>(this), m_services, std::move(fieldText));
}

QCoro::Task<> AddKeyPageState::run(QPointer<AddKeyPageState> page, QPointer<AppServices> services,
                                   QString fieldText)
{
    const QString key = trimWhiteSpace(fieldText);
    consoleLine(u"controller key="_s);
    if (key.isEmpty()) {
        if (page) {
            page->setErrorText(tr("Поле не может быть пустым"));
            emit page->submitFinished();
        }
        co_return;
    }
    if (page)
        page->setErrorText(QString());
    if (!services) {
        if (page)
            emit page->submitFinished();
        co_return;
    }

    // The key is stored before the service is asked, whatever the answer will be. Where the documents
    // folder cannot hold any key file the service is not asked at all: a key it accepts is taken,
    // and the link it answers would have nowhere to go. The user is told why, under the field.
    const KeyFiles keyFiles = services->keyFiles();
    const QString tokenFile = QString::fromLatin1(kTokenFile);
    const SaveOutcome keyStored = co_await keyFiles.saveNameAndEmail(key, tokenFile);
    if (keyStored.folderUnusable) {
        if (page) {
            page->setErrorText(tr("Не удалось сохранить ключ в папке документов %1: %2")
                                   .arg(QDir::toNativeSeparators(keyStored.folder), keyStored.reason));
            emit page->submitFinished();
        }
        co_return;
    }

    std::optional<QVariantMap> result;
    if (QPointer<ServiceClient> client = services ? services->serviceClient() : nullptr)
        result = co_await client->fetchGetSubscribeById(key);
    consoleLine(u"result="_s);

    // Whatever happens below, the dialogs go through the services that outlive the page.
    auto showDialog = [&services](const QString &message, const QString &title) {
        if (services)
            services->dialogs()->showAddKeyPageDialog(message, title);
    };

    if (result && result->contains(u"vless_link"_s)) {
        if (const std::optional<QString> link = usableLink(result->value(u"vless_link"_s))) {
            consoleLine(u"vless_link="_s);
            SaveOutcome stored;
            if (services)
                stored = co_await keyFiles.saveNameAndEmail(*link);
            if (!pageGone(page)) {
                if (stored) {
                    emit page->closeRequested();
                    showDialog(successMessage, successTitle);
                } else {
                    showDialog(linkNotStoredMessage, errorTitle);
                }
            }
        } else if (!pageGone(page)) {
            showDialog(keyNotFoundMessage, errorTitle);
        }
    } else if (!pageGone(page)) {
        const bool inUse = result && result->value(u"detail"_s).typeId() == QMetaType::QString
            && result->value(u"detail"_s).toString() == u"id is used"_s;
        showDialog(inUse ? keyInUseMessage : keyNotFoundMessage, errorTitle);
    }

    consoleLine(u"Продолжить нажато"_s);
    if (page)
        emit page->submitFinished();
}

} // namespace korvel
