#include "BenchSupport.h"

#include "AppHarness.h"
#include "CoreFixture.h"
#include "SecureFakeService.h"

#include "app_services.h"
#include "services/serverce.h"
#include "vpn_page.h"

#include <QCoroTimer>
#include <QtCore/private/qmetaobject_p.h>
#include <QtCore/private/qobject_p.h>
#include <QFile>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSslCertificate>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <stdexcept>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace korvel::bench {

namespace {

// switchOffUntilStopped() compares the page's status with this text exactly, so new wording on the
// page would turn every switch-off into a timeout.
const QString kDisconnected = u"НЕ ПОДКЛЮЧЕНО"_s;

// Qt's spy callback gets no context pointer, so the static onSignalBegin() finds its stamp here.
EmissionStamp *activeStamp = nullptr;
// Qt keeps the address of this set, not a copy, so it must outlive the registration.
QSignalSpyCallbackSet stampCallbacks{};

} // namespace

EmissionStamp::EmissionStamp(QObject *sender, const char *signalSignature, std::function<void()> atEmission)
    : m_sender(sender)
    , m_atEmission(std::move(atEmission))
{
    // Leaving early keeps m_signalIndex at -1, so isValid() is false and at() stays empty. The
    // same holds for an unknown signal below.
    if (!sender || activeStamp)
        return;
    const QMetaObject *meta = sender->metaObject();
    // Expects the plain form, such as "changed(int)": the SIGNAL() macro puts a digit in front,
    // and the lookup would fail.
    const int method = meta->indexOfSignal(QMetaObject::normalizedSignature(signalSignature).constData());
    if (method < 0)
        return;
    // The method index counts slots and other methods too, while the spy callback gets an index
    // among signals alone. A signal that follows two signals and four slots has method index 6 but
    // signal index 2.
    m_signalIndex = QMetaObjectPrivate::signalIndex(meta->method(method));
    activeStamp = this;
    stampCallbacks.signal_begin_callback = &EmissionStamp::onSignalBegin;
    qt_register_signal_spy_callbacks(&stampCallbacks);
}

EmissionStamp::~EmissionStamp()
{
    // A stamp that was refused because another was active must not remove that other one's
    // callbacks.
    if (activeStamp != this)
        return;
    qt_register_signal_spy_callbacks(nullptr);
    activeStamp = nullptr;
}

// Called for every signal emitted in the process while a stamp is registered, so it filters by
// sender and index first. A filled m_at makes later emissions pass unnoticed.
void EmissionStamp::onSignalBegin(QObject *caller, int signalIndex, void **)
{
    EmissionStamp *stamp = activeStamp;
    if (!stamp || caller != stamp->m_sender || signalIndex != stamp->m_signalIndex || stamp->m_at)
        return;
    // Stamped before m_atEmission runs, so that its cost stays out of the figure and a repeat
    // emission it causes is ignored.
    stamp->m_at = Clock::now();
    if (stamp->m_atEmission)
        stamp->m_atEmission();
}

bool waitUntil(const std::function<bool()> &predicate, int timeoutMs)
{
    if (predicate())
        return true;
    QEventLoop loop;
    // Remembers a hit, since a condition that held at one look may be gone again by the time the
    // loop returns.
    bool held = false;
    QTimer poll;
    poll.setTimerType(Qt::PreciseTimer);
    poll.setInterval(1);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (predicate()) {
            held = true;
            loop.quit();
        }
    });
    // With the loop as context, the pending shot is dropped when the loop is destroyed after an
    // early success.
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    poll.start();
    loop.exec();
    // The last look catches a condition that came true between the final poll and the timeout.
    return held || predicate();
}

void spin(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

Clock::time_point clickAt(QWindow *window, QPoint point)
{
    QTest::mousePress(window, Qt::LeftButton, Qt::NoModifier, point);
    // Read before the release is sent, because the button's handler runs inside mouseRelease() and
    // its work belongs to the figure.
    const auto released = Clock::now();
    QTest::mouseRelease(window, Qt::LeftButton, Qt::NoModifier, point);
    return released;
}

namespace {

// A millisecond is a millisecond here: Qt's default (coarse) timers may fire a good part of one early
// or late.
QCoro::Task<> sleepPrecisely(std::chrono::milliseconds span)
{
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setSingleShot(true);
    timer.start(span);
    co_await qCoro(timer).waitForTimeout();
}

} // namespace

QCoro::Task<> waitForPort(quint16 port)
{
    // Looked at every millisecond and tried again at once after a refusal, so the moment the port
    // accepts is seen within about one, for the page and its floor alike (2 ms steps with a 2 ms
    // pause after each refusal put up to 4 ms of chance into figures of 18 ms).
    const auto deadline = Clock::now() + 10s;
    // Checked between attempts, so giving up can take up to about 250 ms longer than the 10 s.
    while (Clock::now() < deadline) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        const auto attemptEnd = Clock::now() + 250ms;
        // At least one step each time: a refusal may come at once, and the loop must not spin.
        do
            co_await sleepPrecisely(1ms);
        while (socket.state() != QAbstractSocket::ConnectedState && socket.state() != QAbstractSocket::UnconnectedState
               && Clock::now() < attemptEnd);
        // A refused attempt and one still pending after 250 ms both fall through to a new socket.
        if (socket.state() == QAbstractSocket::ConnectedState)
            co_return;
    }
    throw std::runtime_error("the core did not listen");
}

