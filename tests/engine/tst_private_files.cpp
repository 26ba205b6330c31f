// The files and the folder that hold the user's secrets: what is refused, and what is left behind.
#include "korvel/engine/PrivateFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <utility>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

// Lets the type be a column of test data. The macro specialises a Qt template, so it stands
// outside any namespace and names the type in full.
Q_DECLARE_METATYPE(korvel::Durability)

using namespace korvel;
using namespace Qt::StringLiterals;

namespace {

// Permission bits of a path itself, a link not followed (-1 when nothing is there).
int modeOf(const QString &path)
{
    // lstat() describes a link itself, where stat() would report the mode of its target and hide
    // whether the link is still there.
    struct stat info{};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    // Drops the file type and keeps the permission, setuid, setgid and sticky bits: a folder's
    // 040700 becomes 0700.
    return int(info.st_mode & 07777);
}

// The mode is set by a separate chmod() because the umask limits what mkpath() creates: under 077
// a folder meant to be 0755 would already be 0700.
bool makeFolder(const QString &path, int mode)
{
    return QDir().mkpath(path) && ::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0;
}

// A file that cannot be opened gives the same empty bytes as an empty one; the callers expect
// content, so either fails their comparison.
QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestPrivateFiles : public QObject
{
    Q_OBJECT

private slots:
    // Each "found" text is matched by a branch in privateFolder(). A new one needs its own branch
    // there, or the path stays empty as in the first row.
    void privateFolder_data()
    {
        QTest::addColumn<QString>("found");  // what is at the path before
        QTest::addColumn<QString>("reason"); // part of the refusal; empty when the folder is taken
        QTest::newRow("nothing yet") << u"nothing"_s << QString();
        QTest::newRow("a folder open to others") << u"open folder"_s << QString();
        QTest::newRow("a link to a folder") << u"link"_s << u"symbolic link"_s;
        QTest::newRow("a dangling link") << u"dangling link"_s << u"symbolic link"_s;
        QTest::newRow("a file") << u"file"_s << u"not a folder"_s;
        QTest::newRow("another user's folder") << u"foreign folder"_s << u"another user"_s;
    }

    // The support folder is used only when it is a real folder of this user's, and is left 0700.
    void privateFolder()
    {
        QFETCH(QString, found);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(u"support"_s);
        const QString elsewhere = dir.filePath(u"elsewhere"_s);
        if (found == u"open folder"_s) {
            QVERIFY(makeFolder(path, 0755));
        } else if (found == u"link"_s) {
            QVERIFY(makeFolder(elsewhere, 0755));
            QVERIFY(QFile::link(elsewhere, path));
        } else if (found == u"dangling link"_s) {
            // The target is never created, so anything found there later was made through the
            // link.
            QVERIFY(QFile::link(elsewhere, path));
        } else if (found == u"file"_s) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
        } else if (found == u"foreign folder"_s) {
            // Giving a folder away needs root, so for other users this row is skipped rather than
            // failed.
            if (::geteuid() != 0)
                QSKIP("only root can give a folder to another user");
            const passwd *nobody = ::getpwnam("nobody");
            QVERIFY(nobody);
            QVERIFY(makeFolder(path, 0755));
            // Root could still use this folder, so the refusal must come from comparing the owner
            // and not from a failed access.
            QCOMPARE(::chown(QFile::encodeName(path).constData(), nobody->pw_uid, nobody->pw_gid), 0);
        }
        // For a link this is the link's own mode, so a change to its target does not show here and
        // is checked separately below.
        const int modeBefore = modeOf(path);

        QString error;
        const bool taken = makePrivateFolder(path, &error);
        if (reason.isEmpty()) {
            QVERIFY2(taken, qPrintable(error));
            QCOMPARE(modeOf(path), 0700);
            return;
        }
        QVERIFY(!taken);
        QVERIFY2(error.contains(reason), qPrintable(error));
        // Refused means untouched: no mode changed through a link, and nothing made behind it.
        QCOMPARE(modeOf(path), modeBefore);
        // A chmod() that followed the link would have turned the target's 0755 into 0700.
        if (found == u"link"_s)
            QCOMPARE(modeOf(elsewhere), 0755);
        if (found == u"dangling link"_s)
            QVERIFY(!QFileInfo::exists(elsewhere));
    }

    // Three ways of writing times three starting states give nine rows, named like "cached, new".
    void privateFile_data()
    {
        QTest::addColumn<Durability>("durability");
        QTest::addColumn<QString>("found"); // what is at the path before
        const std::pair<Durability, const char *> ways[] = {
            {Durability::synced, "synced"}, {Durability::cached, "cached"}, {Durability::scratch, "scratch"}};
        for (const auto &[durability, how] : ways) {
            QTest::addRow("%s, new", how) << durability << u"nothing"_s;
            QTest::addRow("%s, a longer file open to all", how) << durability << u"file"_s;
            QTest::addRow("%s, a link to another file", how) << durability << u"link"_s;
        }
    }

    // Either way of writing leaves exactly the new bytes, owner-only, no temporary file, and a link
    // planted at the path replaced rather than written through.
    void privateFile()
    {
        QFETCH(Durability, durability);
        QFETCH(QString, found);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(u"settings.json"_s);
        const QString elsewhere = dir.filePath(u"elsewhere"_s);
        // 56 bytes against the 12 that are written: overwriting in place without truncating would
        // leave 44 old bytes behind.
        const QByteArray old = "an older and much longer content that must leave no tail";
        if (found == u"file"_s || found == u"link"_s) {
            // In the link row the old content goes into the target, and the link is made only
            // afterwards.
            QFile file(found == u"link"_s ? elsewhere : path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(old), old.size());
            file.close();
            // Qt's flags use one hex digit each for owner, user, group and others; 6 is read and
            // write, so the file starts as 0666.
            QVERIFY(file.setPermissions(QFileDevice::Permissions(0x6666)));
        }
        if (found == u"link"_s)
            QVERIFY(QFile::link(elsewhere, path));

        QString error;
        QVERIFY2(writePrivateFile(path, "{\"new\":true}", &error, durability), qPrintable(error));
        QCOMPARE(contentOf(path), QByteArray("{\"new\":true}"));
        // The mode is read without following links, so 0600 also shows that a regular file has
        // taken the link's place.
        QCOMPARE(modeOf(path), 0600);
        if (found == u"link"_s)
            QCOMPARE(contentOf(elsewhere), old);
        // Hidden and System are included so that a leftover temporary file with a leading dot or a
        // broken link would be counted.
        const QStringList left = QDir(dir.path()).entryList(QDir::Files | QDir::System | QDir::Hidden);
        // The link row also has the file the link pointed to, hence 2.
        QCOMPARE(left.size(), found == u"link"_s ? 2 : 1);
    }

    void privateFileInMissingFolder_data()
    {
        QTest::addColumn<bool>("synced");
        QTest::newRow("synced") << true;
        QTest::newRow("cached") << false;
    }

    // A missing parent folder is an error for the caller to see: the write fails with a message
    // and does not create the folder on the way.
    void privateFileInMissingFolder()
    {
        QFETCH(bool, synced);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(u"gone/settings.json"_s);
        QString error;
        QVERIFY(!writePrivateFile(path, "x", &error, synced ? Durability::synced : Durability::cached));
        QVERIFY(!error.isEmpty());
        QVERIFY(!QFileInfo::exists(dir.filePath(u"gone"_s)));
    }
};

QTEST_GUILESS_MAIN(TestPrivateFiles)
#include "tst_private_files.moc"
