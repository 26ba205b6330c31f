// The servers' latency in the whole client, with the real core: three servers on one port (the real
// VLESS server on 127.0.0.1, a late one on 127.0.0.2 and a silent one on 127.0.0.3) give figures in
// the picker in the service's order, and "Самый быстрый сервер" connects through the quickest one,
// also when remembered and connected at start. Nothing answers: a clear failure, within a bound.
#include "ClientBed.h"
#include "FakeService.h"
#include "FakeTlsServer.h"

#include "desktop/app_settings.h"
#include "server_latency.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickItem>
#include <QRegularExpression>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using namespace korvel;
using namespace korvel::testing;

namespace {

const QString kKey = u"SUB-2026-0001"_s;
const QString kEmail = u"user@example.com"_s;
const QString kFastest = u"Самый быстрый сервер"_s;
const QString kNoAnswer = u"нет ответа"_s;

// The servers in the service's order: the quickest is not the first.
QVariantList threeServers()
{
    return {serverRecord(u"127.0.0.2"_s, u"Поздний сервер"_s), serverRecord(u"127.0.0.1"_s, u"Локальный сервер"_s),
            serverRecord(u"127.0.0.3"_s, u"Молчащий сервер"_s)};
}

QQuickItem *childNamed(QQuickItem *item, const QString &name)
{
    if (!item)
        return nullptr;
    for (QQuickItem *child : item->childItems()) {
        if (child->objectName() == name)
            return child;
        if (QQuickItem *found = childNamed(child, name))
            return found;
    }
    return nullptr;
}

// The figure an entry of the picker shows on the right of its first line ("" when none).
QString figureShown(QQuickItem *entry)
{
    QQuickItem *figure = childNamed(entry, u"latencyFigure"_s);
    return figure && figure->isVisible() ? figure->property("text").toString() : QString();
}

// Every text shown inside an item.
QStringList shownTexts(QQuickItem *item)
{
    QStringList texts;
    for (QQuickItem *child : item->childItems()) {
        if (child->inherits("QQuickText") && child->isVisible())
            texts << child->property("text").toString();
        texts << shownTexts(child);
    }
    return texts;
}

// "NN мс" as a number; -1 for anything else.
int milliseconds(const QString &figure)
{
    const auto match = QRegularExpression(u"^(\\d+) мс$"_s).match(figure);
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}

} // namespace

class TestE2eFastest : public QObject
{
    Q_OBJECT

    ClientBed m_bed;
    ServiceRound m_service{m_bed};
    std::unique_ptr<FakeTlsServer> m_late;
    std::unique_ptr<FakeTlsServer> m_silent;

    Client startClient(const QByteArray &settings = {})
    {
        auto stored = m_bed.storedKey(kKey);
        return m_bed.startClient(m_service->origin(), 1500ms, [stored, settings](AppHarness &app) {
            if (!stored(app))
                return false;
            if (settings.isEmpty())
                return true;
            QDir().mkpath(app.supportDirectory());
            QFile file(QDir(app.supportDirectory()).filePath(QString::fromLatin1(AppSettings::fileName)));
            return file.open(QIODevice::WriteOnly) && file.write(settings) == settings.size();
        });
    }

    // Waits until every server of the list has a figure.
    static bool waitForFigures(VPNAppState *state, int count)
    {
        return QTest::qWaitFor([&] { return state->latency()->figures().size() == count && !state->latency()->isMeasuring(); },
                               int((tunnel::LatencyProbe::defaultBound + 10s).count()));
    }

    void verifyNothingOfTheUserReachedTheProbes()
    {
        for (const FakeTlsServer *server : {m_late.get(), m_silent.get()}) {
            QVERIFY(server->connections() > 0);
            for (const QString &secret : {m_bed.core->userId(), kEmail, kKey})
                QVERIFY2(!server->received().contains(secret.toUtf8()), qPrintable(secret));
            QVERIFY(server->receivedInsideTls().isEmpty());
        }
    }

private slots:
    void initTestCase()
    {
        KORVEL_CLIENT_BED_SET_UP(m_bed);
    }

    void init()
    {
        const quint16 port = m_bed.core->server().port();
        m_late = std::make_unique<FakeTlsServer>(FakeTlsServer::Answer::afterDelay, 1200ms);
        m_silent = std::make_unique<FakeTlsServer>(FakeTlsServer::Answer::never);
        if (!m_late->listen(QHostAddress(u"127.0.0.2"_s), port, m_bed.ca->serverConfiguration())
            || !m_silent->listen(QHostAddress(u"127.0.0.3"_s), port, m_bed.ca->serverConfiguration()))
            QSKIP("127.0.0.2 and 127.0.0.3 cannot be listened on with the VLESS server's port");
        m_service.start(kKey, kEmail, threeServers());
    }

    void cleanup()
    {
        m_service.finish();
        m_late.reset();
        m_silent.reset();
    }

