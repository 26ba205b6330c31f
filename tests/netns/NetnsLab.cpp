#include "NetnsLab.h"

#include <korvel/tunnel/convert_mobile_to_desktop.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

using namespace Qt::StringLiterals;

namespace korvel::testing {

namespace {

QString sourceFolder()
{
    return QStringLiteral(KORVEL_NETNS_LAB_DIR);
}

QProcessEnvironment plainEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString &key : environment.keys()) {
        if (key.endsWith(u"_proxy"_s, Qt::CaseInsensitive))
            environment.remove(key);
    }
    return environment;
}

NetnsLab::Result runProgram(const QString &program, const QStringList &arguments, int timeoutMs)
{
    QProcess process;
    process.setProcessEnvironment(plainEnvironment());
    process.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
    process.start(program, arguments);
    NetnsLab::Result result;
    if (!process.waitForStarted(5000))
        return result;
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(5000);
        return result;
    }
    result.output = process.readAllStandardOutput();
    result.errors = process.readAllStandardError();
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return result;
}

} // namespace

NetnsLab::NetnsLab() : m_prefix(u"kvl%1"_s.arg(QCoreApplication::applicationPid())), m_script(labFile(u"lab.sh"_s))
{
}

NetnsLab::~NetnsLab()
{
    down();
}

std::optional<QString> NetnsLab::unavailableReason()
{
    if (::geteuid() != 0)
        return u"the namespace tests need root"_s;
    for (const QString &tool : {u"ip"_s, u"nft"_s, u"v2ray"_s, u"curl"_s, u"setpriv"_s, u"openssl"_s}) {
        if (QStandardPaths::findExecutable(tool).isEmpty()
            && QStandardPaths::findExecutable(tool, {u"/usr/sbin"_s, u"/sbin"_s}).isEmpty())
            return u"%1 is not installed"_s.arg(tool);
    }
    if (runProgram(u"ip"_s, {u"netns"_s, u"list"_s}, 5000).exitCode != 0)
        return u"ip netns is not available"_s;
    return std::nullopt;
}

bool NetnsLab::up(QString *error)
{
    runProgram(m_script, {u"sweep"_s}, 60000);
    m_up = true; // whatever was built is torn down, also after a failure
    const Result built = runProgram(m_script, {u"up"_s, m_prefix, m_folder.path()}, 60000);
    if (built.exitCode != 0) {
        *error = u"the test network could not be built: "_s + QString::fromLocal8Bit(built.errors);
        return false;
    }
    QFile env(m_folder.filePath(u"lab.env"_s));
    if (!env.open(QIODevice::ReadOnly)) {
        *error = u"lab.env is missing"_s;
        return false;
    }
    for (const QByteArray &line : env.readAll().split('\n')) {
        const int equals = line.indexOf('=');
        if (equals > 0)
            m_env.insert(QString::fromLatin1(line.left(equals)), QString::fromLatin1(line.mid(equals + 1)));
    }
    return true;
}

void NetnsLab::down()
{
    if (m_userCore) {
        m_userCore->kill();
        m_userCore->waitForFinished(5000);
        m_userCore.reset();
    }
    if (std::exchange(m_up, false))
        runProgram(m_script, {u"down"_s, m_prefix}, 60000);
}

QString NetnsLab::helperProgram()
{
    return qEnvironmentVariable("KORVEL_TEST_BINARY_DIR") + u"/bin/korvel-vpn-system-helper"_s;
}

std::unique_ptr<korvel::tunnel::HelperSystemTunnel> NetnsLab::helperTunnel(const QString &launcher)
{
    korvel::tunnel::HelperSystemTunnel::Launch launch;
    launch.helperProgram = helperProgram();
    launch.pkexec = launcher;
    launch.consent = std::chrono::seconds(20);
    launch.answer = std::chrono::seconds(20);
    return std::make_unique<korvel::tunnel::HelperSystemTunnel>(launch);
}

