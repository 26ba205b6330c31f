// The client in the desktop's language: for each environment, the whole first day (welcome screen,
// add-key page with its error line and dialogs, connection page before and while connected with the
// real core, tray menu, about page) walked headless. On each screen every shown text and accessible
// name must be exactly the expected language's (Russian byte for byte as written in the sources),
// and every text must lie inside its parent and the window.
#include "ClientBed.h"
#include "server_latency.h"
#include "FakeService.h"
#include "ScopedLanguage.h"

#include "app_config.h"
#include "desktop/app_settings.h"
#include "desktop/tray_controller.h"

#include <QQmlComponent>
#include <QQmlListReference>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSet>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using namespace korvel;
using namespace korvel::testing;

namespace {

const QString kKey = u"SUB-2026-0042"_s;
const QString kEmail = u"user@example.com"_s;
const QString kLocation = u"Амстердам"_s;
const QString kAddress = u"127.0.0.1"_s;

using Environment = korvel::testing::LanguageEnvironment;
using korvel::testing::ScopedLanguage;

enum class Language { Russian, English };

// One shown text in both languages (the same where it is no language's: names, addresses).
struct Text
{
    QString ru;
    QString en;
    Text(const QString &both) : ru(both), en(both) {}
    Text(const QString &russian, const QString &english) : ru(russian), en(english) {}
};

QSet<QString> expectedSet(const QList<Text> &texts, Language language)
{
    QSet<QString> set;
    for (const Text &text : texts)
        set.insert(language == Language::Russian ? text.ru : text.en);
    return set;
}

// Today's texts of each screen with their English.
const Text kBack{u"Назад"_s, u"Back"_s};
const Text kAddKeyAction{u"Добавить ключ"_s, u"Add key"_s};
const Text kAboutTab{u"О приложении"_s, u"About"_s};
const Text kSettingsTab{u"Настройки"_s, u"Settings"_s};
const Text kOk{u"ОК"_s, u"OK"_s};

const QList<Text> kWelcome{
    {u"У МЕНЯ ЕСТЬ КЛЮЧ"_s, u"I HAVE A KEY"_s},
    {u"У МЕНЯ НЕТ КЛЮЧА"_s, u"I DON’T HAVE A KEY"_s},
    {u"KORVEL VPN"_s},
};

const QList<Text> kAddKey{
    {u"KORVEL WPN"_s},
    kBack,
    {u"Камера не найдена"_s, u"No camera found"_s},
    {u"Введите ключ или вставьте его в поле ниже"_s, u"Type or paste your key in the field below"_s},
    {u"Добавление ключа доступа"_s, u"Add an access key"_s},
    {u"Чтобы добавить сервер Korvel WPN, отсканируйте QR код или вставьте ключ доступа в это поле:"_s,
     u"To add a Korvel WPN server, scan the QR code or paste your access key into this field:"_s},
    {u"Номер подписки"_s, u"Subscription number"_s},
    {u"Продолжить"_s, u"Continue"_s},
};

const Text kEmptyKey{u"Поле не может быть пустым"_s, u"Enter your key"_s};

const QList<Text> kKeyNotFoundDialog{
    {u"Ошибка"_s, u"Error"_s},
    {u"Ошибка в ключе.\nКлюч не найден введите из личного кабинета или сканируйте."_s,
     u"This key isn’t valid.\nKey not found. Enter the key from your account page, or scan it."_s},
    kAddKeyAction,
    kOk,
};

const QList<Text> kAcceptedDialog{
    {u"Поздравляем!"_s, u"All set!"_s},
    {u"Ключ успешно принят! 🎉 Поздравляем! Теперь вы можете пользоваться VPN без ограничений."_s,
     u"Your key has been accepted! 🎉 You can now use the VPN without limits."_s},
    kOk,
};

const QList<Text> kConnectionPage{
    {u"KORVEL VPN"_s}, {u"+"_s}, kAddKeyAction, {u"VPN"_s}, kAboutTab, kSettingsTab,
};

const Text kChooseServer{u"Выберите сервер"_s, u"Choose a server"_s};

// The chosen server with its latency figure, as the client shows it in the language of the run.
QList<Text> serverChosen(const QString &figure)
{
    return {
        {kLocation},
        {kAddress + u"   "_s},
        {u"1 GBPS "_s},
        {figure},
        {kLocation + u", "_s + kAddress + u", 1 GBPS, "_s + figure},
        {u"Окончание подписки:\n31.12.2030"_s, u"Subscription ends:\n31.12.2030"_s},
    };
}

const QList<Text> kSwitchedOff{
    {u"НЕ ПОДКЛЮЧЕНО"_s, u"Not connected"_s},
    {u"Вкл"_s, u"Turn on"_s},
};

const QList<Text> kSwitchedOn{
    {u"ПОДКЛЮЧЕНО"_s, u"Connected"_s},
    {u"Режим: только прокси"_s, u"Mode: proxy only"_s},
    {u"Откл"_s, u"Turn off"_s},
};

QList<Text> trayMenu()
{
    return {
        {u"Открыть KORVEL VPN"_s, u"Open KORVEL VPN"_s},
        {u"Откл"_s, u"Turn off"_s},
        {u"Запускать при входе в систему"_s, u"Start at login"_s},
        {u"Подключаться при запуске"_s, u"Connect on startup"_s},
        {u"Сворачивать в трей при закрытии окна"_s, u"Keep running in the tray when closed"_s},
        {u"Весь трафик через VPN"_s, u"All traffic through the VPN"_s},
        {u"Блокировать интернет без VPN"_s, u"Block the internet without the VPN"_s},
        {u"Выход"_s, u"Quit"_s},
        {u"KORVEL VPN: ПОДКЛЮЧЕНО — "_s + kLocation + u"\nРежим: только прокси"_s,
         u"KORVEL VPN: Connected — "_s + kLocation + u"\nMode: proxy only"_s},
    };
}

QList<Text> aboutPage()
{
    return {
        {u"Об KORVEL VPN"_s, u"About KORVEL VPN"_s},
        {u"Korvel VPN"_s},
        {u"Telegram: @"_s + config::supportTelegram()},
        {u"E-mail: "_s + config::supportEmail()},
        {u"Личный кабинет"_s, u"My account"_s},
        {u"Конфиденциальность"_s, u"Privacy"_s},
        {u"Условия использования"_s, u"Terms of use"_s},
        {u"Korvel WPN работает на основе V2Ray, протоколом vless. Это программа с открытым исходным кодом, использующая протокол Shadowsocks."_s,
         u"Korvel WPN is built on V2Ray and uses the VLESS protocol. It is open-source software that uses the Shadowsocks protocol."_s},
        {u"VPN"_s},
        kAboutTab,
        kSettingsTab,
    };
}


bool effectivelyVisible(const QQuickItem *item)
{
    for (; item; item = item->parentItem()) {
        if (!item->isVisible() || item->opacity() <= 0.0)
            return false;
    }
    return true;
}

void collect(QQuickItem *item, QList<QQuickItem *> &out)
{
    out.append(item);
    for (QQuickItem *child : item->childItems())
        collect(child, out);
}

QObject *accessibleOf(const QQuickItem *item)
{
    for (QObject *child : item->children()) {
        if (child->inherits("QQuickAccessibleAttached"))
            return child;
    }
    return nullptr;
}

QString describe(const QQuickItem *item)
{
    QStringList path;
    for (const QQuickItem *at = item; at && path.size() < 4; at = at->parentItem())
        path.prepend(at->objectName().isEmpty() ? QString::fromLatin1(at->metaObject()->className()) : at->objectName());
    return path.join(u'/');
}

// Every text shown under `root` and every accessible name and description of a shown item.
QSet<QString> shownTexts(QQuickItem *root)
{
    QList<QQuickItem *> items;
    collect(root, items);
    QSet<QString> texts;
    for (const QQuickItem *item : std::as_const(items)) {
        if (!effectivelyVisible(item))
            continue;
        if (item->inherits("QQuickText") || item->inherits("QQuickTextInput")) {
            if (const QString text = item->property("text").toString(); !text.isEmpty())
                texts.insert(text);
        }
        if (item->inherits("QQuickTextField")) {
            if (const QString placeholder = item->property("placeholderText").toString(); !placeholder.isEmpty())
                texts.insert(placeholder);
        }
        if (const QObject *accessible = accessibleOf(item)) {
            for (const char *property : {"name", "description"}) {
                if (const QString text = accessible->property(property).toString(); !text.isEmpty())
                    texts.insert(text);
            }
        }
    }
    return texts;
}

// Texts that stick out of their parent or the window, overflow their own box, or are set small.
QStringList misplacedTexts(QQuickItem *root, const QQuickWindow *window)
{
    QList<QQuickItem *> items;
    collect(root, items);
    QStringList faults;
    constexpr qreal slack = 1.0;
    for (QQuickItem *item : std::as_const(items)) {
        if (!effectivelyVisible(item) || !item->inherits("QQuickText") || item->property("text").toString().isEmpty())
            continue;
        const QString what = describe(item) + u" \""_s + item->property("text").toString() + u"\""_s;
        const QQuickItem *parent = item->parentItem();
        const QRectF inParent = item->mapRectToItem(parent, QRectF(0, 0, item->width(), item->height()));
        if (parent && !QRectF(-slack, -slack, parent->width() + 2 * slack, parent->height() + 2 * slack).contains(inParent))
            faults << u"%1: (%2, %3, %4 x %5) outside its parent (%6 x %7)"_s.arg(what)
                          .arg(inParent.x()).arg(inParent.y()).arg(inParent.width()).arg(inParent.height())
                          .arg(parent->width()).arg(parent->height());
        const QRectF inScene = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
        if (inScene.left() < -slack || inScene.right() > window->width() + slack)
            faults << u"%1: sticks out of the window (x %2 to %3)"_s.arg(what).arg(inScene.left()).arg(inScene.right());
        const bool elides = item->property("elide").toInt() != 0;
        if (!elides && (item->property("contentWidth").toReal() > item->width() + slack
                        || item->property("contentHeight").toReal() > item->height() + slack))
            faults << u"%1: its text (%2 x %3) overflows its box (%4 x %5)"_s.arg(what)
                          .arg(item->property("contentWidth").toReal()).arg(item->property("contentHeight").toReal())
                          .arg(item->width()).arg(item->height());
        if (const QFont font = item->property("font").value<QFont>(); font.pixelSize() > 0 && font.pixelSize() < 11)
            faults << u"%1: %2 px is too small to read"_s.arg(what).arg(font.pixelSize());
    }
    return faults;
}

// The popup item of the message dialog shown (the overlay's child holding its title).
QQuickItem *dialogItem(AppHarness &app)
{
    QQuickItem *item = app.waitForVisibleItem(u"messageDialogTitle"_s, 20000);
    while (item && item->parentItem() && !item->parentItem()->inherits("QQuickOverlay"))
        item = item->parentItem();
    return item;
}

#define KORVEL_CHECK(call)                                                                           \
    do {                                                                                             \
        call;                                                                                        \
        if (QTest::currentTestFailed())                                                              \
            return;                                                                                  \
    } while (false)

} // namespace