    // Figures in the service's order, the fastest entry first, the chosen server's figure in the
    // closed picker; then "Самый быстрый сервер" connects through the quickest and names it.
    void fastestConnectsThroughTheQuickest()
    {
        auto app = startClient();
        QVERIFY(app);
        VPNAppState *state = connectionPageState(*app);
        QVERIFY(state);
        QTRY_VERIFY_WITH_TIMEOUT(state->hasServers(), 15000);
        QVERIFY(waitForFigures(state, 3));
        // A figure never chooses a server.
        QVERIFY(!state->hasSelectedServer() && !state->fastestChosen());
        QVERIFY(app->isShown(app->findItem(u"serverPickerHint"_s)));

        QQuickItem *picker = app->waitForVisibleItem(u"serverPicker"_s);
        QVERIFY(picker && app->click(picker));
        QQuickItem *fastest = app->waitForVisibleItem(u"fastestServerEntry"_s);
        QVERIFY(fastest);
        QList<QQuickItem *> entries;
        for (int i = 0; i < 3; ++i)
            entries << app->waitForVisibleItem(u"serverEntry%1"_s.arg(i));
        QVERIFY(!entries.contains(nullptr));
        QVERIFY(fastest->y() < entries.at(0)->y() && entries.at(0)->y() < entries.at(1)->y()
                && entries.at(1)->y() < entries.at(2)->y());
        QVERIFY(shownTexts(fastest).contains(kFastest));
        QVERIFY(figureShown(fastest).isEmpty());
        const int late = milliseconds(figureShown(entries.at(0)));
        const int quick = milliseconds(figureShown(entries.at(1)));
        QVERIFY2(late >= 0 && quick >= 0, qPrintable(figureShown(entries.at(0)) + u" / "_s + figureShown(entries.at(1))));
        QVERIFY(quick < late);
        QCOMPARE(figureShown(entries.at(2)), kNoAnswer);
        app->saveScreenshot(u"picker-latency"_s);

        // The closed picker shows the chosen server's figure.
        QVERIFY(app->click(entries.at(2)));
        QQuickItem *value = app->waitForVisibleItem(u"serverPickerValue"_s);
        QTRY_COMPARE(figureShown(value), kNoAnswer);

        QVERIFY(app->click(picker));
        QVERIFY(app->click(app->waitForVisibleItem(u"fastestServerEntry"_s)));
        QTRY_VERIFY(state->fastestChosen());
        const int lateConnections = m_late->connections();
        QVERIFY(switchOn(*app, state, m_bed.proxy));
        // The figures were younger than a minute: no new measurement before connecting.
        QCOMPARE(m_late->connections(), lateConnections);
        QQuickItem *used = app->waitForVisibleItem(u"serverInUseText"_s);
        QVERIFY(used);
        QVERIFY2(used->property("text").toString().startsWith(u"Сервер: Локальный сервер"_s),
                 qPrintable(used->property("text").toString()));
        const auto fetched = runToCompletion(fetchThroughSocks5(kSocksPort, m_bed.core->target().port()));
        QVERIFY2(fetched.value, qPrintable(fetched.error));
        app->saveScreenshot(u"fastest-connected"_s);
        // The choice is remembered like any server.
        QTRY_VERIFY(QFile::exists(QDir(app->supportDirectory()).filePath(u"settings.json"_s)));
        verifyNothingOfTheUserReachedTheProbes();
    }

    // Remembered, with "Подключаться при запуске": the next start connects through the quickest.
    void rememberedFastestConnectsAtStart()
    {
        auto app = startClient(QByteArray("{\"lastServer\": \"@fastest\", \"connectAtStart\": true}"));
        QVERIFY(app);
        VPNAppState *state = connectionPageState(*app);
        QVERIFY(state);
        QTRY_VERIFY_WITH_TIMEOUT(state->fastestChosen(), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(state->statusText() == u"ПОДКЛЮЧЕНО"_s && state->core()->isCoreRunning(), 20000);
        QCOMPARE(state->serverInUse().value(u"url_address"_s).toString(), u"127.0.0.1"_s);
        QVERIFY(app->waitForVisibleItem(u"serverInUseText"_s));
        const auto fetched = runToCompletion(fetchThroughSocks5(kSocksPort, m_bed.core->target().port()));
        QVERIFY2(fetched.value, qPrintable(fetched.error));
    }

    // No server answers: switching on fails with a message, within the probe's bound, and nothing
    // is left running.
    void nothingAnswers()
    {
        m_service->setEmailReply(kEmail, FakeReply::serverList({serverRecord(u"127.0.0.3"_s, u"Молчащий сервер"_s),
                                                                serverRecord(u"127.0.0.4"_s, u"Закрытый сервер"_s)},
                                                               u"31.12.2030"_s));
        auto app = startClient();
        QVERIFY(app);
        VPNAppState *state = connectionPageState(*app);
        QVERIFY(state);
        QTRY_VERIFY_WITH_TIMEOUT(state->hasServers(), 15000);
        state->chooseFastest();
        QTRY_VERIFY(state->fastestChosen());
        QQuickItem *button = app->waitForVisibleItem(u"vpnToggleButton"_s);
        QVERIFY(button && app->click(button));
        QCOMPARE(dialogMessage(*app, int((tunnel::LatencyProbe::defaultBound + 15s).count())),
                 u"Ни один сервер не ответил. Проверьте подключение к интернету и попробуйте ещё раз."_s);
        QVERIFY(!state->isConnected());
        QCOMPARE(state->statusText(), u"НЕ ПОДКЛЮЧЕНО"_s);
        QVERIFY(!state->core()->isCoreRunning());
        QCOMPARE(m_bed.proxy.mode(), u"'none'"_s);
        QVERIFY(closeDialog(*app));
    }
};

QTEST_MAIN(TestE2eFastest)
#include "tst_e2e_fastest.moc"
