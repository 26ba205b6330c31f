// The helper against the machine's other users and against whoever changes the ruleset behind its
// back. Each case runs as root in a network namespace of its own, with a stand-in for the user's
// core (helper_stand_ins.py) owned by a test user, an attacker of another user id, and programs of
// a third; the user ids are spare ones (no account has them), taken with setpriv.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTest>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

QString helperProgram()
{
    return qEnvironmentVariable("KORVEL_TEST_BINARY_DIR") + u"/bin/korvel-vpn-system-helper"_s;
}

QString standIns()
{
    return QStringLiteral(KORVEL_NETNS_LAB_DIR "/helper_stand_ins.py");
}

constexpr quint16 kSocks = 10807;
constexpr quint16 kRedirect = 10817;
constexpr quint16 kLookup = 10827;
const QByteArray kUp = "up socks=10807 redirect=10817 lookup=10827 dns=192.0.2.53 bypass=198.51.100.7:443";

// Three user ids no account or group has: the user, the attacker, a program of a third user.
std::vector<uid_t> spareUids()
{
    std::vector<uid_t> found;
    for (uid_t uid = 42100; uid < 42200 && found.size() < 3; ++uid) {
        if (!getpwuid(uid) && !getgrgid(gid_t(uid)))
            found.push_back(uid);
    }
    return found;
}

// Sends line (none when empty) to a process that answers lines, and waits (bounded) for its
// answer; empty when none came.
QByteArray answerTo(QProcess *process, const QByteArray &line)
{
    if (!line.isEmpty())
        process->write(line + '\n');
    QDeadlineTimer deadline(15000);
    while (!process->canReadLine() && !deadline.hasExpired() && process->state() == QProcess::Running)
        process->waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
    return process->readLine().trimmed();
}

// A network namespace with loopback and a link that carries the default routes (a veth pair whose
// other end has no address: what leaves by it goes nowhere), the helper run in it as pkexec would run it for the user, and the processes
// the case starts. All of it goes with the bed.
class HelperBed
{
public:
    explicit HelperBed(uid_t user)
        : m_name(u"korvel-h-%1"_s.arg(QCoreApplication::applicationPid())), m_user(user)
    {
        run({u"ip"_s, u"netns"_s, u"del"_s, m_name}, 0, false);
        m_up = run({u"ip"_s, u"netns"_s, u"add"_s, m_name}, 0, false).exitCode == 0;
        for (const QString &step : {u"ip link set lo up"_s, u"ip link add d0 type veth peer name d1"_s, u"ip link set d1 up"_s, u"ip link set d0 up"_s,
                                    u"ip addr add 192.0.2.1/24 dev d0"_s, u"ip -6 addr add 2001:db8::1/64 dev d0 nodad"_s,
                                    u"ip route add default dev d0"_s, u"ip -6 route add default dev d0"_s})
            m_up = m_up && run(step.split(u' ')).exitCode == 0;
    }

    ~HelperBed()
    {
        for (const auto &process : m_processes) {
            process->kill();
            process->waitForFinished(5000);
        }
        m_processes.clear();
        run({u"ip"_s, u"netns"_s, u"del"_s, m_name}, 0, false);
    }

    [[nodiscard]] bool isUp() const { return m_up; }

    struct Result
    {
        int exitCode = -1;
        QByteArray output;
    };

    // Runs a command in the namespace as uid (0: root), bounded.
    Result run(const QStringList &command, uid_t uid = 0, bool inside = true, int timeoutMs = 15000) const
    {
        const QStringList line = inside ? commandLine(command, uid) : command;
        QProcess process;
        process.start(line.first(), line.mid(1));
        Result result;
        if (!process.waitForFinished(timeoutMs)) {
            process.kill();
            process.waitForFinished(5000);
            return result;
        }
        result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        result.output = process.readAllStandardOutput();
        return result;
    }

    // Starts a stand-in as uid and waits (bounded) for its first line ("listening", "bound", ...).
    QByteArray startStandIn(const QStringList &arguments, uid_t uid)
    {
        QProcess *process = start(QStringList{u"/usr/bin/python3"_s, standIns()} + arguments, uid);
        process->waitForReadyRead(5000);
        return process->readLine().trimmed();
    }

