// tunnel_harness: brings a tunnel up from flags, stays up until SIGINT/SIGTERM, then takes it
// down. Test and benchmark tool; talks only to the endpoint it is given.
//
//   client:    --private-key-file F --peer-public-key B64 --endpoint IP:PORT --assigned-ip A
//              [--dns a,b] [--resolv-conf P --resolv-backup P --resolved-socket P]
//              [--stats-interval-ms N] [--cycles N --cycle-check "prog args…"]
//              [--dns-filter-block F [--dns-filter-allow F] [--dns-filter-exempt F]]
//              (lists of names, one a line; standard input takes "dns-filter on|off")
//              [--bonding-mode Speed|Redundant|Quality --bonding-port N --bonding-token UUID]
//              [--session-id UUID]
//              (bonded: each STATS line also carries the reorder counters late, duplicate,
//              gaps, resyncs, held, hold_avg_us, hold_max_us, and is followed by
//              "CHANNELS <the channel table's snapshot as JSON>"; standard input takes
//              "toggle ID on|off" and "mode NAME", answered with "TOGGLED ID on|off" and
//              "MODE NAME" or "MODE FAILED NAME")
//   clean-up:  --clean-stale [--resolv-conf P --resolv-backup P --resolved-socket P --tunnel-record P]
//              (what the application does at start: undo what a killed client left behind)
//   responder: --responder [--listen-address IP] --listen-port N --private-key-file F --peer-public-key B64
//              --assigned-ip A
#include "app_error/app_error.hpp"
#include "dns_filter/mod.hpp"
#include "json/codec.hpp"
#include "log/log.hpp"
#include "runtime/process.hpp"
#include "runtime/runtime.hpp"
#include "text/trim.hpp"
#include "tunnel/derive.hpp"
#include "tunnel/packet_loop.hpp"
#include "tunnel/tunnel_device.hpp"
#include "tunnel/tunnel_manager.hpp"
#include "wireguard/keys.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <deque>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using namespace corvane;
using namespace std::chrono_literals;

namespace {

struct Args {
  std::map<std::string, std::string> kv;
  bool has(const std::string& k) const { return kv.count(k) > 0; }
  std::string get(const std::string& k, std::string def = {}) const {
    auto it = kv.find(k);
    return it == kv.end() ? def : it->second;
  }
};

[[noreturn]] void die(const std::string& msg) {
  std::cerr << "tunnel_harness: " << msg << std::endl;
  std::exit(2);
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, sep)) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

ip::udp::endpoint parse_endpoint(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) die("endpoint needs a port: " + text);
  std::string host = text.substr(0, colon);
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto addr = ip::make_address(host, ec);
  if (ec) die("bad endpoint address: " + host);
  return {addr, static_cast<unsigned short>(std::stoi(text.substr(colon + 1)))};
}

// A failure as the application's window would word it ("Tunnel error: ..."), which the
// namespace tests look for.
std::string page_text(const Error& e) { return errors::AppError::from(e).message(); }

wireguard::SecretKey read_private_key(const std::string& path) {
  std::ifstream f(path);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto key = wireguard::secret_key_from_base64(text::trim(text));
  if (!key) die("private key: " + key.error().describe());
  return *key;
}

// Set once in main before any thread starts.
std::shared_ptr<dns_filter::DnsFilter> g_dns_filter;

void print_stats(const state::ConnectionStats& s, const tunnel::bonding::BondingLayer* bonding = nullptr) {
  std::printf("STATS bytes_tx=%llu bytes_rx=%llu duration_secs=%llu",
              static_cast<unsigned long long>(s.bytes_tx), static_cast<unsigned long long>(s.bytes_rx),
              static_cast<unsigned long long>(s.duration_secs));
  if (bonding) {
    const auto r = bonding->reorder_stats();
    std::printf(" late=%llu duplicate=%llu gaps=%llu resyncs=%llu held=%llu hold_avg_us=%llu hold_max_us=%llu",
                static_cast<unsigned long long>(r.late), static_cast<unsigned long long>(r.duplicate),
                static_cast<unsigned long long>(r.gaps), static_cast<unsigned long long>(r.resyncs),
                static_cast<unsigned long long>(r.held),
                static_cast<unsigned long long>(r.held ? r.hold_time_total_us / r.held : 0),
                static_cast<unsigned long long>(r.hold_time_max_us));
  }
  std::printf("\n");
  if (g_dns_filter)
    std::printf("DNSFILTER query_count=%llu blocked_count=%llu\n",
                static_cast<unsigned long long>(g_dns_filter->query_count->load()),
                static_cast<unsigned long long>(g_dns_filter->blocked_count->load()));
  std::fflush(stdout);
}

