// What the look-up relay takes from programs and gives back: only one plain question per message,
// answers cut to what the asker can receive, and bounded waiting questions in which no one asker
// crowds out another.
#include "dns_message.h"
#include "dns_pending.h"

#include <QTest>

#include <optional>

using namespace korvel::helper;

// Builds DNS messages byte by byte and checks what the relay's own functions make of them, with no
// socket or process involved. A Shape describes a message, message() turns it into bytes, and
// those go through checkQuery and, for answers, on to fitAnswer with the limit the check found.
// The remaining slots drive a PendingQuestions table directly through add, find, take and expire.
// A slot whose name ends in _data fills the rows for the slot of the same name, and declaring
// Bytes as a metatype lets those rows carry whole messages.
Q_DECLARE_METATYPE(Bytes)

namespace {

// Writes the high byte first, as DNS needs: 4096 becomes 0x10 0x00. Bits above the lowest 16 are
// dropped.
void put16(Bytes &message, std::size_t value)
{
    message.push_back(static_cast<unsigned char>(value >> 8));
    message.push_back(static_cast<unsigned char>(value & 0xff));
}

// A message as a program sends it: the header's fields, one name per question, then an OPT record
// offering optSize (0: none).
struct Shape
{
    // This is the message's third byte: 0x80 marks a response and the opcode sits in bits 3 to 6,
    // so 0x20 is opcode 4.
    unsigned char flags = 0x01; // recursion desired
    std::size_t questions = 1;
    std::size_t answers = 0;
    // The length is given because the name ends in a zero byte that a plain C string would lose: 1
    // + 7 + 1 + 3 + 1 = 13. The literal is split so that the hex escapes don't swallow the "e" and
    // "c" after them.
    QByteArray name = QByteArray("\x07" "example" "\x03" "com" "\x00", 13);
    std::size_t optSize = 0;
    QByteArray tail; // anything after
};

// The default shape gives 12 + 13 + 4 = 29 bytes, and an OPT record adds 11. The answers field
// changes only the header's count; no answer record is written.
Bytes message(const Shape &shape)
{
    Bytes out{0x12, 0x34, shape.flags, 0x00};
    put16(out, shape.questions);
    put16(out, shape.answers);
    put16(out, 0);
    put16(out, shape.optSize ? 1 : 0);
    for (std::size_t i = 0; i < shape.questions; ++i) {
        out.insert(out.end(), shape.name.begin(), shape.name.end());
        put16(out, 1); // A
        put16(out, 1); // IN
    }
    if (shape.optSize) {
        out.push_back(0);
        put16(out, 41);
        put16(out, shape.optSize);
        // Four bytes of extended flags and a zero data length end the OPT record.
        out.insert(out.end(), {0, 0, 0, 0, 0, 0});
    }
    out.insert(out.end(), shape.tail.begin(), shape.tail.end());
    return out;
}

// Starts from a fresh default each time, so a row differs from a valid question only in what its
// lambda changes. The lambdas can't capture, as they convert to a plain function pointer.
Shape with(void (*change)(Shape &))
{
    Shape shape;
    change(shape);
    return shape;
}

} // namespace

