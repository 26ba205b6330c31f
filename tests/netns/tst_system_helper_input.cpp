// The privileged helper refuses every request that is not exactly what it takes, and changes
// nothing when it does. Each case runs the helper in a network namespace of its own (root only).
#include <QProcess>
#include <QTemporaryFile>
#include <QStandardPaths>
#include <QTest>

#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// The directory comes from the environment, so whoever starts the test must set
// KORVEL_TEST_BINARY_DIR. When it is unset the path begins at /bin instead of a build tree.
QString helperProgram()
{
    return qEnvironmentVariable("KORVEL_TEST_BINARY_DIR") + u"/bin/korvel-vpn-system-helper"_s;
}

// One run's result. The replies and the state are kept apart because the first are compared with a
// row's text and the second with m_pristine.
struct Outcome
{
    QByteArray replies; // what the helper answered
    QByteArray state;   // the namespace's ruleset and rules afterwards
    // Stays -1 when the run could not be started or did not end in time. The cases expect 0 or 2,
    // so such a run fails its comparison.
    int exitCode = -1;
};

// Runs the helper (with arguments) in a fresh network namespace, feeds it input and reads the
// namespace's ruleset and rules once it has ended.
Outcome runHelper(const QByteArray &input, const QStringList &arguments = {})
{
    QProcess process;
    // With sh -c the first word after the script becomes $0, here the helper's path, and the rest
    // become "$@". The helper's output and its exit status go to the file named by OUT, while the
    // listings go to the script's own output, so the two never mix. The commands are joined by
    // semicolons, so the listings follow whatever status the helper ends with.
    const QString script = u"ip link set lo up; \"$0\" \"$@\" > \"$OUT\"; echo \"exit $?\" >> \"$OUT\"; "
                           "nft list ruleset; ip rule; ip -6 rule; ip route show table all"_s;
    QTemporaryFile out;
    // Opening creates the file and gives it the name that goes into OUT. The shell writes by that
    // name, and this handle, still at the start, reads the result later. The file is removed when
    // the object goes out of scope.
    out.open();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"OUT"_s, out.fileName());
    process.setProcessEnvironment(environment);
    // The helper's arguments travel as separate words and are not pasted into the script text, so
    // spaces or quotes in them need no escaping. The script runs inside the new namespace, which
    // means its listings show that namespace and not the machine's own.
    process.start(u"unshare"_s, QStringList{u"--net"_s, u"sh"_s, u"-c"_s, script, helperProgram()} + arguments);
    Outcome outcome;
    if (!process.waitForStarted(5000))
        return outcome;
    process.write(input);
    // Gives the helper the end of its input once the written bytes are through. A helper that
    // reads until the input ends would otherwise wait until the time limit below.
    process.closeWriteChannel();
    // The limit covers the whole script, listings included. After a kill the process is waited
    // for, so that the QProcess is not destroyed while it still runs.
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished(5000);
        return outcome;
    }
    outcome.state = process.readAllStandardOutput();
    QByteArray written = out.readAll();
    // The status line is written after the helper has ended, so the last "exit " is the script's
    // own even if a reply held that word. For "ok\nexit 0\n" exitAt is 3: the text from 8 on,
    // trimmed, gives 0, and the first three bytes, "ok\n", are the replies.
    const int exitAt = written.lastIndexOf("exit ");
    outcome.exitCode = written.mid(exitAt + 5).trimmed().toInt();
    outcome.replies = written.left(exitAt);
    return outcome;
}

} // namespace

// Qt Test calls initTestCase first, and when that skips or fails none of the other cases run. Each
// case then runs once per row of the slot with the same name plus _data. The rows hold input and
// expected answers, and runHelper gives every row a new namespace, so rows do not depend on each
// other.
class TestSystemHelperInput : public QObject
{
    Q_OBJECT

private:
    // Set once by initTestCase and only read afterwards. The comparison is byte for byte, so it
    // relies on two fresh namespaces listing the same text.
    QByteArray m_pristine; // a fresh namespace's ruleset and rules

