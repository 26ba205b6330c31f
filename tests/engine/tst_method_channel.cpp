#include "korvel/engine/MethodChannel.h"
#include "korvel/engine/ViewController.h"

#include <QCoroTask>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace korvel::engine;
using namespace Qt::StringLiterals;

namespace {

// Runs an awaitable call to completion on the event loop and hands back its value or error.
struct Outcome
{
    bool done = false;
    QVariant value;
    QString errorCode;
};

Outcome await(QCoro::Task<QVariant> task)
{
    Outcome outcome;
    auto runner = [&outcome](QCoro::Task<QVariant> t) -> QCoro::Task<> {
        try {
            outcome.value = co_await t;
        } catch (const MethodCallError &e) {
            outcome.errorCode = e.code();
        }
        outcome.done = true;
    };
    auto running = runner(std::move(task));
    (void)QTest::qWaitFor([&outcome] { return outcome.done; }, 5000);
    return outcome;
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

    void missingAppFailsWithOneLine()
    {
        QTemporaryDir empty;
        ViewController controller;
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
