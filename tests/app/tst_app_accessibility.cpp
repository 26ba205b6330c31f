// What a screen reader reads from the client: every screen of the first day walked with the
// accessibility bridge switched on at three moments (before App's scene is created, while it is being
// created, after it is complete). Each shown control and text must be in the accessibility tree with
// its role and a name equal to what it shows.
#include "AppHarness.h"
#include "FakeService.h"
#include "SecureFakeService.h"

#include "app_services.h"
#include "services/serverce.h"

#include <QAccessible>
#include <QGuiApplication>
#include <QHash>
#include <QPointer>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <algorithm>
#include <optional>

#include <private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using korvel::ServiceClient;
using korvel::test::AppHarness;
using korvel::testing::FakeReply;
using korvel::testing::SecureFakeService;

namespace {

const QString kGoodKey = u"SUB-77"_s;
const QString kEmail = u"user@example.org"_s;

enum class Moment { BeforeScene, WhileCreating, AfterComplete };

// Set in the process that walks one moment (see firstDayIsNamed).
const char *const kWalkVariable = "KORVEL_TEST_ACCESSIBILITY_WALK";

// Stops the test function when a helper's check has failed.
#define KORVEL_CHECK(call)                                                                           \
    do {                                                                                             \
        call;                                                                                        \
        if (QTest::currentTestFailed())                                                              \
            return;                                                                                  \
    } while (false)

// The platform's accessibility switched on or off, as the desktop's bridge does when a screen
// reader starts or stops (QAccessible::setActive alone tells the observers, not isActive()).
void setAccessibilityActive(bool active)
{
    QGuiApplicationPrivate::platformIntegration()->accessibility()->setActive(active);
}

// One object as a screen reader finds it walking down from the window.
struct Node
{
    QAccessible::Role role = QAccessible::NoRole;
    QString name;
};

void walk(QAccessibleInterface *node, QHash<QObject *, Node> &found, int depth = 0)
{
    if (!node || depth > 80)
        return;
    if (QObject *object = node->object())
        found.insert(object, {node->role(), node->text(QAccessible::Name)});
    for (int i = 0; i < node->childCount(); ++i)
        walk(node->child(i), found, depth + 1);
}

bool effectivelyVisible(const QQuickItem *item)
{
    for (; item; item = item->parentItem()) {
        if (!item->isVisible() || item->opacity() <= 0.0)
            return false;
    }
    return true;
}

bool inherits(const QObject *object, const char *className)
{
    return object && object->inherits(className);
}

// The control an item belongs to (its own text drawn inside a button, a picker, ...), if any.
const QQuickItem *enclosingControl(const QQuickItem *item)
{
    for (const QQuickItem *parent = item->parentItem(); parent; parent = parent->parentItem()) {
        if (inherits(parent, "QQuickAbstractButton") || inherits(parent, "QQuickComboBox")
            || inherits(parent, "QQuickTextField"))
            return parent;
    }
    return nullptr;
}

// Left out of the tree on purpose (Accessible.ignored): decoration, or lines an enclosing item reads.
bool ignoredOnPurpose(const QQuickItem *item)
{
    const auto children = item->children();
    return std::any_of(children.cbegin(), children.cend(), [](const QObject *child) {
        return child->inherits("QQuickAccessibleAttached") && child->property("ignored").toBool();
    });
}

void collect(QQuickItem *item, QList<QQuickItem *> &out)
{
    out.append(item);
    for (QQuickItem *child : item->childItems())
        collect(child, out);
}

// What the item shows to a sighted user, and the role a screen reader must announce for it.
struct Expected
{
    QAccessible::Role role = QAccessible::NoRole;
    QString name;
};

std::optional<Expected> expectedFor(const QQuickItem *item)
{
    const auto shownText = [item] { return item->property("text").toString(); };
    if (inherits(item, "QQuickComboBox")) {
        const QString shown = item->property("currentIndex").toInt() >= 0 ? item->property("displayText").toString()
                                                                            : QString();
        return Expected{QAccessible::ComboBox, shown};
    }
    if (inherits(item, "QQuickTextField"))
        return Expected{QAccessible::EditableText, item->property("placeholderText").toString()};
    if (inherits(item, "QQuickAbstractButton"))
        return Expected{QAccessible::NoRole, shownText()};
    if (inherits(item, "QQuickText") && !shownText().isEmpty() && !enclosingControl(item))
        return Expected{QAccessible::StaticText, shownText()};
    return std::nullopt;
}

// What the platform's bridge is told while it lives: each event's type with the object's role and
// name at that moment (the bridge reads them then, to tell the screen reader).
class BridgeRecorder
{
public:
    struct Event
    {
        QAccessible::Event type;
        QObject *object;
        QAccessible::Role role;
        QString name;
    };

