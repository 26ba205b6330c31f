#include "korvel/engine/MethodChannel.h"
#include "korvel/engine/ViewController.h"

#include <QCoroTask>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace korvel::engine;
using namespace Qt::StringLiterals;

namespace {

struct Outcome
{
    bool done = false;
    QVariant value;
    QString errorCode;
};

// A coroutine awaiting one call, started and left running; its outcome fills in when it ends.
struct RunningCall
{
    std::shared_ptr<Outcome> outcome;
    QCoro::Task<> task;
};

RunningCall start(QCoro::Task<QVariant> call)
{
    auto outcome = std::make_shared<Outcome>();
    auto runner = [](QCoro::Task<QVariant> t, std::shared_ptr<Outcome> o) -> QCoro::Task<> {
        try {
            o->value = co_await t;
        } catch (const MethodCallError &e) {
            o->errorCode = e.code();
        }
        o->done = true;
    };
    return {outcome, runner(std::move(call), outcome)};
}

// Runs an awaitable call to completion on the event loop and hands back its value or error.
Outcome await(QCoro::Task<QVariant> task)
{
    RunningCall running = start(std::move(task));
    (void)QTest::qWaitFor([&running] { return running.outcome->done; }, 5000);
    return *running.outcome;
}

} // namespace

class TestMethodChannel : public QObject
{
    Q_OBJECT
private slots:
    void codecRoundTripsCallsAndReplies_data()
    {
        QTest::addColumn<QVariant>("arguments");
        QTest::newRow("none") << QVariant();
        QTest::newRow("text") << QVariant(u"Добавить ключ"_s);
        QTest::newRow("map") << QVariant(QVariantMap{{u"width"_s, 600}, {u"height"_s, 610.5}});
        QTest::newRow("list") << QVariant(QVariantList{1, u"a"_s, true});
    }
    void codecRoundTripsCallsAndReplies()
    {
        QFETCH(QVariant, arguments);
        const auto call = MethodCodec::decodeCall(MethodCodec::encodeCall({u"setSize"_s, arguments}));
        QVERIFY(call);
        QCOMPARE(call->method, u"setSize"_s);
        QCOMPARE(call->arguments, arguments);

        const auto ok = MethodCodec::decodeResponse(MethodCodec::encodeResponse(MethodResponse::success(arguments)));
        QVERIFY(ok.ok);
        QCOMPARE(ok.value, arguments);
        const auto failed = MethodCodec::decodeResponse(MethodCodec::encodeResponse(MethodResponse::failure(u"e"_s, u"m"_s)));
        QVERIFY(!failed.ok);
        QCOMPARE(failed.errorCode, u"e"_s);
        QCOMPARE(failed.errorMessage, u"m"_s);
    }