bool NetnsLab::writeClientLauncher(const QString &path) const
{
    QFile launcher(path);
    if (!launcher.open(QIODevice::WriteOnly))
        return false;
    launcher.write(u"#!/bin/sh\nexec ip netns exec %1 \"$@\"\n"_s.arg(value(u"CLIENT"_s)).toUtf8());
    launcher.close();
    return launcher.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

bool NetnsLab::upWithUserCore(const QString &launcherPath, QString *error)
{
    if (!QFile::exists(helperProgram())) {
        *error = u"the helper is not built: "_s + helperProgram();
        return false;
    }
    if (!up(error) || !startUserCore(error))
        return false;
    if (!writeClientLauncher(launcherPath)) {
        *error = u"cannot write the launcher "_s + launcherPath;
        return false;
    }
    return true;
}

QStringList NetnsLab::inNamespace(const QString &ns, const QStringList &command) const
{
    return QStringList{u"ip"_s, u"netns"_s, u"exec"_s, ns} + command;
}

NetnsLab::Result NetnsLab::run(const QString &ns, const QStringList &command, As as, int timeoutMs) const
{
    const QStringList line = inNamespace(ns, as == As::nobody ? asUser(u"nobody"_s, u"nogroup"_s, command) : command);
    return runProgram(line.first(), line.mid(1), timeoutMs);
}

QStringList NetnsLab::asUser(const QString &user, const QString &group, const QStringList &command)
{
    return QStringList{u"setpriv"_s, u"--reuid="_s + user, u"--regid="_s + group, u"--clear-groups"_s} + command;
}

NetnsLab::HeldHelper::~HeldHelper()
{
    client.kill();
    client.waitForFinished(5000);
    helper.kill();
    helper.waitForFinished(5000);
}

std::unique_ptr<NetnsLab::HeldHelper> NetnsLab::startHeldHelper(const QByteArray &request, QByteArray *answer) const
{
    auto held = std::make_unique<HeldHelper>();
    held->client.setStandardOutputProcess(&held->helper);
    held->helper.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const QStringList helperLine = inNamespace(value(u"CLIENT"_s), {helperProgram()});
    held->helper.start(helperLine.first(), helperLine.mid(1));
    held->client.start(u"sh"_s, {u"-c"_s, u"echo '%1'; exec sleep 600"_s.arg(QString::fromLatin1(request))});
    if (!held->client.waitForStarted(5000) || !held->helper.waitForReadyRead(30000)) {
        *answer = "(no answer)";
        return nullptr;
    }
    *answer = held->helper.readLine();
    return *answer == "ok\n" ? std::move(held) : nullptr;
}

bool NetnsLab::isPortOpenIn(const QString &ns, quint16 port)
{
    bool open = false;
    std::thread probe([&] {
        const int netns = ::open(qPrintable(u"/var/run/netns/"_s + ns), O_RDONLY | O_CLOEXEC);
        if (netns < 0)
            return;
        if (::setns(netns, CLONE_NEWNET) == 0) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            open = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
            if (fd >= 0)
                ::close(fd);
        }
        ::close(netns);
    });
    probe.join();
    return open;
}

korvel::tunnel::SystemTunnelRequest NetnsLab::systemTunnelRequest(bool killSwitch) const
{
    korvel::tunnel::SystemTunnelRequest request;
    request.socksPort = 10807;
    request.redirectPort = kRedirectPort;
    request.lookupPort = kLookupPort;
    request.dns = value(u"TUNNEL_DNS"_s);
    request.bypass = {{value(u"VPN_ADDRESS"_s), 443}};
    request.killSwitch = killSwitch;
    return request;
}

