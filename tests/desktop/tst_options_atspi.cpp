// The options page as a screen reader on the desktop gets it: the client runs on X (Xvfb) on a
// private session bus, where a stand-in for the desktop's accessibility service (org.a11y.Bus) says a
// screen reader is on and hands out an accessibility bus of the test's own. Qt's AT-SPI bridge joins
// that bus as it would the desktop's; an option reached and switched with the keyboard alone is read
// back over it (role, name, checked state), the way Orca reads it.
#include "AppHarness.h"
#include "DesktopBus.h"

#include <QDBusAbstractAdaptor>
#include <QProcess>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <optional>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using korvel::test::AppHarness;

namespace {

// AT-SPI's numbers for what the test looks for.
constexpr uint kRoleCheckBox = 7;
constexpr uint kRoleToggleButton = 62;
constexpr uint kRolePushButton = 43;
constexpr uint kRoleRadioButton = 44;
constexpr uint kRoleHeading = 83;
constexpr uint kStateChecked = 4;

const QString kAccessible = u"org.a11y.atspi.Accessible"_s;
const QString kRootPath = u"/org/a11y/atspi/accessible/root"_s;

struct NodeRef
{
    QString service;
    QString path;
};

const QDBusArgument &operator>>(const QDBusArgument &argument, NodeRef &node)
{
    QDBusObjectPath path;
    argument.beginStructure();
    argument >> node.service >> path;
    argument.endStructure();
    node.path = path.path();
    return argument;
}

// What a screen reader learns of one object.
struct Node
{
    uint role = 0;
    QString name;
    bool checked = false;
};

// A reader on the accessibility bus. The client answers on this thread's event loop, so every call
// is sent asynchronously and waited for with a bounded loop that keeps that loop running.
class AtSpiReader
{
public:
    explicit AtSpiReader(const QString &address)
        : m_bus(QDBusConnection::connectToBus(address, u"atspi-reader"_s))
    {
    }

    [[nodiscard]] bool isConnected() const { return m_bus.isConnected(); }

    // The client's bus name: the peer whose accessible root answers.
    std::optional<QString> findClient()
    {
        const auto names = call(QDBusMessage::createMethodCall(u"org.freedesktop.DBus"_s, u"/org/freedesktop/DBus"_s,
                                                               u"org.freedesktop.DBus"_s, u"ListNames"_s));
        if (!names)
            return std::nullopt;
        for (const QString &name : names->arguments().value(0).toStringList()) {
            if (!name.startsWith(u':') || name == m_bus.baseService())
                continue;
            if (role({name, kRootPath}))
                return name;
        }
        return std::nullopt;
    }

    std::optional<uint> role(const NodeRef &node)
    {
        const auto reply = call(QDBusMessage::createMethodCall(node.service, node.path, kAccessible, u"GetRole"_s));
        if (!reply)
            return std::nullopt;
        return reply->arguments().value(0).toUInt();
    }

    QString name(const NodeRef &node) { return textProperty(node, u"Name"_s); }
    QString description(const NodeRef &node) { return textProperty(node, u"Description"_s); }

    bool checked(const NodeRef &node)
    {
        const auto reply = call(QDBusMessage::createMethodCall(node.service, node.path, kAccessible, u"GetState"_s));
        if (!reply)
            return false;
        const QDBusArgument argument = reply->arguments().value(0).value<QDBusArgument>();
        QList<uint> words;
        argument >> words;
        return !words.isEmpty() && (words.first() & (1U << kStateChecked));
    }

    QList<NodeRef> children(const NodeRef &node)
    {
        const auto reply = call(QDBusMessage::createMethodCall(node.service, node.path, kAccessible, u"GetChildren"_s));
        QList<NodeRef> found;
        if (!reply)
            return found;
        const QDBusArgument argument = reply->arguments().value(0).value<QDBusArgument>();
        argument.beginArray();
        while (!argument.atEnd()) {
            NodeRef child;
            argument >> child;
            found.append(child);
        }
        argument.endArray();
        return found;
    }