    QProcess *start(const QStringList &command, uid_t uid, const QStringList &environment = {})
    {
        auto process = std::make_unique<QProcess>();
        const QStringList line = commandLine(QStringList{u"env"_s} + environment + command, uid);
        process->start(line.first(), line.mid(1));
        process->waitForStarted(5000);
        m_processes.push_back(std::move(process));
        return m_processes.back().get();
    }

    QProcess *startHelper() { return start({helperProgram()}, 0, {u"PKEXEC_UID=%1"_s.arg(m_user)}); }

    [[nodiscard]] QByteArray tables() const { return run({u"nft"_s, u"list"_s, u"tables"_s}).output; }
    // The policy rules and the helper's route for UDP, IPv4 and IPv6, as one text.
    [[nodiscard]] QByteArray udpRouting() const
    {
        QByteArray text;
        for (const QString &family : {u"-4"_s, u"-6"_s}) {
            text += run({u"ip"_s, family, u"rule"_s}).output;
            text += run({u"ip"_s, family, u"route"_s, u"show"_s, u"table"_s, u"27510"_s}).output;
        }
        return text;
    }

    // What a program of uid gets from a TCP connection to an outside address.
    [[nodiscard]] QByteArray connectOut(uid_t uid) const
    {
        return run({u"/usr/bin/python3"_s, standIns(), u"connect"_s, u"203.0.113.5"_s, u"80"_s}, uid).output.trimmed();
    }

    // The look-up relay's UDP port, as the interception's rules name it.
    [[nodiscard]] QString relayPort() const
    {
        const QString listing = QString::fromUtf8(run({u"nft"_s, u"list"_s, u"table"_s, u"inet"_s, u"korvel_vpn"_s}).output);
        return QRegularExpression(u"dnat ip to 127\\.0\\.0\\.1:(\\d+)"_s).match(listing).captured(1);
    }

private:
    QStringList commandLine(const QStringList &command, uid_t uid) const
    {
        QStringList line{u"ip"_s, u"netns"_s, u"exec"_s, m_name};
        if (uid != 0)
            line << u"setpriv"_s << u"--reuid=%1"_s.arg(uid) << u"--regid=%1"_s.arg(uid) << u"--clear-groups"_s;
        return line + command;
    }

    QString m_name;
    uid_t m_user;
    bool m_up = false;
    std::vector<std::unique_ptr<QProcess>> m_processes;
};

// The helper's children in the order it starts them: the look-up relay, the IPv6 forwarder, the
// UDP relay.
QList<pid_t> helperChildren(qint64 helper)
{
    QFile file(u"/proc/%1/task/%1/children"_s.arg(helper));
    QList<pid_t> pids;
    if (file.open(QIODevice::ReadOnly)) {
        for (const QByteArray &pid : file.readAll().simplified().split(' '))
            pids << pid_t(pid.toInt());
    }
    return pids;
}

pid_t firstChild(qint64 helper)
{
    const QList<pid_t> pids = helperChildren(helper);
    return pids.isEmpty() ? 0 : pids.first();
}

