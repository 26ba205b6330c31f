// The shell's logic without a window: key files, scaling helpers, link launching, the root screen's
// state machine and the about page's link targets.
#include "about_page.h"
#include "app_services.h"
#include "help/adaptive_width_height.h"
#include "help/focus_reveal.h"
#include "help/launch_open.h"
#include "help/work_with_info_file.h"
#include "main_screen_state.h"
#include "splash/prerendered_pictures.h"

#include "ReadOnlyFolder.h"

#include "korvel/engine/BinaryMessenger.h"
#include "korvel/engine/Channels.h"
#include "korvel/engine/MethodChannel.h"

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using namespace korvel;

namespace {

QStringList capturedLines;
QtMessageHandler previousHandler = nullptr;
void capture(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    capturedLines.append(message);
    if (previousHandler)
        previousHandler(type, context, message);
}

template<typename T>
T runTask(QCoro::Task<T> task)
{
    std::optional<T> result;
    [](QCoro::Task<T> t, std::optional<T> &out) -> QCoro::Task<> { out = co_await std::move(t); }(std::move(task), result);
    if (!QTest::qWaitFor([&]() { return result.has_value(); }, 5000))
        qFatal("task did not finish");
    return *result;
}

KeyFiles keyFilesIn(const QString &folder)
{
    return KeyFiles([folder]() -> QCoro::Task<QString> {
        if (folder.isEmpty())
            throw std::runtime_error("no documents folder");
        co_return folder;
    });
}

} // namespace

class TestAppShell : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { previousHandler = qInstallMessageHandler(capture); }
    void init() { capturedLines.clear(); }

    void readsKeyFiles_data();
    void readsKeyFiles();
    void writesKeyFiles();
    void writeWhateverTheDocumentsFolder_data();
    void writeWhateverTheDocumentsFolder();
    void writeReplacesAPlantedLink();

    void scales_data();
    void scales();

    void revealsFocusedItem_data();
    void revealsFocusedItem();

    void launchesLinks_data();
    void launchesLinks();

    void rootScreenTransitions();
    void lateReadAfterSplash();
    void returnFromAddKeyPage();

    void aboutLinks();

    void prerenderedLogoIsTheVectorLogo_data();
    void prerenderedLogoIsTheVectorLogo();
    void prerenderedPictureForTheRequestedWidth_data();
    void prerenderedPictureForTheRequestedWidth();
    void prerenderedPicturesByName_data();
    void prerenderedPicturesByName();
};

void TestAppShell::readsKeyFiles_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<std::optional<QByteArray>>("content");
    QTest::addColumn<QString>("expected"); // empty: no record

    using Bytes = std::optional<QByteArray>;
    QTest::newRow("missing") << u"info.txt"_s << Bytes() << QString();
    QTest::newRow("empty") << u"info.txt"_s << Bytes(QByteArray()) << QString();
    QTest::newRow("blank") << u"info.txt"_s << Bytes(" \n\t \r\n ") << QString();
    QTest::newRow("spaces and line break") << u"info.txt"_s << Bytes(" abc \n") << u"abc"_s;
    QTest::newRow("byte-order mark") << u"info.txt"_s << Bytes("\xEF\xBB\xBFvless://x") << u"vless://x"_s;
    QTest::newRow("unicode white space") << u"info.txt"_s << Bytes("\xE2\x80\x83\xC2\xA0key\xE3\x80\x80") << u"key"_s;
    QTest::newRow("invalid utf-8") << u"info.txt"_s << Bytes("abc\xC3\x28") << QString();
    QTest::newRow("token file") << u"token.txt"_s << Bytes("12345\n") << u"12345"_s;
    QTest::newRow("oversized") << u"info.txt"_s << Bytes(QByteArray(200 * 1024, 'a')) << QString();
}

