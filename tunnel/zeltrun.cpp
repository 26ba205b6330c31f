#include "korvel/tunnel/zeltrun.h"

#include "korvel/tunnel/core_routing.h"
#include "korvel/tunnel/core_warm_up.h"
#include "korvel/tunnel/proxy_marker.h"
#include "korvel/tunnel/utils/utils.h"

#include <korvel/engine/Console.h>
#include <korvel/engine/PrivateFiles.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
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
    , m_statusListener(std::move(statusListener))
    , m_platform(platform)
    , m_systemProxy(systemProxy)
    , m_supportFolder(supportFolder)
    , m_core(std::move(logListener))
    , m_marker(std::move(supportFolder))
{
    connect(&m_core, &CoreProcess::finished, this, &Zeltrun::onCoreFinished);
    connect(&m_session, &WholeSystemSession::endedUnasked, this, &Zeltrun::onSystemTunnelEnded);
}

Zeltrun::~Zeltrun() = default;

bool Zeltrun::isCoreRunning() const
{
    return m_core.isRunning();
}

qint64 Zeltrun::corePid() const
{
    return m_core.pid();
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
    m_session.setSystemTunnel(systemTunnel);
}

QCoro::Task<> Zeltrun::startV2Ray(QString config, ConnectionType connectionType, SystemTunnelRequest wholeSystem,
                                  GoAhead goAhead, SplitRouting routing)
{
    const auto lock = co_await m_gate.acquire();
    m_connectionType = connectionType;
    m_session.prepare(connectionType == ConnectionType::wholeSystem ? wholeSystem : SystemTunnelRequest{});
    // A block a drop left before this start stays if the start fails: trying again never opens the
    // direct path.
    const StopKind failedStart = m_session.failedStartKind();
    m_marker.forgetWrittenAhead(); // only this start's own launch may have written it
    const ProxyAddress address = validateConfig(config);

    if (!m_core.exists())
        m_state = CoreState::starting;

    std::exception_ptr failure;
    try {
        const QString launched = config; // kept for the warm-up below
        co_await launchXRay(launched, address, std::move(routing));
    } catch (...) {
        failure = std::current_exception();
    }
    // The privileged side sets itself up (the consent, its rules) while the core starts: from then on
    // programs' new connections go to the core's ports, and it answers once the core listens there.
    std::optional<QCoro::Task<>> interception;
    if (!failure && connectionType == ConnectionType::wholeSystem) {
        if (!m_session.isSupported())
            failure = std::make_exception_ptr(SystemTunnelError(u"this system has no whole-system mode"_s));
        else
            interception.emplace(m_session.begin(address.port)); // started here, awaited below
    }
    if (!failure) {
        try {
            const QString listen = address.listen;
            const quint16 port = address.port;
            const std::chrono::milliseconds bound = m_timeouts.portReady;
            co_await m_core.waitUntilListening(listen, port, bound);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // The core serves; until the go-ahead comes nothing points at it, so a "no" leaves no trace.
    // Meanwhile one connection through it to the server takes the core's first-connection set-up
    // off the user's first connection.
    if (!failure && goAhead) {
        std::optional<CoreWarmUp> warmUp;
        if (const std::optional<CoreServer> server = coreServerOf(config))
            warmUp.emplace(reachableAddress(address.listen), address.port, *server);
        try {
            QCoro::Task<bool> asked = goAhead();
            if (!co_await asked)
                failure = std::make_exception_ptr(StartWithdrawn());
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
            co_await m_session.takeDown(failedStart);
        }
        co_await stopXRay();
        co_await m_marker.dropWrittenAhead();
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
        co_await m_session.takeDown(failedStart);
        co_await stopXRay();
        co_await switchProxyOffLogged();
        std::rethrow_exception(failure);
    }
    if (connectionType == ConnectionType::wholeSystem)
        m_session.started();
    m_state = CoreState::running;
}

QCoro::Task<> Zeltrun::reapplySystemTunnel(SystemTunnelRequest request)
{
    const auto lock = co_await m_gate.acquire();
    if (m_state != CoreState::running || m_connectionType != ConnectionType::wholeSystem || !m_session.hasSystemTunnel())
        co_return;
    co_await m_session.reapply(std::move(request));
}

QCoro::Task<> Zeltrun::liftBlock()
{
    const auto lock = co_await m_gate.acquire();
    if (!m_session.blockHeld() || m_core.exists() || !m_session.hasSystemTunnel())
        co_return;
    const QString folder = co_await m_marker.folder();
    co_await m_session.liftBlock();
    // Nothing of ours is left on the machine: no proxy (a drop switched it off), no core, no block.
    if (!folder.isEmpty())
        ProxyMarker(folder).remove();
}

QCoro::Task<> Zeltrun::launchXRay(QString config, ProxyAddress address, SplitRouting routing)
{
    if (m_core.exists())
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
    if (!writePrivateFile(path, config.toUtf8(), &fileError, Durability::scratch))
        throw TunnelError(u"The core configuration file %1 cannot be written: %2"_s.arg(path, fileError));
    m_configPath = path;
    // Merged by the core over config.json, which stays the text it was given: no access records at all.
    const QString logSettings = QDir(supportFolder).filePath(QString::fromLatin1(kCoreLogSettingsFile));
    if (!writePrivateFile(logSettings, coreLogSettings(), &fileError, Durability::scratch))
        throw TunnelError(u"The core's log settings %1 cannot be written: %2"_s.arg(logSettings, fileError));

    QStringList arguments{u"run"_s, u"-c"_s, path, u"-c"_s, logSettings};
    // The user's list is theirs alone, like the configuration; none is left behind once the rules are off.
    const QString routingSettings = QDir(supportFolder).filePath(QString::fromLatin1(kCoreRoutingFile));
    if (routing.isEmpty()) {
        QFile::remove(routingSettings);
    } else {
        if (!writePrivateFile(routingSettings, coreRoutingSettings(routing), &fileError, Durability::scratch))
            throw TunnelError(u"The core's routing settings %1 cannot be written: %2"_s.arg(routingSettings, fileError));
        arguments << u"-c"_s << routingSettings;
    }
    const QString program = QDir(*folder).filePath(u"xray"_s);
    co_await m_core.launch(program, arguments);
    // The marker goes down while the core starts, not between its first answer and the proxy switch,
    // so the switch follows the answer at once. Not over one that is left: a failed switch-off kept it
    // for the next start, and the switch below writes this start's record over it.
    m_marker.writeAhead(supportFolder, markerRecord(address.text));
}

QCoro::Task<> Zeltrun::stopV2Ray(StopKind kind)
{
    const auto lock = co_await m_gate.acquire();
    // The interception goes first, so no program's traffic is sent to a core that is going.
    co_await m_session.takeDown(kind);
    co_await stopXRay();
    consoleLine(u"stop here"_s);
    co_await switchProxyOffLogged();
    if (m_statusListener)
        m_statusListener(kStopStatus);
}

QCoro::Task<> Zeltrun::stopXRay()
{
    if (m_core.exists()) {
        m_state = CoreState::stopping;
        const std::chrono::milliseconds terminateBound = m_timeouts.terminate;
        const std::chrono::milliseconds killBound = m_timeouts.kill;
        co_await m_core.stop(terminateBound, killBound);
    }
    m_state = CoreState::idle;
}

QCoro::Task<> Zeltrun::setSystemProxy(QString proxy)
{
    if (proxy.isEmpty()) {
        co_await m_systemProxy.switchOff();
        // Only once it is off: a failed switch-off leaves the marker for the next start to retry, and
        // so does a whole-system mode that could not be taken down.
        if (m_session.asked())
            co_return;
        co_await m_marker.remove();
        co_return;
    }
    const auto hostPort = parseProxyAddress(proxy);
    if (!hostPort)
        throw TunnelError(kBadProxy);
    // Recorded before the switch, so an end at any moment after it leaves the marker behind.
    if (!m_marker.takeWrittenAhead()) {
        const QString folder = co_await m_marker.folder();
        if (!folder.isEmpty())
            m_marker.write(folder, markerRecord(proxy));
    }
    // The marker lies beside config.json; what the switch replaces goes into it before the first change.
    const QString markerDir = m_configPath.isEmpty() ? QString() : QFileInfo(m_configPath).path();
    // Named: g++ 12 may destroy temporaries in a co_await operand twice.
    const SystemProxy::ReplacedKeeper keep = [markerDir](const QJsonObject &replaced) {
        if (!markerDir.isEmpty() && !ProxyMarker(markerDir).keepReplaced(replaced))
            consoleLine(u"The system proxy settings replaced could not be kept with the marker; an unclean end will not put them back."_s);
    };
    co_await m_systemProxy.switchOn(hostPort->host, hostPort->port, keep);
}

std::optional<ProxyMarkerRecord> Zeltrun::markerRecord(const QString &proxy) const
{
    const auto hostPort = parseProxyAddress(proxy);
    if (!hostPort)
        return std::nullopt;
    return ProxyMarkerRecord{hostPort->host, hostPort->port, corePid(), m_configPath,
                             m_connectionType == ConnectionType::wholeSystem, {},
                             m_session.request().killSwitch, // a proxy-mode start has none
                             currentBootId()};
}

QCoro::Task<> Zeltrun::switchProxyOffLogged()
{
    // A disconnect must always finish: a failing switch-off is reported, not thrown.
    try {
        const QString none;
        co_await setSystemProxy(none);
    } catch (const std::exception &e) {
        consoleLine(u"The system proxy could not be switched off: %1"_s.arg(QString::fromUtf8(e.what())));
    }
}

void Zeltrun::onCoreFinished(int exitCode)
{
    // Exits during a start or a stop are handled by that operation.
    if (m_state != CoreState::running)
        return;
    m_core.forgetEnded();
    m_state = CoreState::idle;
    consoleLine(u"xray exited unexpectedly with exit code %1"_s.arg(exitCode));
    cleanUpAfterUnexpectedExit(exitCode);
}

QCoro::Task<> Zeltrun::cleanUpAfterUnexpectedExit(int exitCode)
{
    const auto lock = co_await m_gate.acquire();
    // A start that ran in the meantime owns the proxy now; switching it off would cut that tunnel.
    if (m_core.exists())
        co_return;
    co_await m_session.takeDown(StopKind::unasked);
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
    if (m_state != CoreState::running || m_connectionType != ConnectionType::wholeSystem || m_session.isUp())
        co_return;
    // The helper takes its interception with it (a kill switch's block stays); this makes sure.
    co_await m_session.takeDown(StopKind::unasked);
    co_await stopXRay();
    co_await switchProxyOffLogged();
    if (m_statusListener)
        m_statusListener(kStopStatus);
    emit systemTunnelEnded(reason);
}

} // namespace korvel::tunnel
