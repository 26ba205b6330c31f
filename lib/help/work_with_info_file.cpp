#include "work_with_info_file.h"

#include "read_bounded_file.h"

#include "korvel/engine/Console.h"
#include "korvel/engine/PrivateFiles.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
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

// Why no file can be made in the folder (with this process's own rights, as the write will use
// them); empty when one can.
QString folderProblem(const QString &folder)
{
    const QByteArray name = QFile::encodeName(folder);
    struct stat info{};
    if (::stat(name.constData(), &info) != 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    if (!S_ISDIR(info.st_mode))
        return u"it is not a folder"_s;
    if (::faccessat(AT_FDCWD, name.constData(), W_OK | X_OK, AT_EACCESS) != 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    return {};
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

QCoro::Task<SaveOutcome> KeyFiles::saveNameAndEmail(QString text, QString fileName) const
{
    QString folder;
    const auto failed = [&folder](const QString &reason, bool folderUnusable) {
        consoleLine(u"Ошибка при сохранении данных: "_s + reason);
        return SaveOutcome{false, reason, folderUnusable, folder};
    };
    try {
        folder = co_await m_documentsFolder();
    } catch (const std::exception &e) {
        co_return failed(QString::fromStdString(e.what()), true);
    }
    if (folder.isEmpty())
        co_return failed(u"there is no documents folder"_s, true);

    QString reason;
    // Only a folder that is not there at all is made: a link is never followed or replaced here.
    const QFileInfo entry(folder);
    if (!entry.exists() && !entry.isSymLink() && !makePrivateFolder(folder, &reason))
        co_return failed(reason, true);
    if (const QString unusable = folderProblem(folder); !unusable.isEmpty())
        co_return failed(unusable, true);

    // Written whole and atomically, without waiting for the disk.
    const QString path = folder + u'/' + fileName;
    if (!writePrivateFile(path, text.toUtf8(), &reason, Durability::cached))
        co_return failed(reason, false);
    consoleLine(u"Данные успешно сохранены в "_s + path);
    co_return SaveOutcome{true, {}, false, folder};
}

} // namespace korvel