Q_DECLARE_METATYPE(Language)

class TestE2eLanguages : public QObject
{
    Q_OBJECT

    ClientBed m_bed;
    std::unique_ptr<FakeService> m_service;

    static void verifyTexts(QQuickItem *root, const QQuickWindow *window, const QString &screen,
                            const QList<Text> &expected, Language language)
    {
        QVERIFY2(root, qPrintable(screen));
        const QSet<QString> shown = shownTexts(root);
        const QSet<QString> wanted = expectedSet(expected, language);
        const QStringList missing = (wanted - shown).values();
        const QStringList unexpected = (shown - wanted).values();
        QVERIFY2(missing.isEmpty() && unexpected.isEmpty(),
                 qPrintable(screen + u"\n  missing: "_s + missing.join(u" | "_s) + u"\n  not expected: "_s
                            + unexpected.join(u" | "_s)));
        // The layout may still be settling (a list just arrived, a page just came in): bounded wait.
        QStringList misplaced;
        (void)QTest::qWaitFor([&] {
            misplaced = misplacedTexts(root, window);
            return misplaced.isEmpty();
        }, 3000);
        QVERIFY2(misplaced.isEmpty(), qPrintable(screen + u":\n  "_s + misplaced.join(u"\n  "_s)));
    }

    static void verifyScreen(AppHarness &app, const QString &screen, const QList<Text> &expected, Language language)
    {
        verifyTexts(app.window()->contentItem(), app.window(), screen, expected, language);
    }

private slots:
    void initTestCase()
    {
        KORVEL_CLIENT_BED_SET_UP(m_bed);
    }

