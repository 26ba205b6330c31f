// Headless runs of the add-key page and the message dialogs through the whole client: the welcome
// screen opens the page, the page talks to the fake service over HTTPS, dialogs stack in the overlay.
#include "AppHarness.h"
#include "FakeService.h"
#include "SecureFakeService.h"

#include "app_services.h"
#include "services/serverce.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QQmlContext>
#include <QQmlExpression>
#include <QSignalSpy>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using korvel::ServiceClient;
using korvel::test::AppHarness;
using korvel::testing::FakeReply;
using korvel::testing::FakeRequest;
using korvel::testing::FakeService;
using korvel::testing::SecureFakeService;

namespace {

const QString successMessage =
    u"Ключ успешно принят! 🎉 Поздравляем! Теперь вы можете пользоваться VPN без ограничений."_s;
const QString notFoundMessage = u"Ошибка в ключе.\nКлюч не найден введите из личного кабинета или сканируйте."_s;
const QString inUseMessage = u"Ваш ключ используется.\nПожалуйста зайдите в ваш личный кабинет и создайте новый.\n"
                             u"Из личного кабинета вы может создать до 5 ключей"_s;
const QString notStoredMessage = u"Не удалось сохранить ключ на этом компьютере. Попробуйте ещё раз."_s;
const QString acceptedLink = u"vless://0f1e2d3c@ip_server:443?type=tcp#user@example.org"_s;

// Whether a shared library whose file name starts with `name` is mapped into this process.
bool isLoaded(const QByteArray &name)
{
    QFile maps(u"/proc/self/maps"_s);
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("/" + name);
}

} // namespace

Q_DECLARE_METATYPE(FakeReply)

class AddKeyUiTest : public QObject
{
    Q_OBJECT

private:
    SecureFakeService m_https;

    // Waits until the navigation stack has finished its transition.
    static bool settled(const AppHarness &app)
    {
        return AppHarness::waitForProperty(app.findObject(u"navigation"_s), "busy", false);
    }

    // Scrolls the page to its end, where the field and both buttons are in view.
    static bool scrollToEnd(const AppHarness &app)
    {
        QObject *scroll = app.findObject(u"addKeyScroll"_s);
        if (!scroll)
            return false;
        const qreal end = scroll->property("contentHeight").toReal() - scroll->property("height").toReal();
        scroll->setProperty("contentY", qMax<qreal>(0, end));
        AppHarness::wait(50);
        return app.isShown(app.findItem(u"addKeyContinueButton"_s, 0));
    }

    // Starts the client with no stored key, points it at the fake service and pushes the add-key page
    // over the welcome screen, the way the root screen opens it; scrolled to its field and buttons
    // unless told otherwise. The root screen's reaction to the page closing is not part of these runs.
    QQuickItem *openPage(AppHarness &app, bool scrolled = true)
    {
        app.setRootScreenTimers(50ms, 20ms);
        if (!app.start())
            return nullptr;
        auto *services = app.services();
        services->setServiceClient(
            new ServiceClient(m_https.service().origin(), m_https.ca().clientConfiguration(), services));
        if (!app.waitForVisibleItem(u"welcomeHaveKeyButton"_s)
            || !QTest::qWaitFor([&]() { return app.window()->size() == QSize(600, 610); }))
            return nullptr;
        QObject *navigation = app.findObject(u"navigation"_s);
        QQmlExpression push(qmlContext(navigation), navigation,
                            u"push(\"qrc:/qt/qml/Korvel/qml/AddKeyPage.qml\")"_s);
        auto *page = qobject_cast<QQuickItem *>(push.evaluate().value<QObject *>());
        if (!page || !app.waitForVisibleItem(u"addKeyPage"_s) || !settled(app) || (scrolled && !scrollToEnd(app)))
            return nullptr;
        return page;
    }

