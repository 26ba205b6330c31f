// The whole client with the real core and the fake service: nothing secret reaches the console (the
// core's forwarded output included), and the files holding secrets are owner-only in folders nobody
// else may write to.
#include "ClientBed.h"
#include "FakeService.h"

#include <korvel/tunnel/proxy_marker.h>
#include <korvel/tunnel/zeltrun.h>

#include <QDir>
#include <QFileInfo>
#include <QQuickItem>
#include <QTest>

#include <algorithm>

#include <sys/stat.h>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using namespace korvel;
using namespace korvel::testing;

namespace {

const QString kKey = u"SUB-2026-SECRET-0001"_s;
const QString kUsedKey = u"SUB-2026-SECRET-USED"_s;
const QString kEmail = u"user@example.com"_s;
const QString kEndDate = u"31.12.2030"_s;
const QString kLocation = u"Секретная локация"_s;

// Permission bits of a path (-1 when it does not exist).
int modeOf(const QString &path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return int(info.st_mode & 07777);
}

// Why the file is not owner-only or its folder is writable by others; empty when both hold.
QString permissionProblem(const QString &path)
{
    const int file = modeOf(path);
    if (file != 0600)
        return u"%1 has mode %2"_s.arg(QFileInfo(path).fileName()).arg(file, 0, 8);
    const QString folder = QFileInfo(path).absolutePath();
    const int dir = modeOf(folder);
    if (dir < 0 || (dir & 0002))
        return u"the folder of %1 has mode %2"_s.arg(QFileInfo(path).fileName()).arg(dir, 0, 8);
    return {};
}

} // namespace

class TestE2eSecrets : public QObject
{
    Q_OBJECT

    ClientBed m_bed;
    std::unique_ptr<FakeService> m_service;

    [[nodiscard]] QString proxyMode() const { return m_bed.proxy.mode(); }

private slots:
    void initTestCase()
    {
        KORVEL_CLIENT_BED_SET_UP(m_bed);
        QVERIFY(m_bed.proxy.setMode(u"'none'"_s));
        m_service = std::make_unique<FakeService>(m_bed.ca->serverConfiguration());
        QVERIFY(m_service->listen());
        m_service->setKeyReply(kKey, FakeReply::accepted(m_bed.core->accessLink()));
        m_service->setKeyReply(kUsedKey, FakeReply::detail(u"id is used"_s));
        m_service->setEmailReply(kEmail, FakeReply::serverList({serverRecord(u"127.0.0.1"_s, kLocation)}, kEndDate));
    }

    void cleanupTestCase()
    {
        QTRY_COMPARE_WITH_TIMEOUT(AppHarness::runningCoreOperations(), 0, 15000);
        m_service.reset();
    }