void TestAppShell::readsKeyFiles()
{
    QFETCH(QString, fileName);
    QFETCH(std::optional<QByteArray>, content);
    QFETCH(QString, expected);
    QTemporaryDir folder;
    if (content) {
        QFile file(folder.filePath(fileName));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(*content);
    }
    const auto record = runTask(keyFilesIn(folder.path()).checkAndGetInfo(fileName));
    if (expected.isEmpty()) {
        QVERIFY(!record.has_value());
    } else {
        QVERIFY(record.has_value());
        QCOMPARE(record->keys(), QStringList{u"vless_link"_s});
        QCOMPARE(record->value(u"vless_link"_s), expected);
    }
    // Reading prints nothing.
    QVERIFY(capturedLines.isEmpty());
}

void TestAppShell::writesKeyFiles()
{
    QTemporaryDir folder;
    const KeyFiles files = keyFilesIn(folder.path());
    const QString path = folder.path() + u"/info.txt"_s;

    QVERIFY(runTask(files.saveNameAndEmail(u" a much longer first text \n"_s)));
    QVERIFY(runTask(files.saveNameAndEmail(u"short"_s)));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("short"));
    file.close();
    QCOMPARE(QFile::permissions(path) & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup
                                         | QFileDevice::WriteOther),
             QFileDevice::Permissions());
    QCOMPARE(capturedLines.count(u"Данные успешно сохранены в "_s + path), 2);
    // No temporary neighbour is left behind.
    QCOMPARE(QDir(folder.path()).entryList(QDir::Files), QStringList{u"info.txt"_s});

    // An empty write leaves an empty file that reads as none.
    QVERIFY(runTask(files.saveNameAndEmail(QString())));
    QCOMPARE(QFileInfo(path).size(), 0);
    QVERIFY(!runTask(files.checkAndGetInfo()).has_value());

    QVERIFY(runTask(files.saveNameAndEmail(u"key"_s, u"token.txt"_s)));
    QCOMPARE(runTask(files.checkAndGetInfo(u"token.txt"_s))->value(u"vless_link"_s), u"key"_s);
}

// What is at the documents folder's place: a new user has none at all (useradd and many minimal
// desktops make no ~/Documents), and then it is made, private to its owner.
enum class DocumentsFolder { present, missing, missingWithParent, danglingLink, notWritable, none };

void TestAppShell::writeWhateverTheDocumentsFolder_data()
{
    QTest::addColumn<DocumentsFolder>("kind");
    QTest::addColumn<bool>("stored");
    QTest::newRow("present") << DocumentsFolder::present << true;
    QTest::newRow("missing") << DocumentsFolder::missing << true;
    QTest::newRow("missing with its parent") << DocumentsFolder::missingWithParent << true;
    QTest::newRow("a dangling link") << DocumentsFolder::danglingLink << false;
    QTest::newRow("not writable") << DocumentsFolder::notWritable << false;
    QTest::newRow("none at all") << DocumentsFolder::none << false;
}

void TestAppShell::writeWhateverTheDocumentsFolder()
{
    QFETCH(DocumentsFolder, kind);
    QFETCH(bool, stored);
    QTemporaryDir home;
    QString documents = home.filePath(u"Documents"_s);
    const QString linkTarget = home.filePath(u"elsewhere"_s);
    const auto shared = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup
        | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther;
    switch (kind) {
    case DocumentsFolder::present:
    case DocumentsFolder::notWritable:
        QVERIFY(QDir().mkpath(documents));
        QVERIFY(QFile::setPermissions(documents, shared));
        break;
    case DocumentsFolder::missingWithParent: documents = home.filePath(u"home/user/Documents"_s); break;
    case DocumentsFolder::danglingLink: QVERIFY(QFile::link(linkTarget, documents)); break;
    case DocumentsFolder::none: documents.clear(); break;
    case DocumentsFolder::missing: break;
    }
    std::optional<testing::ReadOnlyFolder> readOnly;
    if (kind == DocumentsFolder::notWritable)
        readOnly.emplace(documents);

    const SaveOutcome outcome = runTask(keyFilesIn(documents).saveNameAndEmail(u"secret-key"_s, u"token.txt"_s));
    readOnly.reset();
    QCOMPARE(outcome.stored, stored);
    QCOMPARE(capturedLines.size(), 1);
    QVERIFY(!capturedLines.first().contains(u"secret-key"_s));
    if (stored) {
        QVERIFY(outcome.reason.isEmpty());
        QCOMPARE(runTask(keyFilesIn(documents).checkAndGetInfo(u"token.txt"_s))->value(u"vless_link"_s), u"secret-key"_s);
        // A folder made here is its owner's alone; one that was there keeps the mode it had.
        const auto expected = kind == DocumentsFolder::present
            ? shared
            : QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
        QCOMPARE(QFileInfo(documents).permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser),
                 expected);
    } else {
        // The reason reaches the page, and the console says it too.
        QVERIFY(!outcome.reason.isEmpty());
        QCOMPARE(capturedLines.first(), u"Ошибка при сохранении данных: "_s + outcome.reason);
        QVERIFY(!QFileInfo::exists(linkTarget));
        if (kind == DocumentsFolder::danglingLink)
            QVERIFY(QFileInfo(documents).isSymLink());
    }
}

