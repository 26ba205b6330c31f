#include "network_resolver.h"

#include <fstream>
#include <sstream>

namespace korvel::helper {

namespace {

std::string contentsOf(const char *path)
{
    std::ifstream file(path);
    std::ostringstream text;
    // A resolv.conf is small; a huge one is not read past this.
    constexpr std::size_t kMaxRead = 65536;
    std::string line;
    while (text.tellp() < std::streamoff(kMaxRead) && std::getline(file, line))
        text << line << '\n';
    return text.str();
}

} // namespace

std::optional<Address> nameserverIn(const std::string &resolvConf)
{
    std::istringstream lines(resolvConf);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string keyword, value;
        if (!(words >> keyword >> value) || keyword != "nameserver")
            continue;
        // A scoped IPv6 address ("fe80::1%eth0") names an interface this helper does not follow.
        if (const auto address = usableAddress(value))
            return address;
    }
    return std::nullopt;
}

std::optional<Address> networkResolver()
{
    if (auto address = nameserverIn(contentsOf("/etc/resolv.conf")))
        return address;
    return nameserverIn(contentsOf("/run/systemd/resolve/resolv.conf"));
}

} // namespace korvel::helper
