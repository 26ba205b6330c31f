// The pieces of "Мимо VPN" the helper and its look-up relay use, without a network (no root
// needed): which names are listed, which addresses an answer gives, for how long they go into the
// listed sets, and which resolver is the network's.
#include "dns_answer.h"
#include "listed_names.h"
#include "netconfig.h"
#include "network_resolver.h"

#include <QTest>

#include <arpa/inet.h>

#include <cstring>
#include <iterator>

using namespace korvel::helper;

Q_DECLARE_METATYPE(Bytes)

namespace {

void put16(Bytes &message, unsigned value)
{
    message.push_back(static_cast<unsigned char>(value >> 8));
    message.push_back(static_cast<unsigned char>(value & 0xff));
}

void put32(Bytes &message, uint32_t value)
{
    put16(message, value >> 16);
    put16(message, value & 0xffff);
}

// One record of an answer, its name a pointer to the question's (offset 12).
void record(Bytes &message, unsigned type, unsigned klass, uint32_t ttl, const Bytes &data)
{
    message.insert(message.end(), {0xc0, 0x0c});
    put16(message, type);
    put16(message, klass);
    put32(message, ttl);
    put16(message, unsigned(data.size()));
    message.insert(message.end(), data.begin(), data.end());
}

Bytes v4(const char *text)
{
    Bytes bytes(4);
    inet_pton(AF_INET, text, bytes.data());
    return bytes;
}

Bytes v6(const char *text)
{
    Bytes bytes(16);
    inet_pton(AF_INET6, text, bytes.data());
    return bytes;
}

// An answer for "Shop.Korvel.RU" (mixed case, as some resolvers' 0x20 randomisation asks): a CNAME,
// then an A and an AAAA record, and a record of another class that must not count.
Bytes sampleAnswer(uint8_t rcode = 0)
{
    Bytes message{0x12, 0x34, 0x81, static_cast<unsigned char>(0x80 | rcode)};
    put16(message, 1);
    put16(message, 4);
    put16(message, 0);
    put16(message, 0);
    const char name[] = "\x04Shop\x06Korvel\x02RU";
    message.insert(message.end(), name, name + sizeof name); // with the root's zero
    put16(message, 1);
    put16(message, 1);
    record(message, 5, 1, 300, {0x03, 'c', 'd', 'n', 0xc0, 0x0c});
    record(message, 1, 1, 30, v4("203.0.113.3"));
    record(message, 28, 1, 7200, v6("2001:db8:5::3"));
    record(message, 1, 3, 30, v4("198.51.100.99")); // CHAOS class
    return message;
}

AnsweredAddress answered(const char *text, uint32_t ttl)
{
    AnsweredAddress address;
    address.v6 = std::strchr(text, ':') != nullptr;
    const Bytes bytes = address.v6 ? v6(text) : v4(text);
    std::memcpy(address.bytes, bytes.data(), bytes.size());
    address.ttl = ttl;
    return address;
}

} // namespace