    // The message dialogs still shown, in the order they were asked for (the last one is on top).
    static QList<QObject *> shownDialogs(const AppHarness &app)
    {
        QList<QObject *> shown;
        // The dialog host owns every dialog it opened.
        QObject *host = app.findObject(u"dialogHost"_s);
        if (!host)
            return shown;
        for (QObject *dialog : host->findChildren<QObject *>(u"messageDialog"_s, Qt::FindDirectChildrenOnly))
            if (dialog->property("visible").toBool())
                shown << dialog;
        return shown;
    }

    // Waits until exactly `count` dialogs are shown and the top one has finished opening.
    static QObject *waitForDialogs(const AppHarness &app, int count)
    {
        QObject *top = nullptr;
        (void)QTest::qWaitFor([&]() {
            const QList<QObject *> shown = shownDialogs(app);
            top = shown.size() == count && count > 0 ? shown.last() : nullptr;
            return top && top->property("opened").toBool();
        }, 5000);
        return top;
    }

    static QQuickItem *part(QObject *dialog, const char *name)
    {
        return dialog ? dialog->findChild<QQuickItem *>(QString::fromLatin1(name)) : nullptr;
    }

    static QRectF sceneRect(QQuickItem *item)
    {
        return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    }

    // Title, message and button row of a dialog: the link button at the left end and "ОК" at the
    // right end, or "ОК" alone at the left end; every button filled in the accent colour.
    static void verifyDialog(QObject *dialog, const QString &title, const QString &message, const QString &linkLabel)
    {
        QVERIFY(dialog);
        QCOMPARE(dialog->property("modal").toBool(), true);
        QCOMPARE(part(dialog, "messageDialogTitle")->property("text").toString(), title);
        QCOMPARE(part(dialog, "messageDialogMessage")->property("text").toString(), message);
        QCOMPARE(part(dialog, "messageDialogMessage")->property("textFormat").toInt(), int(Qt::PlainText));
        QQuickItem *ok = part(dialog, "messageDialogOkButton");
        QQuickItem *linkButton = part(dialog, "messageDialogLinkButton");
        QVERIFY(ok && linkButton);
        QCOMPARE(ok->property("text").toString(), u"ОК"_s);
        QVERIFY(ok->isVisible());

        const QRectF row = sceneRect(qobject_cast<QQuickItem *>(ok->parent()));
        if (linkLabel.isEmpty()) {
            QVERIFY(!linkButton->isVisible());
            QCOMPARE(sceneRect(ok).left(), row.left());
        } else {
            QVERIFY(linkButton->isVisible());
            QCOMPARE(linkButton->property("text").toString(), linkLabel);
            QCOMPARE(sceneRect(linkButton).left(), row.left());
            QCOMPARE(sceneRect(ok).right(), row.right());
        }
    }

    static bool clickDialogButton(const AppHarness &app, QObject *dialog, const char *name)
    {
        return app.click(part(dialog, name));
    }

private slots:
    void initTestCase()
    {
        QString why;
        QVERIFY2(m_https.start(&why), qPrintable(why));
    }

    void init()
    {
        m_https.service().clearReplies();
        m_https.service().clearRequests();
    }

    // The camera stack (the scanner's plug-in, Qt Multimedia, the decoder) stays out of the process until
    // the page first shows its scanner area. First in this file: once loaded, a plug-in stays.
    void scannerLoadsWithThePage()
    {
        AppHarness app;
        app.setRootScreenTimers(50ms, 20ms);
        QVERIFY(app.start());
        QVERIFY(app.waitForVisibleItem(u"welcomeHaveKeyButton"_s));
        QVERIFY(!isLoaded("libkorvel_scanner.so"));
        QVERIFY(!isLoaded("libQt6Multimedia.so"));
        QVERIFY(!isLoaded("libZXing.so"));

        QVERIFY(app.click(app.findItem(u"welcomeHaveKeyButton"_s)));
        QVERIFY(app.waitForVisibleItem(u"addKeyPage"_s));
        QVERIFY(app.findObject(u"qrScanner"_s));
        QVERIFY(isLoaded("libkorvel_scanner.so"));
        QVERIFY(isLoaded("libQt6Multimedia.so"));
    }

