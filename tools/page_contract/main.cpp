// page_contract: writes the contract between the page and the program (commands, their argument
// keys and replies, events and their payloads) as JSON Schema, from the command registrations
// themselves. The page's web/src/generated/contract.ts is generated from this output.
//
//   page_contract OUT.json
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <fstream>
#include <memory>

#include "commands/contract.hpp"
#include "commands/register.hpp"
#include "json/write.hpp"
#include "keychain/secret_store.hpp"

using namespace corvane;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: page_contract OUT.json\n");
    return 2;
  }
  boost::asio::io_context io;
  // Registration only records the commands; nothing runs, and no system store is opened.
  commands::Managed managed{
      .keychain = std::make_shared<keychain::Keychain>(std::make_shared<keychain::MemorySecretStore>())};
  commands::Dispatcher dispatcher(std::move(managed), io.get_executor());
  commands::register_app_commands(dispatcher);
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << json::serialize_pretty(commands::page_contract(dispatcher)) << '\n';
  out.close();
  if (!out) {
    std::fprintf(stderr, "page_contract: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
