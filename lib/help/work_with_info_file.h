#pragma once

#include <QCoroTask>
#include <QMap>
#include <QString>

#include <functional>
#include <optional>

namespace korvel {

// A read key file: exactly one entry, "vless_link", whichever file was read.
using KeyInfo = QMap<QString, QString>;

inline constexpr auto kInfoFile = "info.txt";
inline constexpr auto kTokenFile = "token.txt";

// Removes the client's white space (ASCII controls 9-13, space, U+0085, U+00A0, U+1680, U+2000-U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000, U+FEFF) at both ends.
QString trimWhiteSpace(const QString &text);

// A key file's bytes as a record: nullopt when blank, larger than maxKeyFileBytes or not UTF-8.
inline constexpr qint64 maxKeyFileBytes = 64 * 1024;
[[nodiscard]] std::optional<KeyInfo> keyInfoFromBytes(const QByteArray &bytes);

// Whether a key file was stored, and why not when it was not (a system reason, for the user to act on).
struct SaveOutcome
{
    bool stored = false;
    QString reason;
    // The documents folder itself is unusable (none, not made, a link to nothing, not writable): no
    // key file can be stored there, not only this one.
    bool folderUnusable = false;
    // The documents folder it was to go to; empty when there is none.
    QString folder;
    explicit operator bool() const { return stored; }
};

// The two key files in the user's documents folder: "token.txt" (access key) and "info.txt" (access link).
class KeyFiles
{
public:
    // Answers the documents folder; throws when there is none.
    using FolderProvider = std::function<QCoro::Task<QString>()>;

    explicit KeyFiles(FolderProvider documentsFolder);

    // A record, or nullopt for a missing, blank, oversized, unreadable or non-UTF-8 file. Never throws.
    QCoro::Task<std::optional<KeyInfo>> checkAndGetInfo(QString fileName = QString::fromLatin1(kInfoFile)) const;

    // Replaces the file's whole content (writePrivateFile: owner-only, renamed over it, a link there
    // replaced, never followed). A documents folder that does not exist yet (a new user's, a minimal
    // desktop's) is made, open to its owner only; one that exists is left as it is. Never throws;
    // reports on the console and answers whether it stored, and why not.
    QCoro::Task<SaveOutcome> saveNameAndEmail(QString text, QString fileName = QString::fromLatin1(kInfoFile)) const;

private:
    FolderProvider m_documentsFolder;
};

} // namespace korvel