void TestAppShell::writeReplacesAPlantedLink()
{
    QTemporaryDir folder;
    const QString outside = folder.filePath(u"outside.txt"_s);
    QFile original(outside);
    QVERIFY(original.open(QIODevice::WriteOnly));
    original.write("the user's own file");
    original.close();
    const QString documents = folder.filePath(u"Documents"_s);
    QVERIFY(QDir().mkpath(documents));
    const QString token = documents + u"/token.txt"_s;
    QVERIFY(QFile::link(outside, token));

    QVERIFY(runTask(keyFilesIn(documents).saveNameAndEmail(u"key"_s, u"token.txt"_s)));
    QVERIFY(original.open(QIODevice::ReadOnly));
    QCOMPARE(original.readAll(), QByteArray("the user's own file"));
    QVERIFY(!QFileInfo(token).isSymLink());
    QCOMPARE(runTask(keyFilesIn(documents).checkAndGetInfo(u"token.txt"_s))->value(u"vless_link"_s), u"key"_s);
}

void TestAppShell::scales_data()
{
    QTest::addColumn<double>("viewWidth");
    QTest::addColumn<double>("viewHeight");
    QTest::addColumn<double>("value");
    QTest::addColumn<double>("width");
    QTest::addColumn<double>("height");
    QTest::newRow("design frame") << 430.0 << 926.0 << 37.5 << 37.5 << 37.5;
    QTest::newRow("double width") << 860.0 << 926.0 << 10.0 << 20.0 << 10.0;
    QTest::newRow("window") << 600.0 << 610.0 << 60.0 << 60.0 / 430 * 600 << 60.0 / 926 * 610;
    QTest::newRow("zero") << 600.0 << 610.0 << 0.0 << 0.0 << 0.0;
    QTest::newRow("negative") << 860.0 << 1852.0 << -5.0 << -10.0 << -10.0;
}

void TestAppShell::scales()
{
    QFETCH(double, viewWidth);
    QFETCH(double, viewHeight);
    QFETCH(double, value);
    QFETCH(double, width);
    QFETCH(double, height);
    QCOMPARE(adaptiveWidth(viewWidth, value), width);
    QCOMPARE(adaptiveHeight(viewHeight, value), height);
}

// A view 400 high over content 1000 high, scrolled to `contentY`; the item has a margin of 16.
void TestAppShell::revealsFocusedItem_data()
{
    QTest::addColumn<double>("contentY");
    QTest::addColumn<double>("itemTop");
    QTest::addColumn<double>("itemHeight");
    QTest::addColumn<double>("revealed");
    QTest::newRow("in view stays") << 100.0 << 200.0 << 40.0 << 100.0;
    QTest::newRow("below the edge scrolls down to it") << 0.0 << 500.0 << 40.0 << 156.0;
    QTest::newRow("above the top scrolls up to it") << 300.0 << 100.0 << 40.0 << 84.0;
    QTest::newRow("near the end stops at the end") << 0.0 << 960.0 << 40.0 << 600.0;
    QTest::newRow("near the start stops at the start") << 300.0 << 5.0 << 40.0 << 0.0;
    QTest::newRow("taller than the view shows its top") << 0.0 << 300.0 << 600.0 << 284.0;
}

