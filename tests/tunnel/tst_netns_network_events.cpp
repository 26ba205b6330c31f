// The client's network events against a real kernel, in a network namespace of the test's own
// (root only; skips elsewhere): which route and link changes count, how a burst settles into one,
// and that policy tables (other VPNs') never count.
//
// The namespace "kvne<pid>": eth0 (a veth pair, its peer peer0 in the namespace too) carries the
// default routes 192.0.2.1 and 2001:db8:c::1; side0 (another veth pair, 198.51.100.2/24) carries none.
// The probe program runs inside it and prints one line per signal.
#include "PrivateSystemBus.h"

#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace korvel::testing;

namespace {

// Longer than the probe's quiet interval (1 s): what a settled change would have said by then.
constexpr int kSettledMs = 2500;
constexpr int kBoundMs = 15000;

struct Ran
{
    bool ok = false;
    QString what;
};

Ran runIp(const QStringList &arguments)
{
    QProcess ip;
    ip.start(u"ip"_s, arguments);
    const bool finished = ip.waitForStarted(5000) && ip.waitForFinished(10000);
    if (!finished) {
        ip.kill();
        ip.waitForFinished(2000);
    }
    const bool ok = finished && ip.exitStatus() == QProcess::NormalExit && ip.exitCode() == 0;
    return {ok, u"ip "_s + arguments.join(u' ') + u": "_s + QString::fromLocal8Bit(ip.readAllStandardError())};
}

// Namespaces of earlier runs whose process is gone (a crash, a kill on timeout).
void sweep()
{
    QProcess list;
    list.start(u"ip"_s, {u"netns"_s, u"list"_s});
    if (!list.waitForFinished(10000))
        return;
    static const QRegularExpression ours(u"^kvne(\\d+)\\b"_s);
    for (const QString &line : QString::fromLocal8Bit(list.readAllStandardOutput()).split(u'\n')) {
        const auto match = ours.match(line);
        if (!match.hasMatch())
            continue;
        const pid_t owner = match.captured(1).toInt();
        if (owner != ::getpid() && ::kill(owner, 0) != 0 && errno == ESRCH)
            runIp({u"netns"_s, u"delete"_s, u"kvne"_s + match.captured(1)});
    }
}

} // namespace

