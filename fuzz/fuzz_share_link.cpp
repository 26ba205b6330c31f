// Share links from the user (typed, pasted, scanned or read from "info.txt") through the parser,
// the desktop conversion and the whole build of the core configuration.
#include "korvel/tunnel/convert_mobile_to_desktop.h"
#include "korvel/tunnel/errors.h"
#include "korvel/tunnel/vless_link_parser.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>

using namespace Qt::StringLiterals;

namespace {

// Whatever the input, a configuration that comes out must be a JSON object.
void requireJsonObject(const QString &text)
{
    const auto document = nlohmann::json::parse(text.toStdString(), nullptr, false);
    if (document.is_discarded() || !document.is_object())
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    using korvel::tunnel::InvalidLinkError;
    using korvel::tunnel::TunnelError;

    try {
        const auto link = korvel::tunnel::VlessLink::parse(text);
        const QString full = link.fullConfiguration();
        requireJsonObject(full);
        requireJsonObject(korvel::tunnel::convertMobileToDesktop(full));
    } catch (const InvalidLinkError &) {
    } catch (const TunnelError &) {
    }

    // The converter also meets documents that did not come from the parser.
    try {
        requireJsonObject(korvel::tunnel::convertMobileToDesktop(text));
    } catch (const TunnelError &) {
    }

    try {
        requireJsonObject(korvel::tunnel::buildCoreConfiguration(text, u"203.0.113.7"_s));
    } catch (const InvalidLinkError &) {
    } catch (const TunnelError &) {
    }
    return 0;
}