    // The first object below `root` with this name, searched breadth first (bounded).
    std::optional<NodeRef> findByName(const NodeRef &root, const QString &wanted)
    {
        QList<NodeRef> queue{root};
        for (int visited = 0; !queue.isEmpty() && visited < 3000; ++visited) {
            const NodeRef node = queue.takeFirst();
            if (name(node) == wanted)
                return node;
            queue.append(children(node));
        }
        return std::nullopt;
    }

private:
    QString textProperty(const NodeRef &node, const QString &property)
    {
        QDBusMessage get = QDBusMessage::createMethodCall(node.service, node.path, u"org.freedesktop.DBus.Properties"_s,
                                                          u"Get"_s);
        get << kAccessible << property;
        const auto reply = call(get);
        return reply ? reply->arguments().value(0).value<QDBusVariant>().variant().toString() : QString();
    }

    std::optional<QDBusMessage> call(const QDBusMessage &message)
    {
        QDBusPendingCall pending = m_bus.asyncCall(message, 5000);
        if (!QTest::qWaitFor([&pending] { return pending.isFinished(); }, 6000))
            return std::nullopt;
        const QDBusMessage reply = pending.reply();
        if (reply.type() != QDBusMessage::ReplyMessage)
            return std::nullopt;
        return reply;
    }

    QDBusConnection m_bus;
};

QString focusedName(const AppHarness &app)
{
    for (QQuickItem *item = app.window()->activeFocusItem(); item; item = item->parentItem()) {
        if (!item->objectName().isEmpty())
            return item->objectName();
    }
    return {};
}

bool tabTo(AppHarness &app, const QString &objectName)
{
    QStringList passed;
    for (int press = 0; press < 40; ++press) {
        if (focusedName(app) == objectName)
            return true;
        passed << focusedName(app);
        app.pressKey(Qt::Key_Tab);
        QTest::qWait(30);
    }
    qWarning() << "focus passed" << passed;
    return focusedName(app) == objectName;
}

} // namespace

// The desktop's accessibility service: where the accessibility bus is, and that a screen reader runs.
class A11yBusAdaptor : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.a11y.Bus")
public:
    A11yBusAdaptor(QObject *parent, QString address)
        : QDBusAbstractAdaptor(parent)
        , m_address(std::move(address))
    {
    }

public slots:
    QString GetAddress() { return m_address; }

private:
    QString m_address;
};

class A11yStatusAdaptor : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.a11y.Status")
    Q_PROPERTY(bool IsEnabled READ isEnabled)
    Q_PROPERTY(bool ScreenReaderEnabled READ isEnabled)
public:
    explicit A11yStatusAdaptor(QObject *parent)
        : QDBusAbstractAdaptor(parent)
    {
    }
    [[nodiscard]] bool isEnabled() const { return true; }
};

class TestOptionsAtSpi : public QObject
{
    Q_OBJECT

    QProcess m_a11yBus;
    QString m_a11yAddress;
    std::unique_ptr<QObject> m_a11yService;

    // The client with a key, its options page opened from the bottom bar with the keyboard.
    static bool openOptionsPage(AppHarness &app)
    {
        app.setRootScreenTimers(50ms, 20ms);
        if (!app.writeDocumentsFile(u"info.txt"_s, "vless://0f1e2d3c@ip_server:443?type=tcp#user@example.com")
            || !app.start() || !app.waitForVisibleItem(u"bottomBarSettings"_s, 15000))
            return false;
        // Without a window manager the window is given the input focus here.
        app.window()->requestActivate();
        if (!QTest::qWaitForWindowActive(app.window()) || !tabTo(app, u"bottomBarSettings"_s))
            return false;
        app.pressKey(Qt::Key_Space);
        return app.waitForVisibleItem(u"option_connectAtStart"_s);
    }