    BridgeRecorder()
    {
        s_current = this;
        QAccessible::installUpdateHandler([](QAccessibleEvent *event) {
            QAccessibleInterface *node = event->accessibleInterface();
            if (s_current && node)
                s_current->m_events.append({event->type(), node->object(), node->role(), node->text(QAccessible::Name)});
        });
    }
    ~BridgeRecorder()
    {
        QAccessible::installUpdateHandler(nullptr);
        s_current = nullptr;
    }
    BridgeRecorder(const BridgeRecorder &) = delete;
    BridgeRecorder &operator=(const BridgeRecorder &) = delete;

    [[nodiscard]] bool told(QAccessible::Event type, const QObject *object, QAccessible::Role role, const QString &name) const
    {
        return std::any_of(m_events.cbegin(), m_events.cend(), [&](const Event &event) {
            return event.type == type && event.object == object && event.role == role && event.name == name;
        });
    }

private:
    static inline BridgeRecorder *s_current = nullptr;
    QList<Event> m_events;
};

} // namespace

Q_DECLARE_METATYPE(Moment)

class TestAppAccessibility : public QObject
{
    Q_OBJECT

    SecureFakeService m_https;

    // Checks every shown control and text of the window against what a screen reader reads.
    // `names` maps objectNames to the name a control must carry when it shows no text of its own
    // (icon buttons, the picker's entries) or shows more than its text says.
    static void verifyScreen(const AppHarness &app, const QString &screen, const QHash<QString, QString> &names = {})
    {
        QHash<QObject *, Node> tree;
        walk(QAccessible::queryAccessibleInterface(app.window()), tree);

        QList<QQuickItem *> items;
        collect(app.window()->contentItem(), items);
        int checked = 0;
        QStringList faults;
        for (QQuickItem *item : std::as_const(items)) {
            if (!effectivelyVisible(item) || ignoredOnPurpose(item))
                continue;
            std::optional<Expected> expected = expectedFor(item);
            if (!expected)
                continue;
            if (names.contains(item->objectName()))
                expected->name = names.value(item->objectName());
            const QString what = item->objectName().isEmpty() ? QString::fromLatin1(item->metaObject()->className())
                                                               : item->objectName();
            if (expected->name.isEmpty()) {
                faults << what + u": shows nothing to name it by"_s;
                continue;
            }
            ++checked;
            if (!tree.contains(item)) {
                faults << what + u": not in the accessibility tree"_s;
                continue;
            }
            const Node node = tree.value(item);
            if (node.name != expected->name)
                faults << u"%1: name \"%2\", shows \"%3\""_s.arg(what, node.name, expected->name);
            // A text may be announced as a heading or as a notification (checked by name where it
            // must be one).
            const bool announced = expected->role == QAccessible::StaticText
                && (node.role == QAccessible::Heading || node.role == QAccessible::Notification);
            if (expected->role != QAccessible::NoRole && node.role != expected->role && !announced)
                faults << u"%1: role %2, expected %3"_s.arg(what).arg(int(node.role)).arg(int(expected->role));
            if (node.role == QAccessible::NoRole || node.role == QAccessible::Client)
                faults << u"%1: no role"_s.arg(what);
        }
        QVERIFY2(faults.isEmpty(), qPrintable(screen + u":\n  "_s + faults.join(u"\n  "_s)));
        QVERIFY2(checked > 0, qPrintable(screen + u": nothing checked"_s));
    }

    // The named items must be read by their role and name (things a sighted user sees without text:
    // pictures, the scanner area).
    static void verifyNamed(const AppHarness &app, const QString &objectName, QAccessible::Role role, const QString &name)
    {
        QQuickItem *item = app.findItem(objectName);
        QVERIFY2(item, qPrintable(objectName));
        QAccessibleInterface *node = QAccessible::queryAccessibleInterface(item);
        QVERIFY2(node, qPrintable(objectName));
        QCOMPARE(node->role(), role);
        QCOMPARE(node->text(QAccessible::Name), name);
    }

private slots:
    void initTestCase()
    {
        if (!qEnvironmentVariableIsSet(kWalkVariable))
            return;
        QString why;
        QVERIFY2(m_https.start(&why), qPrintable(why));
        m_https.service().setDefaultKeyReply(FakeReply::detail(u"token key not found"_s));
        m_https.service().setKeyReply(kGoodKey, FakeReply::accepted(u"vless://0f1e2d3c@ip_server:443?type=tcp#"_s + kEmail));
        m_https.service().setEmailReply(kEmail, FakeReply::serverList(
            {QVariantMap{{u"url_address"_s, u"203.0.113.5"_s}, {u"location"_s, u"Амстердам"_s}},
             QVariantMap{{u"url_address"_s, u"203.0.113.6"_s}, {u"location"_s, u"Хельсинки"_s}}},
            u"31.12.2030"_s));
    }