    void init()
    {
        QVERIFY(m_bed.proxy.setMode(u"'none'"_s));
        m_service = m_bed.startService(kKey, kEmail, {serverRecord(kAddress, kLocation)});
        QVERIFY(m_service);
    }

    void cleanup()
    {
        QTRY_COMPARE_WITH_TIMEOUT(AppHarness::runningCoreOperations(), 0, 15000);
        m_service.reset();
        QTRY_VERIFY_WITH_TIMEOUT(!isPortOpen(kSocksPort), 10000);
    }

    void firstDayInTheDesktopsLanguage_data()
    {
        QTest::addColumn<Environment>("environment");
        QTest::addColumn<Language>("language");
        QTest::newRow("ru_RU.UTF-8") << Environment{{"LANG", "ru_RU.UTF-8"}} << Language::Russian;
        QTest::newRow("en_US.UTF-8") << Environment{{"LANG", "en_US.UTF-8"}} << Language::English;
        QTest::newRow("en_GB.UTF-8") << Environment{{"LANG", "en_GB.UTF-8"}} << Language::English;
        QTest::newRow("C") << Environment{{"LANG", "C"}} << Language::Russian;
        QTest::newRow("de_DE.UTF-8") << Environment{{"LANG", "de_DE.UTF-8"}} << Language::Russian;
        QTest::newRow("LANGUAGE=de:en") << Environment{{"LANGUAGE", "de:en"}, {"LANG", "de_DE.UTF-8"}} << Language::English;
    }

