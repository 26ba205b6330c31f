#include "ChannelCall.h"
#include "LinkOpenerPlugin.h"
#include "NetworkConnectivityPlugin.h"
#include "SchemeHandlers.h"
#include "ScreenInfoPlugin.h"
#include "StandardDirectoriesPlugin.h"
#include "WindowManagerPlugin.h"
#include "ZeltrunPlugin.h"

#include <korvel/engine/Channels.h>
#include <korvel/engine/ViewController.h>

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;
using korvel::engine::MethodResponse;
using korvel::engine::ViewController;
using namespace korvel::host;

namespace {

// Puts a file named "xray" into `folder` (made if missing) with or without the execute bits.
void makeXRay(const QString &folder, bool executable)
{
    QVERIFY(QDir().mkpath(folder));
    QFile file(folder + u"/xray"_s);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\n");
    file.close();
    QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner;
    if (executable)
        permissions |= QFile::ExeOwner;
    QVERIFY(file.setPermissions(permissions));
}

// Temporarily replaces an environment variable.
class ScopedEnv
{
public:
    ScopedEnv(const char *name, const QByteArray &value)
        : m_name(name)
        , m_old(qgetenv(name))
        , m_had(qEnvironmentVariableIsSet(name))
    {
        qputenv(name, value);
    }
    ~ScopedEnv()
    {
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }

private:
    const char *m_name;
    QByteArray m_old;
    bool m_had;
};

} // namespace

