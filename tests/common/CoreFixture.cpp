#include "CoreFixture.h"

#include <QCoroAbstractSocket>
#include <QCoroIODevice>
#include <QDir>
#include <QTemporaryDir>
#include <QUuid>

#include <korvel/tunnel/convert_mobile_to_desktop.h>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QtEndian>

#include <csignal>
#include <stdexcept>

#include <sys/prctl.h>

using namespace Qt::StringLiterals;

namespace korvel::testing {

namespace {

bool writeExecutable(const QString &path, const QByteArray &content)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        return false;
    file.close();
    return file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

QCoro::Task<QByteArray> readExactly(QTcpSocket &socket, qint64 size, std::chrono::milliseconds timeout)
{
    QByteArray data;
    // Awaited into named locals, never inside a condition (see tunnel/wait_until.h).
    auto awaitable = qCoro(socket);
    while (data.size() < size) {
        if (socket.bytesAvailable() == 0) {
            const bool ready = co_await awaitable.waitForReadyRead(timeout);
            if (!ready)
                throw std::runtime_error("SOCKS5: the proxy stopped answering");
        }
        data += socket.read(size - data.size());
    }
    co_return data;
}

} // namespace

QCoro::Task<std::optional<QString>> FakeZeltrunPlatform::getXRayPath()
{
    ++m_calls;
    if (!m_failure.isEmpty())
        throw std::runtime_error(m_failure.toStdString());
    // A copy: GCC 12 moves from a member named in co_return.
    std::optional<QString> folder = m_folder;
    co_return folder;
}

namespace {
QCoro::Task<QString> answer(QString folder)
{
    co_return folder;
}
} // namespace

korvel::tunnel::Zeltrun::SupportFolderProvider fixedFolder(const QString &folder)
{
    return [folder] { return answer(folder); };
}

void prependToPath(const QString &folder)
{
    const QByteArray current = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(folder) + (current.isEmpty() ? QByteArray() : ':' + current));
}

bool isPortOpen(quint16 port, QHostAddress host)
{
    QTcpSocket socket;
    socket.connectToHost(host, port);
    const bool open = socket.waitForConnected(500);
    socket.abort();
    return open;
}

quint16 freeLocalPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

void endWithParent(QProcess &process)
{
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
}

bool isProcessAlive(qint64 pid)
{
    if (pid <= 0)
        return false;
    // A killed multi-threaded process (the core) shows its first thread as a zombie while the
    // others are still ending and its sockets still open: it has ended only once every thread has.
    if (!QFileInfo::exists(u"/proc/self/task"_s))
        return ::kill(static_cast<pid_t>(pid), 0) == 0; // no procfs to tell a zombie
    const QDir tasks(u"/proc/%1/task"_s.arg(pid));
    const QStringList threads = tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &thread : threads) {
        QFile stat(tasks.filePath(thread + u"/stat"_s));
        if (!stat.open(QIODevice::ReadOnly))
            continue; // ended while we looked
        // Third field is the state.
        const QByteArray line = stat.readAll();
        const qsizetype close = line.lastIndexOf(')');
        if (close < 0 || line.mid(close + 2, 1) != "Z")
            return true;
    }
    return false;
}

QString writeXrayAdapter(const QString &folder, const QString &prelude)
{
    QDir().mkpath(folder);
    const QString path = QDir(folder).filePath(u"xray"_s);
    // Every "-c FILE" becomes "-config FILE", in order: v2ray merges them as xray does.
    const QByteArray script = "#!/bin/sh\n"
                              "# Test stand-in for the xray core: runs Debian's v2ray on the same files.\n"
                              "[ \"$1\" = run ] && [ \"$2\" = -c ] || { echo \"unexpected arguments: $*\" >&2; exit 64; }\n"
        + prelude.toUtf8()
        + "\nshift\nleft=$#\n"
          "while [ \"$left\" -gt 0 ]; do\n"
          "  [ \"$1\" = -c ] && [ \"$left\" -ge 2 ] || { echo \"unexpected arguments: $*\" >&2; exit 64; }\n"
          "  set -- \"$@\" -config \"$2\"; shift 2; left=$((left - 2))\n"
          "done\n"
          "exec v2ray \"$@\"\n";
    return writeExecutable(path, script) ? path : QString();
}