// What a child of the helper kept that it should not have, one finding a line; empty when nothing:
// privileges that could come back, root or nobody as its user, standard input or output other than
// /dev/null, the client's pipes, the lock, a netlink socket (root's nftables one). Standard error
// stays. capabilities: the one set (bounding, permitted and effective alike) the child may keep.
QString childLeaks(pid_t child, const QString &capabilities = u"0000000000000000"_s)
{
    QStringList found;
    QFile status(u"/proc/%1/status"_s.arg(child));
    if (!status.open(QIODevice::ReadOnly))
        return u"no such process"_s;
    const QString text = QString::fromLatin1(status.readAll());
    const auto field = [&text](const QString &name) {
        return text.section(u"\n"_s + name + u":"_s, 1, 1).section(u'\n', 0, 0).simplified();
    };
    if (field(u"NoNewPrivs"_s) != u"1"_s)
        found << u"no NO_NEW_PRIVS"_s;
    for (const QString &set : {u"CapBnd"_s, u"CapPrm"_s, u"CapEff"_s, u"CapInh"_s, u"CapAmb"_s}) {
        const bool mayKeep = set == u"CapBnd"_s || set == u"CapPrm"_s || set == u"CapEff"_s;
        if (field(set) != (mayKeep ? capabilities : u"0000000000000000"_s))
            found << set + u" "_s + field(set);
    }
    const QString uid = field(u"Uid"_s).section(u' ', 0, 0);
    if (uid == u"0"_s || uid == u"65534"_s)
        found << u"runs as uid "_s + uid;
    QFile netlink(u"/proc/%1/net/netlink"_s.arg(child));
    QSet<QString> netlinkInodes;
    if (netlink.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : netlink.readAll().split('\n'))
            netlinkInodes.insert(QString::fromLatin1(line.simplified().split(' ').last()));
    }
    const QDir descriptors(u"/proc/%1/fd"_s.arg(child));
    for (const QString &fd : descriptors.entryList(QDir::Files | QDir::System)) {
        std::error_code error;
        const QString target = QString::fromStdString(std::filesystem::read_symlink(descriptors.filePath(fd).toStdString(), error).string());
        const QString inode = target.section(u'[', 1).section(u']', 0, 0);
        if (fd == u"2"_s)
            continue; // standard error: its diagnostics go to the client's
        if ((fd == u"0"_s || fd == u"1"_s) && target != u"/dev/null"_s)
            found << u"fd %1 is %2"_s.arg(fd, target);
        else if (target.startsWith(u"pipe:"_s) || target.startsWith(u"/run/korvel-vpn"_s)
                 || (target.startsWith(u"socket:"_s) && netlinkInodes.contains(inode)))
            found << u"keeps fd %1 (%2)"_s.arg(fd, target.startsWith(u"socket:"_s) ? u"netlink"_s : target);
    }
    return found.join(u'\n');
}

} // namespace

class TestNetnsHelperOtherUsers : public QObject
{
    Q_OBJECT

    std::vector<uid_t> m_uids;

private slots:
    void initTestCase()
    {
        if (::geteuid() != 0)
            QSKIP("the helper runs as root only");
        for (const QString &tool : {u"ip"_s, u"nft"_s, u"setpriv"_s}) {
            if (QStandardPaths::findExecutable(tool, {u"/usr/sbin"_s, u"/sbin"_s, u"/usr/bin"_s, u"/bin"_s}).isEmpty())
                QSKIP(qPrintable(tool + u" is not installed"_s));
        }
        QVERIFY(QFile::exists(helperProgram()));
        m_uids = spareUids();
        QCOMPARE(m_uids.size(), std::size_t(3));
    }

    void cases_data()
    {
        QTest::addColumn<QString>("scenario");
        // Another user listens on the core's ports before the switch-on: it is refused, and the
        // attacker gets no connection.
        QTest::newRow("foreign listener before up") << u"foreign before"_s;
        // Another user starts listening while the helper waits for the core: nothing reaches it,
        // and the switch-on fails at once.
        QTest::newRow("foreign listener during up") << u"foreign during"_s;
        // A program keeps one UDP socket across a re-apply: its look-ups are still answered.
        QTest::newRow("UDP socket kept across re-apply") << u"udp kept"_s;
        // The relay's port of before the re-apply is never free for another user to answer on.
        QTest::newRow("foreign binder of an old port") << u"old port"_s;
        // Another user holds the name the lock used to be: switching on and the clean-up work, and
        // lock files killed helpers left do not pile up.
        QTest::newRow("squatted lock") << u"lock"_s;
        // `nft flush ruleset` (a firewall service's reload): the rules are back within a second.
        QTest::newRow("nft flush ruleset while on") << u"flush"_s;
        QTest::newRow("nft flush ruleset while blocked") << u"flush blocked"_s;
        // The UDP policy rules and route removed behind the helper's back (`ip rule flush`, a
        // network manager's reload): back within a second, once each.
        QTest::newRow("UDP rules and route removed while on") << u"udp routing removed"_s;
        // The block table removed and its name taken by another program's owned table: "down"
        // and the clean-up say the block is not lifted.
        QTest::newRow("down after the table was removed") << u"down removed"_s;
        // The relay stopped (SIGSTOP): the helper ends, taking the interception down.
        QTest::newRow("stopped child") << u"stopped child"_s;
        // The relay keeps nothing of the helper's: no way back to privileges, no inherited descriptor.
        QTest::newRow("child's privileges") << u"child privileges"_s;
        // The UDP relay keeps CAP_NET_RAW alone (for the sockets its answers leave from), nothing else.
        QTest::newRow("UDP relay's privileges") << u"udp relay privileges"_s;
        // Another user holds UDP on the core's SOCKS port, where the UDP relay's associations would
        // send the programs' datagrams: the switch-on is refused.
        QTest::newRow("foreign UDP socket on the SOCKS port") << u"foreign udp"_s;
        // A helper killed with a program's UDP socket open, its relay's port taken by another user
        // before a new helper's switch-on: the program's look-ups reach the new relay.
        QTest::newRow("old port after a crash") << u"crash"_s;
    }