    // The client's accessible root, as a screen reader finds it on the accessibility bus.
    static std::optional<NodeRef> clientRoot(AtSpiReader &reader)
    {
        std::optional<QString> client;
        if (!reader.isConnected() || !QTest::qWaitFor([&] { return (client = reader.findClient()).has_value(); }, 15000))
            return std::nullopt;
        return NodeRef{*client, kRootPath};
    }

private slots:
    void initTestCase()
    {
        if (!QDBusConnection::sessionBus().isConnected())
            QSKIP("no session bus: run under dbus-run-session (through ctest)");
        if (QGuiApplication::platformName() != u"xcb"_s)
            QSKIP("the AT-SPI bridge needs the X platform (run through ctest: Xvfb)");
        m_a11yBus.start(u"dbus-daemon"_s, {u"--session"_s, u"--nofork"_s, u"--print-address=1"_s});
        QVERIFY(m_a11yBus.waitForStarted(10000));
        QVERIFY(QTest::qWaitFor([this] { return m_a11yBus.canReadLine(); }, 10000));
        m_a11yAddress = QString::fromLocal8Bit(m_a11yBus.readLine()).trimmed();
        QVERIFY(!m_a11yAddress.isEmpty());
        m_a11yService = std::make_unique<QObject>();
        new A11yBusAdaptor(m_a11yService.get(), m_a11yAddress);
        new A11yStatusAdaptor(m_a11yService.get());
        QVERIFY(korvel::testing::publishStandIn(m_a11yService.get(), u"/org/a11y/bus"_s, u"org.a11y.Bus"_s,
                                                QDBusConnection::ExportAdaptors));
    }

    void cleanupTestCase()
    {
        if (m_a11yService)
            korvel::testing::withdrawStandIn(m_a11yService.get(), u"/org/a11y/bus"_s, u"org.a11y.Bus"_s);
        m_a11yBus.terminate();
        m_a11yBus.waitForFinished(5000);
    }

    // Tab to "Настройки", Space, Tab to the option, Space: the screen reader reads a check box by
    // the option's name, checked; Space again: not checked. The setting follows.
    void optionSwitchedWithTheKeyboardIsReadBack()
    {
        AppHarness app;
        QVERIFY(openOptionsPage(app));
        QVERIFY(tabTo(app, u"option_connectAtStart"_s));

        AtSpiReader reader(m_a11yAddress);
        const auto root = clientRoot(reader);
        QVERIFY(root);
        const auto option = reader.findByName(*root, u"Подключаться при запуске"_s);
        QVERIFY2(option, "the option is not in the accessibility tree");
        const auto role = reader.role(*option);
        QVERIFY(role && (*role == kRoleCheckBox || *role == kRoleToggleButton));
        QVERIFY(!reader.checked(*option));

        QQuickItem *control = app.findItem(u"option_connectAtStart"_s);
        app.pressKey(Qt::Key_Space);
        QTRY_VERIFY(control->property("checked").toBool());
        QTRY_VERIFY(reader.checked(*option));
        app.pressKey(Qt::Key_Space);
        QTRY_VERIFY(!control->property("checked").toBool());
        QTRY_VERIFY(!reader.checked(*option));
    }