class TestDnsRelayChecks : public QObject
{
    Q_OBJECT

private slots:
    void questions_data()
    {
        QTest::addColumn<Bytes>("query");
        QTest::addColumn<int>("udpLimit"); // 0: refused
        QTest::newRow("one question") << message({}) << 512;
        QTest::newRow("EDNS offers more") << message(with([](Shape &s) { s.optSize = 4096; })) << 4096;
        QTest::newRow("EDNS offers less than the plain size") << message(with([](Shape &s) { s.optSize = 100; })) << 512;
        QTest::newRow("the root's name") << message(with([](Shape &s) { s.name = QByteArray(1, '\0'); })) << 512;
        QTest::newRow("an answer, not a question") << message(with([](Shape &s) { s.flags = 0x81; })) << 0;
        QTest::newRow("not a standard query (notify)") << message(with([](Shape &s) { s.flags = 0x20; })) << 0;
        // The second question is written out in full, so the count matches the content.
        QTest::newRow("two questions") << message(with([](Shape &s) { s.questions = 2; })) << 0;
        QTest::newRow("no question") << message(with([](Shape &s) { s.questions = 0; })) << 0;
        QTest::newRow("with an answer record") << message(with([](Shape &s) { s.answers = 1; })) << 0;
        // 0xc0 0x0c is a compression pointer to offset 12, where this very name begins.
        QTest::newRow("a pointer in the name")
            << message(with([](Shape &s) { s.name = QByteArray("\x03" "www" "\xc0\x0c", 6); })) << 0;
        QTest::newRow("a label longer than 63")
            << message(with([](Shape &s) { s.name = char(64) + QByteArray(64, 'a') + QByteArray(1, '\0'); })) << 0;
        // Each label of 60 is allowed by itself; only the total, 5 * 61 + 1 = 306 bytes, is too
        // long.
        QTest::newRow("a name longer than 255") << message(with([](Shape &s) {
            s.name = QByteArray();
            for (int i = 0; i < 5; ++i)
                s.name += char(60) + QByteArray(60, 'a');
            s.name += QByteArray(1, '\0');
        })) << 0;
        QTest::newRow("bytes after the question") << message(with([](Shape &s) { s.tail = "xx"; })) << 0;
        Bytes cut = message({});
        // Drops the class, leaving the name and type whole.
        cut.resize(cut.size() - 2);
        QTest::newRow("question cut short") << cut << 0;
        Bytes notOpt = message(with([](Shape &s) { s.optSize = 4096; }));
        // The record takes the last 11 bytes, beginning with its one-byte name, so this index is
        // the high byte of the type: 0x0029 becomes 0x0129, no longer 41.
        notOpt[notOpt.size() - 10] = 1; // the additional record's type: A
        QTest::newRow("an additional record that is not OPT") << notOpt << 0;
        QTest::newRow("larger than a question can be")
            << message(with([](Shape &s) { s.optSize = 4096; s.tail = QByteArray(1100, 'x'); })) << 0;
        QTest::newRow("shorter than a header") << Bytes{0x12, 0x34, 0x01} << 0;
    }

    void questions()
    {
        QFETCH(Bytes, query);
        QFETCH(int, udpLimit);
        const std::optional<Query> checked = checkQuery(query.data(), query.size());
        QCOMPARE(checked ? int(checked->udpLimit) : 0, udpLimit);
    }

    void answerSize_data()
    {
        QTest::addColumn<std::size_t>("optSize");
        QTest::addColumn<int>("answerSize");
        QTest::addColumn<bool>("truncated");
        // The casts matter: a row's values must have exactly the column's type.
        QTest::newRow("fits the plain size") << std::size_t(0) << 512 << false;
        QTest::newRow("larger than the plain size") << std::size_t(0) << 513 << true;
        QTest::newRow("larger than the plain size, EDNS takes it") << std::size_t(1232) << 1200 << false;
        QTest::newRow("larger than what EDNS offered") << std::size_t(1232) << 4000 << true;
        QTest::newRow("the largest a TCP answer can be") << std::size_t(4096) << 65535 << true;
    }

