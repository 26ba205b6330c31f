#include "nftables.h"

#include <nftables/libnftables.h>

#include <cstdio>
#include <string>

namespace korvel::helper {

Nftables::Nftables()
    : m_context(nft_ctx_new(NFT_CTX_DEFAULT))
{
    // Kept for the caller to pass on: a question's answer or its "no such table" is no error.
    if (m_context) {
        nft_ctx_buffer_output(m_context);
        nft_ctx_buffer_error(m_context);
    }
}

Nftables::~Nftables()
{
    if (m_context)
        nft_ctx_free(m_context);
}

bool Nftables::apply(const std::string &transaction)
{
    const auto [done, message] = run(transaction);
    if (!done && !message.empty())
        std::fprintf(stderr, "korvel-vpn-system-helper: nft: %s", message.c_str());
    return done;
}

bool Nftables::hasTable(const char *name)
{
    return run(std::string("list table inet ") + name).first;
}

std::pair<bool, std::string> Nftables::run(const std::string &command)
{
    if (!m_context)
        return {false, {}};
    const bool done = nft_run_cmd_from_buffer(m_context, command.c_str()) == 0;
    // Reading the buffers empties them for the next command.
    const char *message = nft_ctx_get_error_buffer(m_context);
    nft_ctx_get_output_buffer(m_context);
    return {done, message ? message : ""};
}

} // namespace korvel::helper
