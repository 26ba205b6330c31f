#include "qr/barcode_decoder.h"
#include "qr/qr_scanner.h"

#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>

#include <QPainter>
#include <QSignalSpy>
#include <QTest>
#include <QVideoFrameFormat>
#include <QVideoSink>

#include <cstring>

using namespace Qt::StringLiterals;
using korvel::BarcodeDecoder;
using korvel::QrScanner;
using korvel::ScanThrottle;

namespace {

// A code drawn by ZXing's writer, black on white (or inverted), with a quiet zone.
QImage makeCode(ZXing::BarcodeFormat format, const QString &text, int width = 300, int height = 300,
                bool inverted = false)
{
    ZXing::MultiFormatWriter writer(format);
    writer.setMargin(10);
    if (format == ZXing::BarcodeFormat::QRCode)
        writer.setEncoding(ZXing::CharacterSet::UTF8);
    const ZXing::BitMatrix matrix = writer.encode(text.toStdWString(), width, height);
    QImage image(matrix.width(), matrix.height(), QImage::Format_Grayscale8);
    for (int y = 0; y < matrix.height(); ++y) {
        uchar *line = image.scanLine(y);
        for (int x = 0; x < matrix.width(); ++x)
            line[x] = (matrix.get(x, y) != inverted) ? 0 : 255;
    }
    return image;
}

// Two codes side by side on one picture.
QImage sideBySide(const QImage &left, const QImage &right)
{
    QImage image(left.width() + right.width() + 40, qMax(left.height(), right.height()) + 40,
                 QImage::Format_Grayscale8);
    image.fill(255);
    QPainter painter(&image);
    painter.drawImage(20, 20, left);
    painter.drawImage(20 + left.width(), 20, right);
    return image;
}

QVideoFrame frameOf(const QImage &source)
{
    const QImage image = source.convertToFormat(QImage::Format_ARGB32);
    QVideoFrame frame(QVideoFrameFormat(image.size(), QVideoFrameFormat::Format_BGRA8888));
    if (!frame.map(QVideoFrame::WriteOnly))
        return {};
    for (int y = 0; y < image.height(); ++y)
        std::memcpy(frame.bits(0) + y * frame.bytesPerLine(0), image.constScanLine(y), image.width() * 4);
    frame.unmap();
    return frame;
}

} // namespace

class QrDecoderTest : public QObject
{
    Q_OBJECT

private slots:
    void decodesFormats_data()
    {
        QTest::addColumn<QImage>("image");
        QTest::addColumn<QString>("expected"); // empty: nothing may be decoded
        const QString key = u"  sub-4711 key  "_s;
        QTest::newRow("QR code, text exactly as encoded") << makeCode(ZXing::BarcodeFormat::QRCode, key) << key;
        QTest::newRow("QR code, Cyrillic") << makeCode(ZXing::BarcodeFormat::QRCode, u"ключ-42"_s) << u"ключ-42"_s;
        QTest::newRow("Aztec") << makeCode(ZXing::BarcodeFormat::Aztec, u"aztec-1"_s) << u"aztec-1"_s;
        QTest::newRow("Data Matrix") << makeCode(ZXing::BarcodeFormat::DataMatrix, u"dm-2"_s) << u"dm-2"_s;
        QTest::newRow("PDF417") << makeCode(ZXing::BarcodeFormat::PDF417, u"pdf-3"_s, 400, 150) << u"pdf-3"_s;
        QTest::newRow("Code 128") << makeCode(ZXing::BarcodeFormat::Code128, u"C128-4"_s, 400, 120) << u"C128-4"_s;
        QTest::newRow("Code 39") << makeCode(ZXing::BarcodeFormat::Code39, u"C39-5"_s, 400, 120) << u"C39-5"_s;
        QTest::newRow("EAN-13") << makeCode(ZXing::BarcodeFormat::EAN13, u"4006381333931"_s, 400, 120) << u"4006381333931"_s;
        QTest::newRow("EAN-8") << makeCode(ZXing::BarcodeFormat::EAN8, u"96385074"_s, 300, 120) << u"96385074"_s;
        QTest::newRow("QR code wins over EAN-13 beside it")
            << sideBySide(makeCode(ZXing::BarcodeFormat::EAN13, u"4006381333931"_s, 400, 200),
                          makeCode(ZXing::BarcodeFormat::QRCode, u"qr-first"_s))
            << u"qr-first"_s;
        QTest::newRow("Codabar is not a scanned format") << makeCode(ZXing::BarcodeFormat::Codabar, u"A123456B"_s, 400, 120) << QString();
        QTest::newRow("inverted QR code is not tried") << makeCode(ZXing::BarcodeFormat::QRCode, key, 300, 300, true) << QString();
        QImage blank(320, 240, QImage::Format_Grayscale8);
        blank.fill(200);
        QTest::newRow("no code") << blank << QString();
    }

    void decodesFormats()
    {
        QFETCH(QImage, image);
        QFETCH(QString, expected);
        const std::optional<QString> text = BarcodeDecoder::decode(image);
        if (expected.isEmpty()) {
            QVERIFY2(!text.has_value(), qPrintable(text.value_or(QString())));
        } else {
            QVERIFY(text.has_value());
            QCOMPARE(*text, expected);
        }
    }

