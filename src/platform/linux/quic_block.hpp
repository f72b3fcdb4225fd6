#pragma once
// The Linux form of the ad blocker's UDP 443 drop rule: one nftables table of our own, made in a
// single transaction that also replaces a stale copy, and never persisted (a reboot clears it).
#include "runtime/process.hpp"

#include <string>
#include <string_view>

namespace corvane::platform {

inline constexpr std::string_view kQuicTable = "corvane_quic";

// The `nft -f` transaction: declare the table (so the delete cannot fail on a clean system),
// delete it, and make it anew with an output hook dropping UDP to port 443.
std::string nft_quic_block_script();

// `nft -f <script_path>`: applies the transaction written to that file.
runtime::ProcessRequest nft_quic_block_request(const std::string& script_path);
// `nft delete table inet corvane_quic`.
runtime::ProcessRequest nft_quic_unblock_request();

}  // namespace corvane::platform