    // The page as laid out, with the field focused after the delay and the scanner area empty at its
    // full height (no camera here).
    void pageLayout()
    {
        AppHarness app;
        QVERIFY(openPage(app, false));

        QQuickItem *scanner = app.waitForVisibleItem(u"scannerArea"_s);
        QVERIFY(scanner);
        QCOMPARE(scanner->height(), 350.0);
        QQuickItem *heading = app.findItem(u"addKeyHeading"_s);
        QCOMPARE(heading->property("text").toString(), u"Добавление ключа доступа"_s);
        QCOMPARE(app.findItem(u"addKeyInstruction"_s)->property("text").toString(),
                 u"Чтобы добавить сервер Korvel WPN, отсканируйте QR код или вставьте ключ доступа в это поле:"_s);
        QQuickItem *field = app.findItem(u"keyField"_s);
        QCOMPARE(field->property("placeholderText").toString(), u"Номер подписки"_s);
        QTRY_VERIFY(field->hasActiveFocus());
        QVERIFY(!app.findItem(u"keyErrorLine"_s)->isVisible());

        QQuickItem *back = app.findItem(u"addKeyBackButton"_s);
        QQuickItem *next = app.findItem(u"addKeyContinueButton"_s);
        QCOMPARE(back->property("text").toString(), u"Назад"_s);
        QCOMPARE(next->property("text").toString(), u"Продолжить"_s);
        QVERIFY(sceneRect(back).right() < sceneRect(next).left());
        // Items stand in order below the scanner area, the gaps scaled to the view.
        QVERIFY(sceneRect(scanner).bottom() < sceneRect(heading).top());
        QVERIFY(sceneRect(heading).bottom() < sceneRect(field).top());
        QVERIFY(sceneRect(field).bottom() < sceneRect(back).top());
        QVERIFY(!app.saveScreenshot(u"add_key_page"_s).isEmpty());

        // The page scrolls to its buttons.
        QVERIFY(scrollToEnd(app));
        QVERIFY(!app.saveScreenshot(u"add_key_page_scrolled"_s).isEmpty());
    }

    // An empty field shows the error line; typing keeps it; Enter never submits.
    void emptyFieldAndEnter()
    {
        AppHarness app;
        QVERIFY(openPage(app));
        app.clearConsoleLines();

        QVERIFY(app.click(app.findItem(u"addKeyContinueButton"_s)));
        QQuickItem *error = app.waitForVisibleItem(u"keyErrorLine"_s);
        QVERIFY(error);
        QCOMPARE(error->property("text").toString(), u"Поле не может быть пустым"_s);
        QCOMPARE(app.consoleLines(), QStringList{u"controller key="_s});
        QVERIFY(scrollToEnd(app));
        QVERIFY(!app.saveScreenshot(u"add_key_page_error"_s).isEmpty());

        QQuickItem *field = app.findItem(u"keyField"_s);
        QVERIFY(app.typeText(field, u"abc"_s));
        app.pressKey(Qt::Key_Return);
        app.pressKey(Qt::Key_Enter);
        AppHarness::wait(300);
        QCOMPARE(field->property("text").toString(), u"abc"_s);
        QVERIFY(app.isShown(app.findItem(u"keyErrorLine"_s, 0)));
        QCOMPARE(app.countConsoleLines(u"controller key="_s), 1);
        QVERIFY(m_https.service().requests().isEmpty());
        QVERIFY(app.readDocumentsFile(u"token.txt"_s).isEmpty());
    }

