// One fault per row against the real parts (App through the harness, the real core behind the xray
// adapter, the fake HTTPS service, the desktop proxy in an isolated GSettings key file store). Every
// row checks the same three promises once the flow has settled:
//   (a) the user sees the documented outcome or a clear dialog, and the page does not claim "ПОДКЛЮЧЕНО";
//   (b) the system proxy is not left pointing at a port nothing serves;
//   (c) "token.txt" and "info.txt" hold whole values, and "info.txt" the last accepted access link.
// A client killed while connected is a separate process (connected_client); the row then starts the
// client again in this process, where the recovery at start-up has to undo what the first one left.
#include "ClientBed.h"
#include "FakeService.h"
#include "ReadOnlyFolder.h"

#include <korvel/tunnel/proxy_marker.h>
#include <korvel/tunnel/zeltrun.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QQuickItem>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

#include <signal.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using namespace korvel;
using namespace korvel::testing;

namespace {

const QString kKey = u"SUB-2026-FAULT-0001"_s;
const QString kNewKey = u"SUB-2026-FAULT-0002"_s;
const QString kEmail = u"user@example.com"_s;

const QString kKeyNotFound = u"Ошибка в ключе.\nКлюч не найден введите из личного кабинета или сканируйте."_s;
const QString kStartFailed = u"Не удалось включить VPN. Попробуйте ещё раз."_s;
// Shown under the key field, with the system's reason after it; the service is not asked.
const QString kNotStored = u"Не удалось сохранить ключ в папке документов "_s;
// What the service hands out for the new key in the row whose documents folder cannot take it.
const QString kOtherLink = u"vless://11111111-2222-3333-4444-555555555555@127.0.0.1:8443?security=tls#user@example.com"_s;

enum class Fault {
    ServiceUnreachable,
    ServiceError500,
    ServiceNotJson,
    ServiceOversized,
    ServiceUntrusted,
    ServiceHangs,
    CoreMissing,
    CoreNotExecutable,
    CoreExitsAtOnce,
    CoreKilledWhileConnected,
    PortTaken,
    ProxySettingsReadOnly,
    ProxySchemaMissing,
    DocumentsReadOnly,
    ClientKilledWhileConnected,
    ClientKilledShippedClientStarted,
};

bool isServiceFault(Fault fault)
{
    return fault <= Fault::ServiceHangs;
}

// Rows whose previous run, a connected client, was killed with SIGKILL.
bool killsClient(Fault fault)
{
    return fault == Fault::ClientKilledWhileConnected || fault == Fault::ClientKilledShippedClientStarted;
}

// Rows whose flow is adding a new key; the others switch the tunnel on.
bool addsKey(Fault fault)
{
    return isServiceFault(fault) || fault == Fault::DocumentsReadOnly;
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

} // namespace

Q_DECLARE_METATYPE(Fault)

class TestFaultMatrix : public QObject
{
    Q_OBJECT

    ClientBed m_bed; // its gsettings is the real tool, found before any row puts a stand-in first on PATH
    ServiceRound m_service{m_bed};
    QByteArray m_path;
    QByteArray m_dataDirs;

    [[nodiscard]] QString proxyMode() const { return m_bed.proxy.mode(); }

private slots:
    void initTestCase()
    {
        KORVEL_CLIENT_BED_SET_UP(m_bed);
        m_path = qgetenv("PATH");
        m_dataDirs = qgetenv("XDG_DATA_DIRS");
    }

    void init()
    {
        m_service.start(kKey, kEmail, {serverRecord(u"127.0.0.1"_s, u"Локальный сервер"_s)});
    }

    void cleanup()
    {
        qputenv("PATH", m_path);
        if (m_dataDirs.isNull())
            qunsetenv("XDG_DATA_DIRS");
        else
            qputenv("XDG_DATA_DIRS", m_dataDirs);
        m_service.finish();
    }

    void faults_data()
    {
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<QString>("dialog"); // the dialog the user must see; empty: none is required

        QTest::newRow("service unreachable") << Fault::ServiceUnreachable << kKeyNotFound;
        QTest::newRow("service answers 500") << Fault::ServiceError500 << kKeyNotFound;
        QTest::newRow("service answers non-JSON") << Fault::ServiceNotJson << kKeyNotFound;
        QTest::newRow("service answers an oversized body") << Fault::ServiceOversized << kKeyNotFound;
        QTest::newRow("service certificate untrusted") << Fault::ServiceUntrusted << kKeyNotFound;
        QTest::newRow("service hangs") << Fault::ServiceHangs << kKeyNotFound;
        QTest::newRow("core executable missing") << Fault::CoreMissing << kStartFailed;
        QTest::newRow("core not executable") << Fault::CoreNotExecutable << kStartFailed;
        QTest::newRow("core exits at once") << Fault::CoreExitsAtOnce << kStartFailed;
        QTest::newRow("core killed while connected") << Fault::CoreKilledWhileConnected << QString();
        QTest::newRow("port 10807 taken") << Fault::PortTaken << kStartFailed;
        QTest::newRow("proxy settings read-only") << Fault::ProxySettingsReadOnly << kStartFailed;
        QTest::newRow("proxy settings schema missing") << Fault::ProxySchemaMissing << kStartFailed;
        QTest::newRow("documents folder read-only") << Fault::DocumentsReadOnly << kNotStored;
        QTest::newRow("client killed while connected, started again") << Fault::ClientKilledWhileConnected << QString();
        QTest::newRow("client killed while connected, shipped client started") << Fault::ClientKilledShippedClientStarted << QString();
    }

