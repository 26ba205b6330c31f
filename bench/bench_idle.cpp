// Idle cost: CPU time (utime + stime of /proc/<pid>/stat) and resident memory (VmRSS) of a client
// process over 30 s, with its tabbed view shown and the tunnel connected, against a process that
// shows the smallest Qt Quick window the same way and idles as long, and against the stack's own
// floor: a window with the same Quick Controls (Material) that has made one HTTPS request through
// Qt's TLS back end, what the client needs before any code of its own.
//
// Both run in-process in the headless harness (offscreen window, software scene graph, the host's
// plug-ins faked), each as a child of this driver, which alone hosts the fake service, the VLESS
// server and the HTTP target, so only the client's own cost is counted. The client is driven as a
// user would: the stored key and link, the splash, the picker, the on/off button, one fetch.
#include "AppHarness.h"
#include "BenchSupport.h"
#include "CoreFixture.h"
#include "FakeService.h"
#include "TestCa.h"

#include "app_services.h"
#include "vpn_page.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace korvel::bench;
using namespace korvel::testing;

namespace {

constexpr int kIdleSeconds = 30;
constexpr int kSettleMs = 2000;
const QString kKey = u"bench-key-3"_s;

// ---- Children ------------------------------------------------------------------------------------

void announce(const char *line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

// Runs until the driver writes a line (or closes stdin), then calls atEnd.
int idleUntilTold(QGuiApplication &app, const std::function<void()> &atEnd)
{
    QSocketNotifier notifier(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
        notifier.setEnabled(false);
        QTimer::singleShot(0, &app, [&] {
            atEnd();
            app.quit();
        });
    });
    return app.exec();
}

int runClientChild(QGuiApplication &app)
{
    const ClientSetup setup{qEnvironmentVariable("KORVEL_BENCH_API_ORIGIN"),
                            qEnvironmentVariable("KORVEL_BENCH_CA_FILE"),
                            qEnvironmentVariable("KORVEL_BENCH_CORE_FOLDER"),
                            qEnvironmentVariable("KORVEL_BENCH_ACCESS_LINK"),
                            kKey,
                            quint16(qEnvironmentVariableIntValue("KORVEL_BENCH_TARGET_PORT"))};
    PageClient client;
    QString error;
    if (!client.start(setup, 0, &error)) {
        std::printf("error: %s\n", qPrintable(error));
        return 1;
    }
    try {
        client.switchOnUntilFirstByte();
    } catch (const std::exception &e) {
        std::printf("error: %s\n", e.what());
        return 1;
    }
    // The start has finished once the desktop proxy points at the core.
    const QString keyfile = QDir(qEnvironmentVariable("XDG_CONFIG_HOME")).filePath(u"glib-2.0/settings/keyfile"_s);
    (void)waitUntil([&] {
        QFile file(keyfile);
        return file.open(QIODevice::ReadOnly) && file.readAll().contains("mode='manual'");
    }, 10000);
    announce(client.state()->isConnected() && client.coreRunning() ? "ready" : "error: not connected");
    return idleUntilTold(app, [&] {
        try {
            client.switchOffUntilStopped();
        } catch (const std::exception &) {
        }
    });
}

int runFloorChild(QGuiApplication &app)
{
    // The same engine, window and renderer as the client's run, with one Rectangle as its content.
    korvel::test::AppHarness harness;
    QQmlComponent component(harness.qmlEngine());
    component.setData("import QtQuick\nRectangle { width: 600; height: 610; color: \"white\" }\n", QUrl());
    auto *item = qobject_cast<QQuickItem *>(component.create());
    if (!item) {
        announce("error: no floor window");
        return 1;
    }
    item->setParentItem(harness.window()->contentItem());
    harness.window()->resize(600, 610);
    harness.window()->show();
    if (!QTest::qWaitForWindowExposed(harness.window(), 5000)) {
        announce("error: the floor window was not exposed");
        return 1;
    }
    spin(500);
    announce("ready");
    return idleUntilTold(app, [] {});
}

// The controls the client's screens are made of, in the Material style, in the same window.
const char *const kStackFloorScene = R"(import QtQuick
import QtQuick.Controls.Material
Rectangle {
    width: 600; height: 610; color: "white"
    Column {
        Label { text: "KORVEL VPN" }
        Button { text: "Вкл" }
        ComboBox { model: ["Амстердам", "Хельсинки"] }
        TabBar { TabButton { text: "VPN" } TabButton { text: "О приложении" } }
    }
}
)";

