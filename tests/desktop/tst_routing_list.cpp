// "Мимо VPN"'s own list: each kind of entry the user may type, with what becomes of it; the editor
// that saves only what it accepted and removes entries one by one; the preset's list as it is kept
// in the repository; and the record the rules are made of.
#include "ConsoleCapture.h"

#include "app_services.h"
#include "desktop/app_settings.h"
#include "desktop/routing_options.h"
#include "routing/routing_entry.h"
#include "routing/russian_sites.h"
#include "routing/split_routing_choice.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace korvel;
using korvel::routing::RoutingEntries;

namespace {

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList numberedNames(int count)
{
    QStringList names;
    for (int i = 0; i < count; ++i)
        names.append(u"site-%1.example"_s.arg(i));
    return names;
}

} // namespace

class TestRoutingList : public QObject
{
    Q_OBJECT

private slots:
    // What the user typed, beside a list that already holds `present`: the rule it becomes and how
    // the list shows it, or (empty rule) a refusal that says what is wrong.
    void entries_data()
    {
        QTest::addColumn<QStringList>("present");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("rule");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("refusalNames"); // a word the refusal must hold

        const QStringList none;
        QTest::newRow("domain") << none << u"  Sber.RU "_s << u"sber.ru"_s << u"sber.ru"_s << QString();
        QTest::newRow("domain with the root's dot") << none << u"sber.ru."_s << u"sber.ru"_s << u"sber.ru"_s << QString();
        QTest::newRow("a zone") << none << u"su"_s << u"su"_s << u"su"_s << QString();
        QTest::newRow("IDN") << none << u"Госуслуги.РФ"_s << u"xn--c1aapkosapc.xn--p1ai"_s << u"госуслуги.рф"_s << QString();
        QTest::newRow("IDN typed in its ASCII form") << none << u"xn--c1aapkosapc.xn--p1ai"_s
                                                     << u"xn--c1aapkosapc.xn--p1ai"_s << u"xn--c1aapkosapc.xn--p1ai"_s
                                                     << QString();
        QTest::newRow("address") << none << u"192.0.2.7"_s << u"192.0.2.7/32"_s << u"192.0.2.7"_s << QString();
        QTest::newRow("v6 address") << none << u"2001:DB8:0:0::1"_s << u"2001:db8::1/128"_s << u"2001:db8::1"_s << QString();
        QTest::newRow("v6 address in brackets") << none << u"[2001:db8::1]"_s << u"2001:db8::1/128"_s << u"2001:db8::1"_s
                                                << QString();
        QTest::newRow("CIDR") << none << u"198.51.100.0/24"_s << u"198.51.100.0/24"_s << u"198.51.100.0/24"_s << QString();
        QTest::newRow("v6 CIDR") << none << u"2001:0db8::/32"_s << u"2001:db8::/32"_s << u"2001:db8::/32"_s << QString();
        QTest::newRow("CIDR with host bits") << none << u"192.0.2.5/24"_s << QString() << QString() << u"192.0.2.0/24"_s;
        QTest::newRow("bad CIDR: prefix too long") << none << u"192.0.2.0/33"_s << QString() << QString() << u"32"_s;
        QTest::newRow("bad CIDR: no prefix") << none << u"192.0.2.0/"_s << QString() << QString() << u"192.0.2.0/24"_s;
        QTest::newRow("bad CIDR: a letter in the prefix") << none << u"192.0.2.0/2x"_s << QString() << QString()
                                                           << u"192.0.2.0/24"_s;
        QTest::newRow("a link without its scheme") << none << u"online.sberbank.ru/CSAFront/index.do"_s
                                                   << u"online.sberbank.ru"_s << u"online.sberbank.ru"_s << QString();
        QTest::newRow("URL pasted whole") << none << u"https://www.Gosuslugi.ru/help/faq?x=1#top"_s
                                          << u"www.gosuslugi.ru"_s << u"www.gosuslugi.ru"_s << QString();
        QTest::newRow("URL with an address") << none << u"http://[2001:db8::5]:8080/"_s << u"2001:db8::5/128"_s
                                             << u"2001:db8::5"_s << QString();
        QTest::newRow("URL without a host") << none << u"file:///etc/hosts"_s << QString() << QString() << u"example.ru"_s;
        QTest::newRow("empty") << none << u"   "_s << QString() << QString() << u"Введите"_s;
        QTest::newRow("not a name: a space") << none << u"sber bank.ru"_s << QString() << QString() << u"госуслуги.рф"_s;
        QTest::newRow("not a name: an underscore") << none << u"my_site.ru"_s << QString() << QString() << u"госуслуги.рф"_s;
        QTest::newRow("not a name: a wildcard") << none << u"*.sber.ru"_s << QString() << QString() << u"госуслуги.рф"_s;
        QTest::newRow("not an address: out of range") << none << u"999.1.1.1"_s << QString() << QString() << u"IPv4"_s;
        QTest::newRow("not an address: three parts") << none << u"10.1.2"_s << QString() << QString() << u"IPv4"_s;
        QTest::newRow("not an address: a scope") << none << u"fe80::1%eth0"_s << QString() << QString() << u"IPv6"_s;
        QTest::newRow("a duplicate") << QStringList{u"sber.ru"_s} << u"SBER.ru"_s << QString() << QString() << u"«sber.ru»"_s;
        QTest::newRow("a duplicate in another form") << QStringList{u"госуслуги.рф"_s} << u"xn--c1aapkosapc.xn--p1ai"_s
                                                     << QString() << QString() << u"«госуслуги.рф»"_s;
        QTest::newRow("a duplicate address as a range") << QStringList{u"192.0.2.7"_s} << u"192.0.2.7/32"_s << QString()
                                                        << QString() << u"«192.0.2.7»"_s;
        QTest::newRow("a name below one listed is its own entry") << QStringList{u"sber.ru"_s} << u"online.sber.ru"_s
                                                                  << u"online.sber.ru"_s << u"online.sber.ru"_s << QString();
        QTest::newRow("the last within the bound") << numberedNames(routing::kMaxOwnEntries - 1) << u"sber.ru"_s
                                                   << u"sber.ru"_s << u"sber.ru"_s << QString();
        QTest::newRow("one over the bound") << numberedNames(routing::kMaxOwnEntries) << u"sber.ru"_s << QString()
                                            << QString() << QString::number(routing::kMaxOwnEntries);
    }
    void entries()
    {
        QFETCH(QStringList, present);
        QFETCH(QString, typed);
        QFETCH(QString, rule);
        QFETCH(QString, shown);
        QFETCH(QString, refusalNames);
        const routing::EntryCheck checked = RoutingEntries::checkAddition(present, typed);
        if (rule.isEmpty()) {
            QVERIFY2(!checked.entry, qPrintable(checked.entry ? checked.entry->rule : QString()));
            QVERIFY2(checked.refusal.contains(refusalNames), qPrintable(checked.refusal));
            return;
        }
        QVERIFY2(checked.entry, qPrintable(checked.refusal));
        QCOMPARE(checked.entry->rule, rule);
        QCOMPARE(checked.entry->shown, shown);
        QVERIFY(checked.refusal.isEmpty());
        // What the list shows reads back as the same entry (the settings keep the shown form).
        const routing::EntryCheck again = RoutingEntries::check(checked.entry->shown);
        QVERIFY(again.entry);
        QCOMPARE(*again.entry, *checked.entry);
    }