    // Add a key, list servers, connect, fetch, disconnect, a key rejected on switching on, a key in use.
    void fullFlowKeepsSecrets()
    {
        Client app = m_bed.startClient(m_service->origin(), 50ms);
        QVERIFY(app);
        QVERIFY(app->click(app->waitForVisibleItem(u"welcomeHaveKeyButton"_s, 15000)));
        QVERIFY(waitForAddKeyPage(*app));

        QVERIFY(submitKey(*app, kKey));
        QCOMPARE(dialogMessage(*app), u"Ключ успешно принят! 🎉 Поздравляем! Теперь вы можете пользоваться VPN без ограничений."_s);
        QVERIFY(closeDialog(*app));

        VPNAppState *state = connectionPageState(*app);
        QVERIFY(state);
        QTRY_VERIFY_WITH_TIMEOUT(state->hasServers(), 15000);
        QVERIFY(chooseServer(*app, 0));
        QVERIFY(switchOn(*app, state, m_bed.proxy));
        const auto fetched = runToCompletion(fetchThroughSocks5(kSocksPort, m_bed.core->target().port()));
        QVERIFY2(fetched.value, qPrintable(fetched.error));
        // Pages by name, as a browser behind the proxy asks for them: the core logs each as an access record.
        for (const QString &host : kTunnelHostNames) {
            const auto page = runToCompletion(fetchNameThroughSocks5(kSocksPort, host, m_bed.core->target().port()));
            QVERIFY2(page.value && *page.value == m_bed.core->target().body(), qPrintable(host + u": "_s + page.error));
        }

        // While connected every file holding a secret exists: all owner-only.
        const QString documents = app->documentsDirectory();
        const QStringList secretFiles{
            QDir(documents).filePath(u"token.txt"_s),
            QDir(documents).filePath(u"info.txt"_s),
            state->core()->configFilePath(),
            QDir(app->supportDirectory()).filePath(QString::fromLatin1(tunnel::ProxyMarker::fileName)),
        };
        for (const QString &path : secretFiles) {
            QVERIFY2(!path.isEmpty() && QFileInfo::exists(path), qPrintable(u"missing: "_s + QFileInfo(path).fileName()));
            const QString problem = permissionProblem(path);
            QVERIFY2(problem.isEmpty(), qPrintable(problem));
        }

        QVERIFY(app->click(app->findItem(u"vpnToggleButton"_s)));
        QTRY_VERIFY_WITH_TIMEOUT(state->statusText() == u"НЕ ПОДКЛЮЧЕНО"_s && !state->core()->isCoreRunning()
                                     && proxyMode() == u"'none'"_s, 15000);
        // config.json stays behind after the stop: still owner-only.
        const QString configProblem = permissionProblem(state->core()->configFilePath());
        QVERIFY2(configProblem.isEmpty(), qPrintable(configProblem));

        // A key the service no longer knows: refused on switching on.
        m_service->setKeyReply(kKey, FakeReply::detail(u"token key not found"_s));
        QVERIFY(app->click(app->findItem(u"vpnToggleButton"_s)));
        QCOMPARE(dialogMessage(*app), u"Ваш ключ не активен"_s);
        QTRY_VERIFY_WITH_TIMEOUT(!state->core()->isCoreRunning() && proxyMode() == u"'none'"_s, 15000);
        QVERIFY(closeDialog(*app));
        QTRY_COMPARE_WITH_TIMEOUT(AppHarness::runningCoreOperations(), 0, 15000);

        // Another key, refused by the service as bound to another device.
        QVERIFY(app->click(app->waitForVisibleItem(u"addKeyAction"_s, 15000)));
        QVERIFY(waitForAddKeyPage(*app));
        QVERIFY(submitKey(*app, kUsedKey));
        QCOMPARE(dialogMessage(*app), u"Ваш ключ используется.\nПожалуйста зайдите в ваш личный кабинет и создайте новый.\n"
                                      "Из личного кабинета вы может создать до 5 ключей"_s);
        QVERIFY(closeDialog(*app));

        // The core did run and its start-up and warning lines were forwarded through the same console.
        const QStringList lines = app->consoleLines();
        QVERIFY(std::any_of(lines.cbegin(), lines.cend(), [](const QString &line) {
            return line.startsWith(u"[sing-box] "_s) && line.contains(u"[Warning]"_s) && line.contains(u" started"_s);
        }));
        const QString console = lines.join(u'\n');
        // Where the user went stays out of it: no destination by name or by port.
        const QString targetPort = u":%1"_s.arg(m_bed.core->target().port());
        for (const QString &host : kTunnelHostNames)
            QVERIFY2(!console.contains(host, Qt::CaseInsensitive), qPrintable(u"the console names a visited site"_s));
        QVERIFY2(!console.contains(u"accepted"_s) && !console.contains(targetPort), "the console shows an access record");
        const QStringList secrets{
            kKey, kUsedKey, m_bed.core->accessLink(), m_bed.core->userId(), kEmail, kEndDate, kLocation,
            u"token key not found"_s, u"id is used"_s, u"vless://"_s,
        };
        for (const QString &secret : secrets)
            QVERIFY2(!console.contains(secret, Qt::CaseInsensitive), qPrintable(u"the console shows a secret of length %1"_s.arg(secret.size())));
        // The user id also never appears in its compact form.
        QVERIFY(!console.contains(QString(m_bed.core->userId()).remove(u'-'), Qt::CaseInsensitive));
    }
};

QTEST_MAIN(TestE2eSecrets)
#include "tst_e2e_secrets.moc"
