#pragma once

// Reusable pieces for tests that run the real tunnel core (Debian's v2ray) on 127.0.0.1 only.
// Everything lives in folders the test owns; nothing touches the machine's settings or network.
//
//   QTemporaryDir dir;
//   StubNetworksetup networksetup(dir.filePath("bin"));     // records calls, put on PATH
//   prependToPath(dir.filePath("bin"));
//   writeXrayAdapter(dir.filePath("core"));                  // "xray run -c F -c G" -> "v2ray -config F -config G"
//   auto cert = generateCertificate(dir.filePath("tls"));    // self-signed for 127.0.0.1
//   VlessServer server; server.start(dir.filePath("server"), uuid, *cert);
//   HttpTarget target; target.start();
//   const auto fetched = runToCompletion(fetchThroughSocks5(10807, target.port(), "/"));

#include "ConsoleCapture.h"

#include <QByteArray>
#include <QCoroTask>
#include <QHostAddress>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QTest>

#include <korvel/tunnel/zeltrun.h>
#include <korvel/tunnel/zeltrun_platform_interface.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

namespace korvel::testing {

// The local port the client's core listens on.
inline constexpr quint16 kSocksPort = 10807;

// Outcome of a coroutine driven to its end on the test's event loop.
template<typename T>
struct Completion
{
    bool finished = false;
    std::optional<T> value;       // set when it returned
    QString error;                // what() of the exception it threw, if any
    std::exception_ptr exception; // the exception itself, to check its type
    [[nodiscard]] bool ok() const { return finished && !exception; }
};

template<>
struct Completion<void>
{
    bool finished = false;
    QString error;
    std::exception_ptr exception;
    [[nodiscard]] bool ok() const { return finished && !exception; }
};

// Runs the event loop until the task ends or the timeout passes (finished stays false then).
template<typename T>
Completion<T> runToCompletion(QCoro::Task<T> task, int timeoutMs = 30000)
{
    auto completion = std::make_shared<Completion<T>>();
    auto driver = [](QCoro::Task<T> t, std::shared_ptr<Completion<T>> out) -> QCoro::Task<> {
        try {
            if constexpr (std::is_void_v<T>)
                co_await t;
            else
                out->value = co_await t;
        } catch (const std::exception &e) {
            out->error = QString::fromUtf8(e.what());
            out->exception = std::current_exception();
        } catch (...) {
            out->error = QStringLiteral("unknown exception");
            out->exception = std::current_exception();
        }
        out->finished = true;
    };
    auto running = driver(std::move(task), completion);
    (void)QTest::qWaitFor([&completion] { return completion->finished; }, timeoutMs);
    return *completion;
}

// ZeltrunPlatform that answers "getXRayPath" with a fixed folder, none, or a failure.
class FakeZeltrunPlatform : public korvel::tunnel::ZeltrunPlatform
{
public:
    explicit FakeZeltrunPlatform(std::optional<QString> folder) : m_folder(std::move(folder)) {}
    void failWith(const QString &message) { m_failure = message; }
    [[nodiscard]] int callCount() const { return m_calls; }
    QCoro::Task<std::optional<QString>> getXRayPath() override;

private:
    std::optional<QString> m_folder;
    QString m_failure;
    int m_calls = 0;
};

// A support-folder provider that always answers folder. (Note: GCC 12 moves from a member or
// capture named in co_return, so coroutine lambdas that co_return a capture answer only once.)
[[nodiscard]] korvel::tunnel::Zeltrun::SupportFolderProvider fixedFolder(const QString &folder);

// Puts a folder first on this process's PATH (children inherit it).
void prependToPath(const QString &folder);

// True when something on 127.0.0.1 accepts connections on the port.
[[nodiscard]] bool isPortOpen(quint16 port, QHostAddress host = QHostAddress(QHostAddress::LocalHost));

// A port that was free a moment ago on 127.0.0.1.
[[nodiscard]] quint16 freeLocalPort();

// A helper process the test starts ends with the test, also when the test crashes (SIGKILL when the
// test process goes). Call before start().
void endWithParent(QProcess &process);

// True while a process with this id exists (and is not a zombie).
[[nodiscard]] bool isProcessAlive(qint64 pid);

// Writes an executable "xray" into folder that turns "run -c FILE [-c FILE...]" into "v2ray -config FILE...".
// prelude: shell lines run first (e.g. to print split UTF-8 output). Returns the script path.
QString writeXrayAdapter(const QString &folder, const QString &prelude = QString());

// A self-signed certificate for 127.0.0.1, made with the openssl tool.
struct TlsCertificate
{
    QString certificateFile;
    QString keyFile;
};
[[nodiscard]] std::optional<TlsCertificate> generateCertificate(const QString &folder, QString *error = nullptr);

// A VLESS server over TCP+TLS (v2ray) on 127.0.0.1 that lets its clients reach 127.0.0.1.
class VlessServer
{
public:
    VlessServer() = default;
    VlessServer(const VlessServer &) = delete;
    VlessServer &operator=(const VlessServer &) = delete;
    ~VlessServer(); // stops the server