dns_filter::DomainSet read_domain_list(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) die("cannot read " + path);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto set = dns_filter::parse_domain_list(text);
  if (!set) die(path + ": " + set.error().describe());
  return std::move(*set);
}

std::shared_ptr<dns_filter::DnsFilter> dns_filter_from(const Args& a) {
  if (!a.has("dns-filter-block")) {
    if (a.has("dns-filter-allow") || a.has("dns-filter-exempt")) die("--dns-filter-allow/-exempt need --dns-filter-block");
    return nullptr;
  }
  auto filter = std::make_shared<dns_filter::DnsFilter>(
      read_domain_list(a.get("dns-filter-block")),
      a.has("dns-filter-allow") ? read_domain_list(a.get("dns-filter-allow")) : dns_filter::DomainSet{},
      a.has("dns-filter-exempt") ? read_domain_list(a.get("dns-filter-exempt")) : dns_filter::DomainSet{});
  return filter;
}

// Lines of standard input. "dns-filter on|off" is handled as it is read; the rest waits for the
// client's loop (they act on the tunnel manager, which lives there).
struct InputLines {
  std::mutex m;
  std::deque<std::string> lines;
  runtime::Watch<bool> arrived{false};

  std::vector<std::string> take() {
    std::lock_guard lk(m);
    std::vector<std::string> out(lines.begin(), lines.end());
    lines.clear();
    return out;
  }
};
// Created in main before any thread starts.
std::shared_ptr<InputLines> g_input;

void read_input() {
  std::thread([input = g_input] {
    for (std::string line; std::getline(std::cin, line);) {
      if (line == "dns-filter on" || line == "dns-filter off") {
        if (!g_dns_filter) continue;
        const bool on = line == "dns-filter on";
        g_dns_filter->enabled->store(on);
        std::printf("DNSFILTER %s\n", on ? "on" : "off");
        std::fflush(stdout);
        continue;
      }
      {
        std::lock_guard lk(input->m);
        input->lines.push_back(line);
      }
      input->arrived.send(true);
    }
  }).detach();
}

// "toggle ID on|off" and "mode NAME" on the bonded connection.
asio::awaitable<void> run_command(tunnel::TunnelManager& manager, const std::string& line) {
  const auto words = split(line, ' ');
  if (words.size() == 3 && words[0] == "toggle" && (words[2] == "on" || words[2] == "off")) {
    const auto id = static_cast<std::uint16_t>(std::stoul(words[1]));
    if (const auto& table = manager.channel_table()) {
      auto g = co_await table->write();
      g->set_enabled(id, words[2] == "on");
    }
    std::printf("TOGGLED %u %s\n", id, words[2].c_str());
  } else if (words.size() == 2 && words[0] == "mode") {
    const auto number = tunnel::bonding_mode_number(words[1]);
    const auto& layer = manager.bonding_layer();
    if (number && layer && layer->set_mode(*number)) {
      std::printf("MODE %s\n", words[1].c_str());
    } else {
      std::printf("MODE FAILED %s\n", words[1].c_str());
    }
  } else if (!line.empty()) {
    std::printf("UNKNOWN COMMAND %s\n", line.c_str());
  }
  std::fflush(stdout);
}

// The bonded connection's channel table, after its STATS line.
asio::awaitable<void> print_bonding(tunnel::TunnelManager& manager) {
  const auto& layer = manager.bonding_layer();
  if (!layer) co_return;
  std::vector<tunnel::bonding::ChannelStatus> snapshot;
  {
    auto g = co_await layer->channels()->read();
    snapshot = g->snapshot();
  }
  std::printf("CHANNELS %s\n", json::to_json(snapshot).c_str());
  std::fflush(stdout);
}