    void throttle()
    {
        ScanThrottle throttle;
        QVERIFY(throttle.offer(5000));   // the first at once
        QVERIFY(!throttle.offer(5999));
        QVERIFY(throttle.offer(6000));   // 1000 ms after the last delivery
        QVERIFY(!throttle.offer(6500));
        QVERIFY(!throttle.offer(6999));  // skipped offers do not move the window
        QVERIFY(throttle.offer(7000));
    }

    // Frames go through the worker one at a time; results are spaced by the injected clock.
    void decoderDeliversAtMostOncePerSecond()
    {
        qint64 now = 10'000;
        BarcodeDecoder decoder([&now] { return now; });
        QSignalSpy delivered(&decoder, &BarcodeDecoder::resultDelivered);
        QSignalSpy processed(&decoder, &BarcodeDecoder::frameProcessed);
        const QImage code = makeCode(ZXing::BarcodeFormat::QRCode, u"key-1"_s);
        QImage blank(320, 240, QImage::Format_Grayscale8);
        blank.fill(255);

        // Each step: the clock, the picture, whether the text may be delivered.
        const struct { qint64 at; bool withCode; bool deliver; } steps[] = {
            {10'000, true, true}, {10'400, true, false}, {10'999, true, false}, {11'000, true, true},
            {11'200, false, false}, {11'999, true, false}, {12'300, true, true},
        };
        int expectedDeliveries = 0;
        for (const auto &step : steps) {
            now = step.at;
            QVERIFY(decoder.submitImage(step.withCode ? code : blank));
            QVERIFY(processed.wait(10000));
            const QList<QVariant> args = processed.takeFirst();
            QCOMPARE(args.at(0).toBool(), step.withCode);
            QCOMPARE(args.at(1).toBool(), step.deliver);
            expectedDeliveries += step.deliver ? 1 : 0;
            QCOMPARE(delivered.size(), expectedDeliveries);
        }
        for (const QList<QVariant> &args : delivered)
            QCOMPARE(args.at(0).toString(), u"key-1"_s);
    }

    // A frame offered while another one is decoded is dropped, not queued.
    void busyDecoderSkipsFrames()
    {
        BarcodeDecoder decoder([] { return qint64(0); });
        QSignalSpy processed(&decoder, &BarcodeDecoder::frameProcessed);
        const QImage code = makeCode(ZXing::BarcodeFormat::QRCode, u"key-2"_s);
        QVERIFY(decoder.submitImage(code));
        QVERIFY(decoder.isBusy());
        QVERIFY(!decoder.submitImage(code));
        QVERIFY(!decoder.submitImage(code));
        QVERIFY(processed.wait(10000));
        QVERIFY(!decoder.isBusy());
        QCoreApplication::processEvents();
        QCOMPARE(processed.size(), 1);
        QVERIFY(decoder.submitImage(code));
        QVERIFY(processed.wait(10000));
    }

    // Destroying the decoder with a frame in work neither crashes nor delivers afterwards.
    void destroyedWhileDecoding()
    {
        int deliveries = 0;
        {
            BarcodeDecoder decoder;
            connect(&decoder, &BarcodeDecoder::resultDelivered, this, [&deliveries] { ++deliveries; });
            QVERIFY(decoder.submitImage(makeCode(ZXing::BarcodeFormat::QRCode, u"gone"_s, 800, 800)));
        }
        QCoreApplication::processEvents();
        QCOMPARE(deliveries, 0);
    }

    // Without a camera the scanner reports it, stays inactive, and still decodes what its sink shows.
    void scannerWithoutCamera()
    {
        QCOMPARE(QrScanner::pickCamera({}).isNull(), true);
        qint64 now = 0;
        QrScanner scanner(QList<QCameraDevice>{}, [&now] { return now; });
        QVERIFY(!scanner.cameraAvailable());
        QVERIFY(!scanner.isActive());

        QVideoSink sink;
        QSignalSpy sinkChanged(&scanner, &QrScanner::videoSinkChanged);
        scanner.setVideoSink(&sink);
        QCOMPARE(scanner.videoSink(), &sink);
        QCOMPARE(sinkChanged.size(), 1);

        QSignalSpy delivered(&scanner, &QrScanner::resultDelivered);
        QSignalSpy processed(scanner.decoder(), &BarcodeDecoder::frameProcessed);
        const QVideoFrame frame = frameOf(makeCode(ZXing::BarcodeFormat::QRCode, u"from-the-sink"_s));
        QVERIFY(frame.isValid());
        sink.setVideoFrame(frame);
        QVERIFY(processed.wait(10000));
        QCOMPARE(delivered.size(), 1);
        QCOMPARE(delivered.first().at(0).toString(), u"from-the-sink"_s);

        // The same code still in view half a second later is not delivered again.
        now = 500;
        sink.setVideoFrame(frameOf(makeCode(ZXing::BarcodeFormat::QRCode, u"from-the-sink"_s)));
        QVERIFY(processed.wait(10000));
        QCOMPARE(delivered.size(), 1);
    }
};

QTEST_MAIN(QrDecoderTest)
#include "tst_qr_decoder.moc"