void TestAppShell::revealsFocusedItem()
{
    QFETCH(double, contentY);
    QFETCH(double, itemTop);
    QFETCH(double, itemHeight);
    QFETCH(double, revealed);
    QCOMPARE(korvel::revealedContentY(contentY, 400, 1000, itemTop, itemHeight, 16), revealed);
}

void TestAppShell::launchesLinks_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<bool>("canLaunch");
    QTest::addColumn<QString>("failure"); // empty: opens
    QTest::newRow("web") << u"https://example.com/login"_s << true << QString();
    QTest::newRow("mailto") << u"mailto:support@example.com"_s << true << QString();
    QTest::newRow("cannot open") << u"https://example.com/x"_s << false << u"Не удалось открыть ссылку: https://example.com/x"_s;
    QTest::newRow("not a uri") << u"ht tp://bad link"_s << true << u"Invalid URI"_s;
}

void TestAppShell::launchesLinks()
{
    QFETCH(QString, link);
    QFETCH(bool, canLaunch);
    QFETCH(QString, failure);

    engine::BinaryMessenger messenger;
    QStringList asked;
    QStringList opened;
    engine::MethodChannel(&messenger, channels::linkOpener)
        .setMethodCallHandler([&](const engine::MethodCall &call, const engine::MethodResult &result) {
            const QString url = call.arguments.toMap().value(u"url"_s).toString();
            (call.method == u"canLaunch"_s ? asked : opened).append(url);
            result.success(call.method == u"canLaunch"_s ? canLaunch : true);
        });
    const LinkLauncher launcher(&messenger);

    QString error;
    bool done = false;
    [](const LinkLauncher &l, QString target, QString &err, bool &finished) -> QCoro::Task<> {
        try {
            co_await l.launchURL(target);
        } catch (const std::exception &e) {
            err = QString::fromUtf8(e.what());
        }
        finished = true;
    }(launcher, link, error, done);
    QTRY_VERIFY(done);

    QCOMPARE(capturedLines.value(0), u"url2="_s + link);
    if (failure.isEmpty()) {
        QCOMPARE(error, QString());
        QCOMPARE(capturedLines, (QStringList{u"url2="_s + link, u"url="_s + link}));
        QCOMPARE(opened.size(), 1);
        QCOMPARE(QUrl(opened.first()), QUrl(link));
    } else {
        QVERIFY2(error.startsWith(failure), qPrintable(error));
        QCOMPARE(capturedLines.size(), 1);
        QVERIFY(opened.isEmpty());
    }
}

namespace {
// AppServices over a messenger whose documents folder answers when the test says so.
struct ShellFixture
{
    QTemporaryDir folder;
    engine::BinaryMessenger messenger;
    QList<engine::MethodResult> held;
    bool hold = false;
    QStringList launched;
    AppServices services{&messenger, u"https://site.example"_s};

    ShellFixture()
    {
        engine::MethodChannel(&messenger, channels::standardDirectories)
            .setMethodCallHandler([this](const engine::MethodCall &, const engine::MethodResult &result) {
                if (hold)
                    held.append(result);
                else
                    result.success(folder.path());
            });
        engine::MethodChannel(&messenger, channels::linkOpener)
            .setMethodCallHandler([this](const engine::MethodCall &call, const engine::MethodResult &result) {
                if (call.method == u"launch"_s)
                    launched.append(call.arguments.toMap().value(u"url"_s).toString());
                result.success(true);
            });
    }
    void release()
    {
        for (const auto &result : std::exchange(held, {}))
            result.success(folder.path());
    }
    void storeKey()
    {
        QFile file(folder.filePath(u"info.txt"_s));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("vless://stored");
    }
};
} // namespace

