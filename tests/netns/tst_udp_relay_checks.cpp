// The UDP relay's flows and their bounds (one flow per program's socket and destination, a socket's
// flood pushes out only its own flows, idle flows end after the bound that fits them) and what it
// takes from the core: only whole, unfragmented SOCKS datagrams.
#include "socks_udp.h"
#include "udp_flow_table.h"

#include <QTest>

#include <QByteArray>

#include <algorithm>

using namespace korvel::helper;
using namespace std::chrono_literals;

namespace {

UdpEndpoint endpoint(unsigned char last, uint16_t port, bool v6 = false)
{
    UdpEndpoint result;
    result.v6 = v6;
    result.address = {192, 0, 2, last};
    if (v6)
        result.address = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last};
    result.port = port;
    return result;
}

// A program's socket on this machine and a destination out there.
UdpFlowKey flow(uint16_t sourcePort, unsigned char destination, uint16_t destinationPort = 3478)
{
    return {endpoint(2, sourcePort), endpoint(destination, destinationPort)};
}

UdpFlowLimits small()
{
    UdpFlowLimits limits;
    limits.maxFlows = 8;
    limits.maxPerSource = 4;
    return limits;
}

bool contains(const std::vector<UdpFlowId> &ids, UdpFlowId id)
{
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

} // namespace

class TestUdpRelayChecks : public QObject
{
    Q_OBJECT

private slots:
    // Replies must leave from the very address and port the program sent to, so every part of the
    // pair tells flows apart: the source's port, the destination's address, port and family.
    void eachPairHasItsOwnFlow()
    {
        UdpFlowTable table(small());
        const auto now = UdpClock::now();
        std::vector<UdpFlowId> evicted;
        const UdpFlowKey first = flow(40000, 10);
        const UdpFlowId id = table.admit(first, now, evicted);
        QCOMPARE(table.find(first), id);
        const UdpFlowKey others[] = {
            flow(40001, 10),
            flow(40000, 11),
            flow(40000, 10, 3479),
            {endpoint(2, 40000, true), endpoint(10, 3478, true)},
        };
        for (const UdpFlowKey &other : others) {
            QCOMPARE(table.find(other), UdpFlowId(0));
            QVERIFY(table.admit(other, now, evicted) != id);
        }
        QVERIFY(evicted.empty());
        QCOMPARE(table.size(), std::size_t(5));
        QCOMPARE(*table.key(id), first);
    }

    // One socket that talks to ever new destinations (a scan, a flood) reaches its own cap and
    // then replaces its own least recently used flow; another socket's call stays.
    void aSocketAtItsCapGivesUpItsOwnOldest()
    {
        UdpFlowTable table(small());
        auto now = UdpClock::now();
        std::vector<UdpFlowId> evicted;
        const UdpFlowId call = table.admit(flow(5000, 200), now, evicted);
        std::vector<UdpFlowId> flood;
        for (unsigned char d = 1; d <= 4; ++d)
            flood.push_back(table.admit(flow(6000, d), now += 1ms, evicted));
        QVERIFY(evicted.empty());
        // The flooder's first flow is in use again: its second is the oldest now.
        table.touch(flood[0], now += 1ms, false);
        table.admit(flow(6000, 5), now += 1ms, evicted);
        QCOMPARE(evicted, std::vector<UdpFlowId>{flood[1]});
        QCOMPARE(table.find(flow(6000, 2)), UdpFlowId(0));
        QVERIFY(table.find(flow(6000, 1)));
        QCOMPARE(table.find(flow(5000, 200)), call);
    }

    // At the cap for all, the socket with the most flows gives one up, even when the call's flow is
    // the oldest of all; only when every socket has one flow does the least recently used go.
    void atTheCapForAllTheBusiestSocketGivesWay()
    {
        UdpFlowTable table(small());
        auto now = UdpClock::now();
        std::vector<UdpFlowId> evicted;
        const UdpFlowId call = table.admit(flow(5000, 200), now, evicted);
        // Sockets 6000 and 6001 hold three flows each, 6002 one: eight in all.
        std::vector<UdpFlowId> busy;
        for (const uint16_t port : {6000, 6001}) {
            for (unsigned char d = 1; d <= 3; ++d)
                busy.push_back(table.admit(flow(port, d), now += 1ms, evicted));
        }
        table.admit(flow(6002, 1), now += 1ms, evicted);
        QCOMPARE(table.size(), std::size_t(8));
        QVERIFY(evicted.empty());
        // New sockets, one flow each: the two busy sockets give way, down to one flow each, while
        // the call, idle and the oldest of all, stays.
        for (uint16_t port = 7000; port < 7004; ++port) {
            evicted.clear();
            QVERIFY(table.admit(flow(port, 9), now += 1ms, evicted));
            QCOMPARE(evicted.size(), std::size_t(1));
            QVERIFY(contains(busy, evicted.front()));
            QCOMPARE(table.size(), std::size_t(8));
            QCOMPARE(table.find(flow(5000, 200)), call);
            QVERIFY(table.find(flow(6002, 1)));
        }
        // Each kept its most recent flow.
        QVERIFY(table.find(flow(6000, 3)));
        QVERIFY(table.find(flow(6001, 3)));
        // Now each socket has one flow: the least recently used of all goes; a call in use is not it.
        table.touch(call, now += 1ms, true);
        evicted.clear();
        table.admit(flow(8000, 9), now += 1ms, evicted);
        QCOMPARE(evicted.size(), std::size_t(1));
        QVERIFY(!contains(evicted, call));
        evicted.clear();
        for (uint16_t port = 8001; port < 8009 && !contains(evicted, call); ++port)
            table.admit(flow(port, 9), now += 1ms, evicted);
        QVERIFY(contains(evicted, call));
    }

