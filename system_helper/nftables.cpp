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
    if (!m_context)
        return false;
    const bool applied = nft_run_cmd_from_buffer(m_context, transaction.c_str()) == 0;
    // Reading the buffers empties them.
    const char *message = nft_ctx_get_error_buffer(m_context);
    nft_ctx_get_output_buffer(m_context);
    if (!applied && message && *message)
        std::fprintf(stderr, "korvel-vpn-system-helper: nft: %s", message);
    return applied;
}

bool Nftables::hasTable(const char *name)
{
    if (!m_context)
        return false;
    const bool exists = nft_run_cmd_from_buffer(m_context, (std::string("list table inet ") + name).c_str()) == 0;
    nft_ctx_get_error_buffer(m_context);
    nft_ctx_get_output_buffer(m_context);
    return exists;
}

} // namespace korvel::helper