    // Starts v2ray in folder and waits (bounded) until the port accepts; false with error otherwise.
    bool start(const QString &folder, const QString &userId, const TlsCertificate &certificate, QString *error = nullptr);
    [[nodiscard]] quint16 port() const { return m_port; }
    // What the server forwarded so far, one line a connection ("... accepted tcp:host:port").
    [[nodiscard]] QString accessLog() const;

private:
    std::unique_ptr<QProcess> m_process;
    quint16 m_port = 0;
    QString m_accessLog;
};

// A tiny HTTP/1.0 server on 127.0.0.1 answering every request with 200 and body().
class HttpTarget : public QObject
{
public:
    explicit HttpTarget(QByteArray body = QByteArrayLiteral("korvel-tunnel-target-ok"));
    bool start();
    [[nodiscard]] quint16 port() const { return m_server.serverPort(); }
    [[nodiscard]] QByteArray body() const { return m_body; }
    [[nodiscard]] int requestCount() const { return m_requests; }

private:
    QTcpServer m_server;
    QByteArray m_body;
    int m_requests = 0;
};

// How much of the reply fetchThroughSocks5 waits for.
enum class FetchUntil {
    body,      // the whole reply: yields the body of a 200 reply (the core may hold the close for ~2 s)
    firstByte, // the first bytes of the reply, as they came (for latency measurements)
};

// Fetches http://127.0.0.1:targetPort/path through the SOCKS5 proxy on 127.0.0.1:socksPort.
// Throws std::runtime_error naming the failed step (or a reply other than 200).
QCoro::Task<QByteArray> fetchThroughSocks5(quint16 socksPort, quint16 targetPort, QString path = QStringLiteral("/"),
                                           std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                           FetchUntil until = FetchUntil::body);

// Host names that only the test VLESS server knows, each standing for 127.0.0.1: pages loaded by name,
// the way a browser asks the proxy for them.
inline const QStringList kTunnelHostNames{QStringLiteral("first-site.korvel.test"), QStringLiteral("second-site.korvel.test"),
                                          QStringLiteral("third-site.korvel.test")};

// Fetches http://host:targetPort/path through the SOCKS5 proxy, handing the proxy the name, not an address.
QCoro::Task<QByteArray> fetchNameThroughSocks5(quint16 socksPort, QString host, quint16 targetPort,
                                               QString path = QStringLiteral("/"));

// A `networksetup` stand-in in folder that records each call's arguments and exits with a set status.
// It answers -listallnetworkservices as macOS does: an explanatory first line, then the services
// (Wi-Fi alone until setServices); it keeps each service's web and SOCKS proxy as the -set calls
// leave them and tells them to -getwebproxy and -getsocksfirewallproxy (off, no server, at first).
class StubNetworksetup
{
public:
    // One proxy of a service ("web" or "socks").
    struct ProxySetting
    {
        bool enabled = false;
        QString server;
        int port = 0;
        friend bool operator==(const ProxySetting &, const ProxySetting &) = default;
    };

    explicit StubNetworksetup(const QString &folder);
    // A service's proxy as the user left it, and as the calls so far left it.
    void setProxy(const QString &service, const QString &kind, const ProxySetting &setting);
    [[nodiscard]] ProxySetting proxy(const QString &service, const QString &kind) const;
    // Every service's proxies back to off, with no server.
    void clearProxies();
    // Every call so far, the listings too, oldest first, one argument list each.
    [[nodiscard]] QList<QStringList> calls() const;
    void clearCalls();
    // Non-zero makes every later call fail with that status, except the listing.
    void setExitCode(int code);
    // The services the listing names, one a line ("*Name" for a disabled one); a non-zero
    // listingExitCode makes the listing fail.
    void setServices(const QStringList &services, int listingExitCode = 0);
    // Every later call naming this service fails; empty for none.
    void setFailingService(const QString &service);
    // Every later call takes this long before it records and exits (to make calls overlap).
    void setDelaySeconds(double seconds);

private:
    QString m_folder;
};

// Everything a real-core test needs, in one temporary folder: a stub `networksetup` first on PATH,
// the "xray" adapter, a TLS certificate, a VLESS server and an HTTP target, all on 127.0.0.1.
class CoreTestBed
{
public:
    CoreTestBed();
    ~CoreTestBed();
    CoreTestBed(const CoreTestBed &) = delete;
    CoreTestBed &operator=(const CoreTestBed &) = delete;

    // Builds it all; false with a reason when a piece cannot be made (openssl/v2ray missing, ...).
    bool setUp(QString *error);

    [[nodiscard]] QString root() const;
    [[nodiscard]] QString coreFolder() const;    // holds "xray"; the folder "getXRayPath" should answer
    [[nodiscard]] QString supportFolder() const; // application-support folder; not created by setUp
    [[nodiscard]] QString userId() const { return m_userId; }
    // vless://<id>@ip_server:<server port>?type=ws&security=reality&sni=x.example#user@example.com
    [[nodiscard]] QString accessLink() const;
    // The client configuration for accessLink() with the server address 127.0.0.1.
    [[nodiscard]] QString coreConfiguration() const;

    // Replaces the adapter; prelude runs before v2ray is started (see writeXrayAdapter).
    bool rewriteAdapter(const QString &prelude);

    [[nodiscard]] StubNetworksetup &networksetup() { return *m_networksetup; }
    [[nodiscard]] HttpTarget &target() { return *m_target; }
    [[nodiscard]] VlessServer &server() { return *m_server; }

private:
    std::unique_ptr<class QTemporaryDir> m_dir;
    std::unique_ptr<StubNetworksetup> m_networksetup;
    std::unique_ptr<VlessServer> m_server;
    std::unique_ptr<HttpTarget> m_target;
    QString m_userId;
    QByteArray m_savedPath;
};

} // namespace korvel::testing