    void answerSize()
    {
        QFETCH(std::size_t, optSize);
        QFETCH(int, answerSize);
        QFETCH(bool, truncated);
        // Has no OPT record, so its bytes from 12 on are exactly the question expected in a cut
        // answer.
        const Bytes query = message(with([](Shape &) {}));
        Shape shape;
        shape.optSize = optSize;
        const Bytes asked = message(shape);
        const std::optional<Query> checked = checkQuery(asked.data(), asked.size());
        QVERIFY(checked);
        Bytes answer = asked;
        answer[2] = 0x81;
        answer[3] = 0x80;
        // Pads with filler after the copied question; every row's size exceeds the 40 bytes asked
        // can have.
        answer.resize(std::size_t(answerSize), 0xab);
        const Bytes sent = fitAnswer(answer, asked, *checked);
        if (!truncated) {
            QCOMPARE(sent, answer);
            return;
        }
        // The header (the answer's code kept, TC set) and the question only.
        QVERIFY(sent.size() <= checked->udpLimit);
        // 0x81 with the TC bit, 0x02, added.
        QCOMPARE(sent[2], static_cast<unsigned char>(0x83));
        QCOMPARE(sent[3], static_cast<unsigned char>(0x80));
        // One question and no records, even where the asker's OPT record had set the last count to
        // 1. The outer parentheses keep the macro from splitting at the commas.
        QCOMPARE(Bytes(sent.begin() + 4, sent.begin() + 12), (Bytes{0, 1, 0, 0, 0, 0, 0, 0}));
        QCOMPARE(Bytes(sent.begin() + 12, sent.end()), Bytes(query.begin() + 12, query.end()));
    }

    // Questions added in order (a source's letter each); what is still waiting afterwards.
    void quotas_data()
    {
        QTest::addColumn<QString>("added");
        QTest::addColumn<QString>("waiting");
        // A quota of 2 per source, 4 in all.
        QTest::newRow("within the bounds") << "abcd" << "abcd";
        QTest::newRow("a source over its quota loses its oldest") << "aaab" << "aab";
        QTest::newRow("the table full loses the oldest of all") << "abcde" << "bcde";
        // Only the two newest of the nine "a" questions stay, so "c" fits as the fourth without
        // pushing "b" out.
        QTest::newRow("a flood from one source leaves the others' questions") << "baaaaaaaaac" << "baac";
        QTest::newRow("many sources' flood: the newest question still gets in") << "abcdefghij" << "ghij";
    }

    void quotas()
    {
        QFETCH(QString, added);
        QFETCH(QString, waiting);
        PendingQuestions pending(2, 4);
        for (qsizetype i = 0; i < added.size(); ++i) {
            Question question;
            question.source = added.at(i).toLatin1();
            // The position in added, which leads back to the source's letter below.
            question.askerId = uint16_t(i);
            question.query = Bytes(12, 0);
            const uint16_t id = pending.add(std::move(question));
            // Checked after every add, so a new question must be findable even when it pushed
            // another out.
            QCOMPARE(idOfQuery(pending, id), id);
        }
        QString left;
        // The comparison also relies on forEach going from oldest to newest.
        pending.forEach([&](uint16_t, const Question &question) { left += added.at(question.askerId); });
        QCOMPARE(left, waiting);
        QCOMPARE(int(pending.size()), waiting.size());
    }

    // An answer finds its question once; one that is too late finds nothing.
    void answersAndExpiry()
    {
        PendingQuestions pending(64, 4096);
        // One reading serves both the deadline and expire, so a deadline equal to the current time
        // must count as past.
        const auto now = Clock::now();
        Question early;
        early.source = "a";
        early.deadline = now;
        Question late = early;
        late.deadline = now + std::chrono::seconds(5);
        const uint16_t earlyId = pending.add(early);
        const uint16_t lateId = pending.add(late);
        QVERIFY(earlyId != lateId);
        pending.expire(now);
        QVERIFY(!pending.take(earlyId));
        QVERIFY(pending.take(lateId));
        QVERIFY(!pending.take(lateId));
        // Expiring and taking must both give the source its share of the quota back.
        QCOMPARE(pending.countFrom("a"), std::size_t(0));
    }

private:
    // The id written into the question's query, as it goes upstream.
    static uint16_t idOfQuery(PendingQuestions &pending, uint16_t id)
    {
        const Question *question = pending.find(id);
        // The shift binds before the or: 0x12 and 0x34 give 0x1234.
        return question ? uint16_t(question->query[0] << 8 | question->query[1]) : 0;
    }
};

QTEST_GUILESS_MAIN(TestDnsRelayChecks)
#include "tst_dns_relay_checks.moc"
