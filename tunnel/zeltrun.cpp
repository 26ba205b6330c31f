#include "korvel/tunnel/zeltrun.h"

#include "korvel/tunnel/process/ChildLifetime.h"
#include "korvel/tunnel/proxy_marker.h"
#include "korvel/tunnel/utils/utils.h"
#include "wait_until.h"

#include <korvel/engine/Console.h>
#include <korvel/engine/PrivateFiles.h>

#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <exception>
#include <optional>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using nlohmann::json;

namespace korvel::tunnel {

namespace {

const QString kNoInbounds = u"⛔ Ошибка: В конфигурации нет входящих подключений (inbounds)."_s;
const QString kBadProtocol = u"⛔ Ошибка: Протокол не поддерживается -> "_s;
const QString kBadProxy = u"inbound proxy is not valid."_s;
constexpr auto kStartTimeout = 10s;

// A JSON value as text: strings without quotes, everything else as JSON.
QString textForm(const json &value)
{
    return QString::fromStdString(value.is_string() ? value.get<std::string>() : value.dump());
}

struct HostPort
{
    QString host;
    quint16 port = 0;
};

std::optional<HostPort> parseProxyAddress(const QString &proxy)
{
    const QUrl url(proxy, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || url.port() <= 0)
        return std::nullopt;
    return HostPort{url.host(), static_cast<quint16>(url.port())};
}

// Where a client reaches a listener bound to this address.
QHostAddress reachableAddress(const QString &listen)
{
    const QHostAddress address(listen);
    if (address.isNull() || address.isEqual(QHostAddress(QHostAddress::AnyIPv4)) || address.isEqual(QHostAddress(QHostAddress::Any)))
        return QHostAddress(QHostAddress::LocalHost);
    if (address.isEqual(QHostAddress(QHostAddress::AnyIPv6)))
        return QHostAddress(QHostAddress::LocalHostIPv6);
    return address;
}

QString pad(qint64 value, int width)
{
    return QString::number(value).rightJustified(width, u'0');
}

} // namespace

QString toString(ConnectionType type)
{
    switch (type) {
    case ConnectionType::wholeSystem:
        return u"ConnectionType.wholeSystem"_s;
    case ConnectionType::systemProxy:
        break;
    }
    return u"ConnectionType.systemProxy"_s;
}

QString toString(ConnectionState)
{
    return u"ConnectionState.disconnected"_s;
}

QString V2rayStatus::toString() const
{
    const qint64 total = duration.count();
    const qint64 magnitude = total < 0 ? -total : total;
    const QString durationText = (total < 0 ? u"-"_s : QString()) + QString::number(magnitude / 3'600'000'000) + u':'
        + pad(magnitude / 60'000'000 % 60, 2) + u':' + pad(magnitude / 1'000'000 % 60, 2) + u'.'
        + pad(magnitude % 1'000'000, 6);
    return u"V2rayStatus(duration: %1, state: %2, download: %3, upload: %4, totalDownload: %5, totalUpload: %6)"_s
        .arg(durationText, tunnel::toString(state))
        .arg(download)
        .arg(upload)
        .arg(totalDownload)
        .arg(totalUpload);
}

Zeltrun::Zeltrun(LogListener logListener, StatusListener statusListener, ZeltrunPlatform &platform,
                 SystemProxy &systemProxy, SupportFolderProvider supportFolder, QObject *parent)
    : QObject(parent)
    , m_logListener(std::move(logListener))
    , m_statusListener(std::move(statusListener))
    , m_platform(platform)
    , m_systemProxy(systemProxy)
    , m_supportFolder(std::move(supportFolder))
{
}

Zeltrun::~Zeltrun()
{
    if (m_xrayProcess) {
        // QProcess kills and reaps the core on destruction; its last signals must not reach us.
        m_xrayProcess->disconnect(this);
        delete m_xrayProcess;
    }
}

bool Zeltrun::isCoreRunning() const
{
    return m_xrayProcess && m_xrayProcess->state() != QProcess::NotRunning;
}

qint64 Zeltrun::corePid() const
{
    return m_xrayProcess ? m_xrayProcess->processId() : 0;
}

Zeltrun::ProxyAddress Zeltrun::validateConfig(const QString &config) const
{
    const json document = json::parse(config.toStdString(), nullptr, false);
    if (document.is_discarded())
        throw TunnelError(u"The core configuration is not valid JSON."_s);
    if (!document.is_object() || !document.contains("inbounds") || !document.at("inbounds").is_array()
        || document.at("inbounds").empty())
        throw TunnelError(kNoInbounds);

    const json &inbound = document.at("inbounds").front();
    const auto memberOf = [&inbound](const char *key) -> std::optional<json> {
        if (!inbound.is_object() || !inbound.contains(key) || inbound.at(key).is_null())
            return std::nullopt;
        return inbound.at(key);
    };
    const json protocol = memberOf("protocol").value_or(json(nullptr));
    static const QStringList supported{u"socks"_s, u"socks5"_s, u"http"_s, u"mixed"_s};
    if (!protocol.is_string() || !supported.contains(textForm(protocol)))
        throw TunnelError(kBadProtocol + textForm(protocol));

    const auto listenValue = memberOf("listen");
    const auto portValue = memberOf("port");
    const QString listen = listenValue ? textForm(*listenValue) : u"127.0.0.1"_s;
    const QString port = portValue ? textForm(*portValue) : u"10807"_s;
    const QString text = textForm(protocol) + u"://"_s + listen + u':' + port;
    consoleLine(u"✅ Прокси найден: "_s + text);

    // The core is only launched for an address the proxy step can use.
    const auto hostPort = parseProxyAddress(text);
    if (!hostPort)
        throw TunnelError(kBadProxy);
    return ProxyAddress{text, listen, hostPort->port};
}

void Zeltrun::setSystemTunnel(SystemTunnel *systemTunnel)
{
    if (m_systemTunnel)
        m_systemTunnel->disconnect(this);
    m_systemTunnel = systemTunnel;
    if (m_systemTunnel)
        connect(m_systemTunnel, &SystemTunnel::endedUnasked, this, &Zeltrun::onSystemTunnelEnded);
}

QCoro::Task<> Zeltrun::startV2Ray(QString config, ConnectionType connectionType, SystemTunnelRequest wholeSystem)
{
    const auto lock = co_await m_gate.acquire();
    m_connectionType = connectionType;
    m_request = connectionType == ConnectionType::wholeSystem ? wholeSystem : SystemTunnelRequest{};
    // A block a drop left before this start stays if the start fails: trying again never opens the
    // direct path.
    const StopKind failedStart = m_blockHeld ? StopKind::unasked : StopKind::asked;
    m_markerWrittenAhead = false; // only this start's own launch may have written it
    const ProxyAddress address = validateConfig(config);

    const bool alreadyRunning = m_xrayProcess != nullptr;
    if (!alreadyRunning)
        m_state = CoreState::starting;

    std::exception_ptr failure;
    try {
        co_await launchXRay(std::move(config), address);
    } catch (...) {
        failure = std::current_exception();
    }
    // The privileged side sets itself up (the consent, its rules) while the core starts: from then on
    // programs' new connections go to the core's ports, and it answers once the core listens there.
    std::optional<QCoro::Task<>> interception;
    if (!failure && connectionType == ConnectionType::wholeSystem) {
        wholeSystem.socksPort = address.port;
        m_request.socksPort = address.port;
        if (!m_systemTunnel || !m_systemTunnel->isSupported()) {
            failure = std::make_exception_ptr(SystemTunnelError(u"this system has no whole-system mode"_s));
        } else {
            m_systemTunnelAsked = true;
            interception.emplace(m_systemTunnel->up(std::move(wholeSystem)));
        }
    }
    if (!failure) {
        try {
            const QPointer<QProcess> launched(m_xrayProcess);
            co_await waitUntilListening(launched, address);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) {
        // The privileged side's answer is awaited whatever happened: it never outlives this start.
        if (interception) {
            try {
                co_await *interception;
            } catch (...) {
            }
            co_await systemTunnelDownLogged(failedStart);
        }
        co_await stopXRay();
        co_await dropMarkerWrittenAhead();
        std::rethrow_exception(failure);
    }
    consoleLine(u"here"_s);

    try {
        co_await setSystemProxy(address.text);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure && !isCoreRunning())
        failure = std::make_exception_ptr(TunnelError(u"The core exited while the system proxy was being set."_s));
    if (interception) {
        try {
            co_await *interception;
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
        if (!failure && !isCoreRunning())
            failure = std::make_exception_ptr(TunnelError(u"The core exited while every program's traffic was being sent to it."_s));
    }
    if (failure) {
        // A proxy or an interception pointing at a core that is not serving would leave the user
        // without network.
        co_await systemTunnelDownLogged(failedStart);
        co_await stopXRay();
        co_await switchProxyOffLogged();
        std::rethrow_exception(failure);
    }
    // The interception's "up" replaced any block (with its own, or none).
    if (connectionType == ConnectionType::wholeSystem)
        m_blockHeld = false;
    m_state = CoreState::running;
}

QCoro::Task<> Zeltrun::reapplySystemTunnel(SystemTunnelRequest request)
{
    const auto lock = co_await m_gate.acquire();
    if (m_state != CoreState::running || m_connectionType != ConnectionType::wholeSystem || !m_systemTunnel)
        co_return;
    // The ports are the running core's.
    request.socksPort = m_request.socksPort;
    request.redirectPort = m_request.redirectPort;
    request.lookupPort = m_request.lookupPort;
    co_await m_systemTunnel->up(request);
    m_request = request;
}

QCoro::Task<> Zeltrun::liftBlock()
{
    const auto lock = co_await m_gate.acquire();
    if (!m_blockHeld || m_xrayProcess || !m_systemTunnel)
        co_return;
    const QString folder = co_await markerFolder();
    co_await m_systemTunnel->cleanUpLeftovers();
    // Nothing of ours is left on the machine: no proxy (a drop switched it off), no core, no block.
    if (!folder.isEmpty())
        ProxyMarker(folder).remove();
    m_blockHeld = false;
    m_systemTunnelAsked = false;
}

QCoro::Task<> Zeltrun::systemTunnelDownLogged(StopKind kind)
{
    if (!m_systemTunnel)
        co_return;
    const bool active = m_systemTunnelAsked || m_systemTunnel->isUp();
    if (!active && !m_blockHeld)
        co_return;
    const bool keepBlock = kind == StopKind::unasked && (m_blockHeld || m_request.killSwitch);
    try {
        if (keepBlock) {
            // The privileged side takes its interception with it and leaves the block. The marker
            // stays too, so a start after a crash still knows of the block.
            co_await m_systemTunnel->release();
            m_blockHeld = true;
        } else {
            // No privileged side runs that could be told "down" while a block is held: its
            // clean-up lifts the block.
            if (m_blockHeld && !m_systemTunnel->isUp())
                co_await m_systemTunnel->cleanUpLeftovers();
            else
                co_await m_systemTunnel->down();
            m_blockHeld = false;
            m_systemTunnelAsked = false;
        }
    } catch (const std::exception &e) {
        // The marker stays, so the next start removes what is left.
        consoleLine(u"The whole-system mode could not be switched off: %1"_s.arg(QString::fromUtf8(e.what())));
    }
}

QCoro::Task<> Zeltrun::launchXRay(QString config, ProxyAddress address)
{
    if (m_xrayProcess)
        co_return;

    const std::optional<QString> folder = co_await getXRayPath(m_platform);
    if (!folder || folder->isEmpty())
        throw TunnelError(u"The folder of the xray core is not known, so the tunnel cannot start."_s);

    const QString supportFolder = co_await m_supportFolder();
    if (supportFolder.isEmpty())
        throw TunnelError(u"The application support folder is not known."_s);
    QString fileError;
    if (!makePrivateFolder(supportFolder, &fileError))
        throw TunnelError(u"The application support folder %1 cannot be made: %2"_s.arg(supportFolder, fileError));

    // Another program on the core's port would answer in its place: refuse before launching.
    {
        QTcpServer probe;
        if (!probe.listen(reachableAddress(address.listen), address.port)
            && probe.serverError() == QAbstractSocket::AddressInUseError)
            throw TunnelError(u"Port %1 is already taken by another program; the core cannot listen on it."_s.arg(address.port));
    }

    // The configuration holds the user id: readable by its owner only, also when the file existed before.
    // It is written anew at every start, so the start does not wait for the disk.
    const QString path = QDir(supportFolder).filePath(u"config.json"_s);
    if (!writePrivateFile(path, config.toUtf8(), &fileError, Durability::cached))
        throw TunnelError(u"The core configuration file %1 cannot be written: %2"_s.arg(path, fileError));
    m_configPath = path;
    // Merged by the core over config.json, which stays the text it was given: no access records at all.
    const QString logSettings = QDir(supportFolder).filePath(QString::fromLatin1(kCoreLogSettingsFile));
    if (!writePrivateFile(logSettings, coreLogSettings(), &fileError, Durability::cached))
        throw TunnelError(u"The core's log settings %1 cannot be written: %2"_s.arg(logSettings, fileError));

    auto *process = new QProcess(this);
    process->setProgram(QDir(*folder).filePath(u"xray"_s));
    process->setArguments({u"run"_s, u"-c"_s, path, u"-c"_s, logSettings});
    process->setProcessChannelMode(QProcess::SeparateChannels);
    endWithThisProcess(*process);
    m_stdout.reset();
    m_stderr.reset();
    connect(process, &QProcess::readyReadStandardOutput, this, [this, process] {
        if (process == m_xrayProcess)
            onCoreOutput(QProcess::StandardOutput);
    });
    connect(process, &QProcess::readyReadStandardError, this, [this, process] {
        if (process == m_xrayProcess)
            onCoreOutput(QProcess::StandardError);
    });
    connect(process, &QProcess::finished, this, [this, process](int exitCode) { onCoreFinished(process, exitCode); });

    m_xrayProcess = process;
    process->start();
    // Fine steps: these waits stand between the press and the tunnel.
    const auto launched = [process] { return process->state() != QProcess::Starting; };
    co_await waitUntil(launched, kStartTimeout, 1ms);
    if (process->error() == QProcess::FailedToStart) {
        const QString reason = process->errorString();
        m_xrayProcess = nullptr;
        process->deleteLater();
        throw TunnelError(u"The core could not be started: %1"_s.arg(reason));
    }
    // The marker goes down while the core starts, not between its first answer and the proxy switch,
    // so the switch follows the answer at once. Not over one that is left: a failed switch-off kept it
    // for the next start, and the switch below writes this start's record over it.
    if (!ProxyMarker(supportFolder).exists())
        m_markerWrittenAhead = writeProxyMarker(supportFolder, address.text);
}

QCoro::Task<> Zeltrun::waitUntilListening(QPointer<QProcess> process, ProxyAddress address)
{
    const QHostAddress target = reachableAddress(address.listen);
    const auto deadline = std::chrono::steady_clock::now() + m_timeouts.portReady;
    while (true) {
        if (!process || process->state() == QProcess::NotRunning)
            throw TunnelError(u"The core ended before it opened port %1 (exit code %2)."_s.arg(address.port).arg(
                process ? process->exitCode() : -1));

        QTcpSocket socket;
        socket.connectToHost(target, address.port);
        const auto settled = [&socket] {
            return socket.state() == QAbstractSocket::ConnectedState || socket.state() == QAbstractSocket::UnconnectedState;
        };
        co_await waitUntil(settled, 250ms, 1ms);
        const bool accepted = socket.state() == QAbstractSocket::ConnectedState;
        socket.abort();
        if (accepted)
            co_return;

        if (std::chrono::steady_clock::now() >= deadline)
            throw TunnelError(u"The core did not open port %1 in time."_s.arg(address.port));
        co_await QCoro::sleepFor(2ms);
    }
}

QCoro::Task<> Zeltrun::stopV2Ray(StopKind kind)
{
    const auto lock = co_await m_gate.acquire();
    // The interception goes first, so no program's traffic is sent to a core that is going.
    co_await systemTunnelDownLogged(kind);
    co_await stopXRay();
    consoleLine(u"stop here"_s);
    co_await switchProxyOffLogged();
    if (m_statusListener)
        m_statusListener(kStopStatus);
}

QCoro::Task<> Zeltrun::stopXRay()
{
    QProcess *process = m_xrayProcess;
    if (!process) {
        m_state = CoreState::idle;
        co_return;
    }
    m_state = CoreState::stopping;
    if (process->state() != QProcess::NotRunning) {
        const auto ended = [process] { return process->state() == QProcess::NotRunning; };
        process->terminate();
        if (!co_await waitUntil(ended, m_timeouts.terminate)) {
            process->kill();
            co_await waitUntil(ended, m_timeouts.kill);
        }
    }
    flushCoreOutput();
    m_xrayProcess = nullptr;
    m_state = CoreState::idle;
    process->disconnect(this);
    process->deleteLater();
}

QCoro::Task<> Zeltrun::setSystemProxy(QString proxy)
{
    if (proxy.isEmpty()) {
        co_await m_systemProxy.switchOff();
        // Only once it is off: a failed switch-off leaves the marker for the next start to retry, and
        // so does a whole-system mode that could not be taken down.
        if (m_systemTunnelAsked)
            co_return;
        if (const QString folder = co_await markerFolder(); !folder.isEmpty())
            ProxyMarker(folder).remove();
        co_return;
    }
    const auto hostPort = parseProxyAddress(proxy);
    if (!hostPort)
        throw TunnelError(kBadProxy);
    // Recorded before the switch, so an end at any moment after it leaves the marker behind.
    if (m_markerWrittenAhead)
        m_markerWrittenAhead = false;
    else if (const QString folder = co_await markerFolder(); !folder.isEmpty())
        writeProxyMarker(folder, proxy);
    // The marker lies beside config.json; what the switch replaces goes into it before the first change.
    const QString markerDir = m_configPath.isEmpty() ? QString() : QFileInfo(m_configPath).path();
    // Named: g++ 12 may destroy temporaries in a co_await operand twice.
    const SystemProxy::ReplacedKeeper keep = [markerDir](const QJsonObject &replaced) {
        if (!markerDir.isEmpty() && !ProxyMarker(markerDir).keepReplaced(replaced))
            consoleLine(u"The system proxy settings replaced could not be kept with the marker; an unclean end will not put them back."_s);
    };
    co_await m_systemProxy.switchOn(hostPort->host, hostPort->port, keep);
}

bool Zeltrun::writeProxyMarker(const QString &folder, const QString &proxy)
{
    const auto hostPort = parseProxyAddress(proxy);
    const bool written = hostPort && makePrivateFolder(folder)
        && ProxyMarker(folder).write({hostPort->host, hostPort->port, corePid(), m_configPath,
                                      m_connectionType == ConnectionType::wholeSystem, {},
                                      m_request.killSwitch, // a proxy-mode start has none
                                      currentBootId()});
    if (!written)
        consoleLine(u"The system proxy marker could not be written; an unclean end will not be undone at the next start."_s);
    return written;
}

QCoro::Task<> Zeltrun::dropMarkerWrittenAhead()
{
    if (!m_markerWrittenAhead)
        co_return;
    m_markerWrittenAhead = false;
    if (const QString folder = co_await markerFolder(); !folder.isEmpty())
        ProxyMarker(folder).remove();
}

QCoro::Task<QString> Zeltrun::markerFolder()
{
    if (!m_supportFolder)
        co_return QString();
    try {
        const QString folder = co_await m_supportFolder();
        co_return folder;
    } catch (const std::exception &) {
        co_return QString();
    }
}

QCoro::Task<> Zeltrun::switchProxyOffLogged()
{
    // A disconnect must always finish: a failing switch-off is reported, not thrown.
    try {
        co_await setSystemProxy(QString());
    } catch (const std::exception &e) {
        consoleLine(u"The system proxy could not be switched off: %1"_s.arg(QString::fromUtf8(e.what())));
    }
}

void Zeltrun::onCoreOutput(QProcess::ProcessChannel channel)
{
    const bool isOutput = channel == QProcess::StandardOutput;
    const QByteArray chunk = isOutput ? m_xrayProcess->readAllStandardOutput() : m_xrayProcess->readAllStandardError();
    OutputStream &stream = isOutput ? m_stdout : m_stderr;
    const QString text = stream.decoder.decode(chunk);
    if (stream.decoder.hasError()) {
        stream.decoder.resetState();
        stream.filter.dropCurrentLine(chunk.endsWith('\n'));
        qWarning("Core output that is not valid UTF-8 was dropped.");
        return;
    }
    forwardCoreText(stream.filter.take(text));
}

void Zeltrun::forwardCoreText(const QString &text)
{
    if (text.isEmpty())
        return;
    const QString line = u"[sing-box] "_s + text;
    consoleLine(line);
    if (m_logListener)
        m_logListener(line);
}

void Zeltrun::flushCoreOutput()
{
    onCoreOutput(QProcess::StandardOutput);
    onCoreOutput(QProcess::StandardError);
    forwardCoreText(m_stdout.filter.flush());
    forwardCoreText(m_stderr.filter.flush());
}

void Zeltrun::onCoreFinished(QProcess *process, int exitCode)
{
    // Exits during a start or a stop are handled by that operation.
    if (process != m_xrayProcess || m_state != CoreState::running)
        return;
    flushCoreOutput();
    m_xrayProcess = nullptr;
    m_state = CoreState::idle;
    process->disconnect(this);
    process->deleteLater();
    consoleLine(u"xray exited unexpectedly with exit code %1"_s.arg(exitCode));
    cleanUpAfterUnexpectedExit(exitCode);
}

QCoro::Task<> Zeltrun::cleanUpAfterUnexpectedExit(int exitCode)
{
    const auto lock = co_await m_gate.acquire();
    // A start that ran in the meantime owns the proxy now; switching it off would cut that tunnel.
    if (m_xrayProcess)
        co_return;
    co_await systemTunnelDownLogged(StopKind::unasked);
    co_await switchProxyOffLogged();
    if (m_statusListener)
        m_statusListener(kStopStatus);
    emit unexpectedExit(exitCode);
}

void Zeltrun::onSystemTunnelEnded(const QString &reason)
{
    // Ends during a start or a stop are that operation's to handle (its up() or down() fails).
    if (m_state != CoreState::running || m_connectionType != ConnectionType::wholeSystem)
        return;
    consoleLine(u"The whole-system mode ended unexpectedly: "_s + reason);
    cleanUpAfterSystemTunnelEnded(reason);
}

QCoro::Task<> Zeltrun::cleanUpAfterSystemTunnelEnded(QString reason)
{
    const auto lock = co_await m_gate.acquire();
    // A stop or a new start that ran in the meantime has settled the tunnel already.
    if (m_state != CoreState::running || m_connectionType != ConnectionType::wholeSystem
        || (m_systemTunnel && m_systemTunnel->isUp()))
        co_return;
    // The helper takes its interception with it (a kill switch's block stays); this makes sure.
    co_await systemTunnelDownLogged(StopKind::unasked);
    co_await stopXRay();
    co_await switchProxyOffLogged();
    if (m_statusListener)
        m_statusListener(kStopStatus);
    emit systemTunnelEnded(reason);
}

} // namespace korvel::tunnel
