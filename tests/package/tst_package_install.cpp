// The Debian package as a user gets it: built by cpack from this build tree, unpacked with
// `dpkg-deb -x` into a temporary root (nothing reaches the machine's own folders), then checked
// file by file and started headless.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLibraryInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>

#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

struct Run
{
    bool finished = false;
    int exitCode = -1;
    qint64 pid = 0;
    QString out;
    QString err;
};

Run run(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment(),
        int timeoutMs = 120000)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    Run result;
    if (!process.waitForStarted(timeoutMs))
        return result;
    result.pid = process.processId();
    result.finished = process.waitForFinished(timeoutMs);
    if (!result.finished) {
        process.kill();
        process.waitForFinished(10000);
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    result.err = QString::fromLocal8Bit(process.readAllStandardError());
    return result;
}

QString describe(const Run &result)
{
    return u"exit %1\n--- stdout\n%2\n--- stderr\n%3"_s.arg(result.exitCode).arg(result.out, result.err);
}

// A package list field ("a, b (>= 1), c | d") as the set of package names it names.
QSet<QString> packageNames(const QString &field)
{
    QSet<QString> names;
    for (const QString &alternatives : field.split(u',', Qt::SkipEmptyParts)) {
        for (QString name : alternatives.split(u'|', Qt::SkipEmptyParts)) {
            name = name.trimmed();
            name = name.left(name.indexOf(u' ') < 0 ? name.size() : name.indexOf(u' '));
            names.insert(name.section(u':', 0, 0));
        }
    }
    return names;
}

// The Debian package that owns a file of this machine, or an empty text.
QString owningPackage(const QString &path)
{
    // With merged /usr the same file is known by /lib/... and /usr/lib/...; dpkg knows one of them.
    QStringList candidates{path, QFileInfo(path).canonicalFilePath()};
    for (const QString &known : QStringList(candidates)) {
        if (known.startsWith(u"/usr/lib/"_s))
            candidates.append(known.mid(4));
        else if (known.startsWith(u"/lib/"_s))
            candidates.append(u"/usr"_s + known);
    }
    for (const QString &candidate : candidates) {
        const Run search = run(u"dpkg"_s, {u"-S"_s, candidate});
        if (search.exitCode == 0)
            return search.out.section(u':', 0, 0).section(u',', 0, 0).trimmed();
    }
    return {};
}

QStringList dynamicEntries(const QString &file, const QString &tag)
{
    const Run readelf = run(u"readelf"_s, {u"-d"_s, file});
    QStringList values;
    const QRegularExpression entry(u"\\(%1\\).*\\[(.*)\\]"_s.arg(tag));
    for (const QString &line : readelf.out.split(u'\n')) {
        const auto match = entry.match(line);
        if (match.hasMatch())
            values.append(match.captured(1));
    }
    return values;
}

void writeExecutable(const QString &path, const QByteArray &text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
    file.close();
    QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
}

// A stand-in core that reports its name, process id and arguments.
QByteArray reportingCore(const QByteArray &name)
{
    return "#!/bin/sh\necho \"" + name + " $$ $*\"\n";
}

const QString kRoot = u"usr/lib/korvel-vpn"_s;
const QString kExecutable = kRoot + u"/bin/korvel_vpn"_s;
// The QR scanner, a QML plug-in App loads when the add-key page first shows its scanner.
const QString kScannerPlugin = kRoot + u"/Frameworks/qml/Korvel/Scanner/libkorvel_scanner.so"_s;
// The whole-system mode's privileged helper and the polkit action that lets pkexec run it.
const QString kSystemHelper = u"usr/libexec/korvel-vpn/korvel-vpn-system-helper"_s;
const QString kPolkitAction = u"usr/share/polkit-1/actions/com.korvelvpn.KorvelVPN.system-tunnel.policy"_s;

} // namespace

class TestPackageInstall : public QObject
{
    Q_OBJECT

    QTemporaryDir m_work;
    QString m_buildDir;
    QString m_sourceDir;
    QString m_root;     // the unpacked package
    QString m_control;  // its maintainer scripts, unpacked
    QString m_depends;  // its Depends field
    QString m_recommends;
    QString m_version;
    QString m_description; // its Description field, summary and long text

