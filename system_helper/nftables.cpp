#include "nftables.h"

#include <nftables/libnftables.h>

#include <cstdio>
#include <string>
#include <utility>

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
    const Outcome outcome = run(transaction);
    if (!outcome.done && !outcome.message.empty())
        std::fprintf(stderr, "korvel-vpn-system-helper: nft: %s", outcome.message.c_str());
    return outcome.done;
}

bool Nftables::hasTable(const char *name)
{
    return run(std::string("list table inet ") + name).done;
}

std::optional<std::string> Nftables::listTable(const char *name)
{
    Outcome outcome = run(std::string("list table inet ") + name);
    if (!outcome.done)
        return std::nullopt;
    return std::move(outcome.output);
}

Nftables::Outcome Nftables::run(const std::string &command)
{
    if (!m_context)
        return {};
    Outcome outcome;
    outcome.done = nft_run_cmd_from_buffer(m_context, command.c_str()) == 0;
    // Reading the buffers empties them for the next command.
    const char *message = nft_ctx_get_error_buffer(m_context);
    const char *output = nft_ctx_get_output_buffer(m_context);
    outcome.message = message ? message : "";
    outcome.output = output ? output : "";
    return outcome;
}

} // namespace korvel::helper