    void idleFlowsEnd_data()
    {
        QTest::addColumn<bool>("answered");
        QTest::addColumn<int>("quietSeconds");
        QTest::addColumn<bool>("ends");
        QTest::newRow("unanswered, under its bound") << false << 29 << false;
        QTest::newRow("unanswered, past its bound") << false << 30 << true;
        // A call or a game between keep-alives, longer than a NAT's usual 30 s.
        QTest::newRow("answered, quiet for 31 s") << true << 31 << false;
        QTest::newRow("answered, under its bound") << true << 119 << false;
        QTest::newRow("answered, past its bound") << true << 120 << true;
    }
    void idleFlowsEnd()
    {
        QFETCH(bool, answered);
        QFETCH(int, quietSeconds);
        QFETCH(bool, ends);
        UdpFlowTable table(small());
        const auto start = UdpClock::now();
        std::vector<UdpFlowId> evicted;
        const UdpFlowId id = table.admit(flow(5000, 1), start, evicted);
        // Another flow, in use all along, is never due.
        const UdpFlowId busy = table.admit(flow(5001, 1), start, evicted);
        table.touch(id, start + 1s, answered);
        table.touch(busy, start + 1s + std::chrono::seconds(quietSeconds), false);
        const std::vector<UdpFlowId> gone = table.expire(start + 1s + std::chrono::seconds(quietSeconds));
        QCOMPARE(contains(gone, id), ends);
        QVERIFY(!contains(gone, busy));
        QCOMPARE(table.find(flow(5000, 1)) != 0, !ends);
        QCOMPARE(table.size(), std::size_t(ends ? 1 : 2));
    }

    // The destination as the core reads it: the address type, the address's bytes, the port.
    void headerNamesTheDestination_data()
    {
        QTest::addColumn<bool>("v6");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("IPv4") << false << QByteArray::fromHex("000000" "01" "c0000202" "0d96");
        QTest::newRow("IPv6") << true << QByteArray::fromHex("000000" "04" "20010db8000000000000000000000002" "0d96");
    }
    void headerNamesTheDestination()
    {
        QFETCH(bool, v6);
        QFETCH(QByteArray, expected);
        const UdpEndpoint destination = endpoint(2, 3478, v6);
        const std::vector<unsigned char> header = socksUdpHeader(destination);
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(header.data()), qsizetype(header.size())), expected);
        // A datagram framed so comes back with its payload where the header ends.
        std::vector<unsigned char> datagram = header;
        datagram.insert(datagram.end(), {'h', 'i'});
        QCOMPARE(socksUdpPayloadAt(datagram.data(), datagram.size()), header.size());
    }

    void datagramsFromTheCore_data()
    {
        QTest::addColumn<QByteArray>("datagram");
        QTest::addColumn<int>("payloadAt"); // 0: not taken
        QTest::newRow("IPv4 source") << QByteArray::fromHex("000000" "01" "cb007102" "1b58" "6869") << 10;
        QTest::newRow("IPv6 source") << QByteArray::fromHex("000000" "04" "20010db8000500000000000000000002" "1b58" "68") << 22;
        QTest::newRow("a name as source") << QByteArray::fromHex("000000" "03" "04" "73697465" "1b58" "68") << 11;
        QTest::newRow("empty payload") << QByteArray::fromHex("000000" "01" "cb007102" "1b58") << 10;
        QTest::newRow("a fragment") << QByteArray::fromHex("000001" "01" "cb007102" "1b58" "6869") << 0;
        QTest::newRow("reserved bytes set") << QByteArray::fromHex("010000" "01" "cb007102" "1b58" "6869") << 0;
        QTest::newRow("unknown address type") << QByteArray::fromHex("000000" "05" "cb007102" "1b58" "6869") << 0;
        QTest::newRow("cut in the address") << QByteArray::fromHex("000000" "01" "cb0071") << 0;
        QTest::newRow("cut in the port") << QByteArray::fromHex("000000" "04" "20010db8000500000000000000000002" "1b") << 0;
        QTest::newRow("name longer than the datagram") << QByteArray::fromHex("000000" "03" "ff" "7369") << 0;
        QTest::newRow("name without its length") << QByteArray::fromHex("000000" "03") << 0;
        QTest::newRow("shorter than a header") << QByteArray::fromHex("0000") << 0;
    }
    void datagramsFromTheCore()
    {
        QFETCH(QByteArray, datagram);
        QFETCH(int, payloadAt);
        QCOMPARE(socksUdpPayloadAt(reinterpret_cast<const unsigned char *>(datagram.constData()), std::size_t(datagram.size())),
                 std::size_t(payloadAt));
    }
};

QTEST_APPLESS_MAIN(TestUdpRelayChecks)
#include "tst_udp_relay_checks.moc"