class TestNetnsNetworkEvents : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (::geteuid() != 0)
            QSKIP("the namespace tests need root");
        if (QStandardPaths::findExecutable(u"ip"_s).isEmpty()
            && QStandardPaths::findExecutable(u"ip"_s, {u"/usr/sbin"_s, u"/sbin"_s}).isEmpty())
            QSKIP("iproute2's ip is not installed");
        sweep();
        QString error;
        QVERIFY2(m_bus.start(&error), qPrintable(error));
    }

    void init()
    {
        // Built before the probe starts, so it begins with a settled network.
        m_ns = u"kvne%1"_s.arg(::getpid());
        runIp({u"netns"_s, u"delete"_s, m_ns});
        const QList<QStringList> network = {
            {u"netns"_s, u"add"_s, m_ns},
            {u"-n"_s, m_ns, u"link"_s, u"set"_s, u"lo"_s, u"up"_s},
            {u"-n"_s, m_ns, u"link"_s, u"add"_s, u"eth0"_s, u"type"_s, u"veth"_s, u"peer"_s, u"name"_s, u"peer0"_s},
            {u"-n"_s, m_ns, u"link"_s, u"add"_s, u"side0"_s, u"type"_s, u"veth"_s, u"peer"_s, u"name"_s, u"sidepeer0"_s},
            {u"-n"_s, m_ns, u"addr"_s, u"add"_s, u"192.0.2.2/24"_s, u"dev"_s, u"eth0"_s},
            {u"-n"_s, m_ns, u"-6"_s, u"addr"_s, u"add"_s, u"2001:db8:c::2/64"_s, u"dev"_s, u"eth0"_s, u"nodad"_s},
            {u"-n"_s, m_ns, u"addr"_s, u"add"_s, u"198.51.100.2/24"_s, u"dev"_s, u"side0"_s},
            {u"-n"_s, m_ns, u"link"_s, u"set"_s, u"peer0"_s, u"up"_s},
            {u"-n"_s, m_ns, u"link"_s, u"set"_s, u"eth0"_s, u"up"_s},
            {u"-n"_s, m_ns, u"link"_s, u"set"_s, u"sidepeer0"_s, u"up"_s},
            {u"-n"_s, m_ns, u"link"_s, u"set"_s, u"side0"_s, u"up"_s},
            {u"-n"_s, m_ns, u"route"_s, u"add"_s, u"default"_s, u"via"_s, u"192.0.2.1"_s},
            {u"-n"_s, m_ns, u"-6"_s, u"route"_s, u"add"_s, u"default"_s, u"via"_s, u"2001:db8:c::1"_s},
        };
        for (const QStringList &step : network) {
            const Ran ran = runIp(step);
            QVERIFY2(ran.ok, qPrintable(ran.what));
        }
    }

    void cleanup()
    {
        const bool endedCleanly = stopProbe();
        if (!m_ns.isEmpty())
            runIp({u"netns"_s, u"delete"_s, m_ns});
        m_ns.clear();
        QVERIFY2(endedCleanly, "the probe did not end by itself with exit code 0");
    }

    void changes_data()
    {
        QTest::addColumn<QList<QStringList>>("steps");
        QTest::addColumn<int>("fewest");
        QTest::addColumn<int>("most");

        QTest::newRow("IPv4 default route through another gateway")
            << QList<QStringList>{{u"route"_s, u"replace"_s, u"default"_s, u"via"_s, u"192.0.2.3"_s}} << 1 << 1;
        QTest::newRow("IPv6 default route through another router")
            << QList<QStringList>{{u"-6"_s, u"route"_s, u"replace"_s, u"default"_s, u"via"_s, u"2001:db8:c::3"_s}} << 1 << 1;
        QTest::newRow("default route removed")
            << QList<QStringList>{{u"route"_s, u"del"_s, u"default"_s}} << 1 << 1;
        QTest::newRow("its link down and up again")
            << QList<QStringList>{{u"link"_s, u"set"_s, u"eth0"_s, u"down"_s}, {u"link"_s, u"set"_s, u"eth0"_s, u"up"_s}}
            << 1 << 1;
        // The cable pulled and plugged in again: only the carrier changes.
        QTest::newRow("its carrier lost and back")
            << QList<QStringList>{{u"link"_s, u"set"_s, u"peer0"_s, u"down"_s}, {u"link"_s, u"set"_s, u"peer0"_s, u"up"_s}}
            << 1 << 1;
        QTest::newRow("its link removed") << QList<QStringList>{{u"link"_s, u"del"_s, u"eth0"_s}} << 1 << 1;

        QList<QStringList> burst;
        for (int step = 0; step < 20; ++step)
            burst.append({u"route"_s, u"replace"_s, u"default"_s, u"via"_s, u"192.0.2.%1"_s.arg(10 + step)});
        QTest::newRow("a burst of 20 route changes") << burst << 1 << 2;

        // A policy table with its rules, as other VPN clients put them in place and take them away.
        QTest::newRow("a policy table and its rules")
            << QList<QStringList>{
                   {u"route"_s, u"add"_s, u"local"_s, u"default"_s, u"dev"_s, u"lo"_s, u"table"_s, u"200"_s},
                   {u"-6"_s, u"route"_s, u"add"_s, u"local"_s, u"default"_s, u"dev"_s, u"lo"_s, u"table"_s, u"200"_s},
                   {u"rule"_s, u"add"_s, u"fwmark"_s, u"0x200"_s, u"lookup"_s, u"200"_s, u"priority"_s, u"200"_s},
                   {u"-6"_s, u"rule"_s, u"add"_s, u"fwmark"_s, u"0x200"_s, u"lookup"_s, u"200"_s, u"priority"_s, u"200"_s},
                   {u"rule"_s, u"del"_s, u"priority"_s, u"200"_s},
                   {u"-6"_s, u"rule"_s, u"del"_s, u"priority"_s, u"200"_s},
                   {u"route"_s, u"del"_s, u"local"_s, u"default"_s, u"dev"_s, u"lo"_s, u"table"_s, u"200"_s},
                   {u"-6"_s, u"route"_s, u"del"_s, u"local"_s, u"default"_s, u"dev"_s, u"lo"_s, u"table"_s, u"200"_s}}
            << 0 << 0;
        QTest::newRow("another table's default route")
            << QList<QStringList>{{u"route"_s, u"add"_s, u"default"_s, u"via"_s, u"192.0.2.7"_s, u"table"_s, u"100"_s},
                                  {u"route"_s, u"del"_s, u"default"_s, u"table"_s, u"100"_s}}
            << 0 << 0;
        QTest::newRow("addresses on loopback")
            << QList<QStringList>{{u"addr"_s, u"add"_s, u"192.0.2.99/32"_s, u"dev"_s, u"lo"_s},
                                  {u"-6"_s, u"addr"_s, u"add"_s, u"2001:db8::99/128"_s, u"dev"_s, u"lo"_s},
                                  {u"addr"_s, u"del"_s, u"192.0.2.99/32"_s, u"dev"_s, u"lo"_s}}
            << 0 << 0;
        QTest::newRow("a link without a default route down and up")
            << QList<QStringList>{{u"link"_s, u"set"_s, u"side0"_s, u"down"_s}, {u"link"_s, u"set"_s, u"side0"_s, u"up"_s}}
            << 0 << 0;
        // The kernel repeats a link's state with every other change of it: only up and down count.
        QTest::newRow("its link's queue length and alias")
            << QList<QStringList>{{u"link"_s, u"set"_s, u"eth0"_s, u"txqueuelen"_s, u"500"_s},
                                  {u"link"_s, u"set"_s, u"eth0"_s, u"alias"_s, u"uplink"_s}}
            << 0 << 0;
        QTest::newRow("a route that is not a default one")
            << QList<QStringList>{{u"route"_s, u"add"_s, u"203.0.113.0/24"_s, u"via"_s, u"192.0.2.1"_s},
                                  {u"route"_s, u"del"_s, u"203.0.113.0/24"_s}}
            << 0 << 0;
    }

    void changes()
    {
        QFETCH(QList<QStringList>, steps);
        QFETCH(int, fewest);
        QFETCH(int, most);
        QVERIFY(startProbe());

        for (const QStringList &step : steps) {
            const Ran ran = runIp(QStringList{u"-n"_s, m_ns} + step);
            QVERIFY2(ran.ok, qPrintable(ran.what));
        }
        if (fewest > 0)
            QTRY_VERIFY_WITH_TIMEOUT(probeLines().size() >= fewest, kBoundMs);
        QTest::qWait(kSettledMs);
        const QStringList said = probeLines();
        QVERIFY2(said.size() >= fewest && said.size() <= most, qPrintable(said.join(u", "_s)));
        QCOMPARE(said.count(u"changed network"_s), said.size());

        // Still watching: a change afterwards is told.
        QVERIFY(changeDefaultThroughSide());
        QTRY_COMPARE_WITH_TIMEOUT(probeLines().size(), said.size() + 1, kBoundMs);
        QCOMPARE(probeLines().constLast(), u"changed network"_s);
    }

    // Changes while asleep are covered by the wake-up: one "changed resumed", no network change.
    void changesWhileAsleep()
    {
        StandInLogind logind(m_bus.address());
        QVERIFY(logind.appear());
        QVERIFY(startProbe());
        // Said until heard: the probe's subscription may still be on its way to the bus.
        QVERIFY(QTest::qWaitFor([&] { return logind.prepareForSleep(true) && probeLines().contains(u"sleep"_s); }, kBoundMs));

        for (const QStringList &step : QList<QStringList>{{u"route"_s, u"replace"_s, u"default"_s, u"via"_s, u"192.0.2.3"_s},
                                                          {u"link"_s, u"set"_s, u"eth0"_s, u"down"_s},
                                                          {u"link"_s, u"set"_s, u"eth0"_s, u"up"_s}}) {
            const Ran ran = runIp(QStringList{u"-n"_s, m_ns} + step);
            QVERIFY2(ran.ok, qPrintable(ran.what));
        }
        QTest::qWait(kSettledMs);
        QCOMPARE(probeLines(), QStringList{u"sleep"_s});

        QVERIFY(logind.prepareForSleep(false));
        QTRY_COMPARE_WITH_TIMEOUT(probeLines().size(), 2, kBoundMs);
        QTest::qWait(kSettledMs);
        QCOMPARE(probeLines(), (QStringList{u"sleep"_s, u"changed resumed"_s}));

        QVERIFY(changeDefaultThroughSide());
        QTRY_COMPARE_WITH_TIMEOUT(probeLines().size(), 3, kBoundMs);
        QCOMPARE(probeLines().constLast(), u"changed network"_s);
    }