    // The editor: an accepted entry is saved as shown and the refusal goes; a refused one leaves the
    // file as it was and says why; entries are removed one by one; a list that cannot be saved stays
    // as it was.
    void editorSavesOnlyWhatItAccepts()
    {
        QTemporaryDir dir;
        AppSettings settings;
        settings.load(dir.path());
        RoutingOptions editor;
        editor.setSettings(&settings);
        QVERIFY(editor.usable());
        QSignalSpy changed(&editor, &RoutingOptions::changed);

        QVERIFY(editor.add(u"Госуслуги.РФ"_s));
        QVERIFY(editor.add(u"https://online.sberbank.ru/login"_s));
        QVERIFY(editor.add(u"198.51.100.0/24"_s));
        QCOMPARE(editor.entries(), (QStringList{u"госуслуги.рф"_s, u"online.sberbank.ru"_s, u"198.51.100.0/24"_s}));
        QVERIFY(changed.count() >= 3);
        QCOMPARE(editor.countText(), u"3 из 1000"_s);
        const QByteArray saved = readFile(settings.filePath());
        QCOMPARE(AppSettings::parse(saved)->ownRoutingEntries, editor.entries());

        QVERIFY(!editor.add(u"198.51.100.9/24"_s));
        QVERIFY2(editor.entryError().contains(u"198.51.100.0/24"_s), qPrintable(editor.entryError()));
        QVERIFY(!editor.add(u"xn--c1aapkosapc.xn--p1ai"_s));
        QCOMPARE(readFile(settings.filePath()), saved);
        QCOMPARE(editor.entries().size(), 3);
        editor.clearEntryError();
        QVERIFY(editor.entryError().isEmpty());

        editor.remove(1);
        QCOMPARE(editor.entries(), (QStringList{u"госуслуги.рф"_s, u"198.51.100.0/24"_s}));
        editor.remove(7); // no such entry: nothing happens
        QCOMPARE(editor.entries().size(), 2);

        editor.setOnlyListed(true);
        QVERIFY(editor.onlyListed());
        QVERIFY(AppSettings::parse(readFile(settings.filePath()))->onlyListedThroughVpn);

        // The folder goes while the client runs: the new entry is refused as not saved.
        QVERIFY(QDir(dir.path()).removeRecursively());
        testing::ConsoleCapture console;
        QVERIFY(!editor.add(u"sber.ru"_s));
        QVERIFY(!editor.entryError().isEmpty());
        QCOMPARE(editor.entries(), (QStringList{u"госуслуги.рф"_s, u"198.51.100.0/24"_s}));
    }