    void cleanup()
    {
        setAccessibilityActive(false);
    }

    void firstDayIsNamed_data()
    {
        QTest::addColumn<Moment>("moment");
        QTest::newRow("active before the scene") << Moment::BeforeScene;
        QTest::newRow("activated while the scene is created") << Moment::WhileCreating;
        QTest::newRow("activated after the scene is complete") << Moment::AfterComplete;
    }

    // Each moment runs in a process of its own, as a real start does: what Qt Quick remembers about
    // accessibility from one moment must not decide the next.
    void firstDayIsNamed()
    {
        if (!qEnvironmentVariableIsSet(kWalkVariable)) {
            QProcess walk;
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QString::fromLatin1(kWalkVariable), u"1"_s);
            walk.setProcessEnvironment(environment);
            walk.setProcessChannelMode(QProcess::MergedChannels);
            walk.start(QCoreApplication::applicationFilePath(),
                       {u"firstDayIsNamed:"_s + QString::fromUtf8(QTest::currentDataTag())});
            QVERIFY(walk.waitForFinished(300000));
            const QString output = QString::fromUtf8(walk.readAll());
            QVERIFY2(walk.exitStatus() == QProcess::NormalExit && walk.exitCode() == 0, qPrintable(output));
            return;
        }
        QFETCH(Moment, moment);
        AppHarness app;
        app.setRootScreenTimers(1500ms, 20ms);
        if (moment == Moment::BeforeScene)
            setAccessibilityActive(true);
        // App's root item joins the window before its creation completes.
        QMetaObject::Connection creating;
        if (moment == Moment::WhileCreating) {
            creating = connect(app.window()->contentItem(), &QQuickItem::childrenChanged, this, [&creating] {
                QObject::disconnect(creating);
                setAccessibilityActive(true);
            });
        }
        QVERIFY(app.start());
        auto *services = app.services();
        QVERIFY(services);
        services->setServiceClient(
            new ServiceClient(m_https.service().origin(), m_https.ca().clientConfiguration(), services));
        QVERIFY(app.waitForVisibleItem(u"splashLogo"_s));
        if (moment == Moment::AfterComplete)
            setAccessibilityActive(true);
        QVERIFY(QAccessible::isActive());

        // Splash.
        KORVEL_CHECK(verifyNamed(app, u"splashLogo"_s, QAccessible::Graphic, u"KORVEL VPN"_s));

        // Welcome screen.
        QQuickItem *haveKey = app.waitForVisibleItem(u"welcomeHaveKeyButton"_s);
        QVERIFY(haveKey);
        KORVEL_CHECK(verifyScreen(app, u"welcome"_s));
        KORVEL_CHECK(verifyNamed(app, u"welcomeLogo"_s, QAccessible::Graphic, u"KORVEL VPN"_s));

        // Add-key page, then its error line and the error dialog.
        QVERIFY(app.click(haveKey));
        QVERIFY(app.waitForVisibleItem(u"addKeyPage"_s));
        QVERIFY(AppHarness::waitForProperty(app.findObject(u"navigation"_s), "busy", false));
        const QHash<QString, QString> addKeyNames{{u"addKeyBackArrow"_s, u"Назад"_s}};
        KORVEL_CHECK(verifyScreen(app, u"add-key page"_s, addKeyNames));
        KORVEL_CHECK(verifyNamed(app, u"scannerArea"_s, QAccessible::Graphic, u"Камера не найдена"_s));
        KORVEL_CHECK(verifyNamed(app, u"addKeyHeading"_s, QAccessible::Heading, u"Добавление ключа доступа"_s));
        KORVEL_CHECK(verifyNamed(app, u"addKeyPage"_s, QAccessible::PageTab, u"KORVEL WPN"_s));
        QQuickItem *field = app.findItem(u"keyField"_s);
        QQuickItem *next = app.findItem(u"addKeyContinueButton"_s);
        QVERIFY(field && next);
        {
            // The error line is announced as it appears: the bridge hears it show, as a notification
            // with its text, which screen readers speak without the focus going there.
            BridgeRecorder bridge;
            QMetaObject::invokeMethod(next, "clicked");
            QQuickItem *errorLine = app.waitForVisibleItem(u"keyErrorLine"_s);
            QVERIFY(errorLine);
            QVERIFY2(bridge.told(QAccessible::ObjectShow, errorLine, QAccessible::Notification, u"Поле не может быть пустым"_s),
                     "the error line's showing was not told as a notification with its text");
        }
        KORVEL_CHECK(verifyNamed(app, u"keyErrorLine"_s, QAccessible::Notification, u"Поле не может быть пустым"_s));
        KORVEL_CHECK(verifyScreen(app, u"add-key page with its error line"_s, addKeyNames));