private:
    bool startProbe()
    {
        m_said.clear();
        m_probe = std::make_unique<QProcess>();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"DBUS_SYSTEM_BUS_ADDRESS"_s, m_bus.address());
        m_probe->setProcessEnvironment(environment);
        m_probe->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_probe->start(u"ip"_s, {u"netns"_s, u"exec"_s, m_ns, QStringLiteral(KORVEL_NETWORK_EVENTS_PROBE)});
        if (!m_probe->waitForStarted(5000))
            return false;
        if (!QTest::qWaitFor([this] { return m_probe->canReadLine() || m_probe->state() == QProcess::NotRunning; }, kBoundMs))
            return false;
        return m_probe->readLine().trimmed() == "ready";
    }

    // True when it ended by itself, cleanly (a sanitizer's finding ends it otherwise).
    bool stopProbe()
    {
        if (!m_probe)
            return true;
        m_probe->closeWriteChannel(); // it ends when its input closes
        bool clean = m_probe->waitForFinished(10000);
        if (!clean) {
            m_probe->kill();
            m_probe->waitForFinished(5000);
        }
        clean = clean && m_probe->exitStatus() == QProcess::NormalExit && m_probe->exitCode() == 0;
        m_probe.reset();
        return clean;
    }

    // What the probe said since it was ready.
    QStringList probeLines()
    {
        while (m_probe && m_probe->canReadLine())
            m_said.append(QString::fromUtf8(m_probe->readLine().trimmed()));
        return m_said;
    }

    bool changeDefaultThroughSide()
    {
        const Ran ran = runIp({u"-n"_s, m_ns, u"route"_s, u"replace"_s, u"default"_s, u"via"_s, u"198.51.100.1"_s});
        if (!ran.ok)
            qWarning("%s", qPrintable(ran.what));
        return ran.ok;
    }

    PrivateSystemBus m_bus;
    QString m_ns;
    std::unique_ptr<QProcess> m_probe;
    QStringList m_said;
};

QTEST_GUILESS_MAIN(TestNetnsNetworkEvents)
#include "tst_netns_network_events.moc"