// The parameters are taken by value because the coroutine suspends, and references could outlive
// what the caller passed. If an await throws, the QProcess destructor kills the core.
QCoro::Task<double> bareCoreConnect(QString xray, QString configPath, quint16 targetPort)
{
    QProcess core;
    core.setProcessChannelMode(QProcess::MergedChannels);
    const auto start = Clock::now();
    core.start(xray, {u"run"_s, u"-c"_s, configPath});
    co_await waitForPort(testing::kSocksPort);
    co_await testing::fetchThroughSocks5(testing::kSocksPort, targetPort, u"/"_s, 10s, testing::FetchUntil::firstByte);
    // Taken before the core is told to stop, so the shutdown is not counted.
    const double elapsed = millisecondsSince(start);
    core.terminate();
    // One limit for both waits: if the process needs 2 s to exit, the port has 3 s left to close.
    const auto deadline = Clock::now() + 5s;
    while (core.state() != QProcess::NotRunning && Clock::now() < deadline)
        co_await QCoro::sleepFor(5ms);
    while (testing::isPortOpen(testing::kSocksPort) && Clock::now() < deadline)
        co_await QCoro::sleepFor(5ms);
    co_return elapsed;
}

QSslConfiguration trustingClientConfiguration(const QString &caFile)
{
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(QSslCertificate::fromPath(caFile, QSsl::Pem));
    return tls;
}

// Defaulted here, where the types behind the unique_ptr members are complete; the header only
// declares them.
LocalServices::LocalServices() = default;
LocalServices::~LocalServices() = default;

// Like ca(), usable only after start() has created m_https.
testing::FakeService &LocalServices::service()
{
    return m_https->service();
}

const testing::TestCa &LocalServices::ca() const
{
    return m_https->ca();
}

bool LocalServices::start(const QString &acceptedKey, QString *error)
{
    auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    // Checked before anything is started: another listener on this port would answer in place of
    // the core being measured.
    if (testing::isPortOpen(testing::kSocksPort))
        return fail(u"port 10807 is taken; skipped"_s);
    m_bed = std::make_unique<testing::CoreTestBed>();
    if (!m_bed->setUp(error))
        return false;
    m_https = std::make_unique<testing::SecureFakeService>();
    if (!m_https->start(error))
        return false;
    // The bed has to be up by now, as the accepted key is answered with its access link.
    service().setKeyReply(acceptedKey, testing::FakeReply::accepted(m_bed->accessLink()));
    service().setDefaultEmailReply(testing::FakeReply::serverList(
        {QVariantMap{{u"url_address"_s, u"127.0.0.1"_s}, {u"location"_s, u"Локальный сервер"_s}}}, u"31.12.2030"_s));
    return true;
}

ServiceThread::ServiceThread(QSslConfiguration serverTls, QString acceptedKey, QString link,
                             std::chrono::milliseconds delay)
    : m_serverTls(std::move(serverTls))
    , m_key(std::move(acceptedKey))
    , m_link(std::move(link))
    , m_delay(delay)
{
}

ServiceThread::~ServiceThread()
{
    // Ends exec() and then joins, so that run() is finished before the members it uses are
    // destroyed.
    quit();
    wait();
}

QString ServiceThread::startListening()
{
    start();
    std::unique_lock lock(m_mutex);
    // The predicate covers a run() that has notified before this wait began, as well as spurious
    // wake-ups.
    m_ready.wait(lock, [this] { return m_started; });
    return m_origin;
}

void ServiceThread::run()
{
    // Built inside run() so that it lives in this thread and its events are handled by the exec()
    // below.
    testing::FakeService service(m_serverTls);
    service.setKeyReply(m_key, testing::FakeReply::accepted(m_link).withDelay(m_delay));
    service.setDefaultEmailReply(
        testing::FakeReply::serverList(
            {QVariantMap{{u"url_address"_s, u"127.0.0.1"_s}, {u"location"_s, u"Локальный сервер"_s}}}, u"31.12.2030"_s)
            .withDelay(m_delay));
    const bool listening = service.listen();
    {
        // m_started is set on failure too; otherwise startListening() would wait forever instead
        // of returning an empty origin.
        std::lock_guard lock(m_mutex);
        m_origin = listening ? service.origin() : QString();
        m_started = true;
    }
    m_ready.notify_all();
    if (listening)
        exec();
}

PageClient::PageClient() : m_app(std::make_unique<test::AppHarness>()) {}

PageClient::~PageClient()
{
    // Leave no core behind on port 10807.
    if (m_state && m_state->core() && m_state->core()->isCoreRunning()) {
        // finish() rethrows the task's failure, and an exception leaving a destructor would end
        // the process.
        try {
            finish(m_state->core()->stopV2Ray());
        } catch (const std::exception &) {
        }
    }
}

