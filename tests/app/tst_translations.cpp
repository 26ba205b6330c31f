// The translations are complete: lupdate run over the sources into a copy of each .ts file finds no
// text without a finished translation and no translation whose text has left the sources, and the
// screens hold no Russian text that escapes translation.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>

using namespace Qt::StringLiterals;

namespace {

QString sourceDir()
{
    return qEnvironmentVariable("KORVEL_TEST_SOURCE_DIR");
}

// One message of a .ts file, with the name of its enclosing context copied in, since a message
// does not carry that itself.
struct Message
{
    QString context;
    QString source;
    QString comment;
    QString translation;
    QString type; // "", "unfinished", "vanished", "obsolete"
};

// Reads the file in one forward pass: the context name is remembered, each message start opens a
// fresh record with it, and the message end stores that record. After a parse error the messages
// read so far are still returned, so the caller has to look at *error before using them.
QList<Message> readTs(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = u"cannot read "_s + path;
        return {};
    }
    QList<Message> messages;
    QXmlStreamReader xml(&file);
    QString context;
    Message current;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement()) {
            const auto name = xml.name();
            if (name == u"name"_s)
                context = xml.readElementText();
            else if (name == u"message"_s)
                current = Message{context, {}, {}, {}, {}};
            else if (name == u"source"_s)
                current.source = xml.readElementText();
            else if (name == u"comment"_s)
                current.comment = xml.readElementText();
            else if (name == u"translation"_s) {
                // The attributes are read first, because readElementText() moves the reader on to
                // the end tag, where they are gone.
                current.type = xml.attributes().value(u"type"_s).toString();
                current.translation = xml.readElementText();
            }
        } else if (xml.isEndElement() && xml.name() == u"message"_s) {
            messages.append(current);
        }
    }
    if (xml.hasError())
        *error = path + u": "_s + xml.errorString();
    return messages;
}

// The %1, %2 ... of a text, sorted.
QStringList placeholders(const QString &text)
{
    // The optional L keeps %L1 apart from %1. Duplicates stay in the list, so a source with "%1
    // %1" does not equal a translation with a single %1, while a changed order, such as %2 before
    // %1, is evened out by the sort.
    static const QRegularExpression marker(u"%L?\\d+"_s);
    QStringList found;
    for (auto it = marker.globalMatch(text); it.hasNext();)
        found.append(it.next().captured());
    found.sort();
    return found;
}

// String literals of a QML file that hold Cyrillic letters and are not the text of a qsTr() call
// (comments left out). Answers "line: literal" for each.
QStringList unmarkedRussian(const QString &code)
{
    static const QRegularExpression cyrillic(u"[\\x{0400}-\\x{04FF}]"_s);
    // Matched against the code in front of a literal, hence the anchor at the end. The bracket is
    // optional because the qsTranslate branch has already taken its own: text: qsTranslate("Ctx",
    // matches up to its comma, text: qsTr( up to its bracket.
    static const QRegularExpression marked(u"(qsTr|qsTranslate\\(\\s*\"[^\"]*\"\\s*,|QT_TR_NOOP)\\s*\\(?\\s*$"_s);
    QStringList found;
    int line = 1;
    for (qsizetype i = 0; i < code.size(); ++i) {
        const QChar c = code.at(i);
        if (c == u'\n') {
            ++line;
        } else if (c == u'/' && i + 1 < code.size() && code.at(i + 1) == u'/') {
            while (i < code.size() && code.at(i) != u'\n')
                ++i;
            // Steps back so that the loop's own ++i lands on the newline and the first branch
            // counts it.
            --i;
        } else if (c == u'/' && i + 1 < code.size() && code.at(i + 1) == u'*') {
            // The search starts behind the opening mark, so its star cannot also close the
            // comment. An unclosed comment runs to the end of the code and ends the scan.
            const qsizetype end = code.indexOf(u"*/"_s, i + 2);
            line += int(code.mid(i, (end < 0 ? code.size() : end) - i).count(u'\n'));
            // end + 1 is the closing slash, which the loop's ++i then passes.
            i = end < 0 ? code.size() : end + 1;
        } else if (c == u'"' || c == u'\'' || c == u'`') {
            const qsizetype start = i;
            for (++i; i < code.size() && code.at(i) != c; ++i) {
                // A backslash takes the next character with it, so an escaped quote does not end
                // the literal.
                if (code.at(i) == u'\\')
                    ++i;
            }
            const QString literal = code.mid(start, i - start + 1);
            if (literal.contains(cyrillic) && !code.left(start).contains(marked))
                found.append(QString::number(line) + u": "_s + literal);
            // Added after the report, so a literal that spans several lines is listed under the
            // line where it starts.
            line += int(literal.count(u'\n'));
        }
    }
    return found;
}

} // namespace

