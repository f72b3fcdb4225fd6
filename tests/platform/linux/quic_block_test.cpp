/*
 * Checks the nft requests and the QUIC block script without running nft. The script must start by
 * declaring the table, then delete it, then recreate it with an output hook that drops UDP port
 * 443.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/linux/quic_block.hpp"

namespace {

using namespace corvane::platform;

// Brackets mark where each argument starts and ends, so a path containing a space cannot pass for
// two arguments.
std::string command_line(const corvane::runtime::ProcessRequest& r) {
  std::string s = r.program;
  for (const auto& a : r.args) s += " [" + a + "]";
  return s;
}

TEST(NftQuicBlock, ArgumentLists) {
  const std::vector<std::pair<corvane::runtime::ProcessRequest, std::string>> table = {
      {nft_quic_block_request("/var/lib/corvane/adblock/quic.nft"),
       "nft [-f] [/var/lib/corvane/adblock/quic.nft]"},
      {nft_quic_unblock_request(), "nft [delete] [table] [inet] [corvane_quic]"},
  };
  for (const auto& [request, expected] : table) EXPECT_EQ(command_line(request), expected);
}

TEST(NftQuicBlock, OneTransactionReplacingAStaleTable) {
  auto script = nft_quic_block_script();
  // The bare declaration at offset 0 gives the delete a table to remove even on a fresh system.
  auto first = script.find("table inet corvane_quic\n");
  auto del = script.find("delete table inet corvane_quic\n");
  auto make = script.find("table inet corvane_quic {");
  ASSERT_EQ(first, 0u);
  ASSERT_NE(del, std::string::npos);
  ASSERT_NE(make, std::string::npos);
  EXPECT_LT(del, make);
  EXPECT_NE(script.find("hook output"), std::string::npos);
  EXPECT_NE(script.find("udp dport 443 drop"), std::string::npos);
}

}  // namespace