    void firstDayInTheDesktopsLanguage()
    {
        QFETCH(Environment, environment);
        QFETCH(Language, language);
        const QString row = QString::fromLatin1(QTest::currentDataTag());
        const bool english = language == Language::English;
        const ScopedLanguage scoped(environment);

        auto app = m_bed.startClient(m_service->origin(), 300ms);
        QVERIFY(app);
        QTRY_COMPARE(app->window()->size(), QSize(600, 610));

        // Welcome screen.
        QQuickItem *haveKey = app->waitForVisibleItem(u"welcomeHaveKeyButton"_s, 15000);
        QVERIFY(haveKey);
        KORVEL_CHECK(verifyScreen(*app, u"welcome"_s, kWelcome, language));
        if (english && row == u"en_US.UTF-8"_s)
            app->saveScreenshot(u"en-01-welcome"_s);

        // Add-key page; an empty key shows the error line.
        QVERIFY(app->click(haveKey));
        QVERIFY(waitForAddKeyPage(*app));
        KORVEL_CHECK(verifyScreen(*app, u"add-key page"_s, kAddKey, language));
        if (english && row == u"en_US.UTF-8"_s)
            app->saveScreenshot(u"en-02-add-key"_s);
        QVERIFY(submitKey(*app, QString()));
        QVERIFY(app->waitForVisibleItem(u"keyErrorLine"_s));
        KORVEL_CHECK(verifyScreen(*app, u"add-key page with its error line"_s, QList<Text>(kAddKey) << kEmptyKey, language));

        // A key the service does not know: the error dialog.
        QVERIFY(submitKey(*app, u"NOT-A-KEY"_s));
        KORVEL_CHECK(verifyTexts(dialogItem(*app), app->window(), u"error dialog"_s, kKeyNotFoundDialog, language));
        QVERIFY(closeDialog(*app));

        // The accepted key: the success dialog, then the connection page.
        QQuickItem *field = app->waitForVisibleItem(u"keyField"_s);
        QVERIFY(field);
        field->setProperty("text", QString());
        QVERIFY(submitKey(*app, kKey));
        KORVEL_CHECK(verifyTexts(dialogItem(*app), app->window(), u"success dialog"_s, kAcceptedDialog, language));
        QVERIFY(closeDialog(*app));

        VPNAppState *state = connectionPageState(*app);
        QVERIFY(state);
        QTRY_VERIFY_WITH_TIMEOUT(state->hasServers(), 15000);
        QVERIFY(app->waitForVisibleItem(u"serverPickerHint"_s));
        if (english && row == u"en_US.UTF-8"_s)
            app->saveScreenshot(u"en-03-servers-listed"_s);
        KORVEL_CHECK(verifyScreen(*app, u"connection page"_s, QList<Text>(kConnectionPage) << kChooseServer, language));

        QVERIFY(chooseServer(*app, 0));
        QVERIFY(app->waitForVisibleItem(u"vpnToggleButton"_s));
        QTRY_VERIFY(!app->findItem(u"serverPicker"_s)->property("popup").value<QObject *>()->property("visible").toBool());
        KORVEL_CHECK(verifyScreen(*app, u"connection page with a server chosen"_s,
                                  QList<Text>(kConnectionPage) << serverChosen(state->latency()->figureFor(kAddress)) << kSwitchedOff, language));

        // Connected, with the real core.
        QVERIFY(app->click(app->findItem(u"vpnToggleButton"_s)));
        QTRY_VERIFY_WITH_TIMEOUT(state->statusText() == status::connected && state->core()->isCoreRunning(), 20000);
        if (english && row == u"en_US.UTF-8"_s)
            app->saveScreenshot(u"en-04-connected"_s);
        KORVEL_CHECK(verifyScreen(*app, u"connected page"_s,
                                  QList<Text>(kConnectionPage) << serverChosen(state->latency()->figureFor(kAddress)) << kSwitchedOn, language));

        // The tray's menu and tooltip, as the tray shows them.
        {
            AppSettings settings;
            TrayController tray(app->services(), &settings, app->window());
            QQmlComponent component(app->qmlEngine(), QUrl(u"qrc:/qt/qml/Korvel/qml/TrayIcon.qml"_s));
            std::unique_ptr<QObject> icon(
                component.createWithInitialProperties({{u"controller"_s, QVariant::fromValue(&tray)}}));
            QVERIFY2(icon, qPrintable(component.errorString()));
            QSet<QString> shown{icon->property("tooltip").toString()};
            QQmlListReference items(icon->property("menu").value<QObject *>(), "items");
            QVERIFY(items.isValid());
            for (qsizetype i = 0; i < items.count(); ++i) {
                if (const QString text = items.at(i)->property("text").toString(); !text.isEmpty())
                    shown.insert(text);
            }
            QCOMPARE(shown, expectedSet(trayMenu(), language));
        }

        QVERIFY(app->click(app->findItem(u"vpnToggleButton"_s)));
        QTRY_VERIFY_WITH_TIMEOUT(state->statusText() == status::notConnected && !state->core()->isCoreRunning(), 15000);

        // About page.
        QVERIFY(app->click(app->findItem(u"bottomBarAbout"_s)));
        QVERIFY(app->waitForVisibleItem(u"aboutTitle"_s));
        KORVEL_CHECK(verifyScreen(*app, u"about page"_s, aboutPage(), language));
    }
};

QTEST_MAIN(TestE2eLanguages)
#include "tst_e2e_languages.moc"