        field->setProperty("text", u"NOT-A-KEY"_s);
        QMetaObject::invokeMethod(field, "textEdited");
        QMetaObject::invokeMethod(next, "clicked");
        QVERIFY(app.waitForVisibleItem(u"messageDialogLinkButton"_s, 10000));
        QTRY_VERIFY(app.findObject(u"messageDialog"_s)->property("opened").toBool());
        KORVEL_CHECK(verifyScreen(app, u"error dialog"_s, addKeyNames));
        KORVEL_CHECK(verifyNamed(app, u"messageDialogTitle"_s, QAccessible::Heading, u"Ошибка"_s));

        QPointer<QObject> dialog = app.findObject(u"messageDialog"_s);
        QMetaObject::invokeMethod(app.findItem(u"messageDialogOkButton"_s), "clicked");
        QTRY_VERIFY(!dialog || !dialog->property("visible").toBool());

        // The accepted key: the success dialog above the tabbed view.
        field->setProperty("text", kGoodKey);
        QMetaObject::invokeMethod(field, "textEdited");
        QMetaObject::invokeMethod(next, "clicked");
        QVERIFY(app.waitForVisibleItem(u"bottomBar"_s, 10000));
        QTRY_VERIFY(app.findObject(u"messageDialog"_s)->property("opened").toBool());
        KORVEL_CHECK(verifyScreen(app, u"success dialog"_s, {{u"addKeyAction"_s, u"Добавить ключ"_s}}));
        dialog = app.findObject(u"messageDialog"_s);
        QMetaObject::invokeMethod(app.findItem(u"messageDialogOkButton"_s), "clicked");
        QTRY_VERIFY(!dialog || !dialog->property("visible").toBool());

        // Connection page: the picker's hint, its open list, then a chosen server and the status block.
        const QHash<QString, QString> vpnNames{{u"addKeyAction"_s, u"Добавить ключ"_s},
                                               {u"serverPicker"_s, u"Выберите сервер"_s}};
        QQuickItem *picker = app.waitForVisibleItem(u"serverPicker"_s, 10000);
        QVERIFY(picker);
        KORVEL_CHECK(verifyScreen(app, u"connection page"_s, vpnNames));
        KORVEL_CHECK(verifyNamed(app, u"vpnLogo"_s, QAccessible::Graphic, u"KORVEL VPN"_s));

        QVERIFY(app.click(picker));
        QVERIFY(app.waitForVisibleItem(u"serverEntry1"_s));
        QTRY_VERIFY(picker->property("popup").value<QObject *>()->property("opened").toBool());
        KORVEL_CHECK(verifyScreen(app, u"open picker"_s,
                     {{u"addKeyAction"_s, u"Добавить ключ"_s},
                      {u"serverPicker"_s, u"Выберите сервер"_s},
                      {u"fastestServerEntry"_s, u"Самый быстрый сервер"_s},
                      {u"serverEntry0"_s, u"Амстердам, 203.0.113.5, 1 GBPS, нет ответа"_s},
                      {u"serverEntry1"_s, u"Хельсинки, 203.0.113.6, 1 GBPS, нет ответа"_s}}));
        KORVEL_CHECK(verifyNamed(app, u"fastestServerEntry"_s, QAccessible::ListItem, u"Самый быстрый сервер"_s));
        // The figure is part of the name (servers off this machine answer nothing in tests).
        KORVEL_CHECK(verifyNamed(app, u"serverEntry1"_s, QAccessible::ListItem,
                                 u"Хельсинки, 203.0.113.6, 1 GBPS, нет ответа"_s));
        {
            // The open list is read by its name, not as an unnamed dialog.
            auto *popup = picker->property("popup").value<QObject *>();
            auto *list = popup->property("contentItem").value<QQuickItem *>();
            QVERIFY(list && list->parentItem());
            QAccessibleInterface *sheet = QAccessible::queryAccessibleInterface(list->parentItem());
            QVERIFY(sheet);
            QCOMPARE(sheet->role(), QAccessible::Dialog);
            QCOMPARE(sheet->text(QAccessible::Name), u"Список серверов"_s);
            QHash<QObject *, Node> tree;
            walk(QAccessible::queryAccessibleInterface(app.window()), tree);
            QCOMPARE(tree.value(list->parentItem()).name, u"Список серверов"_s);
        }
        QVERIFY(app.click(app.findItem(u"serverEntry1"_s)));
        QVERIFY(app.waitForVisibleItem(u"vpnToggleButton"_s));
        QTRY_VERIFY(!picker->property("popup").value<QObject *>()->property("visible").toBool());
        KORVEL_CHECK(verifyScreen(app, u"connection page with a server chosen"_s,
                     {{u"addKeyAction"_s, u"Добавить ключ"_s},
                      {u"serverPicker"_s, u"Хельсинки, 203.0.113.6, 1 GBPS, нет ответа"_s}}));

