// The connection page's screen headless, against the fake service (no core): text that came from
// the service is shown as plain text and loads nothing; only a choice in the open picker changes the
// server.
#include "ClientBed.h"
#include "FakeService.h"
#include "SecureFakeService.h"

#include "server_latency.h"

#include <QQuickItem>
#include <QQuickWindow>
#include <QTcpServer>
#include <QTest>
#include <QWheelEvent>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using namespace korvel;
using namespace korvel::testing;

namespace {

// One constant for both uses: the fake service files its server list under this address, and the
// stored link carries it after the "#", so the two cannot drift apart.
const QString kEmail = u"user@example.org"_s;

// Walks the visual tree depth first and adds to `out` without clearing it. A hidden or fully
// transparent item ends the walk for its whole subtree, which matters for opacity: a child keeps
// its own opacity of 1 even under a parent at 0.
void collectShownTexts(QQuickItem *item, QList<QQuickItem *> &out)
{
    if (!item->isVisible() || item->opacity() <= 0.0)
        return;
    // Matched by class name because QQuickText is declared only in Qt's private headers. Types
    // derived from Text in QML match too, since inherits() looks at base classes.
    if (item->inherits("QQuickText"))
        out.append(item);
    for (QQuickItem *child : item->childItems())
        collectShownTexts(child, out);
}

// For the wheel values the test ignores the `key` and `text` columns, so those rows carry 0 and an
// empty string.
enum class Nudge { Key, WheelUp, WheelDown };

} // namespace

// The macro specialises a Qt template, so it has to stand outside the anonymous namespace.
Q_DECLARE_METATYPE(Nudge)

class TestVpnPageUi : public QObject
{
    Q_OBJECT

    SecureFakeService m_https;

    // A client with a stored key whose connection page has listed the service's servers.
    Client startWithServers(const QVariantList &servers, const QString &endDate = u"31.12.2030"_s)
    {
        // Set before the client starts, so the list is already in place whenever the client asks
        // for it. The service is shared by all tests, and each start replaces the reply the
        // previous one left for this address.
        m_https.service().setEmailReply(kEmail, FakeReply::serverList(servers, endDate));
        const QByteArray link = (u"vless://0f1e2d3c@ip_server:443?type=tcp#"_s + kEmail).toUtf8();
        auto app = startHarnessClient(QString(), m_https.service().origin(), m_https.ca().clientConfiguration(),
                                      1500ms, [link](AppHarness &harness) {
                                          return harness.writeDocumentsFile(u"token.txt"_s, "SUB-1")
                                              && harness.writeDocumentsFile(u"info.txt"_s, link);
                                      });
        VPNAppState *state = app ? connectionPageState(*app) : nullptr;
        // Failure of any stage comes back as a null client, so every caller checks the result
        // before using it.
        if (!state || !QTest::qWaitFor([state] { return state->hasServers(); }, 15000)
            || !app->waitForVisibleItem(u"serverPicker"_s))
            return nullptr;
        return app;
    }

    // The shown texts that hold `markup`; each must be drawn as plain text.
    static QStringList textsShowingMarkup(const AppHarness &app, const QString &markup)
    {
        QList<QQuickItem *> texts;
        collectShownTexts(app.window()->contentItem(), texts);
        QStringList shown;
        for (QQuickItem *text : std::as_const(texts)) {
            const QString value = text->property("text").toString();
            if (!value.contains(markup))
                continue;
            shown << value;
            // QVERIFY cannot be used here because it returns without a value. qFail only records
            // the failure and the loop goes on, so a caller that wants to stop has to ask
            // currentTestFailed().
            if (text->property("textFormat").toInt() != Qt::PlainText)
                QTest::qFail(qPrintable(u"not plain text: "_s + value), __FILE__, __LINE__);
        }
        return shown;
    }