bool PageClient::start(const ClientSetup &setup, int splashMs, QString *error)
{
    auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    m_setup = setup;
    if (splashMs > 0)
        m_app->setRootScreenTimers(std::chrono::milliseconds(splashMs), 300ms);
    if (!m_app->writeDocumentsFile(u"info.txt"_s, setup.accessLink.toUtf8())
        || !m_app->writeDocumentsFile(u"token.txt"_s, setup.accessKey.toUtf8()))
        return fail(u"could not write the key files"_s);
    m_app->setXRayPath(setup.coreFolder);
    if (!m_app->start())
        return fail(u"the client did not start"_s);
    // Before the splash ends, so the connection page finds them when it starts.
    AppServices *services = m_app->services();
    services->setServiceClient(new ServiceClient(setup.apiOrigin, trustingClientConfiguration(setup.caFile), services));
    // Answers "no VPN" whatever the host's network looks like, so the run does not depend on it.
    services->setVpnDetector([]() -> QCoro::Task<bool> { co_return false; });

    // The 20 s leave room for the full 3-second splash when splashMs is 0.
    m_state = qobject_cast<VPNAppState *>(m_app->findObject(u"vpnState"_s, 20000));
    if (!m_state)
        return fail(u"the connection page did not appear"_s);
    if (!test::AppHarness::waitForProperty(m_state, "hasServers", true, 10000))
        return fail(u"the server list did not arrive"_s);

    // The first server, chosen through the picker as a user would.
    if (QQuickItem *picker = m_app->waitForVisibleItem(u"serverPicker"_s)) {
        m_app->click(picker);
        if (QQuickItem *entry = m_app->waitForVisibleItem(u"serverEntry0"_s, 3000))
            m_app->click(entry);
    }
    // A picker or entry that did not show is passed over above; this check is what reports that no
    // server got selected.
    if (!test::AppHarness::waitForProperty(m_state, "hasSelectedServer", true, 3000))
        return fail(u"no server could be chosen"_s);
    if (!m_app->waitForVisibleItem(u"vpnToggleButton"_s))
        return fail(u"the on/off button is not shown"_s);
    test::AppHarness::wait(300); // the picker's popup closes
    return true;
}

QQuickItem *PageClient::toggleButton() const
{
    return m_app->findItem(u"vpnToggleButton"_s, 0);
}

QString PageClient::statusText() const
{
    return m_state ? m_state->statusText() : QString();
}

// False while the page or its core object is absent, so waitUntil() can poll it at any stage.
bool PageClient::coreRunning() const
{
    return m_state && m_state->core() && m_state->core()->isCoreRunning();
}

QString PageClient::configFilePath() const
{
    return m_state && m_state->core() ? m_state->core()->configFilePath() : QString();
}

Clock::time_point PageClient::pressToggle()
{
    QQuickItem *button = toggleButton();
    if (!m_app->isShown(button))
        throw std::runtime_error("the on/off button is not shown");
    // The button's centre in scene coordinates: an unscaled 100 x 100 button at (250, 200) is
    // clicked at (300, 250).
    const QPoint point = button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint();
    return clickAt(m_app->window(), point);
}

// Needs a successful start(), since m_state is used unchecked. If the core is seen running 12 ms
// after the press, the port accepts at 30 and the first byte comes at 41, lastLaunchMs() gives 12
// and the answer is 41.
double PageClient::switchOnUntilFirstByte(const std::function<bool()> &usable)
{
    if (m_state->isConnected())
        throw std::runtime_error("the switch is already on");
    const auto pressed = pressToggle();
    m_lastPressed = pressed;
    // Looked at without a wait: the click has to change the state before pressToggle() returns.
    if (!m_state->isConnected())
        throw std::runtime_error("the press did not switch on");
    // The port cannot accept before the core runs: waiting for the launch first delays nothing.
    if (!waitUntil([this] { return coreRunning(); }, 10000))
        throw std::runtime_error("the page did not launch the core");
    m_lastLaunchMs = millisecondsSince(pressed);
    finish(waitForPort(testing::kSocksPort));
    if (usable && !waitUntil(usable, 15000))
        throw std::runtime_error("the tunnel was not made usable");
    finish(testing::fetchThroughSocks5(testing::kSocksPort, m_setup.targetPort, u"/"_s, 10s,
                                       testing::FetchUntil::firstByte));
    return millisecondsSince(pressed);
}

double PageClient::switchOffUntilStopped()
{
    if (!m_state->isConnected())
        throw std::runtime_error("the switch is already off");
    const auto pressed = pressToggle();
    if (!waitUntil([this] { return statusText() == kDisconnected && !coreRunning(); }, 15000))
        throw std::runtime_error("the page did not stop the tunnel");
    // Taken before the wait for the port to close, which clears the way for the next switch-on and
    // whose timeout is not reported.
    const double elapsed = millisecondsSince(pressed);
    (void)waitUntil([] { return !testing::isPortOpen(testing::kSocksPort); }, 5000);
    return elapsed;
}

} // namespace korvel::bench
