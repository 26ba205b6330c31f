#pragma once

// The listed domains as the look-up relay matches them: a name is listed when it is one of them or
// lies below one ("www.vk.com" under "vk.com", anything under "ru").

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace korvel::helper {

class ListedNames
{
public:
    ListedNames() = default;
    explicit ListedNames(const std::vector<std::string> &domains) : m_domains(domains.begin(), domains.end()) {}

    [[nodiscard]] bool empty() const { return m_domains.empty(); }
    // name: lower case, no trailing dot. One look-up a label.
    [[nodiscard]] bool matches(std::string_view name) const;

private:
    std::unordered_set<std::string> m_domains;
};

} // namespace korvel::helper
