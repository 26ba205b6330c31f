#include "ConsoleCapture.h"
#include "FakeService.h"
#include "SecureFakeService.h"

#include "add_vless_link.h"
#include "app_services.h"
#include "services/serverce.h"

#include "korvel/engine/BinaryMessenger.h"
#include "korvel/engine/Channels.h"
#include "korvel/engine/MethodChannel.h"

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <optional>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using korvel::AddKeyPageState;
using korvel::AppServices;
using korvel::ServiceClient;
using korvel::testing::ConsoleCapture;
using korvel::testing::FakeReply;
using korvel::testing::FakeRequest;
using korvel::testing::FakeService;
using korvel::testing::SecureFakeService;

namespace {

const QString errorTitle = u"Ошибка"_s;
const QString linkLabel = u"Добавить ключ"_s;
const QString successTitle = u"Поздравляем!"_s;
const QString successMessage =
    u"Ключ успешно принят! 🎉 Поздравляем! Теперь вы можете пользоваться VPN без ограничений."_s;
const QString notFoundMessage = u"Ошибка в ключе.\nКлюч не найден введите из личного кабинета или сканируйте."_s;
const QString inUseMessage = u"Ваш ключ используется.\nПожалуйста зайдите в ваш личный кабинет и создайте новый.\n"
                             u"Из личного кабинета вы может создать до 5 ключей"_s;
const QString notStoredMessage = u"Не удалось сохранить ключ на этом компьютере. Попробуйте ещё раз."_s;
const QString emptyKeyError = u"Поле не может быть пустым"_s;

// Values that must never reach the console.
const QString secretKey = u"KEY-s3cr3t-4711"_s;
const QString secretLink = u"vless://0f1e2d3c-s3cr3t@ip_server:443?type=tcp&security=reality#mailbox.s3cr3t@example.org"_s;

// What the page did, in order: asked to close, or asked for a dialog.
struct Event
{
    QString title;   // empty for a close request
    QString message;
    QString link;
    bool operator==(const Event &) const = default;
};
const Event closeEvent{};

Event dialog(const QString &message, const QString &title = errorTitle)
{
    return {title, message, title == errorTitle ? linkLabel : QString()};
}

} // namespace

Q_DECLARE_METATYPE(FakeReply)
Q_DECLARE_METATYPE(Event)

namespace QTest {
template <>
char *toString(const Event &event)
{
    return qstrdup(event.title.isEmpty() ? "close"
                                          : qPrintable(event.title + u" | "_s + event.message + u" | "_s + event.link));
}
} // namespace QTest

class AddKeyStateTest : public QObject
{
    Q_OBJECT

private:
    SecureFakeService m_https;

    // Per test: documents folder, messenger with the host's directory and link-opener plug-ins, services.
    std::unique_ptr<QTemporaryDir> m_documents;
    std::unique_ptr<korvel::engine::BinaryMessenger> m_messenger;
    std::unique_ptr<AppServices> m_services;
    std::unique_ptr<AddKeyPageState> m_state;
    QList<Event> m_events;
    std::optional<ConsoleCapture> m_console; // per test, from init to cleanup

    void makeServices(const QString &apiOrigin)
    {
        m_messenger = std::make_unique<korvel::engine::BinaryMessenger>();
        const QString documents = m_documents->path();
        korvel::engine::MethodChannel(m_messenger.get(), korvel::channels::standardDirectories)
            .setMethodCallHandler([documents](const korvel::engine::MethodCall &call,
                                              const korvel::engine::MethodResult &result) {
                result.success(call.method == u"getApplicationDocumentsDirectory"_s ? QVariant(documents) : QVariant());
            });
        m_services = std::make_unique<AppServices>(m_messenger.get(), u"https://site.invalid"_s);
        m_services->setServiceClient(new ServiceClient(apiOrigin, m_https.ca().clientConfiguration(), m_services.get()));
        connect(m_services->dialogs(), &korvel::MessageDialogs::dialogRequested, this,
                [this](const QString &title, const QString &message, const QString &link) {
                    m_events << Event{title, message, link};
                });
        m_state = makeState();
    }

    std::unique_ptr<AddKeyPageState> makeState()
    {
        auto state = std::make_unique<AddKeyPageState>();
        state->setServices(m_services.get());
        connect(state.get(), &AddKeyPageState::closeRequested, this, [this]() { m_events << closeEvent; });
        return state;
    }

