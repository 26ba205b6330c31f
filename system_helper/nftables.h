#pragma once

// nftables through its own library, in the helper's process: a transaction costs no program start,
// so a switch-on waits for its rules only as long as the kernel takes.

#include <optional>
#include <string>

struct nft_ctx;

namespace korvel::helper {

class Nftables
{
public:
    Nftables();
    ~Nftables();
    Nftables(const Nftables &) = delete;
    Nftables &operator=(const Nftables &) = delete;

    [[nodiscard]] bool isAvailable() const { return m_context != nullptr; }
    // Runs one transaction in nft's syntax: all of it takes effect, or none. nft's own message
    // goes to standard error.
    bool apply(const std::string &transaction);
    // True when the inet table of that name exists.
    [[nodiscard]] bool hasTable(const char *name);
    // nft's listing of the inet table of that name; nullopt when it is not there.
    [[nodiscard]] std::optional<std::string> listTable(const char *name);

private:
    struct Outcome
    {
        bool done = false;
        std::string message; // nft's error message
        std::string output;  // what a listing printed
    };
    Outcome run(const std::string &command);

    nft_ctx *m_context = nullptr;
};

} // namespace korvel::helper
