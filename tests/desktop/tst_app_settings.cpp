// The settings file: every kind of bad file gives the defaults and one console line without touching
// anything else in the folder; good files round-trip, owner-only.
#include "ConsoleCapture.h"

#include "desktop/app_settings.h"
#include "routing/routing_entry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

using namespace Qt::StringLiterals;
using namespace korvel;

namespace {

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList settingsLines(const testing::ConsoleCapture &console)
{
    return console.lines().filter(QRegularExpression(u"^Settings: "_s));
}

// Makes the bad case inside the folder; answers the folder to load from.
using Prepare = std::function<QString(const QString &folder)>;

} // namespace

Q_DECLARE_METATYPE(Prepare)

class TestAppSettings : public QObject
{
    Q_OBJECT

private slots:
    void badFileMeansDefaults_data()
    {
        QTest::addColumn<Prepare>("prepare");
        const QString name = QString::fromLatin1(AppSettings::fileName);
        auto withContent = [name](QByteArray bytes) {
            return Prepare([name, bytes](const QString &folder) {
                writeFile(QDir(folder).filePath(name), bytes);
                return folder;
            });
        };
        QTest::newRow("missing") << Prepare([](const QString &folder) { return folder; });
        QTest::newRow("empty") << withContent({});
        QTest::newRow("corrupt") << withContent("{\"closeToTray\": tru");
        QTest::newRow("not an object") << withContent("[true, true, true]");
        QTest::newRow("option of the wrong type") << withContent("{\"connectAtStart\": \"yes\", \"closeToTray\": true}");
        QTest::newRow("whole-system option of the wrong type") << withContent("{\"wholeSystem\": 1, \"closeToTray\": true}");
        QTest::newRow("server of the wrong type") << withContent("{\"closeToTray\": true, \"lastServer\": 7}");
        QTest::newRow("Russian sites' option of the wrong type") << withContent("{\"russianSitesDirect\": \"on\"}");
        QTest::newRow("own list not a list") << withContent("{\"ownRoutingEntries\": \"example.ru\"}");
        QTest::newRow("own entry not a text") << withContent("{\"ownRoutingEntries\": [\"example.ru\", 5]}");
        QTest::newRow("own entry not valid") << withContent("{\"ownRoutingEntries\": [\"https://a b\"]}");
        QTest::newRow("own entry not in its shown form") << withContent("{\"ownRoutingEntries\": [\"SBER.ru\"]}");
        QTest::newRow("own entry twice") << withContent("{\"ownRoutingEntries\": [\"example.ru\", \"EXAMPLE.ru\"]}");
        QTest::newRow("unknown direction") << withContent("{\"routingDirection\": \"sideways\"}");
        QByteArray overBound = "{\"ownRoutingEntries\": [";
        for (int i = 0; i <= routing::kMaxOwnEntries; ++i)
            overBound += (i ? ",\"" : "\"") + QByteArray::number(i) + ".example\"";
        QTest::newRow("own list over its bound") << withContent(overBound + "]}");
        QByteArray oversized = "{\"closeToTray\": true, \"lastServer\": \"";
        oversized += QByteArray(AppSettings::maxFileBytes, 'a') + "\"}";
        QTest::newRow("oversized") << withContent(oversized);
        QTest::newRow("a folder in its place") << Prepare([name](const QString &folder) {
            QDir(folder).mkpath(name);
            return folder;
        });
        QTest::newRow("support folder is a file") << Prepare([](const QString &folder) {
            const QString file = QDir(folder).filePath(u"not-a-folder"_s);
            writeFile(file, "x");
            return file;
        });
        QTest::newRow("no support folder") << Prepare([](const QString &) { return QString(); });
    }
    void badFileMeansDefaults()
    {
        QFETCH(Prepare, prepare);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // Neighbours that must come through untouched, as the key files would.
        const QString token = dir.filePath(u"token.txt"_s);
        const QString info = dir.filePath(u"info.txt"_s);
        QVERIFY(writeFile(token, "KEY-1"));
        QVERIFY(writeFile(info, "vless://link"));
        const QString folder = prepare(dir.path());

        testing::ConsoleCapture console;
        AppSettings settings;
        QSignalSpy loaded(&settings, &AppSettings::loadedChanged);
        settings.load(folder);
        QCOMPARE(loaded.count(), 1);
        QVERIFY(settings.isLoaded());
        QCOMPARE(settings.values(), AppSettings::Values{});
        QCOMPARE(settingsLines(console).size(), 1);
        QCOMPARE(readFile(token), QByteArray("KEY-1"));
        QCOMPARE(readFile(info), QByteArray("vless://link"));
    }