        // About page.
        QVERIFY(app.click(app.findItem(u"bottomBarAbout"_s)));
        QVERIFY(app.waitForVisibleItem(u"aboutTitle"_s));
        KORVEL_CHECK(verifyScreen(app, u"about page"_s));
        KORVEL_CHECK(verifyNamed(app, u"aboutTitle"_s, QAccessible::Heading, u"Korvel VPN"_s));
        KORVEL_CHECK(verifyNamed(app, u"aboutLink_person"_s, QAccessible::Button, u"Личный кабинет"_s));
        KORVEL_CHECK(verifyNamed(app, u"bottomBarAbout"_s, QAccessible::PageTab, u"О приложении"_s));

        // Options page: each option a check box named by what it shows.
        QVERIFY(app.click(app.findItem(u"bottomBarSettings"_s)));
        QVERIFY(app.waitForVisibleItem(u"option_closeToTray"_s));
        KORVEL_CHECK(verifyScreen(app, u"options page"_s));
        KORVEL_CHECK(verifyNamed(app, u"bottomBarSettings"_s, QAccessible::PageTab, u"Настройки"_s));
        for (const auto &[key, name] : {std::pair{u"launchAtLogin"_s, u"Запускать при входе в систему"_s},
                                        std::pair{u"connectAtStart"_s, u"Подключаться при запуске"_s},
                                        std::pair{u"closeToTray"_s, u"Сворачивать в трей при закрытии окна"_s}})
            KORVEL_CHECK(verifyNamed(app, u"option_"_s + key, QAccessible::CheckBox, name));
    }

    void focusOnFirstControlAtStart_data()
    {
        QTest::addColumn<bool>("keyStored");
        QTest::addColumn<QString>("first");
        QTest::newRow("welcome screen") << false << u"welcomeHaveKeyButton"_s;
        QTest::newRow("connection page") << true << u"addKeyAction"_s;
    }

    // Whichever screen the start shows, the keyboard is on its first control at once: Enter, Space
    // and Tab work without a click first. Also run on X without a window manager (see CMakeLists).
    void focusOnFirstControlAtStart()
    {
        QFETCH(bool, keyStored);
        QFETCH(QString, first);
        SecureFakeService https;
        QString why;
        QVERIFY2(https.start(&why), qPrintable(why));
        https.service().setEmailReply(kEmail, FakeReply::serverList(
            {QVariantMap{{u"url_address"_s, u"203.0.113.5"_s}, {u"location"_s, u"Амстердам"_s}}}, u"31.12.2030"_s));
        AppHarness app;
        app.setRootScreenTimers(50ms, 20ms);
        if (keyStored)
            QVERIFY(app.writeDocumentsFile(u"info.txt"_s, "vless://0f1e2d3c@ip_server:443?type=tcp#" + kEmail.toUtf8()));
        QVERIFY(app.start());
        app.services()->setServiceClient(
            new ServiceClient(https.service().origin(), https.ca().clientConfiguration(), app.services()));
        QQuickItem *control = app.waitForVisibleItem(first, 10000);
        QVERIFY(control);
        QTRY_VERIFY_WITH_TIMEOUT(control->hasActiveFocus(), 5000);
        QCOMPARE(app.window()->activeFocusItem(), control);
        QTRY_VERIFY_WITH_TIMEOUT(QGuiApplication::focusWindow() == app.window(), 5000);
        if (keyStored) {
            // Still there once the servers have come (the list must not take it away).
            QVERIFY(app.waitForVisibleItem(u"serverPicker"_s, 10000));
            QCOMPARE(app.window()->activeFocusItem(), control);
        }
    }
};


QTEST_MAIN(TestAppAccessibility)
#include "tst_app_accessibility.moc"