    // Acceptance: both files written, the page closes, the root screen shows the tabbed view and the
    // success dialog stands above it with only "ОК", at the left end.
    void acceptedKeyClosesPageAndCongratulates()
    {
        m_https.service().setKeyReply(u"KEY-1"_s, FakeReply::accepted(acceptedLink));
        AppHarness app;
        QQuickItem *page = openPage(app);
        QVERIFY(page);
        QSignalSpy closed(page, SIGNAL(closed()));

        QVERIFY(app.typeText(app.findItem(u"keyField"_s), u"  KEY-1 "_s));
        QVERIFY(app.click(app.findItem(u"addKeyContinueButton"_s)));

        QObject *dialog = waitForDialogs(app, 1);
        verifyDialog(dialog, u"Поздравляем!"_s, successMessage, QString());
        QVERIFY(app.waitForItemGone(u"addKeyPage"_s));
        QCOMPARE(closed.size(), 1);
        QVERIFY(app.waitForVisibleItem(u"welcomeHaveKeyButton"_s));
        QCOMPARE(app.readDocumentsFile(u"token.txt"_s), QByteArray("KEY-1"));
        QCOMPARE(app.readDocumentsFile(u"info.txt"_s), acceptedLink.toUtf8());
        AppHarness::wait(100);
        QVERIFY(!app.saveScreenshot(u"dialog_success"_s).isEmpty());
        // The 🎉 is drawn in colour from the emoji font, not as an empty box: the message holds warm,
        // saturated pixels (its text is dark, the accent is teal).
        QQuickItem *message = app.findItem(u"messageDialogMessage"_s);
        QVERIFY(message);
        const QRect area = message->mapRectToScene(message->boundingRect()).toAlignedRect();
        const QImage shot = app.grab().copy(area);
        int warm = 0;
        for (int y = 0; y < shot.height(); ++y) {
            for (int x = 0; x < shot.width(); ++x) {
                const QColor colour = shot.pixelColor(x, y);
                warm += colour.hsvSaturation() > 120 && colour.value() > 120 && colour.hsvHue() >= 0 && colour.hsvHue() <= 70;
            }
        }
        QVERIFY2(warm > 20, qPrintable(u"the emoji is not drawn in colour (%1 warm pixels)"_s.arg(warm)));

        QVERIFY(clickDialogButton(app, dialog, "messageDialogOkButton"));
        QTRY_VERIFY(shownDialogs(app).isEmpty());
        for (const QString &line : app.consoleLines())
            QVERIFY2(!line.contains(u"KEY-1"_s) && !line.contains(u"0f1e2d3c"_s), qPrintable(line));
    }

    void refusedKey_data()
    {
        QTest::addColumn<FakeReply>("reply");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("screenshot");
        QTest::newRow("key in use") << FakeReply::detail(u"id is used"_s) << inUseMessage << u"dialog_key_in_use"_s;
        QTest::newRow("key not found") << FakeReply::detail(u"token key not found"_s, 404) << notFoundMessage
                                       << u"dialog_key_not_found"_s;
    }

    // A refusal keeps the page open under an error dialog whose link button opens the login page and
    // leaves the dialog open; "ОК" closes it.
    void refusedKey()
    {
        QFETCH(FakeReply, reply);
        QFETCH(QString, message);
        QFETCH(QString, screenshot);
        m_https.service().setKeyReply(u"KEY-2"_s, reply);
        AppHarness app;
        QVERIFY(openPage(app));

        QVERIFY(app.typeText(app.findItem(u"keyField"_s), u"KEY-2"_s));
        QVERIFY(app.click(app.findItem(u"addKeyContinueButton"_s)));
        QObject *dialog = waitForDialogs(app, 1);
        verifyDialog(dialog, u"Ошибка"_s, message, u"Добавить ключ"_s);
        QVERIFY(!app.saveScreenshot(screenshot).isEmpty());

        const QString login = app.services()->siteOrigin() + u"/login"_s;
        QVERIFY(clickDialogButton(app, dialog, "messageDialogLinkButton"));
        QTRY_COMPARE(app.launchedUrls(), QStringList{login});
        QVERIFY(clickDialogButton(app, dialog, "messageDialogLinkButton"));
        QTRY_COMPARE(app.launchedUrls(), (QStringList{login, login}));
        QCOMPARE(shownDialogs(app), QList<QObject *>{dialog});

        QVERIFY(clickDialogButton(app, dialog, "messageDialogOkButton"));
        QTRY_VERIFY(shownDialogs(app).isEmpty());
        QVERIFY(app.isShown(app.findItem(u"addKeyPage"_s, 0)));
        QCOMPARE(app.readDocumentsFile(u"token.txt"_s), QByteArray("KEY-2"));
        QVERIFY(app.readDocumentsFile(u"info.txt"_s).isEmpty());
    }