    // The helper answers the lines so, then a harmless "down" (it goes on reading after a
    // refusal), and leaves the namespace as it was.
    void answersAndChangesNothing(const QByteArray &lines, const QByteArray &replies)
    {
        // The lines must end in a newline, or "down" would be joined to the last of them and not
        // be a command of its own.
        const Outcome outcome = runHelper(lines + "down\n");
        // The whole output is compared, so a missing reply, an additional one or a different order
        // fails as well as a wrong text.
        QCOMPARE(outcome.replies, replies + "ok\n");
        QCOMPARE(outcome.exitCode, 0);
        QCOMPARE(outcome.state, m_pristine);
    }

private slots:
    void initTestCase()
    {
        if (::geteuid() != 0)
            QSKIP("the helper runs as root only");
        // Without a path list findExecutable searches PATH; with one it searches only the
        // directories given. So unshare is looked for in PATH and nft in the two sbin directories.
        if (QStandardPaths::findExecutable(u"unshare"_s).isEmpty()
            || QStandardPaths::findExecutable(u"nft"_s, {u"/usr/sbin"_s, u"/sbin"_s}).isEmpty())
            QSKIP("unshare or nft is not installed");
        const Outcome pristine = runHelper("");
        QCOMPARE(pristine.exitCode, 0); // input ended at once: nothing to do
        QCOMPARE(pristine.replies, QByteArray());
        // A new namespace has the rule that looks up the main table. Finding it shows that the
        // listing really ran: two empty states would be equal too, and the later comparisons would
        // prove nothing.
        QVERIFY(pristine.state.contains("lookup main"));
        m_pristine = pristine.state;
    }

