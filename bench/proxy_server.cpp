// The ad blocker's proxy as the benchmark runs it: the engine loaded from a lists folder, our
// root made in a data folder, upstream trust from one PEM file (the benchmark's own CA), names
// from the system resolver (the namespace's hosts file), connections on THREADS event loops.
// Usage: bench_proxy_server LISTS_DIR DATA_DIR TRUST_PEM ADDRESS PORT THREADS
// Prints "listening" once it accepts, then serves until killed.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <iostream>
#include <thread>
#include <vector>

#include "adblock/cert_manager.hpp"
#include "adblock/engine.hpp"
#include "adblock/proxy.hpp"
#include "adblock/stats.hpp"

using namespace corvane;
namespace asio = boost::asio;

int main(int argc, char** argv) {
  if (argc != 7) {
    std::cerr << "usage: bench_proxy_server LISTS_DIR DATA_DIR TRUST_PEM ADDRESS PORT THREADS\n";
    return 2;
  }
  auto engine = std::make_shared<adblock::AdblockEngine>(argv[1]);
  const auto lines = engine->load_from_disk();
  if (!lines || *lines == 0) {
    std::cerr << "no lists in " << argv[1] << "\n";
    return 1;
  }
  auto root = adblock::CertManager::load_or_generate(argv[2]);
  if (!root) {
    std::cerr << root.error().describe() << "\n";
    return 1;
  }
  asio::io_context io;
  const asio::ip::tcp::endpoint listen(asio::ip::make_address(argv[4]), static_cast<std::uint16_t>(std::stoi(argv[5])));
  adblock::AdblockProxy proxy{root->cert_path, adblock::CertManager::key_path_for(root->cert_path), listen, engine,
                              std::make_shared<adblock::AdblockStats>(), mitm::UpstreamRoots::from_pem_file(argv[3]),
                              mitm::Resolver(), static_cast<std::size_t>(std::max(1, std::stoi(argv[6])))};
  proxy.allow_loopback_upstream = true;  // every origin of the benchmark is on loopback
  runtime::Watch<adblock::ProxyStartState> started;
  asio::co_spawn(io, adblock::run_proxy_task(std::move(proxy), started), asio::detached);
  std::thread reporter([&] {
    while (!started.get()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (*started.get()) {
      std::cout << "listening " << root->cert_path.string() << " lines=" << *lines << std::endl;
    } else {
      std::cout << "failed " << started.get()->error().describe() << std::endl;
      std::_Exit(1);
    }
  });
  io.run();
  reporter.join();
}