std::optional<TlsCertificate> generateCertificate(const QString &folder, QString *error)
{
    QDir().mkpath(folder);
    TlsCertificate certificate{QDir(folder).filePath(u"server.crt"_s), QDir(folder).filePath(u"server.key"_s)};
    QProcess openssl;
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(u"openssl"_s, {u"req"_s, u"-x509"_s, u"-newkey"_s, u"ec"_s, u"-pkeyopt"_s, u"ec_paramgen_curve:prime256v1"_s,
                                 u"-nodes"_s, u"-days"_s, u"2"_s, u"-subj"_s, u"/CN=127.0.0.1"_s, u"-addext"_s,
                                 u"subjectAltName=IP:127.0.0.1"_s, u"-keyout"_s, certificate.keyFile, u"-out"_s,
                                 certificate.certificateFile});
    if (!openssl.waitForFinished(30000) || openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0) {
        if (error)
            *error = u"openssl could not make a certificate: %1 %2"_s.arg(openssl.errorString(), QString::fromLocal8Bit(openssl.readAll()));
        return std::nullopt;
    }
    return certificate;
}

VlessServer::~VlessServer()
{
    if (m_process && m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        if (!m_process->waitForFinished(3000))
            m_process->kill();
        m_process->waitForFinished(3000);
    }
}

QString VlessServer::accessLog() const
{
    QFile file(m_accessLog);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

bool VlessServer::start(const QString &folder, const QString &userId, const TlsCertificate &certificate, QString *error)
{
    QDir().mkpath(folder);
    m_port = freeLocalPort();
    // The names stand for 127.0.0.1, where the targets listen. v2ray's DNS answers a name mapped to
    // 127.0.0.1 with ::1 as well, and its freedom outbound picks one address at random for each of
    // its five dial attempts: with "UseIP" one fetch by name in 32 dialled ::1 every time and came
    // back empty after a second. Only IPv4 answers are used.
    QStringList hosts;
    for (const QString &name : kTunnelHostNames)
        hosts.append(u"\"%1\":\"127.0.0.1\""_s.arg(name));
    const QString hostNames = hosts.join(u',');
    // Every connection it forwards is one line of its access log: a test can tell what came
    // through the tunnel.
    m_accessLog = QDir(folder).filePath(u"access.log"_s);
    const QString config = uR"({"log":{"loglevel":"warning","access":"%6"},
"inbounds":[{"listen":"127.0.0.1","port":%1,"protocol":"vless",
  "settings":{"clients":[{"id":"%2"}],"decryption":"none"},
  "streamSettings":{"network":"tcp","security":"tls",
    "tlsSettings":{"certificates":[{"certificateFile":"%3","keyFile":"%4"}]}}}],
"dns":{"hosts":{%5}},
"outbounds":[{"protocol":"freedom","settings":{"domainStrategy":"UseIPv4"}}]})"_s.arg(m_port).arg(userId, certificate.certificateFile, certificate.keyFile, hostNames, m_accessLog);
    const QString configPath = QDir(folder).filePath(u"server.json"_s);
    QFile file(configPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(config.toUtf8()) < 0) {
        if (error)
            *error = u"cannot write %1"_s.arg(configPath);
        return false;
    }
    file.close();

    m_process = std::make_unique<QProcess>();
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    endWithParent(*m_process);
    m_process->start(u"v2ray"_s, {u"-config"_s, configPath});
    if (!m_process->waitForStarted(10000)) {
        if (error)
            *error = u"v2ray server did not start: %1"_s.arg(m_process->errorString());
        return false;
    }
    const bool listening = QTest::qWaitFor(
        [this] { return m_process->state() == QProcess::NotRunning || isPortOpen(m_port); }, 10000);
    if (!listening || m_process->state() == QProcess::NotRunning) {
        if (error)
            *error = u"v2ray server did not listen on %1: %2"_s.arg(m_port).arg(QString::fromLocal8Bit(m_process->readAll()));
        return false;
    }
    return true;
}