class TestSplitLists : public QObject
{
    Q_OBJECT

private slots:
    // A name is listed when it is a listed domain or below one, at a label's boundary only.
    void listedNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("listed");
        QTest::newRow("a zone itself") << u"ru"_qs << true;
        QTest::newRow("below a zone") << u"shop.korvel.ru"_qs << true;
        QTest::newRow("an IDN zone") << u"xn--80ajghhoc2aj1c8b.xn--p1ai"_qs << true;
        QTest::newRow("a listed name") << u"vk.com"_qs << true;
        QTest::newRow("below a listed name") << u"m.vk.com"_qs << true;
        QTest::newRow("ends alike, another name") << u"notvk.com"_qs << false;
        QTest::newRow("a zone's ending in a label") << u"shop.korvelru"_qs << false;
        QTest::newRow("listed name as a label in the middle") << u"vk.com.example"_qs << false;
        QTest::newRow("the parent of a listed name") << u"com"_qs << false;
        QTest::newRow("the root") << QString() << false;
    }

    void listedNames()
    {
        QFETCH(QString, name);
        QFETCH(bool, listed);
        const ListedNames names(std::vector<std::string>{"ru", "xn--p1ai", "vk.com"});
        QCOMPARE(names.matches(name.toStdString()), listed);
    }

    // The question's name as the relay matches it, lower case; the answer's A and AAAA records of
    // the Internet class, a CNAME's included, each with its TTL.
    void answerReading()
    {
        const Bytes answer = sampleAnswer();
        QCOMPARE(questionName(answer), std::string("shop.korvel.ru"));
        const std::vector<AnsweredAddress> addresses = answeredAddresses(answer);
        QCOMPARE(addresses.size(), std::size_t(2));
        QVERIFY(addresses[0] == answered("203.0.113.3", 30));
        QVERIFY(addresses[1] == answered("2001:db8:5::3", 7200));
        // A failed look-up gives nothing, whatever follows its header.
        QVERIFY(answeredAddresses(sampleAnswer(3)).empty());
        // Cut inside its last records: what was whole before the cut still counts.
        Bytes cut = sampleAnswer();
        cut.resize(cut.size() - 30);
        QCOMPARE(answeredAddresses(cut).size(), std::size_t(1));
    }

    // The timeout an answered address gets in the listed sets: its TTL rounded down to one the
    // rules offer, never below a minute nor above a day.
    void fillTimeouts_data()
    {
        QTest::addColumn<uint>("ttl");
        QTest::addColumn<uint>("seconds");
        QTest::newRow("zero") << 0u << 60u;
        QTest::newRow("a few seconds") << 5u << 60u;
        QTest::newRow("just under five minutes") << 299u << 60u;
        QTest::newRow("five minutes") << 300u << 300u;
        QTest::newRow("an hour and a bit") << 3700u << 3600u;
        QTest::newRow("a day") << 86400u << 86400u;
        QTest::newRow("a week") << 604800u << 86400u;
        QTest::newRow("the largest TTL") << 0xffffffffu << 86400u;
    }

    void fillTimeouts()
    {
        QFETCH(uint, ttl);
        QFETCH(uint, seconds);
        const uint16_t port = fillPortFor(ttl);
        QVERIFY(port >= kFillPortBase && port < kFillPortBase + std::size(kListedTimeouts));
        QCOMPARE(uint(kListedTimeouts[port - kFillPortBase]), seconds);
    }

    // The network's resolver as resolv.conf names it: loopback stubs and scoped addresses skipped.
    void networkResolver_data()
    {
        QTest::addColumn<QString>("resolvConf");
        QTest::addColumn<QString>("resolver");
        QTest::newRow("plain") << u"nameserver 192.0.2.1\n"_qs << u"192.0.2.1"_qs;
        QTest::newRow("comments and options first") << u"# generated\noptions edns0\nsearch lan\nnameserver 192.0.2.1\n"_qs
                                                   << u"192.0.2.1"_qs;
        QTest::newRow("systemd-resolved's stub") << u"nameserver 127.0.0.53\noptions edns0 trust-ad\n"_qs << QString();
        QTest::newRow("loopback, then IPv6") << u"nameserver 127.0.0.1\nnameserver 2001:db8::53\n"_qs << u"2001:db8::53"_qs;
        QTest::newRow("scoped link-local") << u"nameserver fe80::1%eth0\n"_qs << QString();
        QTest::newRow("not an address") << u"nameserver resolver.lan\n"_qs << QString();
        QTest::newRow("none") << QString() << QString();
    }

    void networkResolver()
    {
        QFETCH(QString, resolvConf);
        QFETCH(QString, resolver);
        const auto found = nameserverIn(resolvConf.toStdString());
        QCOMPARE(found ? QString::fromStdString(found->text) : QString(), resolver);
    }
};

QTEST_GUILESS_MAIN(TestSplitLists)
#include "tst_split_lists.moc"