    // The preset's list as kept in the repository: every line is a valid name (none is silently
    // dropped) and the three zones are there.
    void presetListIsWhole()
    {
        const QString path = QDir(qEnvironmentVariable("KORVEL_TEST_SOURCE_DIR")).filePath(u"assets/routing/russian-sites.txt"_s);
        const QString text = QString::fromUtf8(readFile(path));
        QVERIFY2(!text.isEmpty(), qPrintable(path));
        int lines = 0;
        for (const QString &line : text.split(u'\n')) {
            const QString trimmed = line.trimmed();
            if (!trimmed.isEmpty() && !trimmed.startsWith(u'#')) {
                ++lines;
                // A name and a reason after it.
                QVERIFY2(trimmed.split(QRegularExpression(u"\\s+"_s)).size() >= 2, qPrintable(trimmed));
            }
        }
        const QStringList names = routing::namesOfSiteList(text);
        QCOMPARE(names.size(), lines);
        for (const QString &zone : {u"ru"_s, u"xn--p1ai"_s, u"su"_s})
            QVERIFY2(names.contains(zone), qPrintable(zone));
        // The list the client carries is this one.
        QCOMPARE(routing::russianSiteNames(), names);
    }

    // The record the rules are made of: the preset's names, then the own entries in their rule form,
    // each once; "only the list" with nothing listed is no rule at all.
    void splitRoutingFromTheChoices()
    {
        const QStringList own{u"госуслуги.рф"_s, u"ru"_s, u"192.0.2.7"_s, u"2001:db8::/32"_s};
        const tunnel::SplitRouting both = routing::splitRoutingOf(true, own, true);
        QCOMPARE(both.direction, tunnel::SplitRouting::Direction::onlyListed);
        QCOMPARE(both.domains, routing::russianSiteNames() + QStringList{u"xn--c1aapkosapc.xn--p1ai"_s});
        QCOMPARE(both.networks, (QStringList{u"192.0.2.7/32"_s, u"2001:db8::/32"_s}));

        const tunnel::SplitRouting ownOnly = routing::splitRoutingOf(false, own, false);
        QCOMPARE(ownOnly.direction, tunnel::SplitRouting::Direction::allButListed);
        QCOMPARE(ownOnly.domains, (QStringList{u"xn--c1aapkosapc.xn--p1ai"_s, u"ru"_s}));

        QVERIFY(routing::splitRoutingOf(false, {}, false).isEmpty());
        QCOMPARE(routing::splitRoutingOf(false, {}, true), tunnel::SplitRouting{});
    }
};

QTEST_GUILESS_MAIN(TestRoutingList)
#include "tst_routing_list.moc"