HttpTarget::HttpTarget(QByteArray body) : m_body(std::move(body))
{
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                socket->setProperty("request", socket->property("request").toByteArray() + socket->readAll());
                if (!socket->property("request").toByteArray().contains("\r\n\r\n") || socket->property("answered").toBool())
                    return;
                socket->setProperty("answered", true);
                ++m_requests;
                socket->write("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + QByteArray::number(m_body.size())
                              + "\r\nConnection: close\r\n\r\n" + m_body);
                socket->disconnectFromHost();
            });
        }
    });
}

bool HttpTarget::start()
{
    return m_server.listen(QHostAddress::LocalHost, 0);
}

namespace {

// One HTTP/1.0 GET through a SOCKS5 proxy to the target given in the request's own address form.
QCoro::Task<QByteArray> socks5Get(quint16 socksPort, QByteArray targetAddress, QByteArray hostHeader, quint16 targetPort,
                                  QString path, std::chrono::milliseconds timeout, FetchUntil until)
{
    QTcpSocket socket;
    auto awaitable = qCoro(socket);
    const QHostAddress proxyHost(QHostAddress::LocalHost);
    const bool reached = co_await awaitable.connectToHost(proxyHost, socksPort, QIODevice::ReadWrite, timeout);
    if (!reached)
        throw std::runtime_error("SOCKS5: cannot connect to the proxy");

    socket.write(QByteArray("\x05\x01\x00", 3)); // version 5, one method: no authentication
    const QByteArray greeting = co_await readExactly(socket, 2, timeout);
    if (greeting != QByteArray("\x05\x00", 2))
        throw std::runtime_error("SOCKS5: the proxy refused the greeting");

    QByteArray connect("\x05\x01\x00", 3); // CONNECT
    connect.append(targetAddress).append(char(targetPort >> 8)).append(char(targetPort & 0xff));
    socket.write(connect);
    const QByteArray head = co_await readExactly(socket, 4, timeout);
    if (head.at(1) != 0)
        throw std::runtime_error("SOCKS5: the proxy could not reach the target");
    const char type = head.at(3);
    qint64 rest = type == 1 ? 4 + 2 : type == 4 ? 16 + 2 : -1;
    if (rest < 0) {
        const QByteArray nameLength = co_await readExactly(socket, 1, timeout);
        rest = nameLength.at(0) + 2;
    }
    co_await readExactly(socket, rest, timeout);

    socket.write("GET " + path.toUtf8() + " HTTP/1.0\r\nHost: " + hostHeader + "\r\nConnection: close\r\n\r\n");
    QByteArray reply;
    while (socket.state() == QAbstractSocket::ConnectedState) {
        if (socket.bytesAvailable() == 0) {
            const bool ready = co_await awaitable.waitForReadyRead(timeout);
            if (!ready)
                break;
        }
        reply += socket.readAll();
        if (until == FetchUntil::firstByte && !reply.isEmpty())
            co_return reply;
    }
    reply += socket.readAll();
    const qsizetype split = reply.indexOf("\r\n\r\n");
    if (reply.isEmpty())
        throw std::runtime_error("SOCKS5: no 200 reply came through the tunnel (the tunnel closed without a byte)");
    if (!reply.startsWith("HTTP/1.") || split < 0 || !reply.left(split).contains(" 200 "))
        throw std::runtime_error("SOCKS5: no 200 reply came through the tunnel");
    co_return reply.mid(split + 4);
}

} // namespace

QCoro::Task<QByteArray> fetchThroughSocks5(quint16 socksPort, quint16 targetPort, QString path,
                                           std::chrono::milliseconds timeout, FetchUntil until)
{
    const QByteArray ipv4Loopback("\x01\x7f\x00\x00\x01", 5);
    const QByteArray hostHeader("127.0.0.1");
    co_return co_await socks5Get(socksPort, ipv4Loopback, hostHeader, targetPort, std::move(path), timeout, until);
}

QCoro::Task<QByteArray> fetchNameThroughSocks5(quint16 socksPort, QString host, quint16 targetPort, QString path)
{
    const QByteArray name = host.toLatin1();
    const QByteArray domain = QByteArray(1, '\x03') + char(name.size()) + name;
    co_return co_await socks5Get(socksPort, domain, name, targetPort, std::move(path), std::chrono::seconds(10), FetchUntil::body);
}