int runStackFloorChild(QGuiApplication &app)
{
    korvel::test::AppHarness harness;
    QQmlComponent component(harness.qmlEngine());
    component.setData(kStackFloorScene, QUrl());
    auto *item = qobject_cast<QQuickItem *>(component.create());
    if (!item) {
        announce("error: no stack floor window");
        return 1;
    }
    item->setParentItem(harness.window()->contentItem());
    harness.window()->resize(600, 610);
    harness.window()->show();
    if (!QTest::qWaitForWindowExposed(harness.window(), 5000)) {
        announce("error: the stack floor window was not exposed");
        return 1;
    }
    // One request to the same service the client's key check asks, trusting the same authority.
    QNetworkAccessManager network;
    QNetworkRequest request(QUrl(qEnvironmentVariable("KORVEL_BENCH_API_ORIGIN") + u"/api/v1/subscribe/"_s + kKey));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(QSslCertificate::fromPath(qEnvironmentVariable("KORVEL_BENCH_CA_FILE")));
    request.setSslConfiguration(tls);
    QNetworkReply *reply = network.get(request);
    if (!waitUntil([reply] { return reply->isFinished(); }, 20000) || reply->error() != QNetworkReply::NoError) {
        announce("error: the stack floor's HTTPS request failed");
        return 1;
    }
    reply->deleteLater();
    spin(500);
    announce("ready");
    return idleUntilTold(app, [] {});
}

// ---- Driver --------------------------------------------------------------------------------------

struct Sample
{
    qint64 cpuTicks = 0;
    double rssMb = 0;
};