    QString documentPath(const QString &name) const { return m_documents->filePath(name); }

    QByteArray readDocument(const QString &name) const
    {
        QFile file(documentPath(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    void writeDocument(const QString &name, const QByteArray &content) const
    {
        QFile file(documentPath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }

    QStringList subscribeKeys() const
    {
        QStringList keys;
        for (const FakeRequest &request : m_https.service().requests())
            if (request.endpoint == FakeRequest::Endpoint::Subscribe)
                keys << request.key;
        return keys;
    }

    // The page's own lines: the service client's failure line is its business, not the page's.
    QStringList pageLines() const
    {
        QStringList lines;
        for (const QString &line : m_console->lines())
            if (!line.startsWith(u"Ошибка при выполнении запроса"_s))
                lines << line;
        return lines;
    }

    void verifyNoSecretOnConsole() const
    {
        for (const QString &line : m_console->lines()) {
            QVERIFY2(!line.contains(secretKey), qPrintable(line));
            QVERIFY2(!line.contains(u"s3cr3t"_s), qPrintable(line));
        }
    }

    // Waits until the state has finished the given number of submit runs.
    static bool waitForRuns(QSignalSpy &finished, int runs)
    {
        for (int i = 0; i < 100 && finished.size() < runs; ++i)
            finished.wait(100);
        return finished.size() == runs;
    }

private slots:
    void initTestCase()
    {
        QString why;
        QVERIFY2(m_https.start(&why), qPrintable(why));
    }

    void init()
    {
        m_documents = std::make_unique<QTemporaryDir>();
        QVERIFY(m_documents->isValid());
        m_https.service().clearReplies();
        m_https.service().clearRequests();
        m_events.clear();
        makeServices(m_https.service().origin());
        m_console.emplace();
    }

    void cleanup()
    {
        m_console.reset();
        m_state.reset();
        m_services.reset();
        m_messenger.reset();
    }

    void emptyOrBlankKeyShowsErrorLineOnly_data()
    {
        QTest::addColumn<QString>("field");
        QTest::newRow("empty") << QString();
        QTest::newRow("spaces") << u"   "_s;
        QTest::newRow("tabs and line breaks") << u"\t \r\n"_s;
        QTest::newRow("wide spaces and byte-order mark") << u"\u3000\u00A0\uFEFF\u2028"_s;
    }

    void emptyOrBlankKeyShowsErrorLineOnly()
    {
        QFETCH(QString, field);
        QSignalSpy errorChanged(m_state.get(), &AddKeyPageState::errorTextChanged);
        QCoro::waitFor(m_state->submit(field));

        QCOMPARE(m_state->errorText(), emptyKeyError);
        QCOMPARE(errorChanged.size(), 1);
        QCOMPARE(pageLines(), QStringList{u"controller key="_s});
        QVERIFY(m_events.isEmpty());
        QVERIFY(m_https.service().requests().isEmpty());
        QVERIFY(!QFile::exists(documentPath(u"token.txt"_s)));
        QVERIFY(!QFile::exists(documentPath(u"info.txt"_s)));
    }

    // Typing leaves the error line; only the next submit of a non-empty key clears it.
    void errorLineStaysUntilNextSubmit()
    {
        m_https.service().setKeyReply(secretKey, FakeReply::detail(u"id is used"_s));
        QCoro::waitFor(m_state->submit(u" "_s));
        QCOMPARE(m_state->errorText(), emptyKeyError);

        m_state->setKeyText(secretKey);
        QCOMPARE(m_state->errorText(), emptyKeyError);

        QCoro::waitFor(m_state->submit(secretKey));
        QVERIFY(m_state->errorText().isEmpty());
        QCOMPARE(m_events, QList<Event>{dialog(inUseMessage)});
    }

    void outcomes_data()
    {
        QTest::addColumn<FakeReply>("reply");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("message");

        QTest::newRow("accepted") << FakeReply::accepted(secretLink) << true << successMessage;
        QTest::newRow("link and detail: accepted")
            << FakeReply::json({{u"vless_link"_s, secretLink}, {u"detail"_s, u"id is used"_s}}) << true << successMessage;
        QTest::newRow("id is used") << FakeReply::detail(u"id is used"_s) << false << inUseMessage;
        QTest::newRow("id is used, other case") << FakeReply::detail(u"ID is used"_s) << false << notFoundMessage;
        QTest::newRow("token key not found") << FakeReply::detail(u"token key not found"_s) << false << notFoundMessage;
        QTest::newRow("other map") << FakeReply::json({{u"status"_s, u"ok"_s}}) << false << notFoundMessage;
        QTest::newRow("404") << FakeReply::detail(u"id is used"_s, 404) << false << notFoundMessage;
        QTest::newRow("500") << FakeReply::raw(500, "oops", "text/plain") << false << notFoundMessage;
        QTest::newRow("not JSON") << FakeReply::raw(200, "<html>s3cr3t</html>", "text/html") << false << notFoundMessage;
        QTest::newRow("JSON array") << FakeReply::raw(200, "[\"vless_link\"]") << false << notFoundMessage;
        QTest::newRow("link not text") << FakeReply::raw(200, "{\"vless_link\": 42}") << false << notFoundMessage;
        QTest::newRow("link blank") << FakeReply::json({{u"vless_link"_s, u"  "_s}}) << false << notFoundMessage;
    }

    // Every answer of the service: what is stored, whether the page closes, which dialog follows, and
    // the console lines in order, none holding the key, the link or the reply.
    void outcomes()
    {
        QFETCH(FakeReply, reply);
        QFETCH(bool, accepted);
        QFETCH(QString, message);
        m_https.service().setKeyReply(secretKey, reply);

        QCoro::waitFor(m_state->submit(secretKey));

        QCOMPARE(subscribeKeys(), QStringList{secretKey});
        QCOMPARE(readDocument(u"token.txt"_s), secretKey.toUtf8());
        QStringList expectedLines{u"controller key="_s,
                                  u"Данные успешно сохранены в "_s + documentPath(u"token.txt"_s), u"result="_s};
        if (accepted) {
            QCOMPARE(readDocument(u"info.txt"_s), secretLink.toUtf8());
            // Closed first, so the dialog stands above the screen that opened the page.
            QCOMPARE(m_events, (QList<Event>{closeEvent, dialog(successMessage, successTitle)}));
            expectedLines << u"vless_link="_s << u"Данные успешно сохранены в "_s + documentPath(u"info.txt"_s);
        } else {
            QVERIFY(!QFile::exists(documentPath(u"info.txt"_s)));
            QCOMPARE(m_events, QList<Event>{dialog(message)});
        }
        expectedLines << u"Продолжить нажато"_s;
        QCOMPARE(pageLines(), expectedLines);
        verifyNoSecretOnConsole();
    }

    // A refused key still replaces "token.txt"; the link stored before stays.
    void refusalKeepsStoredLink()
    {
        writeDocument(u"token.txt"_s, "OLD-KEY-WITH-A-LONGER-TEXT");
        writeDocument(u"info.txt"_s, "vless://old@ip_server:1#old@example.org");
        m_https.service().setKeyReply(u"NEW"_s, FakeReply::detail(u"token key not found"_s));

        QCoro::waitFor(m_state->submit(u"NEW"_s));

        QCOMPARE(readDocument(u"token.txt"_s), QByteArray("NEW"));
        QCOMPARE(readDocument(u"info.txt"_s), QByteArray("vless://old@ip_server:1#old@example.org"));
        QCOMPARE(m_events, QList<Event>{dialog(notFoundMessage)});
    }

    // The field keeps the scanned text as decoded; the key stored and sent is trimmed.
    void scannedKeyIsShownAsDecodedAndSentTrimmed()
    {
        const QString scanned = u" \t"_s + secretKey + u"\u00A0\n"_s;
        m_https.service().setKeyReply(secretKey, FakeReply::accepted(secretLink));
        QSignalSpy finished(m_state.get(), &AddKeyPageState::submitFinished);

        m_state->onScanResult(scanned);
        QCOMPARE(m_state->keyText(), scanned);
        QVERIFY(waitForRuns(finished, 1));

        QCOMPARE(subscribeKeys(), QStringList{secretKey});
        QCOMPARE(readDocument(u"token.txt"_s), secretKey.toUtf8());
        QCOMPARE(readDocument(u"info.txt"_s), secretLink.toUtf8());
        QCOMPARE(m_state->keyText(), scanned);
        QCOMPARE(pageLines().first(), u"result qr = "_s);
        QCOMPARE(pageLines().last(), u"Продолжить нажато"_s);
        verifyNoSecretOnConsole();
    }

    // A code kept in front of the camera after a refusal is submitted again with each delivery, and
    // every run ends with its own dialog.
    void repeatedScansAfterRefusalEachShowDialog()
    {
        m_https.service().setKeyReply(secretKey, FakeReply::detail(u"id is used"_s));
        QSignalSpy finished(m_state.get(), &AddKeyPageState::submitFinished);

        for (int i = 0; i < 3; ++i)
            m_state->onScanResult(secretKey);
        QVERIFY(waitForRuns(finished, 3));

        QCOMPARE(subscribeKeys(), QStringList(3, secretKey));
        QCOMPARE(m_events, QList<Event>(3, dialog(inUseMessage)));
        QCOMPARE(m_console->lines().count(u"result qr = "_s), 3);
        QCOMPARE(m_console->lines().count(u"Продолжить нажато"_s), 3);
        QCOMPARE(m_console->lines().last(), u"Продолжить нажато"_s);
    }

    void networkDownShowsKeyError()
    {
        QTcpServer placeholder;
        QVERIFY(placeholder.listen(QHostAddress::LocalHost));
        const quint16 closedPort = placeholder.serverPort();
        placeholder.close();
        makeServices(u"https://127.0.0.1:%1"_s.arg(closedPort));

        QCoro::waitFor(m_state->submit(secretKey));

        QCOMPARE(readDocument(u"token.txt"_s), secretKey.toUtf8());
        QCOMPARE(m_events, QList<Event>{dialog(notFoundMessage)});
        QCOMPARE(pageLines().last(), u"Продолжить нажато"_s);
        verifyNoSecretOnConsole();
    }

    void closedDuringCheck_data()
    {
        QTest::addColumn<FakeReply>("reply");
        QTest::addColumn<bool>("destroyState");
        QTest::addColumn<QByteArray>("storedLink");

        const FakeReply accepted = FakeReply::accepted(secretLink).withDelay(100ms);
        const FakeReply refused = FakeReply::detail(u"id is used"_s).withDelay(100ms);
        QTest::newRow("accepted, page left the stack") << accepted << false << secretLink.toUtf8();
        QTest::newRow("accepted, page destroyed") << accepted << true << secretLink.toUtf8();
        QTest::newRow("refused, page left the stack") << refused << false << QByteArray();
        QTest::newRow("refused, page destroyed") << refused << true << QByteArray();
    }

    // A page closed while its check runs is neither closed again nor followed by a dialog, but an
    // accepted link is still stored.
    void closedDuringCheck()
    {
        QFETCH(FakeReply, reply);
        QFETCH(bool, destroyState);
        QFETCH(QByteArray, storedLink);
        m_https.service().setKeyReply(secretKey, reply);
        connect(&m_https.service(), &FakeService::requestReceived, this, [&]() {
            if (destroyState)
                m_state.reset();
            else
                m_state->pageClosed();
        });

        QCoro::Task<> run = m_state->submit(secretKey);
        QCoro::waitFor(std::move(run));
        disconnect(&m_https.service(), &FakeService::requestReceived, this, nullptr);

        QCOMPARE(destroyState, m_state == nullptr);
        QVERIFY(m_events.isEmpty());
        QCOMPARE(readDocument(u"token.txt"_s), secretKey.toUtf8());
        QCOMPARE(readDocument(u"info.txt"_s), storedLink);
        QCOMPARE(pageLines().last(), u"Продолжить нажато"_s);
    }

    // An accepted key whose link cannot be stored must not be reported as accepted: the page stays
    // open and says so.
    void unwritableLinkFileKeepsPageOpen()
    {
        QVERIFY(QDir(m_documents->path()).mkdir(u"info.txt"_s));
        m_https.service().setKeyReply(secretKey, FakeReply::accepted(secretLink));

        QCoro::waitFor(m_state->submit(secretKey));

        QCOMPARE(readDocument(u"token.txt"_s), secretKey.toUtf8());
        QCOMPARE(m_events, QList<Event>{dialog(notStoredMessage)});
        QVERIFY(!m_state->isPageClosed());
        const QStringList lines = m_console->lines();
        QVERIFY(std::any_of(lines.cbegin(), lines.cend(), [](const QString &line) {
            return line.startsWith(u"Ошибка при сохранении данных: "_s);
        }));
        QCOMPARE(pageLines().last(), u"Продолжить нажато"_s);
        verifyNoSecretOnConsole();
    }

    // "token.txt" that cannot be written does not stop the check.
    void unwritableKeyFileStillAsksService()
    {
        QVERIFY(QDir(m_documents->path()).mkdir(u"token.txt"_s));
        m_https.service().setKeyReply(secretKey, FakeReply::accepted(secretLink));

        QCoro::waitFor(m_state->submit(secretKey));

        QCOMPARE(subscribeKeys(), QStringList{secretKey});
        QCOMPARE(readDocument(u"info.txt"_s), secretLink.toUtf8());
        QCOMPARE(m_events, (QList<Event>{closeEvent, dialog(successMessage, successTitle)}));
    }

    // A new user may have no documents folder at all: it is made and the key goes in. One that
    // cannot hold a key file is named under the field, and the service is not asked (a key it
    // accepts would be taken, its link with nowhere to go).
    void documentsFolderAtSubmit_data()
    {
        QTest::addColumn<bool>("danglingLink");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("missing") << false << true;
        QTest::newRow("a link to nothing") << true << false;
    }

    void documentsFolderAtSubmit()
    {
        QFETCH(bool, danglingLink);
        QFETCH(bool, accepted);
        const QString folder = m_documents->path();
        QVERIFY(QDir(folder).removeRecursively());
        if (danglingLink)
            QVERIFY(QFile::link(folder + u"-nowhere"_s, folder));
        m_https.service().setKeyReply(secretKey, FakeReply::accepted(secretLink));

        QCoro::waitFor(m_state->submit(secretKey));

        if (accepted) {
            QVERIFY(m_state->errorText().isEmpty());
            QCOMPARE(readDocument(u"token.txt"_s), secretKey.toUtf8());
            QCOMPARE(readDocument(u"info.txt"_s), secretLink.toUtf8());
            QCOMPARE(QFileInfo(folder).permissions() & 0x0077, QFileDevice::Permissions());
            QCOMPARE(m_events, (QList<Event>{closeEvent, dialog(successMessage, successTitle)}));
        } else {
            // The folder is named, so the user knows where to look.
            QVERIFY2(m_state->errorText().startsWith(u"Не удалось сохранить ключ в папке документов %1: "_s.arg(folder)),
                     qPrintable(m_state->errorText()));
            QVERIFY(m_https.service().requests().isEmpty());
            QVERIFY(m_events.isEmpty());
            QVERIFY(QFileInfo(folder).isSymLink());
            QVERIFY(!QFileInfo::exists(folder + u"-nowhere"_s));
            QVERIFY(!m_state->isPageClosed());
            QFile::remove(folder);
        }
        verifyNoSecretOnConsole();
    }

    void focusRequestedAfterDelayUnlessClosed()
    {
        QSignalSpy focusOpen(m_state.get(), &AddKeyPageState::focusRequested);
        QVERIFY(focusOpen.isEmpty());
        QVERIFY(focusOpen.wait(5000));

        auto closedEarly = makeState();
        QSignalSpy focusClosed(closedEarly.get(), &AddKeyPageState::focusRequested);
        closedEarly->pageClosed();
        QTest::qWait(AddKeyPageState::focusDelayMs + 300);
        QVERIFY(focusClosed.isEmpty());
        QCOMPARE(focusOpen.size(), 1);
    }

    // The link button exists only under the exact title "Ошибка".
    void addKeyDialogLinkButtonOnlyUnderExactTitle_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("expectedLink");
        QTest::newRow("Ошибка") << u"Ошибка"_s << linkLabel;
        QTest::newRow("trailing space") << u"Ошибка "_s << QString();
        QTest::newRow("lower case") << u"ошибка"_s << QString();
        QTest::newRow("Поздравляем!") << successTitle << QString();
    }

    void addKeyDialogLinkButtonOnlyUnderExactTitle()
    {
        QFETCH(QString, title);
        QFETCH(QString, expectedLink);
        m_services->dialogs()->showAddKeyPageDialog(u"text"_s, title);
        QCOMPARE(m_events, QList<Event>{(Event{title, u"text"_s, expectedLink})});
    }
};

QTEST_GUILESS_MAIN(AddKeyStateTest)
#include "tst_add_key_state.moc"
