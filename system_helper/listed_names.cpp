/*
 * Tries the whole name, then drops one leading label at a time, so "notvk.com" does not match
 * "vk.com".
 */
#include "listed_names.h"

namespace korvel::helper {

bool ListedNames::matches(std::string_view name) const
{
    while (!name.empty()) {
        if (m_domains.count(std::string(name)))
            return true;
        const std::size_t dot = name.find('.');
        if (dot == std::string_view::npos)
            return false;
        name.remove_prefix(dot + 1);
    }
    return false;
}

} // namespace korvel::helper