    // The link of an accepted key cannot be stored: the page stays open with an error dialog.
    void unstorableLinkKeepsPageOpen()
    {
        m_https.service().setKeyReply(u"KEY-3"_s, FakeReply::accepted(acceptedLink));
        AppHarness app;
        QVERIFY(QDir(app.documentsDirectory()).mkdir(u"info.txt"_s));
        QVERIFY(openPage(app));

        QVERIFY(app.typeText(app.findItem(u"keyField"_s), u"KEY-3"_s));
        QVERIFY(app.click(app.findItem(u"addKeyContinueButton"_s)));
        QObject *dialog = waitForDialogs(app, 1);
        verifyDialog(dialog, u"Ошибка"_s, notStoredMessage, u"Добавить ключ"_s);
        QVERIFY(!app.saveScreenshot(u"dialog_link_not_stored"_s).isEmpty());
        QVERIFY(app.isShown(app.findItem(u"addKeyPage"_s, 0)));
    }

    // "Назад" and the back arrow close the page without storing or asking anything.
    void backClosesPage_data()
    {
        QTest::addColumn<QString>("control");
        QTest::newRow("Назад") << u"addKeyBackButton"_s;
        QTest::newRow("back arrow") << u"addKeyBackArrow"_s;
    }

    void backClosesPage()
    {
        QFETCH(QString, control);
        AppHarness app;
        QQuickItem *page = openPage(app);
        QVERIFY(page);
        QSignalSpy closed(page, SIGNAL(closed()));
        QVERIFY(app.typeText(app.findItem(u"keyField"_s), u"KEY-4"_s));
        if (control == u"addKeyBackArrow"_s)
            app.findObject(u"addKeyScroll"_s)->setProperty("contentY", 0);
        QVERIFY(app.click(app.findItem(control)));
        QVERIFY(app.waitForItemGone(u"addKeyPage"_s));
        QCOMPARE(closed.size(), 1);
        QVERIFY(m_https.service().requests().isEmpty());
        QVERIFY(app.readDocumentsFile(u"token.txt"_s).isEmpty());
        QVERIFY(!app.waitForConsoleLine(u"controller key="_s, 200));
    }

    // Closed before its check answers: no dialog, nothing more closed, the accepted link stored.
    void closedWhileChecking()
    {
        m_https.service().setKeyReply(u"KEY-5"_s, FakeReply::accepted(acceptedLink).withDelay(300ms));
        AppHarness app;
        QQuickItem *page = openPage(app);
        QVERIFY(page);
        QSignalSpy closed(page, SIGNAL(closed()));
        QVERIFY(app.typeText(app.findItem(u"keyField"_s), u"KEY-5"_s));
        QVERIFY(app.click(app.findItem(u"addKeyContinueButton"_s)));
        QTRY_COMPARE(m_https.service().requests().size(), 1);
        QVERIFY(app.click(app.findItem(u"addKeyBackButton"_s)));

        QVERIFY(app.waitForConsoleLine(u"Продолжить нажато"_s));
        QCOMPARE(app.readDocumentsFile(u"info.txt"_s), acceptedLink.toUtf8());
        AppHarness::wait(200);
        QVERIFY(shownDialogs(app).isEmpty());
        QCOMPARE(closed.size(), 1);
    }

