// Bodies of status-200 service replies: whatever the service sends is an object or a failure text
// that quotes nothing from the body.
#include "services/serverce.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray body(reinterpret_cast<const char *>(data), qsizetype(size));
    const korvel::DecodedReply reply = korvel::decodeServiceReply(body);
    if (reply.object.has_value() == !reply.failure.isEmpty())
        std::abort();
    if (!reply.failure.startsWith(QLatin1String("FormatException: ")) && !reply.object)
        std::abort();
    return 0;
}
