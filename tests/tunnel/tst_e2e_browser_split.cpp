// "Мимо VPN" in the proxy mode with a real browser: the client points GNOME's proxy settings (the
// key-file store of the test's own) at the core, Chromium reads them as on a GNOME desktop, and a
// listed site arrives directly while the other comes through the tunnel (the VLESS server's access
// log tells). Chromium runs headless with a profile of the test's own, in a network namespace and
// with a hosts file of the test's own: every server is on 127.0.0.1 and nothing else is reachable.
#include "CoreFixture.h"

#include <korvel/tunnel/linux/GsettingsProxy.h>
#include <korvel/tunnel/zeltrun.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

using namespace korvel::tunnel;
using namespace korvel::testing;
using namespace Qt::StringLiterals;

namespace {

const QString kChromium = u"/usr/bin/chromium"_s;
// Stands for 127.0.0.1 in the hosts file of the test's own (with_private_hosts.sh), so the core's
// direct connection finds it; the tunnel's names only the VLESS server knows.
const QString kLocalName = u"service.korvel.test"_s;
const QString kTunnelName = kTunnelHostNames.first();

QString gsettingsMode()
{
    QProcess gsettings;
    gsettings.start(u"gsettings"_s, {u"get"_s, u"org.gnome.system.proxy"_s, u"mode"_s});
    gsettings.waitForFinished(10000);
    return QString::fromUtf8(gsettings.readAllStandardOutput()).trimmed();
}

// The page's text as Chromium loaded it, through whatever GNOME's proxy settings say; empty when
// it loaded nothing.
QString loadInChromium(const QString &url, QString *log)
{
    QTemporaryDir profile;
    QProcess chromium;
    chromium.setProcessChannelMode(QProcess::SeparateChannels);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Chromium reads GNOME's settings only on a GNOME desktop; GSETTINGS_BACKEND=keyfile and the
    // test's XDG_CONFIG_HOME come with the environment, so it reads the store the client wrote.
    environment.insert(u"XDG_CURRENT_DESKTOP"_s, u"GNOME"_s);
    chromium.setProcessEnvironment(environment);
    QStringList arguments{u"--headless=new"_s, u"--disable-gpu"_s, u"--no-first-run"_s,
                          u"--no-default-browser-check"_s, u"--disable-background-networking"_s,
                          u"--disable-component-update"_s, u"--disable-sync"_s, u"--disable-extensions"_s,
                          // The page as asked for, never first tried over HTTPS.
                          u"--disable-features=HttpsUpgrades"_s,
                          u"--user-data-dir="_s + profile.path(), u"--dump-dom"_s, url};
    // Chromium's sandbox refuses to run as root; anyone else keeps it.
    if (::geteuid() == 0)
        arguments.prepend(u"--no-sandbox"_s);
    endWithParent(chromium);
    chromium.start(kChromium, arguments);
    // The site answers from this process's event loop: wait with it running.
    if (!QTest::qWaitFor([&chromium] { return chromium.state() == QProcess::NotRunning; }, 60000)) {
        chromium.kill();
        chromium.waitForFinished(5000);
    }
    if (log)
        *log = QString::fromUtf8(chromium.readAllStandardError()).right(2000);
    return QString::fromUtf8(chromium.readAllStandardOutput());
}

SplitRouting rules(SplitRouting::Direction direction, QStringList domains)
{
    SplitRouting routing;
    routing.direction = direction;
    routing.domains = std::move(domains);
    return routing;
}

} // namespace

Q_DECLARE_METATYPE(SplitRouting)

class TestE2eBrowserSplit : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (!QFileInfo(kChromium).isExecutable())
            QSKIP("Chromium is not installed (/usr/bin/chromium, from scripts/install-deps.sh): the browser check is left out");
        if (qgetenv("KORVEL_PRIVATE_NETWORK") != "1" || qgetenv("KORVEL_PRIVATE_HOSTS") != "1")
            QSKIP("the browser runs only in a network and with a hosts file of the test's own, which need root (run through ctest)");
        if (qgetenv("GSETTINGS_BACKEND") != "keyfile")
            QFAIL("the test must run on the isolated key file store (run through ctest)");
        if (gsettingsMode().isEmpty())
            QSKIP("the org.gnome.system.proxy schema is not installed (package gsettings-desktop-schemas)");
    }

    void listedSiteArrivesDirectly_data()
    {
        QTest::addColumn<SplitRouting>("routing");
        QTest::addColumn<QString>("direct");
        QTest::addColumn<QString>("tunnelled");
        QTest::newRow("everything but the list") << rules(SplitRouting::Direction::allButListed, {kLocalName})
                                                 << kLocalName << kTunnelName;
        QTest::newRow("only the list") << rules(SplitRouting::Direction::onlyListed, {kTunnelName}) << kLocalName
                                       << kTunnelName;
    }
    void listedSiteArrivesDirectly()
    {
        QFETCH(SplitRouting, routing);
        QFETCH(QString, direct);
        QFETCH(QString, tunnelled);
        CoreTestBed bed;
        QString error;
        QVERIFY2(bed.setUp(&error), qPrintable(error));
        FakeZeltrunPlatform platform(bed.coreFolder());
        GsettingsProxy proxy;
        Zeltrun controller(nullptr, nullptr, platform, proxy, fixedFolder(bed.supportFolder()));
        ConsoleCapture console;
        const auto started = runToCompletion(
            controller.startV2Ray(bed.coreConfiguration(), ConnectionType::systemProxy, {}, {}, routing));
        QVERIFY2(started.ok(), qPrintable(started.error));
        QCOMPARE(gsettingsMode(), u"'manual'"_s);

        const quint16 port = bed.target().port();
        for (const QString &host : {direct, tunnelled}) {
            QString log;
            const QString page = loadInChromium(u"http://%1:%2/"_s.arg(host).arg(port), &log);
            QVERIFY2(page.contains(QString::fromUtf8(bed.target().body())), qPrintable(host + u": "_s + page + log));
        }
        const QString forwardedTunnelled = u"tcp:%1:%2"_s.arg(tunnelled).arg(port);
        QTRY_VERIFY2_WITH_TIMEOUT(bed.server().accessLog().contains(forwardedTunnelled),
                                  qPrintable(tunnelled + u" did not come through the tunnel"_s), 5000);
        QVERIFY2(!bed.server().accessLog().contains(u"tcp:%1:%2"_s.arg(direct).arg(port)),
                 qPrintable(direct + u" came through the tunnel"_s));

        QVERIFY(runToCompletion(controller.stopV2Ray()).ok());
        QCOMPARE(gsettingsMode(), u"'none'"_s);
    }
};

QTEST_GUILESS_MAIN(TestE2eBrowserSplit)
#include "tst_e2e_browser_split.moc"
