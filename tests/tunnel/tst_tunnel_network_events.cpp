// Sleep and wake-up as the client hears them: a stand-in logind on a system bus of the test's own
// (DBUS_SYSTEM_BUS_ADDRESS), and a client that keeps watching the network without a bus or logind.
#include "ConsoleCapture.h"
#include "PrivateSystemBus.h"

#include <korvel/tunnel/linux/NetlinkNetworkEvents.h>
#include <korvel/tunnel/network/NetworkEvents.h>

#include <QSignalSpy>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace korvel::tunnel;
using namespace korvel::testing;

namespace {

// The wake-ups among the changes a spy recorded.
int resumes(const QSignalSpy &changes)
{
    int count = 0;
    for (const QList<QVariant> &change : changes)
        count += change.at(0).value<NetworkEvents::Change>() == NetworkEvents::Change::resumed;
    return count;
}

int linesWith(const ConsoleCapture &console, const QString &text)
{
    return int(console.lines().filter(text).size());
}

} // namespace

class TestNetworkEvents : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_bus.start(&error), qPrintable(error));
        // Before the first use of the system bus, which reads it once.
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", m_bus.address().toUtf8());
    }

    // Runs first, while nobody owns logind's name.
    void logindAppearsLater()
    {
        ConsoleCapture console;
        const auto events = createNetworkEvents();
        QVERIFY(events->isWatching());
        QSignalSpy sleeps(events.get(), &NetworkEvents::goingToSleep);
        QSignalSpy changes(events.get(), &NetworkEvents::changed);
        QTRY_COMPARE_WITH_TIMEOUT(linesWith(console, u"logind is not on the system bus"_s), 1, 10000);

        // A program that does not own the name cannot put the client to sleep.
        StandInLogind impostor(m_bus.address());
        QVERIFY(impostor.isConnected());
        QVERIFY(impostor.prepareForSleep(true));
        QVERIFY(impostor.prepareForSleep(false));

        StandInLogind logind(m_bus.address());
        QVERIFY(logind.appear());
        QVERIFY(logind.prepareForSleep(true));
        QTRY_COMPARE_WITH_TIMEOUT(sleeps.size(), 1, 10000);
        QVERIFY(events->isSleeping());
        QVERIFY(logind.prepareForSleep(false));
        QTRY_COMPARE_WITH_TIMEOUT(resumes(changes), 1, 10000);
        QVERIFY(!events->isSleeping());
        // The impostor's signals, sent first, were never delivered.
        QCOMPARE(sleeps.size(), 1);
        QCOMPARE(resumes(changes), 1);
        QCOMPARE(linesWith(console, u"logind"_s), 1);
    }

    void sleepAndWake()
    {
        StandInLogind logind(m_bus.address());
        QVERIFY(logind.appear());
        ConsoleCapture console;
        const auto events = createNetworkEvents();
        QVERIFY(events->isWatching());
        QVERIFY(!events->isSleeping());
        QSignalSpy sleeps(events.get(), &NetworkEvents::goingToSleep);
        QSignalSpy changes(events.get(), &NetworkEvents::changed);

        for (int cycle = 1; cycle <= 2; ++cycle) {
            // logind may say it twice (a second request to sleep while one is in progress): one sleep.
            QVERIFY(logind.prepareForSleep(true));
            QVERIFY(logind.prepareForSleep(true));
            QTRY_COMPARE_WITH_TIMEOUT(sleeps.size(), cycle, 10000);
            QVERIFY(events->isSleeping());
            QCOMPARE(resumes(changes), cycle - 1);
            QVERIFY(logind.prepareForSleep(false));
            QTRY_COMPARE_WITH_TIMEOUT(resumes(changes), cycle, 10000);
            QVERIFY(!events->isSleeping());
        }
        QCOMPARE(sleeps.size(), 2);
        QCOMPARE(linesWith(console, u"network events"_s), 0);
    }

    void noSystemBus()
    {
        ConsoleCapture console;
        const QString name = u"nowhere"_s;
        NetlinkNetworkEvents events(QDBusConnection::connectToBus(u"unix:path=/nonexistent/korvel-bus"_s, name), {});
        QDBusConnection::disconnectFromBus(name);
        QVERIFY(events.isWatching());
        QVERIFY(!events.isSleeping());
        QCOMPARE(linesWith(console, u"no system bus"_s), 1);
        QCOMPARE(console.lines().size(), 1);
    }

private:
    PrivateSystemBus m_bus;
};

QTEST_GUILESS_MAIN(TestNetworkEvents)
#include "tst_tunnel_network_events.moc"