    void changesAreWrittenWholeAndOwnerOnly()
    {
        QTemporaryDir dir;
        AppSettings settings;
        settings.load(dir.path());
        QSignalSpy changed(&settings, &AppSettings::changed);
        QVERIFY(settings.setCloseToTray(true));
        QVERIFY(settings.setLastServer(u"10.0.0.2"_s));
        QVERIFY(settings.setLastServer(u"10.0.0.2"_s)); // unchanged: no write, no signal
        QCOMPARE(changed.count(), 2);

        QFile file(settings.filePath());
        QCOMPARE(file.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup
                                       | QFileDevice::WriteOther),
                 QFileDevice::Permissions());
        const auto stored = AppSettings::parse(readFile(settings.filePath()));
        QVERIFY(stored);
        QCOMPARE(*stored, settings.values());

        testing::ConsoleCapture console;
        AppSettings again;
        again.load(dir.path());
        QCOMPARE(again.values(), (AppSettings::Values{false, false, true, u"10.0.0.2"_s}));
        QVERIFY(settingsLines(console).isEmpty());
    }

    // "Мимо VPN" round trip: the preset, a list with names in Unicode, addresses and ranges (the
    // longest list it keeps), and the direction come back as they were; a file from before keeps
    // its values and starts with no rule.
    void routingChoicesRoundTrip()
    {
        QTemporaryDir dir;
        AppSettings settings;
        settings.load(dir.path());
        QCOMPARE(settings.ownRoutingEntries(), QStringList());
        QVERIFY(!settings.russianSitesDirect());
        QVERIFY(!settings.onlyListedThroughVpn());
        QStringList entries{u"госуслуги.рф"_s, u"192.0.2.7"_s, u"2001:db8::/32"_s};
        for (int i = entries.size(); i < routing::kMaxOwnEntries; ++i)
            entries.append(u"site-%1.example"_s.arg(i));
        QVERIFY(settings.setOwnRoutingEntries(entries));
        QVERIFY(settings.setRussianSitesDirect(true));
        QVERIFY(settings.setOnlyListedThroughVpn(true));
        QVERIFY(QFileInfo(settings.filePath()).size() < AppSettings::maxFileBytes);

        testing::ConsoleCapture console;
        AppSettings again;
        again.load(dir.path());
        QVERIFY(settingsLines(console).isEmpty());
        QCOMPARE(again.values(), settings.values());
        QCOMPARE(again.ownRoutingEntries(), entries);
        QVERIFY(again.russianSitesDirect());
        QVERIFY(again.onlyListedThroughVpn());
        QVERIFY(readFile(settings.filePath()).contains("\"onlyListed\""));

        const auto earlier = AppSettings::parse("{\"closeToTray\": true, \"wholeSystem\": true}");
        QVERIFY(earlier);
        QVERIFY(earlier->ownRoutingEntries.isEmpty());
        QVERIFY(!earlier->russianSitesDirect);
        QVERIFY(!earlier->onlyListedThroughVpn);
    }

    // Members that are missing keep their defaults; members the client does not know are left alone.
    void partialAndUnknownMembers()
    {
        const auto values = AppSettings::parse("{\"connectAtStart\": true, \"theme\": \"dark\"}");
        QVERIFY(values);
        QCOMPARE(*values, (AppSettings::Values{false, true, false, QString()}));
    }

    // A file written before the whole-system option existed keeps every value it has, the option
    // starts off, and switching it on keeps the rest.
    void fileWithoutTheWholeSystemOption()
    {
        QTemporaryDir dir;
        const QByteArray earlier = "{\n    \"closeToTray\": true,\n    \"connectAtStart\": true,\n"
                                   "    \"lastServer\": \"203.0.113.9\",\n    \"launchAtLogin\": false\n}\n";
        QVERIFY(writeFile(QDir(dir.path()).filePath(QString::fromLatin1(AppSettings::fileName)), earlier));

        testing::ConsoleCapture console;
        AppSettings settings;
        settings.load(dir.path());
        QVERIFY(settingsLines(console).isEmpty());
        QCOMPARE(settings.values(), (AppSettings::Values{false, true, true, u"203.0.113.9"_s, false}));
        QVERIFY(!settings.wholeSystem());

        QVERIFY(settings.setWholeSystem(true));
        AppSettings again;
        again.load(dir.path());
        QCOMPARE(again.values(), (AppSettings::Values{false, true, true, u"203.0.113.9"_s, true}));
    }

    void failedWriteKeepsTheOldValue_data()
    {
        QTest::addColumn<QString>("setter");
        QTest::addColumn<bool>("folderKnown"); // false: the host named no application-support folder
        for (const bool known : {true, false}) {
            const char *where = known ? "folder gone" : "no folder";
            for (const char *setter : {"launchAtLogin", "connectAtStart", "closeToTray", "lastServer", "wholeSystem",
                                       "russianSitesDirect", "ownRoutingEntries"})
                QTest::addRow("%s, %s", setter, where) << QString::fromLatin1(setter) << known;
        }
    }

    // A change that cannot be written does not look saved: the old value stays, watchers are told to
    // show it again and that saving failed, and the failure is one console line.
    void failedWriteKeepsTheOldValue()
    {
        QFETCH(QString, setter);
        QFETCH(bool, folderKnown);
        QTemporaryDir dir;
        const QString folder = dir.filePath(u"support"_s);
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(writeFile(QDir(folder).filePath(QString::fromLatin1(AppSettings::fileName)),
                          AppSettings::serialize({false, true, false, u"10.0.0.1"_s})));
        AppSettings settings;
        settings.load(folderKnown ? folder : QString());
        const AppSettings::Values before = settings.values();
        // The folder goes while the client runs.
        QVERIFY(QDir(folder).removeRecursively());

        testing::ConsoleCapture console;
        QSignalSpy changed(&settings, &AppSettings::changed);
        QSignalSpy failed(&settings, &AppSettings::saveFailed);
        bool stored = true;
        if (setter == u"launchAtLogin"_s)
            stored = settings.setLaunchAtLogin(!before.launchAtLogin);
        else if (setter == u"connectAtStart"_s)
            stored = settings.setConnectAtStart(!before.connectAtStart);
        else if (setter == u"closeToTray"_s)
            stored = settings.setCloseToTray(!before.closeToTray);
        else if (setter == u"wholeSystem"_s)
            stored = settings.setWholeSystem(!before.wholeSystem);
        else if (setter == u"russianSitesDirect"_s)
            stored = settings.setRussianSitesDirect(!before.russianSitesDirect);
        else if (setter == u"ownRoutingEntries"_s)
            stored = settings.setOwnRoutingEntries({u"example.ru"_s});
        else
            stored = settings.setLastServer(u"10.0.0.2"_s);
        QVERIFY(!stored);
        QCOMPARE(settings.values(), before);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(failed.count(), 1);
        QCOMPARE(console.lines().filter(u"could not be written"_s).size(), 1);
        QVERIFY(!QFileInfo::exists(folder));
    }
};

QTEST_GUILESS_MAIN(TestAppSettings)
#include "tst_app_settings.moc"