    // Each result the scanner delivers is shown in the field as decoded and submitted at once; after a
    // refusal every further delivery gives another dialog.
    void scannerResultsAreSubmitted()
    {
        m_https.service().setKeyReply(u"KEY-6"_s, FakeReply::detail(u"id is used"_s));
        AppHarness app;
        QVERIFY(openPage(app));
        QObject *scanner = app.findObject(u"qrScanner"_s);
        QVERIFY(scanner);
        QCOMPARE(scanner->property("cameraAvailable").toBool(), false);

        const QString scanned = u" KEY-6\n"_s;
        QVERIFY(QMetaObject::invokeMethod(scanner, "resultDelivered", Q_ARG(QString, scanned)));
        QObject *first = waitForDialogs(app, 1);
        verifyDialog(first, u"Ошибка"_s, inUseMessage, u"Добавить ключ"_s);
        QCOMPARE(app.findItem(u"keyField"_s)->property("text").toString(), scanned);

        QVERIFY(QMetaObject::invokeMethod(scanner, "resultDelivered", Q_ARG(QString, scanned)));
        QVERIFY(waitForDialogs(app, 2));
        QCOMPARE(m_https.service().requests().size(), 2);
        for (const FakeRequest &request : m_https.service().requests())
            QCOMPARE(request.key, u"KEY-6"_s);
        QCOMPARE(app.countConsoleLines(u"result qr = "_s), 2);
        QCOMPARE(app.readDocumentsFile(u"token.txt"_s), QByteArray("KEY-6"));
    }

    // Dialogs stack in the order asked; "ОК" and a click outside close only the top one.
    void dialogsStack()
    {
        AppHarness app;
        app.setRootScreenTimers(50ms, 20ms);
        QVERIFY(app.start());
        QVERIFY(app.waitForVisibleItem(u"welcomeHaveKeyButton"_s));
        QTRY_COMPARE(app.window()->size(), QSize(600, 610));

        auto *dialogs = app.services()->dialogs();
        dialogs->showConnectionPageDialog(u"Ваш ключ не активен"_s);
        QObject *first = waitForDialogs(app, 1);
        verifyDialog(first, u"Ошибка"_s, u"Ваш ключ не активен"_s, u"Продлить"_s);
        QVERIFY(!app.saveScreenshot(u"dialog_connection_page"_s).isEmpty());
        dialogs->showAddKeyPageDialog(u"Второе сообщение"_s, u"Ошибка "_s);
        dialogs->showAddKeyPageDialog(u"Третье сообщение"_s);
        QObject *third = waitForDialogs(app, 3);
        QObject *second = shownDialogs(app).at(1);
        QCOMPARE(shownDialogs(app).first(), first);
        verifyDialog(second, u"Ошибка "_s, u"Второе сообщение"_s, QString());
        verifyDialog(third, u"Ошибка"_s, u"Третье сообщение"_s, u"Добавить ключ"_s);
        QVERIFY(!app.saveScreenshot(u"dialogs_stacked"_s).isEmpty());

        QVERIFY(clickDialogButton(app, third, "messageDialogOkButton"));
        QTRY_COMPARE(shownDialogs(app), (QList<QObject *>{first, second}));
        QTRY_VERIFY(second->property("opened").toBool());

        // A click on the dimmed background closes the top dialog only.
        QTest::mouseClick(app.window(), Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
        QTRY_COMPARE(shownDialogs(app), QList<QObject *>{first});
        QTest::mouseClick(app.window(), Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
        QTRY_VERIFY(shownDialogs(app).isEmpty());
        QVERIFY(app.launchedUrls().isEmpty());
    }
};

QTEST_MAIN(AddKeyUiTest)
#include "tst_add_key_ui.moc"