    void cases()
    {
        QFETCH(QString, scenario);
        const uid_t user = m_uids[0], attacker = m_uids[1], other = m_uids[2];
        HelperBed bed(user);
        QVERIFY(bed.isUp());
        const QStringList corePorts{QString::number(kSocks), QString::number(kRedirect), QString::number(kLookup)};

        if (scenario == u"foreign before"_s) {
            QCOMPARE(bed.startStandIn(QStringList{u"attacker"_s} + corePorts, attacker), QByteArray("listening"));
            QVERIFY(bed.startStandIn(QStringList{u"core"_s} + corePorts, user) != "listening");
            QProcess *helper = bed.startHelper();
            QCOMPARE(answerTo(helper, kUp), QByteArray("error another user listens on one of the core's ports"));
            QVERIFY(bed.connectOut(other) != "attacker");
            return;
        }
        if (scenario == u"foreign during"_s) {
            QProcess *helper = bed.startHelper();
            helper->write(kUp + '\n');
            QTest::qWait(300);
            // While the helper waits for the core, a new connection is refused at once: neither
            // sent directly nor to whoever listens on the core's port.
            QCOMPARE(bed.connectOut(other), QByteArray("refused"));
            QCOMPARE(bed.startStandIn({u"attacker"_s, QString::number(kRedirect), QString::number(kLookup)}, attacker),
                     QByteArray("listening"));
            QVERIFY(bed.connectOut(other) != "attacker");
            QCOMPARE(answerTo(helper, {}), QByteArray("error another user listens on one of the core's ports"));
            return;
        }

        if (scenario == u"foreign udp"_s) {
            QCOMPARE(bed.startStandIn({u"udp-holder"_s, QString::number(kSocks)}, attacker), QByteArray("bound"));
            QCOMPARE(bed.startStandIn(QStringList{u"core"_s} + corePorts, user), "busy udp " + QByteArray::number(kSocks));
            QCOMPARE(answerTo(bed.startHelper(), kUp), QByteArray("error another user listens on one of the core's ports"));
            return;
        }

        QCOMPARE(bed.startStandIn(QStringList{u"core"_s} + corePorts, user), QByteArray("listening"));
        // And a lock file a killed helper of another namespace left (no one holds it).
        const QString staleLock = u"/run/korvel-vpn/system-helper-1.lock"_s;
        if (scenario == u"lock"_s) {
            QCOMPARE(bed.startStandIn({u"abstract"_s, u"korvel-vpn-system-helper"_s}, attacker), QByteArray("bound"));
            QVERIFY(QDir().mkpath(u"/run/korvel-vpn"_s));
            QFile stale(staleLock);
            QVERIFY(stale.open(QIODevice::WriteOnly));
        }
        QProcess *helper = bed.startHelper();
        const bool killSwitch = scenario == u"flush blocked"_s || scenario == u"down removed"_s;
        QCOMPARE(answerTo(helper, kUp + (killSwitch ? " killswitch=1" : "")), QByteArray("ok"));
        QCOMPARE(bed.connectOut(other), QByteArray("core"));

        if (scenario == u"crash"_s) {
            QProcess *asker = bed.start({u"/usr/bin/python3"_s, standIns(), u"asker"_s}, other);
            QCOMPARE(answerTo(asker, "ask"), QByteArray("192.0.2.1"));
            const QString before = bed.relayPort();
            QCOMPARE(::kill(pid_t(helper->processId()), SIGKILL), 0);
            QVERIFY(helper->waitForFinished(5000));
            // Its children died with it (their parent-death signal), their sockets with them.
            QCOMPARE(bed.startStandIn({u"attacker-udp"_s, before}, attacker), QByteArray("bound"));
            QCOMPARE(answerTo(bed.startHelper(), kUp), QByteArray("ok"));
            QCOMPARE(answerTo(asker, "ask"), QByteArray("192.0.2.1"));
        } else if (scenario == u"child privileges"_s) {
            QCOMPARE(childLeaks(firstChild(helper->processId())), QString());
        } else if (scenario == u"udp relay privileges"_s) {
            const QList<pid_t> pids = helperChildren(helper->processId());
            QCOMPARE(pids.size(), 3);
            // CAP_NET_RAW is capability 13.
            QCOMPARE(childLeaks(pids.last(), u"0000000000002000"_s), QString());
        } else if (scenario == u"udp kept"_s || scenario == u"old port"_s) {
            QProcess *asker = bed.start({u"/usr/bin/python3"_s, standIns(), u"asker"_s}, other);
            QCOMPARE(answerTo(asker, "ask"), QByteArray("192.0.2.1"));
            const QString before = bed.relayPort();
            QCOMPARE(answerTo(helper, kUp), QByteArray("ok"));
            if (scenario == u"old port"_s)
                QCOMPARE(bed.startStandIn({u"attacker-udp"_s, before}, attacker), QByteArray("busy " + before.toLatin1()));
            QCOMPARE(answerTo(asker, "ask"), QByteArray("192.0.2.1"));
        } else if (scenario == u"lock"_s) {
            QVERIFY(!QFile::exists(staleLock));
            QCOMPARE(answerTo(helper, "down"), QByteArray("ok"));
            helper->closeWriteChannel();
            QVERIFY(helper->waitForFinished(10000));
            QCOMPARE(bed.run({helperProgram(), u"--cleanup"_s}).exitCode, 0);
        } else if (scenario.startsWith(u"flush"_s)) {
            QCOMPARE(bed.run({u"nft"_s, u"flush"_s, u"ruleset"_s}).exitCode, 0);
            const QByteArray expected = killSwitch ? "table inet korvel_vpn\ntable inet korvel_vpn_block\n" : "table inet korvel_vpn\n";
            QTRY_COMPARE_WITH_TIMEOUT(bed.tables(), expected, 2000);
            QCOMPARE(bed.connectOut(other), QByteArray("core"));
        } else if (scenario == u"udp routing removed"_s) {
            const QByteArray on = bed.udpRouting();
            QCOMPARE(on.count("fwmark 0x6b76706e lookup 27510"), 2);
            QCOMPARE(on.count("local default dev lo"), 2);
            for (const QString &family : {u"-4"_s, u"-6"_s}) {
                QCOMPARE(bed.run({u"ip"_s, family, u"rule"_s, u"del"_s, u"pref"_s, u"27510"_s}).exitCode, 0);
                QCOMPARE(bed.run({u"ip"_s, family, u"route"_s, u"flush"_s, u"table"_s, u"27510"_s}).exitCode, 0);
            }
            QVERIFY(bed.udpRouting() != on);
            QTRY_COMPARE_WITH_TIMEOUT(bed.udpRouting(), on, 2000);
            QCOMPARE(answerTo(helper, "down"), QByteArray("ok"));
            QCOMPARE(bed.udpRouting().count("27510"), 0);
        } else if (scenario == u"down removed"_s) {
            // One transaction: the table never misses, so the helper has nothing to put back.
            bed.start({u"sh"_s, u"-c"_s,
                       u"(echo 'delete table inet korvel_vpn_block; add table inet korvel_vpn_block { flags owner ; }'; "
                       "exec sleep 60) | nft -i"_s},
                      0);
            QTRY_VERIFY_WITH_TIMEOUT(bed.run({u"nft"_s, u"list"_s, u"table"_s, u"inet"_s, u"korvel_vpn_block"_s})
                                         .output.contains("flags owner"),
                                     5000);
            QVERIFY(answerTo(helper, "down").startsWith("error "));
            helper->closeWriteChannel();
            QVERIFY(helper->waitForFinished(10000));
            QCOMPARE(bed.run({helperProgram(), u"--cleanup"_s}).exitCode, 4);
        } else if (scenario == u"stopped child"_s) {
            const pid_t relay = firstChild(helper->processId());
            QVERIFY(relay > 0);
            QCOMPARE(::kill(relay, SIGSTOP), 0);
            QVERIFY(helper->waitForFinished(3000));
            QCOMPARE(helper->exitCode(), 5);
            QCOMPARE(bed.tables(), QByteArray());
        }
    }

};

QTEST_GUILESS_MAIN(TestNetnsHelperOtherUsers)
#include "tst_netns_helper_other_users.moc"
