// Bytes of "token.txt" / "info.txt" as anyone may have left them in the documents folder.
#include "work_with_info_file.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const auto info = korvel::keyInfoFromBytes(bytes);
    if (!info)
        return 0;
    // A record holds exactly one non-blank, already trimmed "vless_link".
    const QString link = info->value(QStringLiteral("vless_link"));
    if (info->size() != 1 || link.isEmpty() || korvel::trimWhiteSpace(link) != link)
        std::abort();
    return 0;
}