StubNetworksetup::StubNetworksetup(const QString &folder) : m_folder(folder)
{
    QDir().mkpath(folder);
    const QByteArray dir = QFile::encodeName(QDir(folder).absolutePath());
    const QByteArray script = "#!/bin/sh\n"
                              "# Records one call per line, arguments separated by tabs.\n"
                              "delay=$(cat '" + dir + "/networksetup.delay' 2>/dev/null) && sleep \"$delay\"\n"
                              "(IFS='\t'; printf '%s\\n' \"$*\") >> '" + dir + "/networksetup.calls'\n"
                              "if [ \"$1\" = -listallnetworkservices ]; then\n"
                              "  echo 'An asterisk (*) denotes that a network service is disabled.'\n"
                              "  cat '" + dir + "/networksetup.services' 2>/dev/null || echo Wi-Fi\n"
                              "  exit $(cat '" + dir + "/networksetup.listing-exit' 2>/dev/null || echo 0)\n"
                              "fi\n"
                              "code=$(cat '" + dir + "/networksetup.exit' 2>/dev/null || echo 0)\n"
                              "[ \"$2\" = \"$(cat '" + dir + "/networksetup.failing' 2>/dev/null)\" ] && code=1\n"
                              "[ \"$code\" -ne 0 ] && { echo 'stub networksetup failing' >&2; exit $code; }\n"
                              "# Each service's web and SOCKS proxy, kept as 'Yes|No', server, port, one a line.\n"
                              "case $1 in\n"
                              "  *webproxy*) kind=web ;;\n"
                              "  *socksfirewallproxy*) kind=socks ;;\n"
                              "  *) exit 0 ;;\n"
                              "esac\n"
                              "state='" + dir + "/networksetup.state.'$(printf '%s' \"$2\" | od -An -tx1 | tr -d ' \\n').$kind\n"
                              "case $1 in\n"
                              "  -get*)\n"
                              "    { read -r on; read -r server; read -r port; } 2>/dev/null < \"$state\"\n"
                              "    printf 'Enabled: %s\\nServer: %s\\nPort: %s\\nAuthenticated Proxy Enabled: 0\\n' \"${on:-No}\" \"$server\" \"${port:-0}\" ;;\n"
                              "  -set*state)\n"
                              "    { read -r on; read -r server; read -r port; } 2>/dev/null < \"$state\"\n"
                              "    [ \"$3\" = on ] && on=Yes || on=No\n"
                              "    printf '%s\\n%s\\n%s\\n' \"$on\" \"$server\" \"${port:-0}\" > \"$state\" ;;\n"
                              "  -set*) printf 'Yes\\n%s\\n%s\\n' \"$3\" \"$4\" > \"$state\" ;;\n"
                              "esac\n"
                              "exit 0\n";
    writeExecutable(QDir(folder).filePath(u"networksetup"_s), script);
}

QList<QStringList> StubNetworksetup::calls() const
{
    QFile log(QDir(m_folder).filePath(u"networksetup.calls"_s));
    QList<QStringList> result;
    if (!log.open(QIODevice::ReadOnly))
        return result;
    const auto lines = log.readAll().split('\n');
    for (const QByteArray &line : lines) {
        if (!line.isEmpty())
            result.append(QString::fromUtf8(line).split(u'\t'));
    }
    return result;
}

void StubNetworksetup::clearCalls()
{
    QFile::remove(QDir(m_folder).filePath(u"networksetup.calls"_s));
}

void StubNetworksetup::setExitCode(int code)
{
    QFile file(QDir(m_folder).filePath(u"networksetup.exit"_s));
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(QByteArray::number(code));
}

void StubNetworksetup::setServices(const QStringList &services, int listingExitCode)
{
    QFile list(QDir(m_folder).filePath(u"networksetup.services"_s));
    if (list.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        for (const QString &service : services)
            list.write(service.toUtf8() + '\n');
    }
    QFile exit(QDir(m_folder).filePath(u"networksetup.listing-exit"_s));
    if (exit.open(QIODevice::WriteOnly | QIODevice::Truncate))
        exit.write(QByteArray::number(listingExitCode));
}

