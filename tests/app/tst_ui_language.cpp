// Which language the client shows, read from the environment as glibc reads it, and the texts that
// the logic keeps in Russian but the user reads translated.
#include "ScopedLanguage.h"

#include "app_services.h"
#include "dialogs/message_dialogs.h"
#include "help/ui_language.h"
#include "vpn_page.h"

#include <QSignalSpy>
#include <QTest>

using namespace Qt::StringLiterals;

using Environment = korvel::testing::LanguageEnvironment;
using korvel::testing::ScopedLanguage;

// Apart from the table of choices and the list of embedded languages, the cases follow one
// pattern: name the variables in a ScopedLanguage, call installForEnvironment(), then compare what
// the client would show.
class TestUiLanguage : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this after each data row as well, so no row starts with the translation that an
    // earlier one installed.
    void cleanup()
    {
        // Back to the source language for the next case.
        const ScopedLanguage russian({{"LANG", "ru_RU.UTF-8"}});
        korvel::language::installForEnvironment();
    }

    // Each row gives the variables that are set, the languages that have a translation, and the
    // language that must come out. Russian is the answer when the search finds nothing, and it is
    // never in the available list.
    void choosesLikeGlibc_data()
    {
        QTest::addColumn<Environment>("environment");
        QTest::addColumn<QStringList>("available");
        QTest::addColumn<QString>("expected");
        const QStringList en{u"en"_s};

        QTest::newRow("nothing set: the C locale") << Environment{} << en << u"ru"_s;
        QTest::newRow("ru_RU.UTF-8") << Environment{{"LANG", "ru_RU.UTF-8"}} << en << u"ru"_s;
        QTest::newRow("en_US.UTF-8") << Environment{{"LANG", "en_US.UTF-8"}} << en << u"en"_s;
        QTest::newRow("en_GB.UTF-8") << Environment{{"LANG", "en_GB.UTF-8"}} << en << u"en"_s;
        // Country, encoding and modifier are set aside to find a match: en_IE.UTF-8@euro comes
        // down to en.
        QTest::newRow("en with modifier") << Environment{{"LANG", "en_IE.UTF-8@euro"}} << en << u"en"_s;
        QTest::newRow("bare en") << Environment{{"LANG", "en"}} << en << u"en"_s;
        QTest::newRow("C") << Environment{{"LANG", "C"}} << en << u"ru"_s;
        QTest::newRow("POSIX") << Environment{{"LANG", "POSIX"}} << en << u"ru"_s;
        QTest::newRow("C.UTF-8") << Environment{{"LANG", "C.UTF-8"}} << en << u"ru"_s;
        QTest::newRow("de_DE.UTF-8: no translation") << Environment{{"LANG", "de_DE.UTF-8"}} << en << u"ru"_s;
        QTest::newRow("case matters as in glibc") << Environment{{"LANG", "EN_US.UTF-8"}} << en << u"ru"_s;
        QTest::newRow("no translation built") << Environment{{"LANG", "en_US.UTF-8"}} << QStringList{} << u"ru"_s;

        // LANGUAGE: a list, first entry with a translation wins, but not under the C locale.
        QTest::newRow("LANGUAGE de:en") << Environment{{"LANGUAGE", "de:en"}, {"LANG", "de_DE.UTF-8"}} << en << u"en"_s;
        QTest::newRow("LANGUAGE before LANG") << Environment{{"LANGUAGE", "en_GB"}, {"LANG", "ru_RU.UTF-8"}} << en << u"en"_s;
        // Russian wins although it is not in the available list: as the source language it counts
        // as a match and stops the search before en.
        QTest::newRow("LANGUAGE ru:en") << Environment{{"LANGUAGE", "ru:en"}, {"LANG", "en_US.UTF-8"}} << en << u"ru"_s;
        // A LANGUAGE that is set takes the place of LANG. With neither de nor fr available the
        // answer is Russian, even though LANG names English.
        QTest::newRow("LANGUAGE without a translation: not LANG")
            << Environment{{"LANGUAGE", "de:fr"}, {"LANG", "en_US.UTF-8"}} << en << u"ru"_s;
        // Empty entries are skipped, so the first real one is en_GB, which en serves.
        QTest::newRow("LANGUAGE with empty entries") << Environment{{"LANGUAGE", "::en_GB:"}, {"LANG", "de_DE"}} << en << u"en"_s;
        // The C entry asks for the untranslated texts, so the en behind it is not reached.
        QTest::newRow("C in LANGUAGE ends the search") << Environment{{"LANGUAGE", "C:en"}, {"LANG", "de_DE.UTF-8"}} << en << u"ru"_s;
        QTest::newRow("LANGUAGE ignored under C") << Environment{{"LANGUAGE", "en"}, {"LANG", "C"}} << en << u"ru"_s;
        // The locale that silences LANGUAGE can come from LC_ALL as well; LANG is not set here.
        QTest::newRow("LANGUAGE ignored under POSIX") << Environment{{"LANGUAGE", "en"}, {"LC_ALL", "POSIX"}} << en << u"ru"_s;
        QTest::newRow("LANGUAGE ignored with no locale") << Environment{{"LANGUAGE", "en"}} << en << u"ru"_s;
        // C.UTF-8 alone gives Russian, as an earlier row shows, but unlike plain C it does not
        // switch LANGUAGE off.
        QTest::newRow("LANGUAGE honoured under C.UTF-8") << Environment{{"LANGUAGE", "en"}, {"LANG", "C.UTF-8"}} << en << u"en"_s;
        QTest::newRow("empty LANGUAGE is unset") << Environment{{"LANGUAGE", ""}, {"LANG", "en_US.UTF-8"}} << en << u"en"_s;

        // LC_ALL, then LC_MESSAGES, then LANG.
        QTest::newRow("LC_ALL over LANG") << Environment{{"LC_ALL", "ru_RU.UTF-8"}, {"LANG", "en_US.UTF-8"}} << en << u"ru"_s;
        QTest::newRow("LC_ALL over LC_MESSAGES")
            << Environment{{"LC_ALL", "en_US.UTF-8"}, {"LC_MESSAGES", "ru_RU.UTF-8"}} << en << u"en"_s;
        QTest::newRow("LC_MESSAGES over LANG")
            << Environment{{"LC_MESSAGES", "en_US.UTF-8"}, {"LANG", "ru_RU.UTF-8"}} << en << u"en"_s;
        // LANG names English, but LC_ALL outranks it: the locale in force is C, and LANGUAGE is
        // ignored with it.
        QTest::newRow("LC_ALL=C silences LANGUAGE")
            << Environment{{"LANGUAGE", "en"}, {"LC_ALL", "C"}, {"LANG", "en_US.UTF-8"}} << en << u"ru"_s;
        QTest::newRow("empty LC_ALL is unset") << Environment{{"LC_ALL", ""}, {"LANG", "en_US.UTF-8"}} << en << u"en"_s;
    }

    void choosesLikeGlibc()
    {
        QFETCH(Environment, environment);
        QFETCH(QStringList, available);
        QFETCH(QString, expected);
        // choose() asks for variables through this function, so the rows are tried without
        // touching the real environment of the process.
        const auto lookup = [&environment](const char *name) { return environment.value(name); };
        QCOMPARE(korvel::language::choose(lookup, available), expected);
    }

    // Russian needs no embedded translation, because the source texts are Russian and are shown
    // unchanged when no translator has an answer.
    void englishIsEmbeddedRussianIsNot()
    {
        const QStringList languages = korvel::language::embedded();
        QVERIFY2(languages.contains(u"en"_s), qPrintable(languages.join(u' ')));
        QVERIFY(!languages.contains(u"ru"_s));
    }

    // The installed translation follows the environment of each start, replacing the one before.
    void installsAndReplaces_data()
    {
        // The two lists run in parallel: entry i of expected is the text shown after start i, all
        // within one process.
        QTest::addColumn<QList<Environment>>("starts");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("English, then Russian")
            << QList<Environment>{{{"LANG", "en_US.UTF-8"}}, {{"LANG", "ru_RU.UTF-8"}}}
            << QStringList{u"I HAVE A KEY"_s, u"У МЕНЯ ЕСТЬ КЛЮЧ"_s};
        // The second start reaches English by way of LANGUAGE. The third finds no German and has
        // to drop the English left by the second.
        QTest::newRow("English twice, then German")
            << QList<Environment>{{{"LANG", "en_GB.UTF-8"}}, {{"LANGUAGE", "de:en"}, {"LANG", "de_DE.UTF-8"}},
                                  {{"LANG", "de_DE.UTF-8"}}}
            << QStringList{u"I HAVE A KEY"_s, u"I HAVE A KEY"_s, u"У МЕНЯ ЕСТЬ КЛЮЧ"_s};
    }

    void installsAndReplaces()
    {
        QFETCH(QList<Environment>, starts);
        QFETCH(QStringList, expected);
        for (qsizetype i = 0; i < starts.size(); ++i) {
            // Made anew in each turn and kept to its end, so the variables of this start are the
            // ones that installForEnvironment() reads.
            const ScopedLanguage environment(starts.at(i));
            korvel::language::installForEnvironment();
            // translate() returns its source text when no installed translator knows it, which is
            // how the Russian expectation is met.
            QCOMPARE(QCoreApplication::translate("WelcomeView", "У МЕНЯ ЕСТЬ КЛЮЧ"), expected.at(i));
        }
    }

    // The status words stay Russian for the code that compares them; only what is shown changes.
    void statusWordsShownInTheUsersLanguage_data()
    {
        QTest::addColumn<QByteArray>("lang");
        QTest::addColumn<QString>("word");
        QTest::addColumn<QString>("shown");
        // The last entry is a text that is not a status word; it must come back unchanged in both
        // languages.
        const QList<std::pair<QString, QString>> words{
            {korvel::status::notConnected, u"Not connected"_s},
            {korvel::status::connecting, u"Connecting…"_s},
            {korvel::status::connected, u"Connected"_s},
            {u"Не подключен"_s, u"Not connected"_s},
            {u"something else"_s, u"something else"_s},
        };
        // Two rows for each of the five words, ten in all. Under Russian the word itself is
        // expected back.
        for (const auto &[word, english] : words) {
            QTest::addRow("en: %s", qPrintable(word)) << QByteArray("en_US.UTF-8") << word << english;
            QTest::addRow("ru: %s", qPrintable(word)) << QByteArray("ru_RU.UTF-8") << word << word;
        }
    }

    void statusWordsShownInTheUsersLanguage()
    {
        QFETCH(QByteArray, lang);
        QFETCH(QString, word);
        QFETCH(QString, shown);
        const ScopedLanguage environment({{"LANG", lang}});
        korvel::language::installForEnvironment();
        QCOMPARE(korvel::status::shown(word), shown);
        // Checked with the row's language installed: code that compares against this constant must
        // meet the Russian word under English too.
        QCOMPARE(korvel::status::connected, u"ПОДКЛЮЧЕНО"_s);
    }

    // Dialogs are asked for in Russian and shown translated; the link button still follows the
    // Russian title the page handed in.
    void dialogsShownInTheUsersLanguage_data()
    {
        // connectionPage picks the method to call, and title is passed on only when it is false.
        // shown holds the title, the message and the link text, in the order of the signal's
        // arguments.
        QTest::addColumn<QByteArray>("lang");
        QTest::addColumn<bool>("connectionPage");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QStringList>("shown");
        const QString inactive = u"Ваш ключ не активен"_s;
        const QString accepted = u"Ключ успешно принят! 🎉 Поздравляем! Теперь вы можете пользоваться VPN без ограничений."_s;
        QTest::newRow("en: connection page") << QByteArray("en_US.UTF-8") << true << inactive << QString()
                                             << QStringList{u"Error"_s, u"Your key is not active"_s, u"Renew"_s};
        QTest::newRow("ru: connection page") << QByteArray("ru_RU.UTF-8") << true << inactive << QString()
                                             << QStringList{u"Ошибка"_s, inactive, u"Продлить"_s};
        // The title Ошибка leads to the link for adding a key, while the success rows below pass
        // Поздравляем! and expect an empty link text.
        QTest::newRow("en: add-key error") << QByteArray("en_GB.UTF-8") << false << u"Срок подписки истек"_s << u"Ошибка"_s
                                           << QStringList{u"Error"_s, u"Your subscription has expired"_s, u"Add key"_s};
        QTest::newRow("en: add-key success has no link")
            << QByteArray("en_US.UTF-8") << false << accepted << u"Поздравляем!"_s
            << QStringList{u"All set!"_s, u"Your key has been accepted! 🎉 You can now use the VPN without limits."_s, QString()};
        QTest::newRow("ru: add-key success") << QByteArray("ru_RU.UTF-8") << false << accepted << u"Поздравляем!"_s
                                             << QStringList{u"Поздравляем!"_s, accepted, QString()};
        // A message without a translation comes through as it is, while its title and link are
        // still translated.
        QTest::newRow("en: a text with no translation stays")
            << QByteArray("en_US.UTF-8") << false << u"Ошибка: 42"_s << u"Ошибка"_s
            << QStringList{u"Error"_s, u"Ошибка: 42"_s, u"Add key"_s};
    }

    void dialogsShownInTheUsersLanguage()
    {
        QFETCH(QByteArray, lang);
        QFETCH(bool, connectionPage);
        QFETCH(QString, message);
        QFETCH(QString, title);
        QFETCH(QStringList, shown);
        const ScopedLanguage environment({{"LANG", lang}});
        korvel::language::installForEnvironment();
        korvel::MessageDialogs dialogs(nullptr, u"https://site.example"_s);
        // The spy has to be connected before the dialog is asked for, or it would miss the signal.
        QSignalSpy requested(&dialogs, &korvel::MessageDialogs::dialogRequested);
        if (connectionPage)
            dialogs.showConnectionPageDialog(message);
        else
            dialogs.showAddKeyPageDialog(message, title);
        // A mismatch returns from the test here, so takeFirst() is not reached with an empty list.
        QCOMPARE(requested.size(), 1);
        const QList<QVariant> arguments = requested.takeFirst();
        // The outer parentheses keep the commas inside the braces from splitting the macro's
        // arguments.
        QCOMPARE((QStringList{arguments.at(0).toString(), arguments.at(1).toString(), arguments.at(2).toString()}), shown);
    }
};

QTEST_MAIN(TestUiLanguage)
#include "tst_ui_language.moc"