    // "Мимо VPN" with the keyboard alone, read back as a screen reader reads it: its heading, the
    // preset as a check box, an entry typed and added with Enter shown with its own "Убрать" button,
    // a bad entry's reason as the field's description and as a line of its own (nothing added), the
    // direction as two radio buttons, and the entry removed again.
    void routingSectionWithTheKeyboardIsReadBack()
    {
        AppHarness app;
        QVERIFY(openOptionsPage(app));
        AtSpiReader reader(m_a11yAddress);
        const auto clientTree = clientRoot(reader);
        QVERIFY(clientTree);
        const NodeRef root = *clientTree;
        const auto heading = reader.findByName(root, u"Мимо VPN"_s);
        QVERIFY2(heading, "the section's heading is not in the accessibility tree");
        QCOMPARE(reader.role(*heading), std::optional<uint>(kRoleHeading));

        QVERIFY(tabTo(app, u"option_russianSites"_s));
        const auto preset = reader.findByName(root, u"Российские сайты напрямую"_s);
        QVERIFY(preset);
        const auto presetRole = reader.role(*preset);
        QVERIFY(presetRole && (*presetRole == kRoleCheckBox || *presetRole == kRoleToggleButton));
        QVERIFY(!reader.checked(*preset));
        app.pressKey(Qt::Key_Space);
        QTRY_VERIFY(reader.checked(*preset));

        QVERIFY(tabTo(app, u"routingEntryField"_s));
        QQuickItem *field = app.findItem(u"routingEntryField"_s);
        QVERIFY(app.typeText(field, u"Госуслуги.РФ"_s));
        app.pressKey(Qt::Key_Return);
        QTRY_COMPARE(field->property("text").toString(), QString());
        std::optional<NodeRef> remove;
        QTRY_VERIFY((remove = reader.findByName(root, u"Убрать госуслуги.рф"_s)).has_value());
        QCOMPARE(reader.role(*remove), std::optional<uint>(kRolePushButton));
        QVERIFY(reader.findByName(root, u"госуслуги.рф"_s));

        // A range with host bits set: refused with its reason, the list as it was.
        QVERIFY(app.typeText(field, u"192.0.2.5/24"_s));
        app.pressKey(Qt::Key_Return);
        const QString reason = u"В диапазоне заданы биты адреса узла. Вероятно, вы имели в виду 192.0.2.0/24."_s;
        std::optional<NodeRef> fieldNode;
        QTRY_VERIFY((fieldNode = reader.findByName(root, u"Сайт, адрес или диапазон: госуслуги.рф, 192.0.2.0/24"_s)).has_value());
        QTRY_COMPARE(reader.description(*fieldNode), reason);
        QVERIFY(reader.findByName(root, reason));
        QCOMPARE(field->property("text").toString(), u"192.0.2.5/24"_s);
        QVERIFY(!app.findItem(u"routingEntry_1"_s, 200));
        // ...and on screen, not left below the window's edge under the field that keeps the focus.
        QQuickItem *refusal = app.findItem(u"routingEntryError"_s);
        QQuickItem *scroll = app.findItem(u"settingsScroll"_s);
        QVERIFY(refusal && scroll);
        const auto refusalInView = [refusal, scroll] {
            const QRectF shown = refusal->mapRectToItem(scroll, QRectF(0, 0, refusal->width(), refusal->height()));
            return refusal->isVisible() && shown.top() >= 0 && shown.bottom() <= scroll->height();
        };
        QTRY_VERIFY(refusalInView());

        const auto allBut = reader.findByName(root, u"Через VPN всё, кроме списка"_s);
        const auto onlyList = reader.findByName(root, u"Через VPN только список"_s);
        QVERIFY(allBut && onlyList);
        QCOMPARE(reader.role(*onlyList), std::optional<uint>(kRoleRadioButton));
        QVERIFY(reader.checked(*allBut));
        QVERIFY(!reader.checked(*onlyList));
        QVERIFY(tabTo(app, u"routing_onlyListed"_s));
        app.pressKey(Qt::Key_Space);
        QTRY_VERIFY(reader.checked(*onlyList));
        QTRY_VERIFY(!reader.checked(*allBut));

        QVERIFY(tabTo(app, u"routingRemove_0"_s));
        app.pressKey(Qt::Key_Space);
        QVERIFY(app.waitForItemGone(u"routingEntry_0"_s));
        QTRY_VERIFY(!reader.findByName(root, u"Убрать госуслуги.рф"_s));
    }
};

QTEST_MAIN(TestOptionsAtSpi)
#include "tst_options_atspi.moc"