class TestTranslations : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY2(!sourceDir().isEmpty(), "run through ctest (KORVEL_TEST_SOURCE_DIR)");
    }

    void everyShownTextIsTranslated_data()
    {
        QTest::addColumn<QString>("tsFile");
        // These are bare file names: they serve as row names, and the test joins them to the
        // directory again.
        const QStringList files = QDir(sourceDir() + u"/translations"_s).entryList({u"*.ts"_s}, QDir::Files);
        QVERIFY2(!files.isEmpty(), "no .ts file in translations/");
        for (const QString &file : files)
            QTest::newRow(qPrintable(file)) << file;
    }

    // lupdate rewrites the .ts file it is given, so it gets a copy and the source tree stays as it
    // was. The test then judges the state in which lupdate left that copy.
    void everyShownTextIsTranslated()
    {
        QFETCH(QString, tsFile);
        QTemporaryDir work;
        QVERIFY(work.isValid());
        const QString copy = work.filePath(tsFile);
        QVERIFY(QFile::copy(sourceDir() + u"/translations/"_s + tsFile, copy));
        // QFile::copy() carries the permissions over, and lupdate could not write to the copy of a
        // read-only file.
        QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner);

        // As `make translations` runs it, but keeping what has left the sources, to report it.
        QProcess lupdate;
        // The relative path lib in the arguments is resolved from here.
        lupdate.setWorkingDirectory(sourceDir());
        lupdate.setProcessChannelMode(QProcess::MergedChannels);
        lupdate.start(QString::fromUtf8(KORVEL_LUPDATE),
                      {u"-silent"_s, u"-locations"_s, u"none"_s, u"-source-language"_s, u"ru"_s, u"-extensions"_s,
                       u"cpp,h,qml"_s, u"lib"_s, u"-ts"_s, copy});
        QVERIFY2(lupdate.waitForFinished(120000), "lupdate did not finish");
        const QByteArray output = lupdate.readAll();
        // The exit code means something only after a normal exit, so a crash is tested for
        // separately. The merged output becomes the failure text.
        QVERIFY2(lupdate.exitStatus() == QProcess::NormalExit && lupdate.exitCode() == 0, output.constData());

        QString error;
        const QList<Message> messages = readTs(copy, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QVERIFY(!messages.isEmpty());
        // Faults are gathered instead of asserted one by one, so a single run lists them all.
        QStringList faults;
        for (const Message &m : messages) {
            const QString what = m.context + u" / \""_s + m.source + u"\""_s
                + (m.comment.isEmpty() ? QString() : u" ("_s + m.comment + u")"_s);
            // The order decides which fault is named, one per message: an unfinished entry may be
            // empty too but is reported as not translated, and an entry that has left the sources
            // is not examined further.
            if (m.type == u"unfinished"_s)
                faults << u"not translated: "_s + what;
            else if (m.type == u"vanished"_s || m.type == u"obsolete"_s)
                faults << u"no longer in the sources (run make translations): "_s + what;
            else if (m.translation.trimmed().isEmpty())
                faults << u"empty translation: "_s + what;
            else if (placeholders(m.source) != placeholders(m.translation))
                faults << u"placeholders differ: "_s + what;
        }
        QVERIFY2(faults.isEmpty(), qPrintable(tsFile + u":\n  "_s + faults.join(u"\n  "_s)));
    }

    // The screens are QML: every Russian text there is shown, so each must go through qsTr().
    void screensMarkEveryText()
    {
        QStringList faults;
        int files = 0;
        for (QDirIterator it(sourceDir() + u"/lib"_s, {u"*.qml"_s}, QDir::Files, QDirIterator::Subdirectories);
             it.hasNext();) {
            const QString path = it.next();
            QFile file(path);
            QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(path));
            ++files;
            for (const QString &literal : unmarkedRussian(QString::fromUtf8(file.readAll())))
                faults << QDir(sourceDir()).relativeFilePath(path) + u":"_s + literal;
        }
        // Without this check a wrong directory would give no files, no faults and a pass.
        QVERIFY(files > 0);
        QVERIFY2(faults.isEmpty(), qPrintable(u"texts outside qsTr():\n  "_s + faults.join(u"\n  "_s)));
    }

    // The finder above itself: what it must report and what it must let pass.
    void unmarkedRussianFinder_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("plain text") << u"text: \"Выход\""_s << QStringList{u"1: \"Выход\""_s};
        QTest::newRow("marked") << u"text: qsTr(\"Выход\")"_s << QStringList{};
        QTest::newRow("marked with comment") << u"text: qsTr(\"Вкл\", \"on\")"_s << QStringList{};
        QTest::newRow("qsTranslate") << u"text: qsTranslate(\"Ctx\", \"Вкл\")"_s << QStringList{};
        // The qsTr() calls before and after the unmarked literal must not cover for it.
        QTest::newRow("second of two") << u"a: qsTr(\"Да\")\nb: x ? \"Нет\" : qsTr(\"Да\")"_s
                                       << QStringList{u"2: \"Нет\""_s};
        QTest::newRow("line comment") << u"// \"У МЕНЯ ЕСТЬ КЛЮЧ\"\ntext: \"ok\""_s << QStringList{};
        QTest::newRow("block comment") << u"/* \"Назад\"\n */ text: \"Назад\""_s << QStringList{u"2: \"Назад\""_s};
        QTest::newRow("url with slashes") << u"s: \"https://x\"; t: \"Камера\""_s << QStringList{u"1: \"Камера\""_s};
        QTest::newRow("single quotes") << u"t: 'Камера'"_s << QStringList{u"1: 'Камера'"_s};
        QTest::newRow("Latin only") << u"t: \"KORVEL VPN\""_s << QStringList{};
    }

    void unmarkedRussianFinder()
    {
        QFETCH(QString, code);
        QFETCH(QStringList, expected);
        QCOMPARE(unmarkedRussian(code), expected);
    }
};

QTEST_GUILESS_MAIN(TestTranslations)
#include "tst_translations.moc"
