// The stand-in backend as a program, for `make demo` and shell-driven tests:
//   standin_backend [--address 127.0.0.1] [--port N] [--config FILE] [--port-file FILE]
//                   [--anon-key K] [--server-public-key K] [--endpoint IP:PORT]
//                   [--assigned-ip IP] [--dns "A, B"] [--bonding-port N]
// Flags override the configuration file. It serves until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "standin_backend/backend.hpp"

using corvane::standin::StandinBackend;
using corvane::standin::StandinConfig;

namespace {

int usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s [--address A] [--port N] [--config FILE] [--port-file FILE] [--anon-key K]\n"
               "          [--server-public-key K] [--endpoint IP:PORT] [--assigned-ip IP] [--dns LIST]\n"
               "          [--bonding-port N]\n",
               argv0);
  return 2;
}

bool parse_port(const std::string& s, long& out) {
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || v < 0 || v > 65535) return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string address = "127.0.0.1", config_file, port_file;
  long port = 0;
  std::vector<std::pair<std::string, std::string>> overrides;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") return usage(argv[0]);
    if (i + 1 >= argc) return usage(argv[0]);
    std::string v = argv[++i];
    if (a == "--address") address = v;
    else if (a == "--port") {
      if (!parse_port(v, port)) return usage(argv[0]);
    } else if (a == "--config") config_file = v;
    else if (a == "--port-file") port_file = v;
    else overrides.emplace_back(a, v);
  }

  StandinConfig config;
  if (!config_file.empty()) {
    auto c = StandinConfig::from_file(config_file);
    if (!c) {
      std::fprintf(stderr, "standin_backend: %s\n", c.error().c_str());
      return 1;
    }
    config = std::move(*c);
  }
  for (auto& [k, v] : overrides) {
    if (k == "--anon-key") config.anon_key = v;
    else if (k == "--server-public-key") config.tunnel.server_public_key = v;
    else if (k == "--endpoint") config.tunnel.endpoint = v;
    else if (k == "--assigned-ip") config.tunnel.assigned_ip = v;
    else if (k == "--dns") config.tunnel.dns = v;
    else if (k == "--bonding-port") {
      long p = 0;
      if (!parse_port(v, p)) return usage(argv[0]);
      config.tunnel.bonding_port = static_cast<std::uint16_t>(p);
    } else {
      return usage(argv[0]);
    }
  }

  // Signals are taken synchronously by a thread of their own, which stops the server.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  StandinBackend backend(std::move(config));
  auto started = backend.start(address, static_cast<std::uint16_t>(port));
  if (!started) {
    std::fprintf(stderr, "standin_backend: %s\n", started.error().c_str());
    return 1;
  }
  if (!port_file.empty()) {
    std::string tmp = port_file + ".tmp";
    std::ofstream(tmp) << *started << "\n";
    std::rename(tmp.c_str(), port_file.c_str());
  }
  std::printf("standin_backend listening on http://%s:%u\n", address.c_str(), static_cast<unsigned>(*started));
  std::fflush(stdout);

  int sig = 0;
  sigwait(&set, &sig);
  backend.stop();
  return 0;
}