class TestHostPlugins : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(u"Korvel"_s);
        QCoreApplication::setApplicationName(u"korvel_vpn"_s);
        // Never the real home folder.
        QVERIFY(QDir::homePath().startsWith(qEnvironmentVariable("KORVEL_TEST_BINARY_DIR")));
    }

    void init()
    {
        m_window = std::make_unique<QQuickWindow>();
        m_window->setGeometry(100, 120, 300, 200);
        m_controller = std::make_unique<ViewController>();
        m_controller->attachToWindow(m_window.get());
    }
    void cleanup()
    {
        m_controller.reset();
        m_window.reset();
    }

    // --- tunnel control -------------------------------------------------------------------------

    void xrayFolder_data()
    {
        QTest::addColumn<QString>("ownCore"); // "exec", "plain" (not executable) or "" (empty folder)
        QTest::addColumn<QStringList>("pathEntries"); // "xray:", "plain:", "dir:" or "empty:" + name
        QTest::addColumn<QString>("expected"); // "core", a path entry name, or "" for none

        QTest::newRow("own core first") << u"exec"_s << QStringList{u"xray:a"_s} << u"core"_s;
        QTest::newRow("then the first on PATH")
            << u""_s << QStringList{u"empty:a"_s, u"xray:b"_s, u"xray:c"_s} << u"b"_s;
        QTest::newRow("own core not executable") << u"plain"_s << QStringList{u"xray:a"_s} << u"a"_s;
        QTest::newRow("only regular executables count")
            << u""_s << QStringList{u"plain:a"_s, u"dir:b"_s, u"xray:c"_s} << u"c"_s;
        QTest::newRow("none") << u""_s << QStringList{u"empty:a"_s, u"plain:b"_s} << u""_s;
    }
    void xrayFolder()
    {
        QFETCH(QString, ownCore);
        QFETCH(QStringList, pathEntries);
        QFETCH(QString, expected);

        QTemporaryDir root;
        QVERIFY(root.isValid());
        const QString coreDir = root.filePath(u"install/core"_s);
        QVERIFY(QDir().mkpath(coreDir));
        if (!ownCore.isEmpty())
            makeXRay(coreDir, ownCore == u"exec"_s);

        QStringList path;
        for (const QString &entry : std::as_const(pathEntries)) {
            const QString kind = entry.section(u':', 0, 0);
            const QString dir = root.filePath(u"path/"_s + entry.section(u':', 1));
            QVERIFY(QDir().mkpath(dir));
            if (kind == u"xray"_s || kind == u"plain"_s)
                makeXRay(dir, kind == u"xray"_s);
            else if (kind == u"dir"_s)
                QVERIFY(QDir().mkpath(dir + u"/xray"_s));
            path.append(dir);
        }
        const QString expectedPath = expected.isEmpty()   ? QString()
                                     : expected == u"core"_s ? coreDir
                                                             : root.filePath(u"path/"_s + expected);

        // The search itself, and the channel answer with PATH set for the process.
        const auto found = ZeltrunPlugin::findXRayFolder(coreDir, path.join(QDir::listSeparator()));
        QCOMPARE(found.value_or(QString()), expectedPath);

        const ScopedEnv pathEnv("PATH", path.join(QDir::listSeparator()).toLocal8Bit());
        ZeltrunPlugin::registerWithRegistrar(m_controller->registrarForPlugin(u"ZeltrunPlugin"_s), coreDir);
        const MethodResponse response = callChannel(m_controller->messenger(), korvel::channels::zeltrun,
                                                    u"getXRayPath"_s);
        QVERIFY2(response.ok, qPrintable(response.errorCode));
        if (expected.isEmpty())
            QVERIFY(!response.value.isValid());
        else
            QCOMPARE(response.value.toString(), expectedPath);
    }

    void xrayFolderIgnoresRelativePathEntries()
    {
        QTemporaryDir root;
        QVERIFY(root.isValid());
        makeXRay(root.filePath(u"bin"_s), true);
        const QString previous = QDir::currentPath();
        QVERIFY(QDir::setCurrent(root.path()));
        const auto found = ZeltrunPlugin::findXRayFolder(QString(), u"bin"_s + QDir::listSeparator() + u"."_s);
        QVERIFY(QDir::setCurrent(previous));
        QVERIFY(!found);
    }

    // --- standard directories -------------------------------------------------------------------

    void standardDirectoriesUnderTestHome()
    {
        StandardDirectoriesPlugin::registerWithRegistrar(
            m_controller->registrarForPlugin(u"StandardDirectoriesPlugin"_s));
        const QString home = QDir::homePath();
        const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        QVERIFY(documents.startsWith(home));
        QDir(documents).removeRecursively();

        const MethodResponse docs = callChannel(m_controller->messenger(), korvel::channels::standardDirectories,
                                                u"getApplicationDocumentsDirectory"_s);
        QVERIFY(docs.ok);
        QCOMPARE(docs.value.toString(), documents);
        QVERIFY2(!QFileInfo::exists(documents), "the documents folder must not be created");

        const QString support = qEnvironmentVariable("XDG_DATA_HOME") + u"/Korvel/korvel_vpn"_s;
        QDir(support).removeRecursively();
        const MethodResponse app = callChannel(m_controller->messenger(), korvel::channels::standardDirectories,
                                               u"getApplicationSupportDirectory"_s);
        QVERIFY(app.ok);
        QCOMPARE(app.value.toString(), support);
        QVERIFY(QFileInfo(support).isDir());
        // It holds the core configuration: open to the user alone.
        const auto others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
            | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
        QCOMPARE(QFile::permissions(support) & others, QFileDevice::Permissions());

        const MethodResponse unknown = callChannel(m_controller->messenger(),
                                                   korvel::channels::standardDirectories, u"getTemporaryDirectory"_s);
        QVERIFY(!unknown.ok);
    }

    // --- link opener ----------------------------------------------------------------------------

    // The desktop as GIO sees it, in the test's own folders: one installed application, made the
    // default for the schemes of the row. Nothing of this machine's desktop is looked at.
    void canLaunch_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QStringList>("defaults"); // "scheme=application.desktop"
        QTest::addColumn<bool>("expected");
        const QString app = u"korvel-test-browser.desktop"_s;
        const QStringList all{u"http="_s + app, u"https="_s + app, u"mailto="_s + app, u"korveltest="_s + app};
        QTest::newRow("https with a handler") << u"https://korvelvpn.com/login"_s << QStringList{u"https="_s + app} << true;
        QTest::newRow("http with fragment") << u"http://korvelvpn.com/#:~:text=VPN"_s << all << true;
        QTest::newRow("mailto with a handler") << u"mailto:support@korvelvpn.com"_s << QStringList{u"mailto="_s + app} << true;
        QTest::newRow("no handler for https") << u"https://korvelvpn.com"_s << QStringList{u"mailto="_s + app} << false;
        QTest::newRow("no handler for mailto") << u"mailto:support@korvelvpn.com"_s << QStringList{u"https="_s + app} << false;
        QTest::newRow("handler not installed") << u"https://korvelvpn.com"_s << QStringList{u"https=gone.desktop"_s} << false;
        QTest::newRow("other scheme with a handler") << u"korveltest://resolve?domain=x"_s << all << false;
        QTest::newRow("file") << u"file:///etc/hostname"_s << all << false;
        QTest::newRow("https without host") << u"https://"_s << all << false;
        QTest::newRow("mailto without address") << u"mailto:"_s << all << false;
        QTest::newRow("no scheme") << u"korvelvpn.com"_s << all << false;
        QTest::newRow("not a url") << u"http://exa mple.com"_s << all << false;
        QTest::newRow("empty") << u""_s << all << false;
    }
    void canLaunch()
    {
        QFETCH(QString, link);
        QFETCH(QStringList, defaults);
        QFETCH(bool, expected);
        if (QStandardPaths::findExecutable(u"gio"_s).isEmpty())
            QSKIP("gio is not installed (package libglib2.0-bin)");
        writeDesktop(defaults);

        QList<QUrl> opened;
        LinkHandlers handlers = LinkHandlers::desktop();
        handlers.open = [&opened](const QUrl &url) {
            opened.append(url);
            return true;
        };
        LinkOpenerPlugin::registerWithRegistrar(m_controller->registrarForPlugin(u"LinkOpenerPlugin"_s), handlers);
        const QVariantMap arguments{{u"url"_s, link}};

        const MethodResponse can = callChannel(m_controller->messenger(), korvel::channels::linkOpener,
                                               u"canLaunch"_s, arguments);
        QVERIFY(can.ok);
        QCOMPARE(can.value.toBool(), expected);
        QVERIFY(opened.isEmpty());

        // Launch hands over exactly the links that pass, and nothing else.
        const MethodResponse launch = callChannel(m_controller->messenger(), korvel::channels::linkOpener,
                                                  u"launch"_s, arguments);
        QVERIFY(launch.ok);
        QCOMPARE(launch.value.toBool(), expected);
        QCOMPARE(opened.size(), expected ? 1 : 0);
        if (expected)
            QCOMPARE(opened.first(), QUrl(link));
    }

    void launchAnswersTheOpenersResult()
    {
        LinkHandlers handlers{[](const QString &, std::function<void(bool)> answer) { answer(true); },
                              [](const QUrl &) { return false; }};
        LinkOpenerPlugin::registerWithRegistrar(m_controller->registrarForPlugin(u"LinkOpenerPlugin"_s), handlers);
        const MethodResponse launch = callChannel(m_controller->messenger(), korvel::channels::linkOpener,
                                                  u"launch"_s, QVariantMap{{u"url"_s, u"https://korvelvpn.com"_s}});
        QVERIFY(launch.ok);
        QCOMPARE(launch.value.toBool(), false);
    }

    // The desktop's tools on PATH, as scripts: gio first, xdg-mime where GLib's tools are missing. A
    // desktop that cannot answer means no handler, and the question is never left open.
    void desktopToolsAnswer_data()
    {
        QTest::addColumn<QString>("tool"); // the script's name on PATH; empty: no tool at all
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<bool>("expected");
        QTest::newRow("gio hangs") << u"gio"_s << QByteArray("exec sleep 30\n") << false;
        QTest::newRow("gio fails")
            << u"gio"_s << QByteArray("echo 'Default application for x: y.desktop'\nexit 1\n") << false;
        QTest::newRow("xdg-mime names the default")
            << u"xdg-mime"_s
            << QByteArray("[ \"$*\" = 'query default x-scheme-handler/https' ] && echo firefox-esr.desktop\nexit 0\n")
            << true;
        QTest::newRow("xdg-mime names none") << u"xdg-mime"_s << QByteArray("echo\nexit 0\n") << false;
        QTest::newRow("no tool") << QString() << QByteArray() << false;
    }
    void desktopToolsAnswer()
    {
        QFETCH(QString, tool);
        QFETCH(QByteArray, script);
        QFETCH(bool, expected);
        QTemporaryDir bin;
        QVERIFY(bin.isValid());
        if (!tool.isEmpty()) {
            QFile file(bin.filePath(tool));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("#!/bin/sh\n" + script);
            QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        }
        // Only the folder and the shell's own tools: no gio or xdg-mime of this machine.
        QVERIFY(QDir().mkpath(bin.filePath(u"sh"_s)));
        for (const QString &name : {u"sleep"_s, u"echo"_s})
            QFile::link(QStandardPaths::findExecutable(name), bin.filePath(u"sh/"_s + name));
        const ScopedEnv pathEnv("PATH", QFile::encodeName(bin.path() + u':' + bin.filePath(u"sh"_s)));
        std::optional<bool> answer;
        int answers = 0;
        askDesktopSchemeHandler(u"https"_s, [&](bool hasHandler) {
            answer = hasHandler;
            ++answers;
        }, std::chrono::milliseconds(300));
        QVERIFY(QTest::qWaitFor([&answer] { return answer.has_value(); }, 10000));
        QCOMPARE(*answer, expected);
        QTest::qWait(400); // past the bound: still one answer
        QCOMPARE(answers, 1);
    }

    // A tool planted in the working folder is never run, whatever relative PATH entry would reach it.
    void plantedToolInWorkingFolderIsNotRun_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QString>("entry"); // the relative PATH entry, before the shell tools' folder
        QTest::addColumn<QString>("plantedIn"); // below the working folder
        QTest::newRow("gio through .") << u"gio"_s << u"."_s << QString();
        QTest::newRow("xdg-mime through .") << u"xdg-mime"_s << u"."_s << QString();
        QTest::newRow("gio through an empty entry") << u"gio"_s << QString() << QString();
        QTest::newRow("gio through a relative folder") << u"gio"_s << u"tools"_s << u"tools"_s;
    }
    void plantedToolInWorkingFolderIsNotRun()
    {
        QFETCH(QString, tool);
        QFETCH(QString, entry);
        QFETCH(QString, plantedIn);
        QTemporaryDir work;
        QVERIFY(work.isValid());
        const QString ran = work.filePath(u"planted-tool-ran"_s);
        const QString folder = work.filePath(plantedIn);
        QVERIFY(QDir().mkpath(folder));
        QFile file(QDir(folder).filePath(tool));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // It would answer as a desktop with a handler does, for either tool.
        file.write("#!/bin/sh\ntouch '" + QFile::encodeName(ran) + "'\n"
                   "echo 'Default application for x-scheme-handler/https: y.desktop'\nexit 0\n");
        file.close();
        QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QTemporaryDir shellTools;
        QVERIFY(shellTools.isValid());
        for (const QString &name : {u"sleep"_s, u"echo"_s, u"touch"_s})
            QVERIFY(QFile::link(QStandardPaths::findExecutable(name), shellTools.filePath(name)));

        const QString previous = QDir::currentPath();
        QVERIFY(QDir::setCurrent(work.path()));
        std::optional<bool> answer;
        {
            const ScopedEnv pathEnv("PATH", QFile::encodeName(entry + u':' + shellTools.path()));
            askDesktopSchemeHandler(u"https"_s, [&answer](bool hasHandler) { answer = hasHandler; },
                                    std::chrono::milliseconds(2000));
            (void)QTest::qWaitFor([&answer] { return answer.has_value(); }, 10000);
        }
        QVERIFY(QDir::setCurrent(previous));
        QVERIFY(answer.has_value());
        QCOMPARE(*answer, false);
        QVERIFY2(!QFileInfo::exists(ran), "the tool in the working folder was run");
    }

    // --- connectivity and screens ---------------------------------------------------------------

    void connectivityName_data()
    {
        using R = QNetworkInformation::Reachability;
        using M = QNetworkInformation::TransportMedium;
        QTest::addColumn<R>("reachability");
        QTest::addColumn<M>("medium");
        QTest::addColumn<QString>("expected");
        QTest::newRow("unknown") << R::Unknown << M::WiFi << u"unknown"_s;
        QTest::newRow("disconnected") << R::Disconnected << M::Ethernet << u"none"_s;
        QTest::newRow("wifi") << R::Online << M::WiFi << u"wifi"_s;
        QTest::newRow("ethernet") << R::Site << M::Ethernet << u"ethernet"_s;
        QTest::newRow("cellular") << R::Online << M::Cellular << u"mobile"_s;
        QTest::newRow("unknown medium") << R::Local << M::Unknown << u"other"_s;
    }
    void connectivityName()
    {
        QFETCH(QNetworkInformation::Reachability, reachability);
        QFETCH(QNetworkInformation::TransportMedium, medium);
        QFETCH(QString, expected);
        QCOMPARE(NetworkConnectivityPlugin::connectivityName(reachability, medium), expected);
    }

    void connectivityAndScreensAnswer()
    {
        NetworkConnectivityPlugin::registerWithRegistrar(
            m_controller->registrarForPlugin(u"NetworkConnectivityPlugin"_s));
        ScreenInfoPlugin::registerWithRegistrar(m_controller->registrarForPlugin(u"ScreenInfoPlugin"_s));

        const MethodResponse check = callChannel(m_controller->messenger(), korvel::channels::connectivity,
                                                 u"check"_s);
        QVERIFY(check.ok);
        const QStringList names{u"wifi"_s, u"ethernet"_s, u"mobile"_s, u"other"_s, u"none"_s, u"unknown"_s};
        QVERIFY2(names.contains(check.value.toString()), qPrintable(check.value.toString()));

        const MethodResponse screens = callChannel(m_controller->messenger(), korvel::channels::screenInfo,
                                                   u"getScreens"_s);
        QVERIFY(screens.ok);
        const QVariantList list = screens.value.toList();
        QCOMPARE(list.size(), QGuiApplication::screens().size());
        const QVariantMap first = list.first().toMap();
        QCOMPARE(first.value(u"name"_s).toString(), QGuiApplication::primaryScreen()->name());
        QCOMPARE(first.value(u"width"_s).toInt(), QGuiApplication::primaryScreen()->geometry().width());
        QVERIFY(first.value(u"devicePixelRatio"_s).toDouble() > 0);
    }

    // --- window management ----------------------------------------------------------------------

    void waitUntilReadyToShowAnswersOnceExposedAndNormal()
    {
        registerWindowManager();
        m_window->setWindowStates(Qt::WindowMaximized);
        std::optional<MethodResponse> ready;
        korvel::engine::MethodChannel(m_controller->messenger(), korvel::channels::windowManager)
            .invokeMethod(u"waitUntilReadyToShow"_s, {}, [&ready](const MethodResponse &r) { ready = r; });
        for (int i = 0; i < 10; ++i) // the call is delivered, and stays unanswered while hidden
            QCoreApplication::processEvents();
        QVERIFY(!ready);

        m_window->show();
        QVERIFY(QTest::qWaitFor([&ready]() { return ready.has_value(); }, 10000));
        QVERIFY(ready->ok);
        QVERIFY(m_window->isExposed());
        QCOMPARE(m_window->windowStates(), Qt::WindowStates(Qt::WindowNoState));

        // Already ready: answered at once.
        QVERIFY(windowCall(u"waitUntilReadyToShow"_s).ok);
        QVERIFY(windowCall(u"ensureInitialized"_s).ok);
    }

    void setSizeAndResizable()
    {
        registerWindowManager();
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
        const QPoint position = m_window->position();

        QVERIFY(windowCall(u"setSize"_s, {{u"width"_s, 600}, {u"height"_s, 610}, {u"animate"_s, false}}).ok);
        QCOMPARE(m_window->size(), QSize(600, 610));
        QCOMPARE(m_window->position(), position);

        QVERIFY(windowCall(u"setResizable"_s, {{u"value"_s, false}}).ok);
        QCOMPARE(m_window->minimumSize(), QSize(600, 610));
        QCOMPARE(m_window->maximumSize(), QSize(600, 610));

        // A fixed window stays fixed at its new size.
        QVERIFY(windowCall(u"setSize"_s, {{u"width"_s, 500.4}, {u"height"_s, 400}}).ok);
        QCOMPARE(m_window->size(), QSize(500, 400));
        QCOMPARE(m_window->minimumSize(), QSize(500, 400));
        QCOMPARE(m_window->maximumSize(), QSize(500, 400));

        QVERIFY(windowCall(u"setResizable"_s, {{u"value"_s, true}}).ok);
        QCOMPARE(m_window->minimumSize(), QSize(0, 0));
        QVERIFY(m_window->maximumSize().width() > 10000);
        QCOMPARE(m_window->size(), QSize(500, 400));
    }

    void badArgumentsAreRefused_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QVariantMap>("arguments");
        QTest::newRow("zero width") << u"setSize"_s << QVariantMap{{u"width"_s, 0}, {u"height"_s, 610}};
        QTest::newRow("no height") << u"setSize"_s << QVariantMap{{u"width"_s, 600}};
        QTest::newRow("resizable without value") << u"setResizable"_s << QVariantMap{};
        QTest::newRow("maximizable not a bool") << u"setMaximizable"_s << QVariantMap{{u"value"_s, u"no"_s}};
        QTest::newRow("missing icon") << u"setIcon"_s << QVariantMap{{u"path"_s, u"/nonexistent/app_icon.ico"_s}};
    }
    void badArgumentsAreRefused()
    {
        QFETCH(QString, method);
        QFETCH(QVariantMap, arguments);
        registerWindowManager();
        const QSize size = m_window->size();
        const Qt::WindowFlags flags = m_window->flags();
        const MethodResponse response = windowCall(method, arguments);
        QVERIFY(!response.ok);
        QVERIFY(!response.errorCode.isEmpty());
        QCOMPARE(m_window->size(), size);
        QCOMPARE(m_window->flags(), flags);
        QVERIFY(m_window->icon().isNull());
    }

    void maximizableFocusAndIcon()
    {
        registerWindowManager();
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));

        QVERIFY(windowCall(u"setMaximizable"_s, {{u"value"_s, false}}).ok);
        QVERIFY(!m_window->flags().testFlag(Qt::WindowMaximizeButtonHint));
        QVERIFY(m_window->flags().testFlag(Qt::WindowCloseButtonHint));
        QVERIFY(windowCall(u"setMaximizable"_s, {{u"value"_s, true}}).ok);
        QVERIFY(m_window->flags().testFlag(Qt::WindowMaximizeButtonHint));

        QVERIFY(windowCall(u"focus"_s).ok);
        QVERIFY(QTest::qWaitForWindowActive(m_window.get()));

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QImage image(32, 32, QImage::Format_ARGB32);
        image.fill(QColor(0x5C, 0xD8, 0xD2));
        const QString iconPath = dir.filePath(u"app_icon.ico"_s);
        QVERIFY(image.save(iconPath, "ICO"));
        QVERIFY(windowCall(u"setIcon"_s, {{u"path"_s, iconPath}}).ok);
        QVERIFY(!m_window->icon().isNull());
        QVERIFY(!m_window->icon().availableSizes().isEmpty());
    }

    void windowRequestsWithoutWindowFail()
    {
        ViewController detached; // never attached to a window
        WindowManagerPlugin::registerWithRegistrar(detached.registrarForPlugin(u"WindowManagerPlugin"_s));
        const MethodResponse response = callChannel(detached.messenger(), korvel::channels::windowManager,
                                                    u"setSize"_s, QVariantMap{{u"width"_s, 600}, {u"height"_s, 610}});
        QVERIFY(!response.ok);
        QCOMPARE(response.errorCode, u"no_window"_s);
    }