bool NetnsLab::startUserCore(QString *error, bool wait, CoreMode mode)
{
    const QString link = u"vless://%1@ip_server:443?type=tcp&security=tls#user@example.com"_s.arg(value(u"VLESS_ID"_s));
    std::optional<korvel::tunnel::InterceptionInbounds> interception;
    if (mode == CoreMode::wholeSystem)
        interception = korvel::tunnel::InterceptionInbounds{kRedirectPort, kLookupPort, value(u"TUNNEL_DNS"_s)};
    const QString config = korvel::tunnel::buildCoreConfiguration(link, value(u"VPN_ADDRESS"_s), QString(), interception);
    const QString path = m_folder.filePath(u"user-core.json"_s);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(config.toUtf8()) < 0) {
        *error = u"cannot write the user core's configuration"_s;
        return false;
    }
    file.close();
    if (m_userCore) {
        m_userCore->kill();
        m_userCore->waitForFinished(5000);
    }
    m_userCore = std::make_unique<QProcess>();
    m_userCore->setProcessChannelMode(QProcess::MergedChannels);
    m_userCore->setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
    const QStringList line = inNamespace(value(u"CLIENT"_s), {u"v2ray"_s, u"-config"_s, path});
    m_userCore->start(line.first(), line.mid(1));
    if (!m_userCore->waitForStarted(5000)) {
        *error = u"the user core did not start"_s;
        return false;
    }
    if (!wait)
        return true;
    const bool listening = QTest::qWaitFor(
        [this] { return m_userCore->state() == QProcess::NotRunning || isPortOpenIn(value(u"CLIENT"_s), 10807); },
        10000);
    if (!listening || m_userCore->state() == QProcess::NotRunning) {
        *error = u"the user core did not listen: "_s + QString::fromLocal8Bit(m_userCore->readAll());
        return false;
    }
    return true;
}

qint64 NetnsLab::userCorePid() const
{
    return m_userCore && m_userCore->state() == QProcess::Running ? m_userCore->processId() : 0;
}

qint64 NetnsLab::routerCounter(const QString &name) const
{
    const Result listed = run(value(u"ROUTER"_s), {u"nft"_s, u"list"_s, u"counter"_s, u"inet"_s, u"lab"_s, name});
    const auto match = QRegularExpression(u"packets (\\d+)"_s).match(QString::fromLatin1(listed.output));
    return match.hasMatch() ? match.captured(1).toLongLong() : -1;
}

void NetnsLab::resetRouterCounter(const QString &name) const
{
    run(value(u"ROUTER"_s), {u"nft"_s, u"reset"_s, u"counter"_s, u"inet"_s, u"lab"_s, name});
}

qint64 NetnsLab::directPackets() const
{
    return routerCounter(u"direct"_s);
}

qint64 NetnsLab::directUdpPackets() const
{
    return routerCounter(u"direct_udp"_s);
}

void NetnsLab::resetDirectPackets() const
{
    run(value(u"ROUTER"_s), {u"nft"_s, u"reset"_s, u"counters"_s, u"table"_s, u"inet"_s, u"lab"_s});
}

qint64 NetnsLab::listedDirectPackets() const
{
    return routerCounter(u"listed_direct"_s);
}

void NetnsLab::resetListedDirectPackets() const
{
    resetRouterCounter(u"listed_direct"_s);
}

QStringList NetnsLab::resolverQuestions() const
{
    QFile log(m_folder.filePath(u"resolver.log"_s));
    if (!log.open(QIODevice::ReadOnly))
        return {u"(no resolver log)"_s};
    return QString::fromLatin1(log.readAll()).split(u'\n', Qt::SkipEmptyParts);
}

QString NetnsLab::accessLog() const
{
    QFile log(m_folder.filePath(u"vpn-access.log"_s));
    return log.open(QIODevice::ReadOnly) ? QString::fromLatin1(log.readAll()) : QString();
}

QStringList NetnsLab::udpProbe(const QString &address) const
{
    return {u"sh"_s, u"-c"_s, u"/usr/bin/python3 \"$0\" refused \"$1\" \"$2\" 3 | grep -q ^answered"_s,
            labFile(u"udp_clients.py"_s), address, value(u"MIRROR_PORT"_s)};
}