static QString proxyStatePath(const QString &folder, const QString &service, const QString &kind)
{
    return QDir(folder).filePath(u"networksetup.state."_s + QString::fromLatin1(service.toUtf8().toHex()) + u'.' + kind);
}

void StubNetworksetup::setProxy(const QString &service, const QString &kind, const ProxySetting &setting)
{
    QFile file(proxyStatePath(m_folder, service, kind));
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write((setting.enabled ? "Yes\n" : "No\n") + setting.server.toUtf8() + '\n' + QByteArray::number(setting.port) + '\n');
}

StubNetworksetup::ProxySetting StubNetworksetup::proxy(const QString &service, const QString &kind) const
{
    QFile file(proxyStatePath(m_folder, service, kind));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QList<QByteArray> lines = file.readAll().split('\n');
    return {lines.value(0) == "Yes", QString::fromUtf8(lines.value(1)), lines.value(2).toInt()};
}

void StubNetworksetup::clearProxies()
{
    const QStringList states = QDir(m_folder).entryList({u"networksetup.state.*"_s}, QDir::Files);
    for (const QString &state : states)
        QFile::remove(QDir(m_folder).filePath(state));
}

void StubNetworksetup::setFailingService(const QString &service)
{
    QFile file(QDir(m_folder).filePath(u"networksetup.failing"_s));
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(service.toUtf8());
}

void StubNetworksetup::setDelaySeconds(double seconds)
{
    QFile file(QDir(m_folder).filePath(u"networksetup.delay"_s));
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(QByteArray::number(seconds));
}

CoreTestBed::CoreTestBed()
    : m_dir(std::make_unique<QTemporaryDir>())
    , m_userId(QUuid::createUuid().toString(QUuid::WithoutBraces))
    , m_savedPath(qgetenv("PATH"))
{
}

CoreTestBed::~CoreTestBed()
{
    m_server.reset();
    qputenv("PATH", m_savedPath);
}

bool CoreTestBed::setUp(QString *error)
{
    if (!m_dir->isValid()) {
        *error = u"no temporary folder"_s;
        return false;
    }
    if (QStandardPaths::findExecutable(u"v2ray"_s).isEmpty()) {
        *error = u"v2ray is not installed (scripts/install-deps.sh installs it)"_s;
        return false;
    }
    m_networksetup = std::make_unique<StubNetworksetup>(m_dir->filePath(u"bin"_s));
    prependToPath(m_dir->filePath(u"bin"_s));
    if (writeXrayAdapter(coreFolder()).isEmpty()) {
        *error = u"cannot write the xray adapter"_s;
        return false;
    }
    const auto certificate = generateCertificate(m_dir->filePath(u"tls"_s), error);
    if (!certificate)
        return false;
    m_server = std::make_unique<VlessServer>();
    if (!m_server->start(m_dir->filePath(u"server"_s), m_userId, *certificate, error))
        return false;
    m_target = std::make_unique<HttpTarget>();
    if (!m_target->start()) {
        *error = u"the HTTP target cannot listen on 127.0.0.1"_s;
        return false;
    }
    return true;
}

QString CoreTestBed::root() const
{
    return m_dir->path();
}

QString CoreTestBed::coreFolder() const
{
    return m_dir->filePath(u"core"_s);
}

QString CoreTestBed::supportFolder() const
{
    return m_dir->filePath(u"home/Library/Application Support/korvel"_s);
}

QString CoreTestBed::accessLink() const
{
    return u"vless://%1@ip_server:%2?type=ws&security=reality&sni=x.example#user@example.com"_s.arg(m_userId).arg(
        m_server ? m_server->port() : 443);
}

QString CoreTestBed::coreConfiguration() const
{
    return korvel::tunnel::buildCoreConfiguration(accessLink(), u"127.0.0.1"_s);
}

bool CoreTestBed::rewriteAdapter(const QString &prelude)
{
    return !writeXrayAdapter(coreFolder(), prelude).isEmpty();
}

} // namespace korvel::testing