    void faults()
    {
        QFETCH(Fault, fault);
        QFETCH(QString, dialog);
        QTemporaryDir rowDir;
        QVERIFY(rowDir.isValid());

        // ---- The fault ----------------------------------------------------------------------------
        QString origin = m_service->origin();
        std::optional<QSslConfiguration> tls;
        QString coreFolder = m_bed.core->coreFolder();
        QTcpServer squatter;
        std::optional<ReadOnlyFolder> settingsReadOnly;
        switch (fault) {
        case Fault::ServiceUnreachable:
            origin = u"https://127.0.0.1:%1"_s.arg(freeLocalPort());
            break;
        case Fault::ServiceError500:
            m_service->setDefaultKeyReply(FakeReply::detail(u"Internal Server Error"_s, 500));
            m_service->setEmailReply(kEmail, FakeReply::detail(u"Internal Server Error"_s, 500));
            break;
        case Fault::ServiceNotJson:
            m_service->setDefaultKeyReply(FakeReply::raw(200, "<html><body>maintenance</body></html>", "text/html"));
            m_service->setEmailReply(kEmail, FakeReply::raw(200, "{\"servers\": [", "application/json"));
            break;
        case Fault::ServiceOversized:
            m_service->setDefaultKeyReply(FakeReply::oversized(2 * ServiceClient::defaultMaxReplyBytes));
            m_service->setEmailReply(kEmail, FakeReply::oversized(2 * ServiceClient::defaultMaxReplyBytes));
            break;
        case Fault::ServiceUntrusted:
            tls = QSslConfiguration::defaultConfiguration(); // the system's CAs only: the test CA is unknown
            m_service->setDefaultKeyReply(FakeReply::accepted(m_bed.core->accessLink()));
            break;
        case Fault::ServiceHangs:
            m_service->setDefaultKeyReply(FakeReply::hanging());
            m_service->setEmailReply(kEmail, FakeReply::hanging());
            break;
        case Fault::CoreMissing:
            coreFolder = rowDir.filePath(u"empty"_s);
            QVERIFY(QDir().mkpath(coreFolder));
            break;
        case Fault::CoreNotExecutable:
            coreFolder = rowDir.filePath(u"plain"_s);
            QVERIFY(!writeXrayAdapter(coreFolder).isEmpty());
            QVERIFY(QFile::setPermissions(QDir(coreFolder).filePath(u"xray"_s), QFileDevice::ReadOwner | QFileDevice::WriteOwner));
            break;
        case Fault::CoreExitsAtOnce:
            coreFolder = rowDir.filePath(u"exiting"_s);
            QVERIFY(!writeXrayAdapter(coreFolder, u"echo 'failed to start' >&2\nexit 23"_s).isEmpty());
            break;
        case Fault::CoreKilledWhileConnected:
        case Fault::ClientKilledWhileConnected:
        case Fault::ClientKilledShippedClientStarted:
            break;
        case Fault::DocumentsReadOnly:
            // Accepted by the service, but there is nowhere to keep it (the folder is made read-only below).
            m_service->setKeyReply(kNewKey, FakeReply::accepted(kOtherLink));
            break;
        case Fault::PortTaken:
            QVERIFY(squatter.listen(QHostAddress::LocalHost, kSocksPort));
            break;
        case Fault::ProxySettingsReadOnly:
            // The key file store cannot be replaced: the switch-on must notice, not claim success.
            settingsReadOnly.emplace(QFile::decodeName(qgetenv("XDG_CONFIG_HOME")) + u"/glib-2.0/settings"_s);
            QVERIFY2(settingsReadOnly->holds(), "the settings folder could not be made read-only");
            break;
        case Fault::ProxySchemaMissing: {
            // No compiled schemas where GIO looks (the store's own reader keeps the environment it had).
            const QString empty = rowDir.filePath(u"share"_s);
            QVERIFY(QDir().mkpath(empty));
            qputenv("XDG_DATA_DIRS", QFile::encodeName(empty));
            break;
        }
        }

        // ---- A previous run, connected, killed with SIGKILL ----------------------------------------
        // The shipped client finds its folders under its home: there the previous run kept them too.
        const QString home = rowDir.filePath(u"home"_s);
        const bool shipped = fault == Fault::ClientKilledShippedClientStarted;
        const QString documents = shipped ? home + u"/Documents"_s : rowDir.filePath(u"Documents"_s);
        const QString support = shipped ? home + u"/.local/share/Korvel/korvel_vpn"_s : rowDir.filePath(u"Application Support"_s);
        const QString marker = QDir(support).filePath(QString::fromLatin1(tunnel::ProxyMarker::fileName));
        qint64 leftCore = 0;
        if (killsClient(fault)) {
            QVERIFY(QDir().mkpath(documents) && QDir().mkpath(support));
            QVERIFY(writeFile(QDir(documents).filePath(u"token.txt"_s), kKey.toUtf8()));
            QVERIFY(writeFile(QDir(documents).filePath(u"info.txt"_s), m_bed.core->accessLink().toUtf8()));
            QProcess previous;
            previous.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            endWithParent(previous); // its core is left running on purpose, the client itself is not
            previous.start(QStringLiteral(KORVEL_CONNECTED_CLIENT),
                           {documents, support, coreFolder, origin, m_bed.ca->caCertificateFile});
            QVERIFY(previous.waitForStarted(10000));
            QTRY_VERIFY_WITH_TIMEOUT(previous.canReadLine() || previous.state() == QProcess::NotRunning, 60000);
            const QByteArray line = previous.readLine().trimmed();
            QVERIFY2(line.startsWith("connected "), line.constData());
            leftCore = line.mid(10).toLongLong();
            QVERIFY(leftCore > 0);
            QCOMPARE(proxyMode(), u"'manual'"_s);
            QVERIFY(QFileInfo::exists(marker));
            previous.kill();
            QVERIFY(previous.waitForFinished(10000));
            // Its core ends with it at once: nothing serves the port for anyone on the machine. What
            // it leaves is the proxy still on, with nobody to switch it off.
            QTRY_VERIFY_WITH_TIMEOUT(!isProcessAlive(leftCore), 1000);
            QVERIFY(!isPortOpen(kSocksPort));
            QCOMPARE(proxyMode(), u"'manual'"_s);
        }
        if (shipped) {
            // The installed executable, as the user starts it next, up to its first frame.
            const QString executable = shippedClientPath();
            QVERIFY2(QFile::exists(executable), "korvel_vpn is not built");
            QProcessEnvironment environment = shippedClientEnvironment(home);
            environment.insert(u"KORVEL_EXIT_AFTER_FIRST_FRAME"_s, u"1"_s);
            QProcess next;
            next.setProcessEnvironment(environment);
            next.setProcessChannelMode(QProcess::MergedChannels);
            endWithParent(next);
            next.start(executable);
            QVERIFY(next.waitForStarted(10000));
            const bool ended = next.waitForFinished(30000);
            const QString output = QString::fromUtf8(next.readAll());
            QVERIFY2(ended && next.exitStatus() == QProcess::NormalExit && next.exitCode() == 0, qPrintable(output));
            const QStringList recovery = output.split(u'\n').filter(u"Recovery after an unclean end: "_s);
            QVERIFY2(recovery.size() == 1 && !recovery.first().contains(u"was stopped"_s)
                         && recovery.first().contains(u"was switched off"_s),
                     qPrintable(output));
            QVERIFY(!QFileInfo::exists(marker));
            QCOMPARE(proxyMode(), u"'none'"_s);
        }

        // ---- The client, with a key and link accepted earlier --------------------------------------
        Client app; // made first so it goes last, once its folder is writable again
        std::optional<ReadOnlyFolder> readOnly;
        const auto prepare = [&](AppHarness &harness) {
            harness.setXRayPath(coreFolder);
            if (killsClient(fault)) {
                harness.setDocumentsDirectory(documents);
                harness.setSupportDirectory(support);
            } else if (!m_bed.storedKey(kKey)(harness)) {
                return false;
            }
            if (fault == Fault::DocumentsReadOnly)
                readOnly.emplace(harness.documentsDirectory());
            return true;
        };
        app = m_bed.startClient(origin, 1500ms, prepare, tls);
        QVERIFY(app);
        if (readOnly)
            QVERIFY2(readOnly->holds(), "the documents folder could not be made read-only");
        if (fault == Fault::ServiceHangs)
            app->services()->serviceClient()->setTimeout(1500ms);
        VPNAppState *state = connectionPageState(*app);
        QVERIFY(state);
        QStringList shown{state->statusText()};
        const QObject recording; // ends the recording before the list goes
        connect(state, &VPNAppState::rebuilt, &recording, [&shown, state] { shown.append(state->statusText()); });

        // ---- The affected flow ---------------------------------------------------------------------
        if (shipped) {
            // Nothing left to undo: the shipped client did it.
            QVERIFY(app->waitForConsoleLine(u"hasKey=true"_s, 15000));
            QVERIFY(app->consoleLines().filter(u"Recovery after an unclean end: "_s).isEmpty());
        } else if (fault == Fault::ClientKilledWhileConnected) {
            // Undone at start-up, before the page could switch anything on.
            QVERIFY(app->waitForConsoleLineStartingWith(u"Recovery after an unclean end: "_s, 15000));
            const QStringList recovery = app->consoleLines().filter(u"Recovery after an unclean end: "_s);
            QVERIFY2(recovery.size() == 1 && !recovery.first().contains(u"was stopped"_s)
                         && recovery.first().contains(u"was switched off"_s),
                     qPrintable(recovery.join(u'\n')));
            QVERIFY(!QFileInfo::exists(marker));
            QTRY_VERIFY_WITH_TIMEOUT(!isPortOpen(kSocksPort), 10000);
        } else if (addsKey(fault)) {
            // The server list cannot come, and a new key cannot be checked.
            QQuickItem *addKey = app->waitForVisibleItem(u"addKeyAction"_s, 15000);
            QVERIFY(addKey);
            QVERIFY(app->click(addKey));
            QVERIFY(waitForAddKeyPage(*app));
            QVERIFY(submitKey(*app, kNewKey));
            if (fault == Fault::DocumentsReadOnly) {
                QQuickItem *errorLine = app->waitForVisibleItem(u"keyErrorLine"_s, 15000);
                QVERIFY(errorLine);
                QVERIFY2(errorLine->property("text").toString().startsWith(dialog),
                         qPrintable(errorLine->property("text").toString()));
                QVERIFY(dialogMessage(*app, 500).isEmpty());
            } else {
                QCOMPARE(dialogMessage(*app), dialog);
                QVERIFY(closeDialog(*app));
            }
            QCOMPARE(state->hasServers(), !isServiceFault(fault));
            if (fault == Fault::ServiceUntrusted)
                QVERIFY(m_service->failedHandshakes() > 0);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(state->hasServers(), 15000);
            QVERIFY(chooseServer(*app, 0));
            QTRY_VERIFY(state->hasSelectedServer());
            QQuickItem *button = app->waitForVisibleItem(u"vpnToggleButton"_s, 15000);
            QVERIFY(button);
            QVERIFY(app->click(button));
            if (fault == Fault::CoreKilledWhileConnected) {
                QTRY_VERIFY_WITH_TIMEOUT(state->statusText() == u"ПОДКЛЮЧЕНО"_s && state->core()->isCoreRunning()
                                             && proxyMode() == u"'manual'"_s, 20000);
                const qint64 pid = state->core()->corePid();
                QVERIFY(pid > 0);
                QCOMPARE(::kill(pid_t(pid), SIGKILL), 0);
                QTRY_VERIFY_WITH_TIMEOUT(!isProcessAlive(pid), 10000);
            }
            if (!dialog.isEmpty()) {
                QCOMPARE(dialogMessage(*app), dialog);
                QVERIFY(closeDialog(*app));
            }
        }

        // ---- The three promises, once everything has settled ---------------------------------------
        QTRY_COMPARE_WITH_TIMEOUT(AppHarness::runningCoreOperations(), 0, 15000);
        // (a) Not shown as connected, and no core left running behind the page.
        QTRY_COMPARE_WITH_TIMEOUT(state->statusText(), u"НЕ ПОДКЛЮЧЕНО"_s, 15000);
        QVERIFY(!state->core()->isCoreRunning());
        if (fault != Fault::CoreKilledWhileConnected) // the one row where the tunnel was really up
            QVERIFY2(!shown.contains(u"ПОДКЛЮЧЕНО"_s), qPrintable(shown.join(u", "_s)));
        // (b) The system proxy is off (the real tool reads the store, whatever stands first on PATH).
        QTRY_COMPARE_WITH_TIMEOUT(proxyMode(), u"'none'"_s, 10000);
        if (fault == Fault::PortTaken)
            QVERIFY(squatter.isListening()); // the other program's port was left to it
        // (c) Whole values; the typed key replaces the stored one before it is checked (whatever the
        // answer), the accepted link stays.
        const QByteArray token = app->readDocumentsFile(u"token.txt"_s);
        QVERIFY2(token == kKey.toUtf8() || (isServiceFault(fault) && token == kNewKey.toUtf8()), token.constData());
        QCOMPARE(app->readDocumentsFile(u"info.txt"_s), m_bed.core->accessLink().toUtf8());
    }
};

QTEST_MAIN(TestFaultMatrix)
#include "tst_fault_matrix.moc"