    // Rows that must be refused take a valid request and spoil one thing, and the expected reply
    // names just that. A check that fires for another reason therefore fails the row. Lines and
    // replies stand here without their newline, which refusals() adds.
    void refusals_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QByteArray>("reply");
        const QByteArray ports = " redirect=10817 lookup=10827";
        // The pieces let a row replace one word and keep the rest valid: tail is everything after
        // socks, head everything before dns, addresses the dns and bypass words. "up socks=abc" +
        // tail, for example, is a full request with only the first port wrong. The addresses are
        // from ranges reserved for documentation.
        const QByteArray tail = ports + " dns=192.0.2.53 bypass=198.51.100.7:443";
        const QByteArray head = "up socks=10807" + ports;
        const QByteArray addresses = " dns=192.0.2.53 bypass=198.51.100.7:443";
        QTest::newRow("port not a number") << "up socks=abc" + tail << QByteArray("error socks is not a port number");
        QTest::newRow("port zero") << "up socks=0" + tail << QByteArray("error socks is not a port number");
        // The first number past 65535, the highest port.
        QTest::newRow("port too large") << "up socks=65536" + tail << QByteArray("error socks is not a port number");
        // Too large for 32 bits as well, so a parser that wraps around or stops at an overflow
        // would show here, though it might pass the row before.
        QTest::newRow("port far too large") << "up socks=99999999999" + tail << QByteArray("error socks is not a port number");
        QTest::newRow("port negative") << "up socks=-1" + tail << QByteArray("error socks is not a port number");
        // As a decimal number this would be the valid 10807. The refusal is for the spelling: a
        // port has one accepted form.
        QTest::newRow("port with leading zero") << "up socks=010807" + tail << QByteArray("error socks is not a port number");
        QTest::newRow("port empty") << "up socks=" + tail << QByteArray("error socks is not a port number");
        QTest::newRow("redirect port zero") << "up socks=10807 redirect=0 lookup=10827" + addresses
                                            << QByteArray("error redirect is not a port number");
        QTest::newRow("lookup port a word") << "up socks=10807 redirect=10817 lookup=dns" + addresses
                                            << QByteArray("error lookup is not a port number");
        QTest::newRow("one port for two inbounds") << "up socks=10807 redirect=10807 lookup=10827" + addresses
                                                   << QByteArray("error socks, redirect and lookup must be different ports");
        QTest::newRow("dns a name") << head + " dns=dns.example bypass=198.51.100.7:443"
                                    << QByteArray("error dns is not a usable address");
        QTest::newRow("dns a path") << head + " dns=/etc/resolv.conf bypass=198.51.100.7:443"
                                    << QByteArray("error dns is not a usable address");
        QTest::newRow("dns octet out of range") << head + " dns=192.0.2.256 bypass=198.51.100.7:443"
                                                << QByteArray("error dns is not a usable address");
        QTest::newRow("dns loopback") << head + " dns=127.0.0.53 bypass=198.51.100.7:443"
                                      << QByteArray("error dns is not a usable address");
        QTest::newRow("dns unspecified") << head + " dns=0.0.0.0 bypass=198.51.100.7:443"
                                         << QByteArray("error dns is not a usable address");
        QTest::newRow("dns multicast") << head + " dns=ff02::1 bypass=198.51.100.7:443"
                                       << QByteArray("error dns is not a usable address");
        QTest::newRow("dns IPv6 loopback") << head + " dns=::1 bypass=198.51.100.7:443"
                                           << QByteArray("error dns is not a usable address");
        const QByteArray bypassRefused("error bypass holds something that is not a usable address and port");
        QTest::newRow("bypass with a path") << head + " dns=192.0.2.53 bypass=198.51.100.7:443,/tmp/evil" << bypassRefused;
        // The comma at the end makes a second, empty entry. The good first entry does not save the
        // list.
        QTest::newRow("bypass with an empty entry") << head + " dns=192.0.2.53 bypass=198.51.100.7:443," << bypassRefused;
        QTest::newRow("bypass with a netmask") << head + " dns=192.0.2.53 bypass=198.51.100.0/24:443" << bypassRefused;
        // Every way around the interception names its port: an address alone would open them all.
        QTest::newRow("bypass address without a port") << head + " dns=192.0.2.53 bypass=198.51.100.7" << bypassRefused;
        QTest::newRow("bypass port zero") << head + " dns=192.0.2.53 bypass=198.51.100.7:0" << bypassRefused;
        QTest::newRow("bypass port range") << head + " dns=192.0.2.53 bypass=198.51.100.7:1-65535" << bypassRefused;
        // The whole text is itself a valid IPv6 address whose last group is 443, so without
        // brackets nothing tells the port from the address.
        QTest::newRow("bypass IPv6 without brackets") << head + " dns=192.0.2.53 bypass=2001:db8::7:443" << bypassRefused;
        QTest::newRow("bypass IPv4 in brackets") << head + " dns=192.0.2.53 bypass=[198.51.100.7]:443" << bypassRefused;
        QTest::newRow("bypass IPv6 loopback") << head + " dns=192.0.2.53 bypass=[::1]:443" << bypassRefused;
        QTest::newRow("bypass brackets without a port") << head + " dns=192.0.2.53 bypass=[2001:db8::7]" << bypassRefused;
        // One endpoint here and 2 to 65 from the loop make 65, all different and well-formed, so
        // only their number is wrong. The line is about 1,200 bytes, and the limit on line length
        // has to stay above that for this reply to come.
        QByteArray many = head + " dns=192.0.2.53 bypass=198.51.100.1:443";
        for (int i = 2; i <= 65; ++i)
            many += ",198.51.100." + QByteArray::number(i) + ":443";
        QTest::newRow("too many bypass endpoints") << many << QByteArray("error too many bypass endpoints");
        QTest::newRow("kill switch not 0 or 1") << head + addresses + " killswitch=yes"
                                                << QByteArray("error killswitch must be 0 or 1");
        QTest::newRow("unknown key") << head + addresses + " config=/etc/v2ray/config.json" << QByteArray("error unknown key");
        QTest::newRow("word without value") << head + addresses + " verbose" << QByteArray("error expected key=value");
        // The second value is a valid port too. It is refused for the repetition and does not
        // replace the first.
        QTest::newRow("key given twice") << head + addresses + " socks=10808" << QByteArray("error socks given twice");
        // The reply lists the keys an up cannot do without; killswitch and split are not among
        // them, and rows below leave them out.
        QTest::newRow("key missing") << head + " dns=192.0.2.53"
                                     << QByteArray("error up needs socks, redirect, lookup, dns and bypass");
        QTest::newRow("lookup port missing") << "up socks=10807 redirect=10817" + addresses
                                             << QByteArray("error up needs socks, redirect, lookup, dns and bypass");
        QTest::newRow("two spaces") << "up  socks=10807" + tail << QByteArray("error words are separated by one space");
        QTest::newRow("tab") << "up\tsocks=10807" + tail << QByteArray("error only printable ASCII is accepted");
        QTest::newRow("not ASCII") << head + " dns=\xd9\xa1\xd9\xa9\xd9\xa2.0.2.53 bypass=198.51.100.7:443"
                                   << QByteArray("error only printable ASCII is accepted");
        QTest::newRow("down with an argument") << QByteArray("down now") << QByteArray("error down takes no arguments");
        QTest::newRow("release with an argument") << QByteArray("release all") << QByteArray("error release takes no arguments");
        QTest::newRow("unknown command") << QByteArray("exec /bin/sh") << QByteArray("error unknown command");
        // This line also gives bypass twice. The reply is about the length, so the length is
        // checked before the words are.
        QTest::newRow("overlong line") << head + addresses + " bypass=" + QByteArray(5000, '1')
                                       << QByteArray("error line too long");
        QTest::newRow("split neither direct nor tunnel") << head + addresses + " split=both"
                                                         << QByteArray("error split must be direct or tunnel");
        QTest::newRow("split given twice") << head + addresses + " split=direct split=tunnel"
                                           << QByteArray("error split given twice");
        // The value is accepted here, since the request gets as far as the search for the core. No
        // core runs in the new namespace, so this is as far as a valid up can go in these tests.
        QTest::newRow("no core, split=tunnel") << head + addresses + " split=tunnel"
                                               << QByteArray("error the user's core does not listen on its ports");
        // Well-formed, so it gets past the checks: it stops where the user's core is looked for.
        QTest::newRow("well-formed, no core listening") << head + addresses + " killswitch=1"
                                                        << QByteArray("error the user's core does not listen on its ports");
        // Nothing to let around the interception (every server and the service on loopback).
        QTest::newRow("well-formed, nothing to bypass, no core listening")
            << head + " dns=192.0.2.53 bypass= killswitch=1" << QByteArray("error the user's core does not listen on its ports");
    }

    // The lists come as lines of their own before the up: names and ranges, nothing else. A refused
    // line makes the up after it refused as well (no up runs with half a list), and nothing changes.
    void directLists_data()
    {
        QTest::addColumn<QByteArray>("lines");
        QTest::addColumn<QByteArray>("replies");
        // Valid by itself, so its reply depends only on the lists sent before it: noCore when they
        // were taken, upRefused when one was not. Unlike in refusals_data, the texts here carry
        // their own newlines.
        const QByteArray up = "up socks=10807 redirect=10817 lookup=10827 dns=192.0.2.53 bypass=198.51.100.7:443\n";
        const QByteArray noCore = "error the user's core does not listen on its ports\n";
        const QByteArray upRefused = "error a direct list before this up was refused\n";
        const QByteArray badName = "error direct-domains holds something that is not a domain name\n";
        const QByteArray badNet = "error direct-nets holds something that is not an address range\n";
        QTest::newRow("names and ranges, then up") << "direct-domains ru,xn--p1ai,su,vk.com\ndirect-nets "
                                                      "203.0.113.0/24,2001:db8::/32,198.51.100.7/32\n" + up
                                                   << "ok\nok\n" + noCore;
        // 63 bytes is the longest label DNS allows. The row "label of 64" below is the other side
        // of this bound.
        QTest::newRow("one label of 63") << "direct-domains " + QByteArray(63, 'a') + ".ru\n" + up << "ok\n" + noCore;
        // Builds a row with one bad line followed by the valid up, and expects two replies: the
        // reason for the line, then the refusal of the up.
        const auto refused = [&](const char *name, const QByteArray &line, const QByteArray &reason) {
            QTest::newRow(name) << line + "\n" + up << reason + upRefused;
        };
        refused("upper case", "direct-domains VK.com", badName);
        // The reply is the one about ASCII and not badName, so the characters of a line are
        // checked before its names.
        refused("Unicode, not ACE", "direct-domains \xd0\xb3\xd0\xbe\xd1\x81\xd1\x83\xd1\x81\xd0\xbb\xd1\x83\xd0\xb3\xd0\xb8.\xd1\x80\xd1\x84",
                "error only printable ASCII is accepted\n");
        refused("trailing dot", "direct-domains vk.com.", badName);
        refused("empty label", "direct-domains vk..com", badName);
        refused("label of 64", "direct-domains " + QByteArray(64, 'a') + ".ru", badName);
        // Four labels of 62 with their dots make 252 bytes, and "ru" brings it to 254, one over
        // the limit. Each label is within 63, so only the total can be the reason.
        refused("name over 253", "direct-domains " + (QByteArray(62, 'a') + '.').repeated(4) + "ru", badName);
        refused("hyphen at a label's start", "direct-domains -vk.com", badName);
        refused("underscore", "direct-domains my_site.ru", badName);
        refused("a URL", "direct-domains https://vk.com/", badName);
        refused("a path", "direct-domains /etc/passwd", badName);
        refused("a wildcard", "direct-domains *.vk.com", badName);
        refused("empty entry", "direct-domains vk.com,", badName);
        refused("no list", "direct-domains", "error direct-domains takes one list\n");
        refused("two lists", "direct-domains vk.com ok.ru", "error direct-domains takes one list\n");
        refused("range with host bits", "direct-nets 203.0.113.7/24", badNet);
        refused("prefix over 32", "direct-nets 203.0.113.0/33", badNet);
        refused("prefix over 128", "direct-nets 2001:db8::/129", badNet);
        // A range of prefix zero would match every IPv4 address and so make all of that traffic
        // direct.
        refused("prefix zero", "direct-nets 0.0.0.0/0", badNet);
        refused("prefix with a leading zero", "direct-nets 203.0.113.0/024", badNet);
        refused("address without a prefix", "direct-nets 203.0.113.7", badNet);
        // The same network as 2001:db8::/32, which the first row sends and the helper takes. Only
        // the shortened spelling passes.
        refused("IPv6 not canonical", "direct-nets 2001:0db8::/32", badNet);
        refused("a name as a range", "direct-nets vk.com/24", badNet);
        refused("netmask form", "direct-nets 203.0.113.0/255.255.255.0", badNet);
        // Totals are capped across lines: the user's list and the preset, with room, and no more.
        QByteArray names;
        // 25 lines of 50 names and one of 30 make 1,280, from site0.ru to site1279.ru with no
        // repeats. They are spread over lines because all of them on one would take over 14,000
        // bytes, more than the overlong line that refusals_data expects to be refused.
        for (int line = 0; line < 26; ++line) {
            QByteArrayList batch;
            for (int i = 0; i < (line < 25 ? 50 : 30); ++i)
                batch << "site" + QByteArray::number(line * 50 + i) + ".ru";
            names += "direct-domains " + batch.join(',') + '\n';
        }
        // A name sent twice counts once.
        QTest::newRow("1,280 names fit") << names + "direct-domains site0.ru\n" + up
                                         << QByteArray("ok\n").repeated(27) + noCore;
        // The 26 full lines are still answered with ok. Only the line that goes over the total is
        // refused, and the up after it with it.
        QTest::newRow("1,281 names do not") << names + "direct-domains one-more.ru\n" + up
                                            << QByteArray("ok\n").repeated(26) + "error too many direct domains\n" + upRefused;
        QByteArray networks;
        for (int line = 0; line < 8; ++line) {
            QByteArrayList batch;
            for (int i = 0; i < 128; ++i)
                batch << "10." + QByteArray::number(line) + '.' + QByteArray::number(i) + ".0/24";
            networks += "direct-nets " + batch.join(',') + '\n';
        }
        QTest::newRow("1,024 ranges fit") << networks + up << QByteArray("ok\n").repeated(8) + noCore;
        QTest::newRow("1,025 ranges do not") << networks + "direct-nets 192.0.2.0/24\n" + up
                                             << QByteArray("ok\n").repeated(8) + "error too many direct networks\n" + upRefused;
        // A down or release forgets lists sent before it.
        QTest::newRow("down between") << "direct-domains -bad\ndown\n" + up << badName + "ok\n" + noCore;
    }

    void directLists()
    {
        QFETCH(QByteArray, lines);
        QFETCH(QByteArray, replies);
        answersAndChangesNothing(lines, replies);
    }

    void refusals()
    {
        QFETCH(QByteArray, line);
        QFETCH(QByteArray, reply);
        answersAndChangesNothing(line + '\n', reply + '\n');
    }

    // Unknown arguments end the helper with status 2 and one error line. A cleanup that finds
    // nothing is a success and prints nothing.
    void arguments_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("replies");
        QTest::newRow("a configuration path") << QStringList{u"--config"_s, u"/etc/v2ray/config.json"_s} << 2
                                              << QByteArray("error unknown arguments\n");
        QTest::newRow("cleanup with more") << QStringList{u"--cleanup"_s, u"now"_s} << 2
                                           << QByteArray("error unknown arguments\n");
        QTest::newRow("cleanup, nothing there") << QStringList{u"--cleanup"_s} << 0 << QByteArray();
    }

    void arguments()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, replies);
        // Each row is also given a valid up. The expected replies hold no answer to it, so these
        // rows also show that the helper takes no commands from its input when started with such
        // arguments.
        const Outcome outcome = runHelper("up socks=10807 redirect=10817 lookup=10827 dns=192.0.2.53 bypass=198.51.100.7:443\n", arguments);
        QCOMPARE(outcome.exitCode, exitCode);
        QCOMPARE(outcome.replies, replies);
        QCOMPARE(outcome.state, m_pristine);
    }
};

// Creates a QCoreApplication without a GUI, so no display is needed. The include after it is
// required because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestSystemHelperInput)
#include "tst_system_helper_input.moc"