// Prints the statistics every `period` until SIGINT or SIGTERM. The signal sets a watched flag
// once; racing the signal wait itself against the timer could lose a signal that arrives while
// the losing wait is being cancelled.
asio::awaitable<void> wait_for_signal_or(asio::signal_set& signals, std::chrono::milliseconds period,
                                         tunnel::TunnelManager* manager, tunnel::SharedStats stats) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  runtime::Watch<bool> stop(false);
  signals.async_wait([stop](const boost::system::error_code& ec, int) mutable {
    if (!ec) stop.send(true);
  });
  auto next = std::chrono::steady_clock::now() + period;
  while (!stop.get()) {
    asio::steady_timer t(ex, next);
    const auto seen = g_input->arrived.version();
    auto r = co_await (stop.wait_until([](bool s) { return s; }) ||
                       t.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                       g_input->arrived.async_wait_changed(seen, asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 0 || stop.get()) co_return;
    if (r.index() == 2) {
      if (manager) {
        const auto lines = g_input->take();
        for (const auto& line : lines) co_await run_command(*manager, line);
      }
      continue;
    }
    next += period;
    if (manager) {
      print_stats(co_await manager->get_stats(), manager->bonding_layer().get());
      co_await print_bonding(*manager);
    } else if (stats) {
      auto g = co_await stats->read();
      print_stats(*g);
    }
  }
}

asio::awaitable<int> run_client(const Args& a, asio::signal_set& signals) {
  tunnel::TunnelManagerOptions opts;
  if (a.has("resolv-conf")) opts.network_options.resolv_conf = a.get("resolv-conf");
  if (a.has("resolv-backup")) opts.network_options.resolv_conf_backup = a.get("resolv-backup");
  if (a.has("resolved-socket")) opts.network_options.resolved_socket = a.get("resolved-socket");
  if (a.has("tunnel-record")) opts.network_options.tunnel_record = a.get("tunnel-record");
  opts.dns_filter = g_dns_filter;
  tunnel::TunnelManager manager(opts);
  if (a.has("clean-stale")) {
    co_await manager.clean_stale_state();
    std::printf("CLEANED\n");
    std::fflush(stdout);
    co_return 0;
  }

  auto make_request = [&] {
    tunnel::ConnectRequest req;
    req.private_key = read_private_key(a.get("private-key-file"));
    auto peer = wireguard::public_key_from_base64(a.get("peer-public-key"));
    if (!peer) die("peer public key: " + peer.error().describe());
    req.server_public_key = *peer;
    req.endpoint = parse_endpoint(a.get("endpoint"));
    req.assigned_ip = ip::make_address_v4(a.get("assigned-ip"));
    req.dns = split(a.get("dns"), ',');
    req.session_id = json::Uuid::new_v4();
    if (a.has("session-id")) {
      auto id = json::Uuid::parse(a.get("session-id"));
      if (!id) die("session id: " + id.error().message());
      req.session_id = *id;
    }
    if (a.has("bonding-mode")) req.bonding_mode = a.get("bonding-mode");
    if (a.has("bonding-token")) req.bonding_token = a.get("bonding-token");
    if (a.has("bonding-port")) req.bonding_port = static_cast<std::uint16_t>(std::stoul(a.get("bonding-port")));
    return req;
  };

  const int cycles = std::stoi(a.get("cycles", "0"));
  if (cycles > 0) {
    // Connect and disconnect back to back; each cycle must carry traffic.
    auto check = split(a.get("cycle-check"), ' ');
    runtime::SystemProcessRunner runner;
    for (int i = 1; i <= cycles; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      if (auto r = co_await manager.connect(make_request()); !r) {
        std::printf("CYCLE %d connect failed: %s\n", i, page_text(r.error()).c_str());
        co_return 1;
      }
      if (!check.empty()) {
        runtime::ProcessRequest pr;
        pr.program = check[0];
        pr.args.assign(check.begin() + 1, check.end());
        pr.timeout = 10s;
        auto out = co_await runner.run(pr);
        if (!out || !out->success()) {
          std::printf("CYCLE %d check failed\n", i);
          (void)co_await manager.disconnect();
          co_return 1;
        }
      }
      const auto stats = co_await manager.get_stats();
      if (auto r = co_await manager.disconnect(); !r) {
        std::printf("CYCLE %d disconnect failed: %s\n", i, page_text(r.error()).c_str());
        co_return 1;
      }
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
      std::printf("CYCLE %d ok ms=%lld bytes_tx=%llu bytes_rx=%llu\n", i, static_cast<long long>(ms.count()),
                  static_cast<unsigned long long>(stats.bytes_tx), static_cast<unsigned long long>(stats.bytes_rx));
      std::fflush(stdout);
    }
    co_return 0;
  }

  if (auto r = co_await manager.connect(make_request()); !r) {
    std::printf("CONNECT FAILED %s\n", page_text(r.error()).c_str());
    std::fflush(stdout);
    co_return 1;
  }
  std::printf("CONNECTED\n");
  std::fflush(stdout);
  co_await wait_for_signal_or(signals, std::chrono::milliseconds(std::stoi(a.get("stats-interval-ms", "1000"))),
                              &manager, nullptr);
  print_stats(co_await manager.get_stats(), manager.bonding_layer().get());
  co_await print_bonding(manager);
  if (auto r = co_await manager.disconnect(); !r) {
    std::printf("DISCONNECT FAILED %s\n", page_text(r.error()).c_str());
    co_return 1;
  }
  std::printf("DISCONNECTED\n");
  std::fflush(stdout);
  co_return 0;
}