private:
    void registerWindowManager()
    {
        WindowManagerPlugin::registerWithRegistrar(m_controller->registrarForPlugin(u"WindowManagerPlugin"_s));
    }
    MethodResponse windowCall(const QString &method, const QVariantMap &arguments = {})
    {
        return callChannel(m_controller->messenger(), korvel::channels::windowManager, method, arguments);
    }
    // One application in the test's own data folder, made the default for `defaults`
    // ("scheme=application.desktop") in the test's own config folder. The system's folders are
    // kept out of sight, so the machine's own browsers never answer.
    static void writeDesktop(const QStringList &defaults)
    {
        const QString binary = qEnvironmentVariable("KORVEL_TEST_BINARY_DIR");
        const QString configHome = qEnvironmentVariable("XDG_CONFIG_HOME");
        const QString dataHome = qEnvironmentVariable("XDG_DATA_HOME");
        QVERIFY(configHome.startsWith(binary) && dataHome.startsWith(binary));
        const QString nowhere = configHome + u"/../no-system-folders"_s;
        QVERIFY(QDir().mkpath(nowhere));
        qputenv("XDG_CONFIG_DIRS", QFile::encodeName(nowhere));
        qputenv("XDG_DATA_DIRS", QFile::encodeName(nowhere));

        QVERIFY(QDir().mkpath(dataHome + u"/applications"_s));
        QFile application(dataHome + u"/applications/korvel-test-browser.desktop"_s);
        QVERIFY(application.open(QIODevice::WriteOnly | QIODevice::Truncate));
        application.write("[Desktop Entry]\nType=Application\nName=Korvel test browser\nExec=true %u\n"
                          "MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;"
                          "x-scheme-handler/korveltest;\n");
        QVERIFY(QDir().mkpath(configHome));
        QFile list(configHome + u"/mimeapps.list"_s);
        QVERIFY(list.open(QIODevice::WriteOnly | QIODevice::Truncate));
        list.write("[Default Applications]\n");
        for (const QString &entry : defaults)
            list.write("x-scheme-handler/" + entry.toUtf8() + ";\n");
    }

    std::unique_ptr<QQuickWindow> m_window;
    std::unique_ptr<ViewController> m_controller;
};

QTEST_MAIN(TestHostPlugins)
#include "tst_host_plugins.moc"
