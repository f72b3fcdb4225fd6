/*
 * Builds the nftables script that installs the UDP 443 drop table, and the nft requests that apply
 * it from a file and delete the table again.
 */
#include "platform/linux/quic_block.hpp"

namespace corvane::platform {

std::string nft_quic_block_script() {
  const std::string table = "table inet " + std::string(kQuicTable);
  return table + "\n" +
         "delete " + table + "\n" +
         table + " {\n"
         "  chain output {\n"
         "    type filter hook output priority 0; policy accept;\n"
         "    udp dport 443 drop\n"
         "  }\n"
         "}\n";
}

runtime::ProcessRequest nft_quic_block_request(const std::string& script_path) {
  runtime::ProcessRequest r;
  r.program = "nft";
  r.args = {"-f", script_path};
  return r;
}

// nft reports an error when the table does not exist, for example after a reboot or a second
// unblock.
runtime::ProcessRequest nft_quic_unblock_request() {
  runtime::ProcessRequest r;
  r.program = "nft";
  r.args = {"delete", "table", "inet", std::string(kQuicTable)};
  return r;
}

}  // namespace corvane::platform