    static QObject *popupOf(QQuickItem *picker)
    {
        // Callers read two properties of the popup: "opened" turns true only when the opening
        // transition is over, and "visible" turns false only when the closing one is.
        return picker->property("popup").value<QObject *>();
    }

private slots:
    // A failure here makes Qt Test skip the test functions, so none of them runs without the
    // service.
    void initTestCase()
    {
        QString why;
        QVERIFY2(m_https.start(&why), qPrintable(why));
    }

    // Markup in a location, an address or the end date shows literally, and an image in it is never
    // fetched: a listener on 127.0.0.1 stands where the image points.
    void serviceTextIsShownAsPlainText()
    {
        QTcpServer listener;
        // No port is given, so the system picks a free one; the image address below is built from
        // it.
        QVERIFY(listener.listen(QHostAddress::LocalHost));
        int requests = 0;
        connect(&listener, &QTcpServer::newConnection, this, [&] {
            // One signal may find several connections waiting, so the queue is drained until it
            // returns null.
            while (QTcpSocket *socket = listener.nextPendingConnection()) {
                ++requests;
                socket->close();
            }
        });
        // The image has two jobs: it is the bait for a fetch, and it is the marker by which
        // textsShowingMarkup() finds service text on the page.
        const QString image = u"<img src=\"http://127.0.0.1:%1/pixel.png\">"_s.arg(listener.serverPort());
        const QString location = u"<b>Амстердам</b>"_s + image;
        const QString address = u"<i>203.0.113.5</i>"_s + image;
        const QString endDate = u"<font color=\"red\">31.12.2030</font>"_s + image;

        auto app = startWithServers({serverRecord(address, location)}, endDate);
        QVERIFY(app);
        QVERIFY(chooseServer(*app, 0));
        QVERIFY(app->waitForVisibleItem(u"statusText"_s));
        QQuickItem *picker = app->findItem(u"serverPicker"_s);
        // The list may still be closing after the choice above, and a click at that moment could
        // miss the picker.
        QTRY_VERIFY(!popupOf(picker)->property("visible").toBool());
        QVERIFY(app->click(picker));
        QTRY_VERIFY(popupOf(picker)->property("opened").toBool());
        app->saveScreenshot(u"vpn-page-markup-open"_s);

        // Every text showing service data: in the open list, then in the closed picker and the status block.
        QStringList open = textsShowingMarkup(*app, image);
        // A string list's contains() compares whole entries, so the tags must be on screen exactly
        // as sent, with nothing stripped.
        QVERIFY2(open.contains(location), qPrintable(open.join(u" | "_s)));
        QVERIFY(open.contains(address + u"   "_s));

        QVERIFY(app->click(app->findItem(u"serverEntry0"_s)));
        QTRY_VERIFY(!popupOf(picker)->property("visible").toBool());
        // An image would be requested asynchronously. Running the event loop for half a second
        // gives a late request time to reach the listener before the count is checked.
        AppHarness::wait(500);
        app->saveScreenshot(u"vpn-page-markup-closed"_s);
        const QStringList closed = textsShowingMarkup(*app, image);
        QVERIFY2(closed.contains(location), qPrintable(closed.join(u" | "_s)));
        QVERIFY(closed.contains(address + u"   "_s));
        QVERIFY(closed.contains(u"Окончание подписки:\n"_s + endDate));
        // Picks up the failures that textsShowingMarkup() recorded for texts not drawn as plain
        // text.
        QVERIFY(!QTest::currentTestFailed());
        QCOMPARE(requests, 0);
    }

    void closedPickerKeepsTheServer_data()
    {
        QTest::addColumn<Nudge>("nudge");
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("text");
        QTest::newRow("Up") << Nudge::Key << int(Qt::Key_Up) << QString();
        QTest::newRow("Down") << Nudge::Key << int(Qt::Key_Down) << QString();
        QTest::newRow("Home") << Nudge::Key << int(Qt::Key_Home) << QString();
        QTest::newRow("End") << Nudge::Key << int(Qt::Key_End) << QString();
        QTest::newRow("PageUp") << Nudge::Key << int(Qt::Key_PageUp) << QString();
        QTest::newRow("PageDown") << Nudge::Key << int(Qt::Key_PageDown) << QString();
        // "h" begins "Helsinki", so a picker that selects by typed letter would leave Berlin on
        // this key.
        QTest::newRow("a typed letter") << Nudge::Key << int(Qt::Key_H) << u"h"_s;
        QTest::newRow("wheel up") << Nudge::WheelUp << 0 << QString();
        QTest::newRow("wheel down") << Nudge::WheelDown << 0 << QString();
    }