    [[nodiscard]] QString installed(const QString &relative) const { return QDir(m_root).filePath(relative); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_work.isValid());
        m_buildDir = qEnvironmentVariable("KORVEL_TEST_BINARY_DIR");
        m_sourceDir = qEnvironmentVariable("KORVEL_TEST_SOURCE_DIR");
        QVERIFY2(!m_buildDir.isEmpty() && !m_sourceDir.isEmpty(), "run through ctest");
        if (QStandardPaths::findExecutable(u"dpkg-deb"_s).isEmpty())
            QSKIP("dpkg-deb is not installed: not a Debian machine");
        const QString cpack = qEnvironmentVariable("KORVEL_CPACK", u"cpack"_s);

        // The package goes to a temporary folder; the build tree keeps only CPack's staging copy.
        const QString packages = m_work.filePath(u"packages"_s);
        const Run packed = run(cpack, {u"-G"_s, u"DEB"_s, u"--config"_s, QDir(m_buildDir).filePath(u"CPackConfig.cmake"_s),
                                       u"-B"_s, packages}, QProcessEnvironment::systemEnvironment(), 600000);
        QVERIFY2(packed.exitCode == 0, qPrintable(describe(packed)));
        const QStringList debs = QDir(packages).entryList({u"korvel-vpn_*.deb"_s}, QDir::Files);
        QCOMPARE(debs.size(), 1);
        const QString deb = QDir(packages).filePath(debs.first());

