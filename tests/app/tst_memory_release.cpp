// The release of the allocator's free memory after a burst of work: one release per burst, and the
// memory freed in the middle of the heap really leaves the process.
#include "platform/memory_release.h"

#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include <memory>
#include <vector>

using namespace std::chrono_literals;

namespace {

// VmRSS of this process in KiB.
qint64 residentKib()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

} // namespace

class TestMemoryRelease : public QObject
{
    Q_OBJECT

private slots:
    void oneReleaseAfterTheLastRequest()
    {
        korvel::MemoryRelease release(nullptr, 100ms);
        QSignalSpy released(&release, &korvel::MemoryRelease::released);
        // A burst of requests (a switch-on settling, then the tray and the page reacting).
        for (int request = 0; request < 3; ++request) {
            release.releaseSoon();
            QTest::qWait(20);
        }
        QTRY_COMPARE(released.count(), 1);
        QTest::qWait(300);
        QCOMPARE(released.count(), 1);
        // A later burst gets its own.
        release.releaseSoon();
        QTRY_COMPARE(released.count(), 2);
    }

    void memoryFreedInTheMiddleOfTheHeapLeaves()
    {
#if defined(__SANITIZE_ADDRESS__) || defined(Q_OS_MACOS)
        QSKIP("measured for the glibc allocator");
#endif
        // 16 MiB in blocks below the allocator's mapping threshold (from the heap), with a block
        // after them that stays, so the heap's top cannot shrink by itself when they are freed.
        constexpr size_t blockSize = 64 * 1024;
        std::vector<std::unique_ptr<char[]>> blocks;
        for (int block = 0; block < 256; ++block) {
            blocks.emplace_back(new char[blockSize]);
            std::fill_n(blocks.back().get(), blockSize, char(block));
        }
        const auto pin = std::make_unique<char[]>(blockSize);
        std::fill_n(pin.get(), blockSize, 'p');
        blocks.clear();
        const qint64 before = residentKib();
        QVERIFY(before > 0);

        QVERIFY(korvel::releaseFreedMemory());
        const qint64 after = residentKib();
        QVERIFY2(before - after >= 12 * 1024,
                 qPrintable(QStringLiteral("resident %1 KiB before, %2 KiB after").arg(before).arg(after)));
    }
};

QTEST_GUILESS_MAIN(TestMemoryRelease)
#include "tst_memory_release.moc"
