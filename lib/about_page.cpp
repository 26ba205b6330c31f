#include "about_page.h"

#include "app_config.h"

#include <QCoreApplication>
#include <QVariantMap>

using namespace Qt::StringLiterals;

namespace korvel {

namespace {
constexpr qsizetype contactCount = 3;

QVariantList toVariantList(const QList<AboutLink> &links)
{
    QVariantList list;
    for (const AboutLink &link : links) {
        QVariantMap entry;
        entry.insert(u"name"_s, link.name);
        entry.insert(u"label"_s, link.label);
        entry.insert(u"target"_s, link.target);
        entry.insert(u"icon"_s, u"qrc:/assets/icons/"_s + link.name + u".svg"_s);
        list.append(entry);
    }
    return list;
}
} // namespace

QList<AboutLink> aboutLinks(const QString &siteOrigin, const QString &supportTelegram, const QString &supportEmail)
{
    return {
        {u"telegram"_s, u"Telegram: @"_s + supportTelegram, u"https://t.me/"_s + supportTelegram},
        {u"email"_s, u"E-mail: "_s + supportEmail, u"mailto:"_s + supportEmail},
        {u"person"_s, QCoreApplication::translate("korvel::AboutLinks", "Личный кабинет"), siteOrigin + u"/login"_s},
        {u"privacy_tip"_s, QCoreApplication::translate("korvel::AboutLinks", "Конфиденциальность"),
         siteOrigin + u"/privacy"_s},
        {u"policy"_s, QCoreApplication::translate("korvel::AboutLinks", "Условия использования"),
         siteOrigin + u"/useragreement"_s},
    };
}

AboutLinks::AboutLinks(QObject *parent)
    : AboutLinks(aboutLinks(config::siteOrigin(), config::supportTelegram(), config::supportEmail()), parent)
{
}

AboutLinks::AboutLinks(QList<AboutLink> links, QObject *parent)
    : QObject(parent)
    , m_links(std::move(links))
{
}

QVariantList AboutLinks::contactLinks() const
{
    return toVariantList(m_links.mid(0, contactCount));
}

QVariantList AboutLinks::documentLinks() const
{
    return toVariantList(m_links.mid(contactCount));
}

} // namespace korvel