void TestAppShell::rootScreenTransitions()
{
    for (const bool stored : {false, true}) {
        capturedLines.clear();
        ShellFixture fixture;
        if (stored)
            fixture.storeKey();
        MainScreenState state(&fixture.services, {100ms, 10ms});
        QCOMPARE(state.view(), MainScreenState::View::Splash);
        state.start();
        QCOMPARE(capturedLines, QStringList{u"hasKey=false"_s});
        QTRY_COMPARE(capturedLines.size(), 2); // the read finished
        QCOMPARE(state.view(), MainScreenState::View::Splash);
        QCOMPARE(state.hasKey(), stored);
        QVERIFY(!state.tabsCreated());
        QTRY_VERIFY(!state.isLoading());
        QCOMPARE(state.view(), stored ? MainScreenState::View::Tabbed : MainScreenState::View::Welcome);
        QCOMPARE(state.tabsCreated(), stored);
        const QString line = stored ? u"hasKey=true"_s : u"hasKey=false"_s;
        QCOMPARE(capturedLines, (QStringList{u"hasKey=false"_s, line, line}));
        QCOMPARE(state.selectedIndex(), 0);
        if (stored) {
            state.selectTab(1);
            state.selectTab(1);
            QCOMPARE(state.selectedIndex(), 1);
            QCOMPARE(capturedLines.size(), 5); // tapping the selected item still rebuilds
            state.selectTab(0);
            QCOMPARE(state.selectedIndex(), 0);
        }
    }
}

void TestAppShell::lateReadAfterSplash()
{
    ShellFixture fixture;
    fixture.storeKey();
    fixture.hold = true;
    MainScreenState state(&fixture.services, {30ms, 10ms});
    state.start();
    QTRY_COMPARE(state.view(), MainScreenState::View::Welcome);
    QVERIFY(!state.tabsCreated());
    fixture.release();
    QTRY_COMPARE(state.view(), MainScreenState::View::Tabbed);
    QVERIFY(state.tabsCreated());
    QCOMPARE(capturedLines, (QStringList{u"hasKey=false"_s, u"hasKey=false"_s, u"hasKey=true"_s}));
}

void TestAppShell::returnFromAddKeyPage()
{
    ShellFixture fixture;
    MainScreenState state(&fixture.services, {20ms, 60ms});
    state.start();
    QTRY_COMPARE(state.view(), MainScreenState::View::Welcome);
    QTRY_COMPARE(capturedLines.size(), 3);

    state.openNoKeyLink();
    const QString link = u"https://site.example/#:~:text=%D0%92%D1%8B%D0%B1%D0%B5%D1%80%D0%B8%D1%82%D0%B5%20%D1%82%D0%B0%D1%80%D0%B8%D1%84%20KorvelVPN"_s;
    QTRY_COMPARE(fixture.launched, QStringList{link});
    QCOMPARE(state.view(), MainScreenState::View::Welcome);

    QSignalSpy rebuilt(&state, &MainScreenState::rebuilt);
    state.addKeyPageClosed();
    // The welcome screen stays until the return timer fires; the key file is not read again.
    QCOMPARE(state.view(), MainScreenState::View::Welcome);
    QVERIFY(rebuilt.wait(2000));
    QCOMPARE(state.view(), MainScreenState::View::Tabbed);
    QCOMPARE(state.selectedIndex(), 0);
    QCOMPARE(capturedLines.last(), u"hasKey=true"_s);
}

