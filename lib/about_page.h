#pragma once

#include <QList>
#include <QObject>
#include <QQmlEngine>
#include <QString>
#include <QVariantList>

namespace korvel {

// One link button of the about page.
struct AboutLink
{
    QString name;   // short identifier, also the icon's file name under assets/icons
    QString label;  // what the button shows
    QString target; // what launchURL opens
};

// The five link buttons in the order shown: Telegram, e-mail, account, privacy, terms.
QList<AboutLink> aboutLinks(const QString &siteOrigin, const QString &supportTelegram, const QString &supportEmail);

// The about page's links from the build-time settings, for QML. The first three buttons come before the
// description, the last two after it.
class AboutLinks : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QVariantList contactLinks READ contactLinks CONSTANT)
    Q_PROPERTY(QVariantList documentLinks READ documentLinks CONSTANT)
public:
    explicit AboutLinks(QObject *parent = nullptr);
    AboutLinks(QList<AboutLink> links, QObject *parent = nullptr);

    [[nodiscard]] QVariantList contactLinks() const;
    [[nodiscard]] QVariantList documentLinks() const;

private:
    QList<AboutLink> m_links;
};

} // namespace korvel
