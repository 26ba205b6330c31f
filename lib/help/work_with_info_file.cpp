#include "work_with_info_file.h"

#include "read_bounded_file.h"

#include "korvel/engine/Console.h"
#include "korvel/engine/PrivateFiles.h"

#include <QStringDecoder>

using namespace Qt::StringLiterals;

namespace korvel {

namespace {

bool isClientWhiteSpace(char16_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F
        || c == 0x3000 || c == 0xFEFF;
}

} // namespace

QString trimWhiteSpace(const QString &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isClientWhiteSpace(text.at(begin).unicode()))
        ++begin;
    while (end > begin && isClientWhiteSpace(text.at(end - 1).unicode()))
        --end;
    return text.mid(begin, end - begin);
}

std::optional<KeyInfo> keyInfoFromBytes(const QByteArray &bytes)
{
    // A key or a link is short; anything larger is not a key file of ours.
    if (bytes.size() > maxKeyFileBytes)
        return std::nullopt;
    // Strict decoding; the byte-order mark is kept in the text and trimmed as white space.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    const QString trimmed = trimWhiteSpace(text);
    if (trimmed.isEmpty())
        return std::nullopt;
    return KeyInfo{{u"vless_link"_s, trimmed}};
}

KeyFiles::KeyFiles(FolderProvider documentsFolder)
    : m_documentsFolder(std::move(documentsFolder))
{
}

QCoro::Task<std::optional<KeyInfo>> KeyFiles::checkAndGetInfo(QString fileName) const
{
    QString folder;
    try {
        folder = co_await m_documentsFolder();
    } catch (...) {
        co_return std::nullopt;
    }
    const auto bytes = readBoundedFile(folder + u'/' + fileName, maxKeyFileBytes);
    if (!bytes)
        co_return std::nullopt;
    co_return keyInfoFromBytes(*bytes);
}

QCoro::Task<bool> KeyFiles::saveNameAndEmail(QString text, QString fileName) const
{
    QString path;
    try {
        const QString folder = co_await m_documentsFolder();
        path = folder + u'/' + fileName;
    } catch (const std::exception &e) {
        consoleLine(u"Ошибка при сохранении данных: "_s + QString::fromStdString(e.what()));
        co_return false;
    }

    // Written whole and atomically, without waiting for the disk.
    QString reason;
    if (!writePrivateFile(path, text.toUtf8(), &reason, Durability::cached)) {
        consoleLine(u"Ошибка при сохранении данных: "_s + reason);
        co_return false;
    }
    consoleLine(u"Данные успешно сохранены в "_s + path);
    co_return true;
}

} // namespace korvel