void TestAppShell::aboutLinks()
{
    const auto links = korvel::aboutLinks(u"https://site.example"_s, u"helpdesk"_s, u"help@site.example"_s);
    QStringList labels;
    QStringList targets;
    for (const auto &link : links) {
        labels.append(link.label);
        targets.append(link.target);
    }
    QCOMPARE(labels, (QStringList{u"Telegram: @helpdesk"_s, u"E-mail: help@site.example"_s, u"Личный кабинет"_s,
                                  u"Конфиденциальность"_s, u"Условия использования"_s}));
    QCOMPARE(targets, (QStringList{u"https://t.me/helpdesk"_s, u"mailto:help@site.example"_s,
                                   u"https://site.example/login"_s, u"https://site.example/privacy"_s,
                                   u"https://site.example/useragreement"_s}));
    const AboutLinks model(links);
    QCOMPARE(model.contactLinks().size(), 3);
    QCOMPARE(model.documentLinks().size(), 2);
    QCOMPARE(model.documentLinks().at(0).toMap().value(u"icon"_s).toString(), u"qrc:/assets/icons/privacy_tip.svg"_s);
}

// The first frame shows the logo drawn at build time: it must be the packaged vector logo exactly
// as Qt's SVG reader draws it for the 400 px the screens load it at (a stale or damaged drawing, or
// one with its colour channels or alpha mixed up, differs).
void TestAppShell::prerenderedLogoIsTheVectorLogo_data()
{
    QTest::addColumn<QSize>("drawn");
    QTest::newRow("for the splash") << QSize(200, 60);
    QTest::newRow("for twice the density") << QSize(400, 120);
}

void TestAppShell::prerenderedLogoIsTheVectorLogo()
{
    QFETCH(QSize, drawn);
    QImageReader reader(u":/assets/svg/logo_korvel_vpn_green.svg"_s);
    reader.setScaledSize(drawn);
    const QImage expected = reader.read().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QVERIFY2(!expected.isNull(), qPrintable(reader.errorString()));

    const QImage logo = PrerenderedPictures::picture(u"logo"_s, drawn.width());
    QCOMPARE(logo.size(), expected.size());
    QCOMPARE(logo.format(), QImage::Format_ARGB32_Premultiplied);
    QCOMPARE(logo, expected);
}

void TestAppShell::prerenderedPictureForTheRequestedWidth_data()
{
    QTest::addColumn<QSize>("requested");
    QTest::addColumn<QSize>("handed");
    QTest::newRow("no size asked: the widest") << QSize() << QSize(400, 120);
    QTest::newRow("narrower than any") << QSize(120, -1) << QSize(200, 60);
    QTest::newRow("exactly the splash's") << QSize(200, 60) << QSize(200, 60);
    QTest::newRow("a pixel wider") << QSize(201, 0) << QSize(400, 120);
    QTest::newRow("twice the density") << QSize(400, 120) << QSize(400, 120);
    QTest::newRow("wider than any: the widest") << QSize(1000, 300) << QSize(400, 120);
}

void TestAppShell::prerenderedPictureForTheRequestedWidth()
{
    QFETCH(QSize, requested);
    QFETCH(QSize, handed);
    // Handed to Qt Quick as drawn: a request picks a drawing, it never scales one.
    PrerenderedPictures provider;
    QSize size;
    const QImage image = provider.requestImage(u"logo"_s, &size, requested);
    QCOMPARE(image.size(), handed);
    QCOMPARE(size, handed);
    QCOMPARE(image, PrerenderedPictures::picture(u"logo"_s, handed.width()));
}

void TestAppShell::prerenderedPicturesByName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("found");
    QTest::newRow("the logo") << u"logo"_s << true;
    QTest::newRow("no such picture") << u"banner"_s << false;
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("a path") << u"../assets/svg/logo_korvel_vpn_green"_s << false;
    QTest::newRow("with its suffix") << u"logo.argb"_s << false;
    QTest::newRow("with a width") << u"logo_200"_s << false;
    QTest::newRow("capitals") << u"LOGO"_s << false;
}

void TestAppShell::prerenderedPicturesByName()
{
    QFETCH(QString, name);
    QFETCH(bool, found);
    QCOMPARE(!PrerenderedPictures::picture(name).isNull(), found);
}

QTEST_MAIN(TestAppShell)
#include "tst_app_shell.moc"
