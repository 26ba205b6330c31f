#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QString>

namespace korvel {

class LinkLauncher;

// The client's modal message dialogs. Pages ask here; the root view shows one dialog per request,
// stacked over everything in the order asked, and the caller never waits for it to close.
class MessageDialogs : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Owned by AppServices")
public:
    MessageDialogs(const LinkLauncher *linkLauncher, QString siteOrigin, QObject *parent = nullptr);

    // The connection page's dialog: titled "Ошибка", with "Продлить" and "ОК".
    void showConnectionPageDialog(const QString &message);
    // The add-key page's dialog: "Добавить ключ" only under the exact title "Ошибка", always "ОК".
    void showAddKeyPageDialog(const QString &message, const QString &title = QStringLiteral("Ошибка"));

    // A dialog or notification text in the user's language. Callers keep their texts in Russian (that
    // is what they compare) and mark them with QT_TRANSLATE_NOOP in this class's context.
    [[nodiscard]] static QString shownText(const QString &text);

    // The link button of either dialog: the site's login page, without waiting; the dialog stays open.
    Q_INVOKABLE void openLoginPage() const;

signals:
    // linkLabel is empty when the dialog offers only "ОК".
    void dialogRequested(const QString &title, const QString &message, const QString &linkLabel);

private:
    const LinkLauncher *m_linkLauncher;
    QString m_siteOrigin;
};

} // namespace korvel