    // Only the answer given as the messenger goes counts as the engine ending; other failures are reported.
    void channelClosedIsTold_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("closed");
        QTest::newRow("closed") << QString::fromLatin1(kChannelClosedError) << true;
        QTest::newRow("no handler") << QString::fromLatin1(kNoHandlerError) << false;
        QTest::newRow("handler's own error") << u"channel_closed_by_peer"_s << false;
    }
    void channelClosedIsTold()
    {
        QFETCH(QString, code);
        QFETCH(bool, closed);
        QCOMPARE(isChannelClosed(MethodCallError(code, u"m"_s)), closed);
        QVERIFY(!isChannelClosed(std::runtime_error("channel_closed: not a method call error")));
    }

    void garbageIsRejectedNotCrashed()
    {
        QVERIFY(!MethodCodec::decodeCall(QByteArray("\xff\x00garbage", 9)));
        QVERIFY(!MethodCodec::decodeResponse(QByteArray()).ok);
    }

    void callReachesHandlerAndAnswersLater()
    {
        BinaryMessenger messenger;
        MethodChannel channel(&messenger, u"zeltrun"_s);
        QString seenMethod;
        channel.setMethodCallHandler([&](const MethodCall &call, const MethodResult &result) {
            seenMethod = call.method;
            result.success(u"/opt/core"_s);
        });

        bool answered = false;
        MethodResponse response;
        channel.invokeMethod(u"getXRayPath"_s, {}, [&](const MethodResponse &r) {
            response = r;
            answered = true;
        });
        QVERIFY2(!answered, "the reply must come on the event loop, not inside the call");
        QTRY_VERIFY(answered);
        QCOMPARE(seenMethod, u"getXRayPath"_s);
        QVERIFY(response.ok);
        QCOMPARE(response.value.toString(), u"/opt/core"_s);
    }

    void awaitedCallsGiveValuesAndErrors()
    {
        BinaryMessenger messenger;
        MethodChannel channel(&messenger, u"c"_s);
        channel.setMethodCallHandler([](const MethodCall &call, const MethodResult &result) {
            if (call.method == u"fail"_s)
                result.error(u"boom"_s, u"it failed"_s);
            else if (call.method == u"echo"_s)
                result.success(call.arguments);
            else
                result.notImplemented();
        });
        const Outcome echoed = await(channel.invoke(u"echo"_s, 42));
        QVERIFY(echoed.done);
        QCOMPARE(echoed.value.toInt(), 42);
        QCOMPARE(await(channel.invoke(u"fail"_s)).errorCode, u"boom"_s);
        QCOMPARE(await(channel.invoke(u"other"_s)).errorCode, QString::fromLatin1(kNotImplementedError));
        QCOMPARE(messenger.pendingReplies(), 0);
    }

    void callWithoutHandlerFailsWithNoHandler()
    {
        BinaryMessenger messenger;
        MethodChannel channel(&messenger, u"nobody"_s);
        const Outcome outcome = await(channel.invoke(u"anything"_s));
        QCOMPARE(outcome.errorCode, QString::fromLatin1(kNoHandlerError));

        // A handler that was removed counts as none.
        channel.setMethodCallHandler([](const MethodCall &, const MethodResult &r) { r.success(); });
        channel.setMethodCallHandler({});
        QCOMPARE(await(channel.invoke(u"anything"_s)).errorCode, QString::fromLatin1(kNoHandlerError));
        QCOMPARE(messenger.pendingReplies(), 0);
    }

    // A coroutine waiting for a reply is resumed with channel_closed when the messenger is destroyed,
    // wherever the call stands, and runs to its end; a reply given afterwards changes nothing.
    void waitingCallsEndWhenTheMessengerGoes_data()
    {
        QTest::addColumn<QString>("stage");
        QTest::addColumn<bool>("inController");
        QTest::newRow("not delivered yet") << u"undelivered"_s << false;
        QTest::newRow("handler keeps the reply") << u"held"_s << false;
        QTest::newRow("reply not delivered yet") << u"replied"_s << false;
        QTest::newRow("engine torn down, handler keeps the reply") << u"held"_s << true;
    }
    void waitingCallsEndWhenTheMessengerGoes()
    {
        QFETCH(QString, stage);
        QFETCH(bool, inController);
        std::unique_ptr<QObject> owner;
        BinaryMessenger *messenger = nullptr;
        if (inController) {
            auto controller = std::make_unique<ViewController>();
            messenger = controller->messenger();
            owner = std::move(controller);
        } else {
            auto standalone = std::make_unique<BinaryMessenger>();
            messenger = standalone.get();
            owner = std::move(standalone);
        }
        const MethodChannel channel(messenger, u"c"_s);
        QList<MethodResult> held;
        channel.setMethodCallHandler([&](const MethodCall &, const MethodResult &result) {
            if (stage == u"replied"_s)
                result.success(1);
            else
                held.append(result);
        });

        RunningCall first = start(channel.invoke(u"first"_s));
        QStringList answers;
        channel.invokeMethod(u"second"_s, {}, [&answers](const MethodResponse &r) { answers << r.errorCode; });
        RunningCall third = start(channel.invoke(u"third"_s));
        // Delivers the calls once; the replies the handler gives are queued behind them.
        if (stage != u"undelivered"_s)
            QCoreApplication::sendPostedEvents(messenger, QEvent::MetaCall);
        QCOMPARE(held.size(), stage == u"held"_s ? 3 : 0);
        QCOMPARE(messenger->pendingReplies(), 3);
        QVERIFY(!first.outcome->done);
        QVERIFY(answers.isEmpty());

        owner.reset();
        // Answered inside the destruction, and the awaiting coroutines have run to their end.
        for (const RunningCall *call : {&first, &third}) {
            QVERIFY(call->outcome->done);
            QCOMPARE(call->outcome->errorCode, QString::fromLatin1(kChannelClosedError));
            QVERIFY(call->task.isReady());
        }
        QCOMPARE(answers, QStringList{QString::fromLatin1(kChannelClosedError)});

        for (const MethodResult &result : std::as_const(held))
            result.success(2);
        QCoreApplication::processEvents();
        QCOMPARE(answers.size(), 1);
    }

    void closingAnswersEveryWaitingSenderOnceInOrder()
    {
        auto messenger = std::make_unique<BinaryMessenger>();
        QStringList answers;
        messenger->send(u"raw"_s, "m", [&answers](std::optional<QByteArray> reply) {
            answers << (reply ? u"raw: reply"_s : u"raw: none"_s);
        });
        messenger->sendWithStatus(u"status"_s, "m", [&answers](BinaryMessenger::ReplyStatus status, const QByteArray &) {
            answers << (status == BinaryMessenger::ReplyStatus::closed ? u"status: closed"_s : u"status: other"_s);
        });
        messenger->send(u"raw"_s, "nobody waits");
        const MethodChannel channel(messenger.get(), u"method"_s);
        channel.invokeMethod(u"first"_s, {}, [&](const MethodResponse &r) {
            answers << u"first: "_s + r.errorCode;
            // Code resumed by the closing messenger may call again: that call is answered as well.
            channel.invokeMethod(u"again"_s, {}, [&answers](const MethodResponse &again) {
                answers << u"again: "_s + again.errorCode;
            });
        });

        messenger.reset();
        const QString closed = QString::fromLatin1(kChannelClosedError);
        const QStringList expected{u"raw: none"_s, u"status: closed"_s, u"first: "_s + closed, u"again: "_s + closed};
        QCOMPARE(answers, expected);
        QCoreApplication::processEvents();
        QCOMPARE(answers, expected);

        // A call made once the messenger is gone fails the same way, on the event loop.
        bool answeredLate = false;
        QString lateCode;
        channel.invokeMethod(u"late"_s, {}, [&](const MethodResponse &r) {
            answeredLate = true;
            lateCode = r.errorCode;
        });
        QVERIFY(!answeredLate);
        QTRY_VERIFY(answeredLate);
        QCOMPARE(lateCode, closed);
    }

    void registryHandsOutOneRegistrarPerPluginInOrder()
    {
        ViewController controller;
        auto *a = controller.registrarForPlugin(u"A"_s);
        controller.registrarForPlugin(u"B"_s);
        QCOMPARE(controller.registrarForPlugin(u"A"_s), a);
        QCOMPARE(controller.registeredPlugins(), QStringList({u"A"_s, u"B"_s}));
        QCOMPARE(a->messenger(), controller.messenger());
    }

    // The items App put into the window go before the engine that made them: when App is unloaded
    // or, at the latest, with the controller. Items the window made itself stay.
    void appSceneGoesBeforeItsEngine_data()
    {
        QTest::addColumn<bool>("unloadFirst");
        QTest::newRow("controller destroyed") << false;
        QTest::newRow("App unloaded") << true;
    }
    void appSceneGoesBeforeItsEngine()
    {
        QFETCH(bool, unloadFirst);
        QQuickWindow window;
        const QPointer<QQuickItem> windowItem = new QQuickItem(window.contentItem());
        QPointer<QQuickItem> appItem;
        bool engineAliveAtDeletion = false;
        {
            ViewController controller;
            controller.attachToWindow(&window);
            QQmlComponent component(controller.qmlEngine());
            component.setData("import QtQuick\nItem { Item {} }", QUrl());
            appItem = qobject_cast<QQuickItem *>(component.create());
            QVERIFY2(appItem, qPrintable(component.errorString()));
            appItem->setParentItem(window.contentItem());
            const QPointer<QQmlEngine> engine(controller.qmlEngine());
            connect(appItem.data(), &QObject::destroyed, this,
                    [&engineAliveAtDeletion, engine] { engineAliveAtDeletion = !engine.isNull(); });
            if (unloadFirst) {
                controller.unloadApp(std::chrono::milliseconds(0));
                QVERIFY(!appItem);
            }
        }
        QVERIFY(!appItem);
        QVERIFY2(engineAliveAtDeletion, "the engine was gone before its items");
        QVERIFY(windowItem);
        QCOMPARE(window.contentItem()->childItems(), QList<QQuickItem *>{windowItem.data()});
    }

    void missingAppFailsWithOneLine_data()
    {
        QTest::addColumn<bool>("beganAtConstruction");
        QTest::newRow("loaded when run") << false;
        QTest::newRow("load begun with the engine") << true;
    }

    void missingAppFailsWithOneLine()
    {
        QFETCH(bool, beganAtConstruction);
        QTemporaryDir empty;
        ViewController controller(beganAtConstruction ? empty.path() : QString());
        QStringList lines;
        static QStringList *sink = nullptr;
        sink = &lines;
        auto previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &m) { sink->append(m); });
        const bool started = controller.runApp(empty.path());
        qInstallMessageHandler(previous);
        QVERIFY(!started);
        QCOMPARE(lines.size(), 1);
        QVERIFY(lines.first().startsWith(u"Cannot load the App library from "_s));
    }
};

QTEST_MAIN(TestMethodChannel)
#include "tst_method_channel.moc"