        m_root = m_work.filePath(u"root"_s);
        const Run unpacked = run(u"dpkg-deb"_s, {u"-x"_s, deb, m_root});
        QVERIFY2(unpacked.exitCode == 0, qPrintable(describe(unpacked)));
        m_control = m_work.filePath(u"control"_s);
        const Run control = run(u"dpkg-deb"_s, {u"-e"_s, deb, m_control});
        QVERIFY2(control.exitCode == 0, qPrintable(describe(control)));
        const Run fields = run(u"dpkg-deb"_s, {u"-f"_s, deb, u"Package"_s, u"Depends"_s, u"Recommends"_s, u"Version"_s});
        QVERIFY2(fields.exitCode == 0, qPrintable(describe(fields)));
        for (const QString &line : fields.out.split(u'\n', Qt::SkipEmptyParts)) {
            if (line.startsWith(u"Package: "_s))
                QCOMPARE(line.mid(9), u"korvel-vpn"_s);
            else if (line.startsWith(u"Depends: "_s))
                m_depends = line.mid(9);
            else if (line.startsWith(u"Recommends: "_s))
                m_recommends = line.mid(12);
            else if (line.startsWith(u"Version: "_s))
                m_version = line.mid(9);
        }
        const Run description = run(u"dpkg-deb"_s, {u"-f"_s, deb, u"Description"_s});
        QVERIFY2(description.exitCode == 0, qPrintable(describe(description)));
        m_description = description.out;
        for (const QString &recommended : {u"fonts-noto-color-emoji"_s})
            QVERIFY2(packageNames(m_recommends).contains(recommended), qPrintable(m_recommends));
        // The core launcher's fallback core, also where the whole-system mode sends every program.
        QVERIFY2(packageNames(m_depends).contains(u"v2ray"_s), qPrintable(m_depends));
    }

    // A demo build's package says what it is and carries the demo's authority (inside App, nowhere
    // else); a package for a real service carries no certificate at all.
    void demoTrustStaysWithTheDemo()
    {
        if (!qEnvironmentVariableIsSet("KORVEL_TEST_DEMO_CA"))
            QSKIP("run through ctest, which says whether this is a demo build");
        const QString demoCaFile = qEnvironmentVariable("KORVEL_TEST_DEMO_CA");
        const bool demo = !demoCaFile.isEmpty();
        QCOMPARE(m_version.contains(u"demo"_s), demo);
        QCOMPARE(m_description.contains(u"demo build"_s, Qt::CaseInsensitive), demo);

        QStringList carriers;
        QDirIterator files(m_root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            QFile file(files.next());
            if (file.open(QIODevice::ReadOnly) && file.readAll().contains("-----BEGIN CERTIFICATE-----"))
                carriers.append(QDir(m_root).relativeFilePath(file.fileName()));
        }
        if (!demo) {
            QVERIFY2(carriers.isEmpty(), qPrintable(carriers.join(u", "_s)));
            return;
        }
        QFile ca(demoCaFile);
        QVERIFY(ca.open(QIODevice::ReadOnly));
        const QByteArray pem = ca.readAll();
        QCOMPARE(carriers, QStringList{kRoot + u"/Frameworks/libApp.so"_s});
        QFile app(installed(carriers.first()));
        QVERIFY(app.open(QIODevice::ReadOnly));
        QVERIFY2(app.readAll().contains(pem), "the library carries another authority than this build's demo");
    }

    void layoutHoldsWhatTheHostExpects_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("executable");
        QTest::newRow("host") << kExecutable << true;
        QTest::newRow("App") << kRoot + u"/Frameworks/libApp.so"_s << false;
        QTest::newRow("engine") << kRoot + u"/Frameworks/libkorvel_engine.so"_s << false;
        QTest::newRow("QR scanner module") << kRoot + u"/Frameworks/qml/Korvel/Scanner/qmldir"_s << false;
        QTest::newRow("QR scanner plug-in") << kScannerPlugin << false;
        QTest::newRow("window icon") << kRoot + u"/bin/data/assets/app_logo/app_icon.ico"_s << false;
        QTest::newRow("core launcher") << kRoot + u"/core/xray"_s << true;
        QTest::newRow("command") << u"usr/bin/korvel_vpn"_s << true;
        QTest::newRow("desktop entry") << u"usr/share/applications/korvel-vpn.desktop"_s << false;
        QTest::newRow("AppStream") << u"usr/share/metainfo/com.korvelvpn.KorvelVPN.metainfo.xml"_s << false;
        QTest::newRow("system helper") << kSystemHelper << true;
        QTest::newRow("polkit action") << kPolkitAction << false;
    }
    void layoutHoldsWhatTheHostExpects()
    {
        QFETCH(QString, path);
        QFETCH(bool, executable);
        const QFileInfo info(installed(path));
        QVERIFY2(info.isFile(), qPrintable(path));
        QCOMPARE(info.isExecutable(), executable);
    }

    void commandLinksToTheHostInsideThePackage()
    {
        const QString command = installed(u"usr/bin/korvel_vpn"_s);
        QVERIFY(QFileInfo(command).isSymLink());
        // Relative, so it holds wherever the tree lies; the host finds its folders from the link's target.
        const auto target = std::filesystem::read_symlink(QFile::encodeName(command).toStdString());
        QVERIFY2(target.is_relative(), target.c_str());
        QCOMPARE(QFileInfo(command).canonicalFilePath(), QFileInfo(installed(kExecutable)).canonicalFilePath());
    }

    void packagedAssetsMatchTheBuild()
    {
        const QString built = QDir(m_buildDir).filePath(u"bin/data/assets"_s);
        const QString packaged = installed(kRoot + u"/bin/data/assets"_s);
        QDirIterator it(built, QDir::Files, QDirIterator::Subdirectories);
        int count = 0;
        while (it.hasNext()) {
            const QString file = it.next();
            const QString relative = QDir(built).relativeFilePath(file);
            QFile a(file);
            QFile b(QDir(packaged).filePath(relative));
            QVERIFY2(b.open(QIODevice::ReadOnly), qPrintable(relative));
            QVERIFY(a.open(QIODevice::ReadOnly));
            QVERIFY2(a.readAll() == b.readAll(), qPrintable(relative));
            ++count;
        }
        QVERIFY2(count > 0, "the build has no packaged assets");
    }

    void runPathsPointInsideThePackage_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("runPath");
        QTest::newRow("host") << kExecutable << u"$ORIGIN/../Frameworks"_s;
        QTest::newRow("App") << kRoot + u"/Frameworks/libApp.so"_s << u"$ORIGIN"_s;
        QTest::newRow("engine") << kRoot + u"/Frameworks/libkorvel_engine.so"_s << u"$ORIGIN"_s;
    }
    void runPathsPointInsideThePackage()
    {
        QFETCH(QString, path);
        QFETCH(QString, runPath);
        const QString file = installed(path);
        QCOMPARE(dynamicEntries(file, u"RUNPATH"_s), QStringList{runPath});
        QCOMPARE(dynamicEntries(file, u"RPATH"_s), QStringList());
        const Run readelf = run(u"readelf"_s, {u"-d"_s, file});
        QVERIFY2(!readelf.out.contains(m_buildDir), qPrintable(readelf.out));
    }

    void dependenciesCoverEveryLinkedLibrary_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("host") << kExecutable;
        QTest::newRow("App") << kRoot + u"/Frameworks/libApp.so"_s;
        QTest::newRow("engine") << kRoot + u"/Frameworks/libkorvel_engine.so"_s;
        QTest::newRow("QR scanner plug-in") << kScannerPlugin;
        QTest::newRow("system helper") << kSystemHelper;
    }
    void dependenciesCoverEveryLinkedLibrary()
    {
        QFETCH(QString, path);
        const QString file = installed(path);
        const QSet<QString> declared = packageNames(m_depends);
        const Run ldd = run(u"ldd"_s, {file});
        QVERIFY2(ldd.exitCode == 0, qPrintable(describe(ldd)));
        QHash<QString, QString> resolved;
        const QRegularExpression line(u"^\\s*(\\S+) => (\\S+)"_s);
        for (const QString &text : ldd.out.split(u'\n')) {
            const auto match = line.match(text);
            if (match.hasMatch())
                resolved.insert(match.captured(1), match.captured(2));
        }
        const QStringList needed = dynamicEntries(file, u"NEEDED"_s);
        QVERIFY(!needed.isEmpty());
        for (const QString &library : needed) {
            const QString location = resolved.value(library);
            QVERIFY2(!location.isEmpty() && location != u"not"_s, qPrintable(library + u" does not resolve"_s));
            if (QFileInfo(location).canonicalFilePath().startsWith(QFileInfo(m_root).canonicalFilePath()))
                continue; // one of the package's own libraries
            const QString package = owningPackage(location);
            QVERIFY2(!package.isEmpty(), qPrintable(u"no package owns "_s + location));
            QVERIFY2(declared.contains(package),
                     qPrintable(u"%1 needs %2 from %3, which Depends does not name"_s.arg(path, library, package)));
        }
    }

    // What the client opens at run time rather than links: GIO itself, the settings store GIO loads
    // as a module (dconf; without it GIO falls back to its memory store) and the proxy schema.
    void dependenciesCoverWhatIsOpenedAtRunTime_data()
    {
        QTest::addColumn<QString>("pattern"); // for dpkg -S
        QTest::newRow("GIO") << u"*/libgio-2.0.so.0"_s;
        QTest::newRow("dconf's GSettings store") << u"*/gio/modules/libdconfsettings.so"_s;
        QTest::newRow("the proxy settings' schema") << u"*/glib-2.0/schemas/org.gnome.system.proxy.gschema.xml"_s;
    }
    void dependenciesCoverWhatIsOpenedAtRunTime()
    {
        QFETCH(QString, pattern);
        const Run search = run(u"dpkg"_s, {u"-S"_s, pattern});
        if (search.exitCode != 0)
            QSKIP(qPrintable(u"nothing installed here matches "_s + pattern + u" (scripts/install-deps.sh installs it)"_s));
        const QString package = search.out.section(u'\n', 0, 0).section(u':', 0, 0).section(u',', 0, 0).trimmed();
        QVERIFY2(packageNames(m_depends).contains(package),
                 qPrintable(u"%1 comes from %2, which Depends does not name"_s.arg(pattern, package)));
    }

    void dependenciesCoverEveryQmlImport()
    {
        const QString qmlRoot = QLibraryInfo::path(QLibraryInfo::QmlImportsPath);
        const QSet<QString> declared = packageNames(m_depends);
        const QRegularExpression import(u"^\\s*import\\s+([A-Za-z][\\w.]*)"_s, QRegularExpression::MultilineOption);
        QSet<QString> modules;
        QDirIterator it(QDir(m_sourceDir).filePath(u"lib"_s), {u"*.qml"_s}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile file(it.next());
            QVERIFY(file.open(QIODevice::ReadOnly));
            auto matches = import.globalMatch(QString::fromUtf8(file.readAll()));
            while (matches.hasNext())
                modules.insert(matches.next().captured(1));
        }
        // App's own modules: Korvel inside libApp.so, the others in the package's Frameworks/qml.
        modules.removeIf([](const QString &module) { return module == u"Korvel"_s || module.startsWith(u"Korvel."_s); });
        QVERIFY(!modules.isEmpty());
        for (const QString &module : std::as_const(modules)) {
            const QString folder = QDir(qmlRoot).filePath(QString(module).replace(u'.', u'/'));
            QVERIFY2(QFileInfo(folder).isDir(), qPrintable(u"QML module "_s + module + u" is not installed here"_s));
            const QString package = owningPackage(folder);
            QVERIFY2(declared.contains(package),
                     qPrintable(u"QML module %1 comes from %2, which Depends does not name"_s.arg(module, package)));
        }
    }

    // pkexec runs the helper only through a valid action that names its installed path; what the
    // helper needs (nftables' library, the consent, the core its rules send traffic to) comes with
    // the package.
    void systemHelperHasItsActionAndTools()
    {
        const QSet<QString> declared = packageNames(m_depends);
        for (const QString &tool : {u"libnftables1"_s, u"pkexec"_s, u"polkitd"_s, u"v2ray"_s})
            QVERIFY2(declared.contains(tool), qPrintable(tool + u" is not in Depends: "_s + m_depends));

        const QString action = installed(kPolkitAction);
        const QString dtd = u"/usr/share/polkit-1/policyconfig-1.dtd"_s;
        if (QStandardPaths::findExecutable(u"xmllint"_s).isEmpty() || !QFileInfo::exists(dtd))
            QSKIP("xmllint or polkit's DTD is missing (scripts/install-deps.sh installs them)");
        // --nonet: the DTD named in the file is never fetched; polkit's own copy is used.
        const Run check = run(u"xmllint"_s, {u"--noout"_s, u"--nonet"_s, u"--dtdvalid"_s, dtd, action});
        QVERIFY2(check.exitCode == 0, qPrintable(describe(check)));

        QFile file(action);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(file.readAll());
        QVERIFY(text.contains(u"<annotate key=\"org.freedesktop.policykit.exec.path\">/%1</annotate>"_s.arg(kSystemHelper)));
        QVERIFY(text.contains(u"<allow_active>auth_admin_keep</allow_active>"_s));
        QVERIFY(text.contains(u"<allow_inactive>auth_admin</allow_inactive>"_s));
        QVERIFY(text.contains(u"<allow_any>auth_admin</allow_any>"_s));
    }

    // Removing the package after a crash with the kill switch on lifts the block: prerm runs the
    // unpacked helper's clean-up, postrm removes the helper's tables where it could not. Each case
    // in a network namespace of its own, beside a table of someone else's that must stay.
    void removalLiftsTheBlock_data()
    {
        QTest::addColumn<QString>("steps"); // maintainer script:argument, in dpkg's order
        QTest::addColumn<QString>("helper"); // where DPKG_ROOT points: the unpacked package, or nowhere
        QTest::newRow("purge") << u"prerm:remove postrm:remove postrm:purge"_s << u"package"_s;
        QTest::newRow("prerm alone") << u"prerm:remove"_s << u"package"_s;
        QTest::newRow("purge, helper already gone") << u"prerm:remove postrm:purge"_s << u"none"_s;
    }

    void removalLiftsTheBlock()
    {
        QFETCH(QString, steps);
        QFETCH(QString, helper);
        if (::geteuid() != 0)
            QSKIP("nftables in a namespace of the test's own needs root");
        if (QStandardPaths::findExecutable(u"unshare"_s).isEmpty()
            || QStandardPaths::findExecutable(u"nft"_s, {u"/usr/sbin"_s, u"/sbin"_s}).isEmpty())
            QSKIP("unshare or nft is not installed");
        // What a crashed helper leaves with the kill switch on: both tables, the block dropping
        // everything outgoing.
        const QString script =
            u"ip link set lo up\n"
            "nft add table inet other\n"
            "nft 'add table inet korvel_vpn_block; add chain inet korvel_vpn_block block_output "
            "{ type filter hook output priority filter + 10; policy drop; }'\n"
            "nft add table inet korvel_vpn\n"
            "for step in $STEPS; do sh \"$CONTROL/${step%%:*}\" \"${step#*:}\" || echo \"$step failed\"; done\n"
            "nft list tables\n"_s;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"STEPS"_s, steps);
        environment.insert(u"CONTROL"_s, m_control);
        environment.insert(u"DPKG_ROOT"_s, helper == u"package"_s ? m_root : m_work.filePath(u"nowhere"_s));
        environment.insert(u"PATH"_s, u"/usr/sbin:/sbin:"_s + environment.value(u"PATH"_s));
        const Run removal = run(u"unshare"_s, {u"--net"_s, u"sh"_s, u"-c"_s, script}, environment);
        QVERIFY2(removal.exitCode == 0, qPrintable(describe(removal)));
        QCOMPARE(removal.out, u"table inet other\n"_s);
    }

    // The helper's children serve as a system user of the package's own.
    void systemHelperHasItsUser()
    {
        QFile users(installed(u"usr/lib/sysusers.d/korvel-vpn.conf"_s));
        QVERIFY(users.open(QIODevice::ReadOnly));
        QVERIFY(users.readAll().contains("\nu _korvel-vpn "));
        QFile postinst(QDir(m_control).filePath(u"postinst"_s));
        QVERIFY(postinst.open(QIODevice::ReadOnly));
        QVERIFY(postinst.readAll().contains("systemd-sysusers korvel-vpn.conf"));
    }

    void desktopMetadataValidates()
    {
        const QString desktop = installed(u"usr/share/applications/korvel-vpn.desktop"_s);
        const QString metainfo = installed(u"usr/share/metainfo/com.korvelvpn.KorvelVPN.metainfo.xml"_s);
        if (QStandardPaths::findExecutable(u"desktop-file-validate"_s).isEmpty()
            || QStandardPaths::findExecutable(u"appstreamcli"_s).isEmpty())
            QSKIP("desktop-file-validate or appstreamcli is missing (scripts/install-deps.sh installs them)");
        const Run desktopCheck = run(u"desktop-file-validate"_s, {desktop});
        QVERIFY2(desktopCheck.exitCode == 0 && desktopCheck.out.trimmed().isEmpty(), qPrintable(describe(desktopCheck)));
        // --no-net: the check never reaches outside this machine.
        const Run appstreamCheck = run(u"appstreamcli"_s, {u"validate"_s, u"--no-net"_s, u"--explain"_s, metainfo});
        QVERIFY2(appstreamCheck.exitCode == 0, qPrintable(describe(appstreamCheck)));

        // What the entry names is in the package: the command and a theme icon of every size.
        QFile entry(desktop);
        QVERIFY(entry.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(entry.readAll());
        QVERIFY(text.contains(u"\nExec=korvel_vpn\n"_s));
        QVERIFY(text.contains(u"\nIcon=korvel-vpn\n"_s));
        QFile component(metainfo);
        QVERIFY(component.open(QIODevice::ReadOnly));
        QVERIFY(QString::fromUtf8(component.readAll()).contains(u">korvel-vpn.desktop</launchable>"_s));
    }

    void themeIconsHaveTheirSizes_data()
    {
        QTest::addColumn<int>("size");
        for (int size : {16, 24, 32, 48, 64, 128, 256, 512})
            QTest::addRow("%d", size) << size;
    }
    void themeIconsHaveTheirSizes()
    {
        QFETCH(int, size);
        const QImage icon(installed(u"usr/share/icons/hicolor/%1x%1/apps/korvel-vpn.png"_s.arg(size)));
        QVERIFY(!icon.isNull());
        QCOMPARE(icon.size(), QSize(size, size));
    }

    void coreLauncherPicksTheCore_data()
    {
        QTest::addColumn<QStringList>("onPath"); // "xray", "v2ray", "launcher" (another copy of the launcher as xray)
        QTest::addColumn<QStringList>("configs"); // each passed as "-c FILE"
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("expected"); // first word and arguments the core saw
        const QStringList one{u"/tmp/k c.json"_s};
        const QStringList two{u"/tmp/k c.json"_s, u"/tmp/core-log.json"_s};
        QTest::newRow("a real xray") << QStringList{u"xray"_s, u"v2ray"_s} << one << 0 << u"xray run -c /tmp/k c.json"_s;
        QTest::newRow("a real xray, two files")
            << QStringList{u"xray"_s, u"v2ray"_s} << two << 0 << u"xray run -c /tmp/k c.json -c /tmp/core-log.json"_s;
        QTest::newRow("only v2ray") << QStringList{u"v2ray"_s} << one << 0 << u"v2ray -config /tmp/k c.json"_s;
        QTest::newRow("only v2ray, two files")
            << QStringList{u"v2ray"_s} << two << 0 << u"v2ray -config /tmp/k c.json -config /tmp/core-log.json"_s;
        QTest::newRow("another launcher copy") << QStringList{u"launcher"_s, u"v2ray"_s} << one << 0 << u"v2ray -config /tmp/k c.json"_s;
        QTest::newRow("no core") << QStringList{} << one << 127 << QString();
    }
    void coreLauncherPicksTheCore()
    {
        QFETCH(QStringList, onPath);
        QFETCH(QStringList, configs);
        QFETCH(int, exitCode);
        QFETCH(QString, expected);
        QTemporaryDir bin;
        QVERIFY(bin.isValid());
        const QString launcher = installed(kRoot + u"/core/xray"_s);
        for (const QString &tool : onPath) {
            if (tool == u"launcher"_s)
                QVERIFY(QFile::copy(launcher, bin.filePath(u"xray"_s)));
            else
                writeExecutable(bin.filePath(tool), reportingCore(tool.toUtf8()));
        }
        QProcessEnvironment environment;
        // The launcher needs the shell's basics; no other core may be reachable.
        QTemporaryDir basics;
        for (const QString &tool : {u"readlink"_s}) {
            const QString found = QStandardPaths::findExecutable(tool);
            QVERIFY(!found.isEmpty());
            QVERIFY(QFile::link(found, QDir(basics.path()).filePath(tool)));
        }
        environment.insert(u"PATH"_s, bin.path() + u':' + basics.path());

        QStringList arguments{u"run"_s};
        for (const QString &config : configs)
            arguments << u"-c"_s << config;
        const Run core = run(launcher, arguments, environment);
        QVERIFY2(core.finished, qPrintable(describe(core)));
        QCOMPARE(core.exitCode, exitCode);
        if (expected.isEmpty())
            return;
        // "<name> <pid> <arguments>": the core runs in the launcher's own process, so its SIGTERM reaches the core.
        const QStringList words = core.out.trimmed().split(u' ');
        QVERIFY2(words.size() > 2, qPrintable(describe(core)));
        QCOMPARE(words.at(1).toLongLong(), core.pid);
        QCOMPARE(QStringList(words.mid(0, 1) + words.mid(2)).join(u' '), expected);
    }

    void installedClientReachesItsFirstFrame()
    {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
        environment.insert(u"HOME"_s, home.path());
        environment.insert(u"XDG_CONFIG_HOME"_s, home.filePath(u".config"_s));
        environment.insert(u"XDG_DATA_HOME"_s, home.filePath(u".local/share"_s));
        environment.insert(u"XDG_CACHE_HOME"_s, home.filePath(u".cache"_s));
        environment.insert(u"XDG_DOCUMENTS_DIR"_s, home.filePath(u"Documents"_s));
        environment.insert(u"KORVEL_EXIT_AFTER_FIRST_FRAME"_s, u"1"_s);
        // Nothing from the build tree may help the installed client along.
        environment.remove(u"LD_LIBRARY_PATH"_s);
        environment.remove(u"QML_IMPORT_PATH"_s);
        environment.remove(u"QML2_IMPORT_PATH"_s);
        environment.remove(u"QT_PLUGIN_PATH"_s);

        const Run client = run(installed(u"usr/bin/korvel_vpn"_s), {}, environment, 90000);
        QVERIFY2(client.finished, qPrintable(describe(client)));
        QVERIFY2(client.exitCode == 0, qPrintable(describe(client)));
        const QString output = client.out + client.err;
        QVERIFY2(output.contains(u"First frame shown"_s), qPrintable(describe(client)));
        const QRegularExpression failure(u"Cannot load|is not installed|is not a type|failed to load|Could not load|"
                                         "module \"[^\"]+\" plugin \"[^\"]+\" not found|No such file"_s);
        QVERIFY2(!failure.match(output).hasMatch(), qPrintable(describe(client)));
    }
};

QTEST_GUILESS_MAIN(TestPackageInstall)
#include "tst_package_install.moc"