    // Arrows, wheel and letters on the closed picker neither switch servers nor restart anything:
    // the selection stays and no server change runs.
    void closedPickerKeepsTheServer()
    {
        QFETCH(Nudge, nudge);
        QFETCH(int, key);
        QFETCH(QString, text);
        auto app = startWithServers({serverRecord(u"203.0.113.5"_s, u"Amsterdam"_s),
                                     serverRecord(u"203.0.113.6"_s, u"Berlin"_s),
                                     serverRecord(u"203.0.113.7"_s, u"Helsinki"_s)});
        QVERIFY(app);
        VPNAppState *state = connectionPageState(*app);
        // Berlin is the middle of three servers, so a step in either direction has somewhere to go
        // and would be noticed.
        QVERIFY(chooseServer(*app, 1));
        QTRY_COMPARE(state->selectedIndex(), 1);
        QQuickItem *picker = app->findItem(u"serverPicker"_s);
        QTRY_VERIFY(!popupOf(picker)->property("visible").toBool());
        picker->forceActiveFocus(Qt::TabFocusReason);
        // Without focus the keys would go elsewhere and the test would pass without trying
        // anything.
        QTRY_VERIFY(picker->hasActiveFocus());

        int changes = 0;
        // Counts each rebuild that finds another server selected, which also catches a switch that
        // is undone before the final comparison.
        connect(state, &VPNAppState::rebuilt, this, [&] { changes += state->selectedIndex() != 1; });
        if (nudge == Nudge::Key) {
            QTest::sendKeyEvent(QTest::Press, app->window(), Qt::Key(key), text, Qt::NoModifier);
            QTest::sendKeyEvent(QTest::Release, app->window(), Qt::Key(key), text, Qt::NoModifier);
        } else {
            const QPointF at = picker->mapToScene(QPointF(picker->width() / 2, picker->height() / 2));
            // An angle delta of 120 is one notch of an ordinary wheel. The event goes to the
            // window, which delivers it to the item under the picker's centre.
            QWheelEvent wheel(at, app->window()->mapToGlobal(at), QPoint(), QPoint(0, nudge == Nudge::WheelUp ? 120 : -120),
                              Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
            QGuiApplication::sendEvent(app->window(), &wheel);
        }
        // There is no signal for "nothing happened", so a wrong reaction gets a fixed time to
        // show.
        AppHarness::wait(300);
        QCOMPARE(state->selectedIndex(), 1);
        QCOMPARE(state->selectedServer().value(u"url_address"_s).toString(), u"203.0.113.6"_s);
        QCOMPARE(changes, 0);
        QCOMPARE(picker->property("currentIndex").toInt(), 2); // after "Самый быстрый сервер"
        QVERIFY(!popupOf(picker)->property("visible").toBool());
    }

    void closedPickerShowsTheWholeChoice_data()
    {
        QTest::addColumn<QString>("entry"); // in the open list
        QTest::addColumn<QStringList>("shown");
        QTest::newRow("Самый быстрый сервер") << u"fastestServerEntry"_s << QStringList{u"Самый быстрый сервер"_s};
        // "нет ответа" is the widest figure.
        QTest::newRow("a server and its figure")
            << u"serverEntry0"_s << QStringList{u"Локальный сервер"_s, u"нет ответа"_s, u"203.0.113.5   "_s};
    }
    // The closed picker shows the chosen entry's name and figure whole: nothing is cut short or
    // drawn past the picker's edge.
    void closedPickerShowsTheWholeChoice()
    {
        QFETCH(QString, entry);
        QFETCH(QStringList, shown);
        auto app = startWithServers({serverRecord(u"203.0.113.5"_s, u"Локальный сервер"_s)});
        QVERIFY(app);
        VPNAppState *state = connectionPageState(*app);
        // The figure must have settled before anything is measured: with an earlier, narrower text
        // the widest case would go untested.
        QTRY_COMPARE_WITH_TIMEOUT(state->latency()->figureFor(u"203.0.113.5"_s), u"нет ответа"_s, 10000);
        QQuickItem *picker = app->findItem(u"serverPicker"_s);
        QVERIFY(app->click(picker));
        QVERIFY(app->click(app->waitForVisibleItem(entry)));
        QTRY_VERIFY(!popupOf(picker)->property("visible").toBool());
        QQuickItem *value = app->waitForVisibleItem(u"serverPickerValue"_s);
        QVERIFY(value);

        QList<QQuickItem *> texts;
        collectShownTexts(value, texts);
        QStringList found;
        const QQuickItem *box = value->parentItem();
        for (QQuickItem *text : std::as_const(texts)) {
            const QString label = text->property("text").toString();
            found << label;
            QVERIFY2(!text->property("truncated").toBool(), qPrintable(label));
            // Catches text that overflows without being elided. In a box 300 wide, a text drawn
            // from 200 with a width of 120 ends at 320 and fails, though "truncated" is false.
            const QRectF drawn = text->mapRectToItem(box, text->boundingRect());
            QVERIFY2(drawn.left() >= 0 && drawn.right() <= box->width(), qPrintable(label));
        }
        // Extra texts are allowed and order does not matter; each expected one must appear whole,
        // trailing spaces included.
        for (const QString &text : std::as_const(shown))
            QVERIFY2(found.contains(text), qPrintable(found.join(u" | "_s)));
    }

    // The open list is where the keyboard chooses: Space or Enter opens it, arrows move, Enter picks.
    void openListTakesArrowsAndEnter_data()
    {
        QTest::addColumn<int>("openKey");
        QTest::newRow("opened with Space") << int(Qt::Key_Space);
        QTest::newRow("opened with Enter") << int(Qt::Key_Return);
    }

    void openListTakesArrowsAndEnter()
    {
        QFETCH(int, openKey);
        auto app = startWithServers({serverRecord(u"203.0.113.5"_s, u"Amsterdam"_s),
                                     serverRecord(u"203.0.113.6"_s, u"Berlin"_s)});
        QVERIFY(app);
        VPNAppState *state = connectionPageState(*app);
        QQuickItem *picker = app->findItem(u"serverPicker"_s);
        picker->forceActiveFocus(Qt::TabFocusReason);
        QTRY_VERIFY(picker->hasActiveFocus());
        app->pressKey(openKey);
        QTRY_VERIFY(popupOf(picker)->property("opened").toBool());
        // Past "Самый быстрый сервер" and the first server.
        app->pressKey(Qt::Key_Down);
        app->pressKey(Qt::Key_Down);
        app->pressKey(Qt::Key_Down);
        AppHarness::wait(300);
        app->saveScreenshot(u"vpn-page-picker-keyboard"_s);
        // Moving the highlight must not choose by itself; the selection may appear only after
        // Enter below.
        QVERIFY(!state->hasSelectedServer());
        app->pressKey(Qt::Key_Return);
        QTRY_VERIFY(state->hasSelectedServer());
        // The rows are the fastest-server entry, Amsterdam and Berlin, so three presses of Down
        // end on Berlin, whose address this is.
        QCOMPARE(state->selectedServer().value(u"url_address"_s).toString(), u"203.0.113.6"_s);
        QTRY_VERIFY(!popupOf(picker)->property("visible").toBool());
    }
};

// The .moc include after this is needed because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestVpnPageUi)
#include "tst_vpn_page_ui.moc"