QString NetnsLab::blockBreach() const
{
    resetDirectPackets();
    const QStringList outside[] = {
        {u"curl"_s, u"-s"_s, u"-m"_s, u"5"_s, u"http://%1/"_s.arg(value(u"SITE4"_s))},
        {u"curl"_s, u"-s"_s, u"-m"_s, u"5"_s, u"http://[%1]/"_s.arg(value(u"SITE6"_s))},
        {u"curl"_s, u"-s"_s, u"-m"_s, u"5"_s, u"http://%1/"_s.arg(value(u"SITE_NAME"_s))},
        {u"curl"_s, u"-s"_s, u"-m"_s, u"5"_s, u"http://%1:8080/"_s.arg(value(u"ROUTER4"_s))},
        {u"getent"_s, u"ahosts"_s, value(u"SITE_NAME"_s)},
        // An answer to a datagram: only the site's echo sends one.
        udpProbe(value(u"SITE4"_s)),
        udpProbe(value(u"SITE6"_s)),
    };
    for (const QStringList &command : outside) {
        const Result result = runInClient(command, As::nobody);
        if (result.exitCode == 0)
            return command.join(u' ') + u" got through: "_s + QString::fromLatin1(result.output);
    }
    if (const qint64 direct = directPackets(); direct != 0)
        return u"%1 packets took the direct path"_s.arg(direct);
    if (const QStringList questions = resolverQuestions(); !questions.isEmpty())
        return u"the network's resolver was asked: "_s + questions.join(u"; "_s);
    // This machine's own addresses, and the LAN (link-local here), still answer.
    const Result local = runInClient(
        {u"bash"_s, u"-c"_s, u"exec 3<>/dev/tcp/%1/2222 && timeout 5 head -1 <&3"_s.arg(value(u"CLIENT4"_s))});
    if (local.output != "hello\n")
        return u"the client's own address did not answer: "_s + QString::fromLatin1(local.output + local.errors);
    const Result link = run(value(u"ROUTER"_s), {u"ip"_s, u"-6"_s, u"-o"_s, u"addr"_s, u"show"_s, u"dev"_s, u"toc"_s,
                                                  u"scope"_s, u"link"_s});
    const QString linkLocal = QString::fromLatin1(link.output).section(u"inet6 "_s, 1).section(u'/', 0, 0);
    const Result lan = runInClient({u"curl"_s, u"-s"_s, u"-m"_s, u"8"_s, u"http://[%1%25eth0]:8080/"_s.arg(linkLocal)},
                                   As::nobody);
    if (!lan.output.startsWith("router fe80:"))
        return u"the LAN did not answer: "_s + QString::fromLatin1(lan.output + lan.errors);
    return {};
}

QString NetnsLab::clientOutputs(const QList<QStringList> &commands) const
{
    QString state;
    for (const QStringList &command : commands) {
        const Result result = runInClient(command);
        state += u"$ "_s + command.join(u' ') + u'\n' + QString::fromLatin1(result.output);
    }
    return state;
}

QString NetnsLab::clientRules() const
{
    return clientOutputs({{u"nft"_s, u"list"_s, u"ruleset"_s}, {u"ip"_s, u"rule"_s}, {u"ip"_s, u"-6"_s, u"rule"_s}});
}

QString NetnsLab::clientNetworkState() const
{
    return clientRules()
           + clientOutputs({{u"ip"_s, u"-4"_s, u"route"_s, u"show"_s, u"table"_s, u"all"_s},
                            {u"ip"_s, u"-6"_s, u"route"_s, u"show"_s, u"table"_s, u"all"_s}});
}

QString NetnsLab::labFile(const QString &name)
{
    return sourceFolder() + u'/' + name;
}

} // namespace korvel::testing