// The packet loop alone on the answering side: learns the peer from its first datagram.
asio::awaitable<int> run_responder(const Args& a, asio::signal_set& signals) {
  auto ex = co_await asio::this_coro::executor;
  auto peer = wireguard::public_key_from_base64(a.get("peer-public-key"));
  if (!peer) die("peer public key: " + peer.error().describe());
  const auto port = static_cast<unsigned short>(std::stoi(a.get("listen-port", "51820")));
  auto device = tunnel::create_tun_device(ex, ip::make_address_v4(a.get("assigned-ip")), tunnel::MTU_DIRECT);
  if (!device) die(device.error().describe());
  // Bound to the address the peer sends to, so the answers come from that address.
  ip::udp::socket socket(ex, ip::udp::endpoint(ip::make_address(a.get("listen-address", "0.0.0.0")), port));
  std::printf("LISTENING %u\n", port);
  std::fflush(stdout);
  co_await socket.async_wait(ip::udp::socket::wait_read, asio::use_awaitable);
  ip::udp::endpoint from;
  char probe;
  socket.receive_from(asio::buffer(&probe, 1), from, MSG_PEEK);
  socket.connect(from);
  auto stats = std::make_shared<runtime::AsyncRwLock<state::ConnectionStats>>();
  runtime::Watch<bool> shutdown(false), finished(false);
  tunnel::run_tunnel(ex, tunnel::LoopDevice(std::move(*device)), tunnel::TransportLayer(tunnel::DirectTransport{std::move(socket)}),
                     read_private_key(a.get("private-key-file")), *peer, shutdown, stats, finished,
                     tunnel::LoopOptions{.initiate = false});
  std::printf("PEER %s\n", from.address().to_string().c_str());
  std::fflush(stdout);
  co_await wait_for_signal_or(signals, std::chrono::milliseconds(std::stoi(a.get("stats-interval-ms", "1000"))),
                              nullptr, stats);
  shutdown.send(true);
  co_await finished.wait_until([](bool d) { return d; });
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    if (k.rfind("--", 0) != 0) die("unexpected argument " + k);
    k = k.substr(2);
    if (k == "responder" || k == "clean-stale") {
      a.kv[k] = "1";
      continue;
    }
    if (i + 1 >= argc) die("--" + k + " needs a value");
    a.kv[k] = argv[++i];
  }
  log::init();
  g_dns_filter = dns_filter_from(a);
  g_input = std::make_shared<InputLines>();
  read_input();
  runtime::Runtime rt(runtime::Runtime::Options{.worker_threads = 2});
  asio::signal_set signals(rt.io(), SIGINT, SIGTERM);
  // On a strand: the statistics loop races the signal, the period and the input lines with
  // awaitable operators, which two runtime threads must not complete at once.
  auto fut = asio::co_spawn(asio::make_strand(rt.io()), a.has("responder") ? run_responder(a, signals) : run_client(a, signals),
                            asio::use_future);
  const int rc = fut.get();
  rt.shutdown();
  return rc;
}