std::optional<Sample> sample(qint64 pid)
{
    QFile stat(u"/proc/%1/stat"_s.arg(pid));
    QFile status(u"/proc/%1/status"_s.arg(pid));
    if (!stat.open(QIODevice::ReadOnly) || !status.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Fields after the command name, which ends with the last ')': state is field 3, utime 14, stime 15.
    const QByteArray statText = stat.readAll();
    const QList<QByteArray> fields = statText.mid(statText.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return std::nullopt;
    Sample result;
    result.cpuTicks = fields.at(11).toLongLong() + fields.at(12).toLongLong();
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            result.rssMb = line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return result;
}

// The processes a process has started (the client's core).
QList<qint64> childrenOf(qint64 pid)
{
    QFile file(u"/proc/%1/task/%1/children"_s.arg(pid));
    QList<qint64> children;
    if (file.open(QIODevice::ReadOnly)) {
        for (const QByteArray &id : file.readAll().simplified().split(' '))
            if (!id.isEmpty())
                children.append(id.toLongLong());
    }
    return children;
}

struct IdleCost
{
    double cpuPercent = 0;
    double rssMb = 0;
    double childCpuPercent = 0; // the processes it started, together
    double childRssMb = 0;
};

IdleCost measureChild(const QString &mode, const QProcessEnvironment &environment)
{
    QProcess child;
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::SeparateChannels);
    child.setStandardErrorFile(QProcess::nullDevice());
    child.start(QCoreApplication::applicationFilePath(), {mode});
    QByteArray output;
    const bool answered = waitUntil([&] {
        output += child.readAllStandardOutput();
        return output.contains('\n') || child.state() == QProcess::NotRunning;
    }, 90000);
    if (!answered || !output.startsWith("ready")) {
        child.kill();
        child.waitForFinished(5000);
        throw std::runtime_error("the " + mode.mid(2).toStdString() + " did not get ready: " + output.trimmed().toStdString());
    }
    spin(kSettleMs);

    const qint64 pid = child.processId();
    const QList<qint64> children = childrenOf(pid);
    auto childrenSample = [&children] {
        Sample total;
        for (qint64 id : children)
            if (const auto s = sample(id)) {
                total.cpuTicks += s->cpuTicks;
                total.rssMb += s->rssMb;
            }
        return total;
    };
    const auto before = sample(pid);
    const Sample childrenBefore = childrenSample();
    const auto started = Clock::now();
    spin(kIdleSeconds * 1000);
    const auto after = sample(pid);
    const Sample childrenAfter = childrenSample();
    const double seconds = millisecondsSince(started) / 1000.0;

    child.write("quit\n");
    child.closeWriteChannel();
    if (!waitUntil([&] { return child.state() == QProcess::NotRunning; }, 20000)) {
        child.kill();
        child.waitForFinished(5000);
    }
    if (!before || !after)
        throw std::runtime_error("the " + mode.mid(2).toStdString() + " could not be sampled");
    const double ticksPerSecond = double(sysconf(_SC_CLK_TCK));
    IdleCost cost;
    cost.cpuPercent = double(after->cpuTicks - before->cpuTicks) / ticksPerSecond / seconds * 100.0;
    cost.rssMb = after->rssMb;
    cost.childCpuPercent = double(childrenAfter.cpuTicks - childrenBefore.cpuTicks) / ticksPerSecond / seconds * 100.0;
    cost.childRssMb = childrenAfter.rssMb;
    return cost;
}

int runDriver(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir driverHome;
    isolateDesktop(driverHome);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});

    LocalServices local;
    QString error;
    if (!local.start(kKey, &error)) {
        std::fprintf(stderr, "bench_idle: %s\n", qPrintable(error));
        return 1;
    }
    CoreTestBed &bed = local.bed();
    FakeService &service = local.service();

    QTemporaryDir floorHome;
    QTemporaryDir clientHome;
    QProcessEnvironment clientEnvironment = isolatedEnvironment(clientHome.path());
    clientEnvironment.insert(u"KORVEL_BENCH_API_ORIGIN"_s, service.origin());
    clientEnvironment.insert(u"KORVEL_BENCH_CA_FILE"_s, local.ca().caCertificateFile);
    clientEnvironment.insert(u"KORVEL_BENCH_CORE_FOLDER"_s, bed.coreFolder());
    clientEnvironment.insert(u"KORVEL_BENCH_ACCESS_LINK"_s, bed.accessLink());
    clientEnvironment.insert(u"KORVEL_BENCH_TARGET_PORT"_s, QString::number(bed.target().port()));

    QTemporaryDir stackFloorHome;
    QProcessEnvironment stackFloorEnvironment = isolatedEnvironment(stackFloorHome.path());
    stackFloorEnvironment.insert(u"KORVEL_BENCH_API_ORIGIN"_s, service.origin());
    stackFloorEnvironment.insert(u"KORVEL_BENCH_CA_FILE"_s, local.ca().caCertificateFile);

    IdleCost floor, stackFloor, client;
    try {
        floor = measureChild(u"--floor"_s, isolatedEnvironment(floorHome.path()));
        stackFloor = measureChild(u"--stack-floor"_s, stackFloorEnvironment);
        client = measureChild(u"--client"_s, clientEnvironment);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_idle: %s\n", e.what());
        return 1;
    }
    printFigure("idle_cpu_percent", client.cpuPercent, 2);
    printFigure("idle_cpu_floor_percent", floor.cpuPercent, 2);
    printFigure("idle_rss_mb", client.rssMb);
    printFigure("idle_rss_floor_mb", floor.rssMb);
    printFigure("idle_rss_ratio", client.rssMb / floor.rssMb, 2);
    printFigure("idle_rss_stack_floor_mb", stackFloor.rssMb);
    printFigure("idle_rss_stack_ratio", client.rssMb / stackFloor.rssMb, 2);
    printFigure("idle_core_cpu_percent", client.childCpuPercent, 2);
    printFigure("idle_core_rss_mb", client.childRssMb);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const QByteArray mode = argc > 1 ? QByteArray(argv[1]) : QByteArray();
    if (mode == "--client" || mode == "--floor" || mode == "--stack-floor") {
        QGuiApplication app(argc, argv);
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
        if (mode == "--client")
            return runClientChild(app);
        return mode == "--floor" ? runFloorChild(app) : runStackFloorChild(app);
    }
    return runDriver(argc, argv);
}
