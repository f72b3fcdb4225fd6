// DNS filter benchmark: the cost the filter adds to each packet read from the TUN device, with
// the block list made of the `||host^` rules of the EasyList and EasyPrivacy files.
//
//   bench_dns_filter [--lists easylist.txt easyprivacy.txt] [Google Benchmark flags]
//
// Prints the number of hosts, the time to build the set and the set's heap memory, then:
// dismissing a 1,420-byte TCP packet, an allowed query looked up, a blocked query answered.
#include "dns_filter/mod.hpp"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace df = corvane::dns_filter;

namespace {

constexpr const char* kListDir = "/usr/share/chromium/extensions/ublock-origin/assets/thirdparties/easylist/";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The host of every plain "||host^" line, one a line.
std::string hosts_of(const std::string& list) {
  std::string out;
  std::istringstream in(list);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() < 4 || !line.starts_with("||") || !line.ends_with("^")) continue;
    const std::string_view host = std::string_view(line).substr(2, line.size() - 3);
    if (host.find_first_of("/^$*|") != std::string_view::npos) continue;
    out.append(host).push_back('\n');
  }
  return out;
}

std::vector<std::uint8_t> ipv4_udp_query(const std::vector<std::string>& labels, std::uint16_t qtype) {
  std::vector<std::uint8_t> dns{0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  for (const auto& l : labels) {
    dns.push_back(static_cast<std::uint8_t>(l.size()));
    dns.insert(dns.end(), l.begin(), l.end());
  }
  dns.insert(dns.end(), {0, static_cast<std::uint8_t>(qtype >> 8), static_cast<std::uint8_t>(qtype), 0, 1});
  const std::size_t udp = 8 + dns.size(), total = 20 + udp;
  const std::uint8_t headers[] = {0x45, 0, static_cast<std::uint8_t>(total >> 8), static_cast<std::uint8_t>(total),
                                   0, 1, 0x40, 0, 64, 17, 0, 0, 10, 0, 0, 2, 10, 99, 0, 53,
                                   0x9c, 0x40, 0, 53, static_cast<std::uint8_t>(udp >> 8), static_cast<std::uint8_t>(udp), 0, 0};
  // Sized once and filled: growing a vector made from the headers trips g++ 12's bounds check.
  std::vector<std::uint8_t> p(total);
  std::copy(dns.begin(), dns.end(), std::copy(std::begin(headers), std::end(headers), p.begin()));
  return p;
}

std::vector<std::uint8_t> tcp_packet(std::size_t size) {
  std::vector<std::uint8_t> p(size, 0x5a);
  const std::uint8_t head[] = {0x45, 0, static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size),
                               0, 1, 0x40, 0, 64, 6, 0, 0, 10, 0, 0, 2, 10, 99, 0, 53, 0x9c, 0x40, 0, 53};
  std::copy(std::begin(head), std::end(head), p.begin());
  return p;
}

const df::DnsFilter* g_filter = nullptr;

void BM_DismissTcp1420(benchmark::State& state) {
  const auto packet = tcp_packet(1420);
  for (auto _ : state) benchmark::DoNotOptimize(g_filter->process_packet(packet));
}
BENCHMARK(BM_DismissTcp1420);

void BM_AllowedQuery(benchmark::State& state) {
  const auto packet = ipv4_udp_query({"www", "wikipedia", "org"}, 1);
  for (auto _ : state) benchmark::DoNotOptimize(g_filter->process_packet(packet));
}
BENCHMARK(BM_AllowedQuery);

void BM_BlockedQueryAnswered(benchmark::State& state) {
  // A name below a listed host: two lookups in the block set, then the answer is built.
  const auto packet = ipv4_udp_query({"ib", "adnxs", "com"}, 1);
  if (!g_filter->process_packet(packet)) state.SkipWithError("adnxs.com is not in the lists");
  for (auto _ : state) benchmark::DoNotOptimize(g_filter->process_packet(packet));
}
BENCHMARK(BM_BlockedQueryAnswered);

void BM_DisabledFilter(benchmark::State& state) {
  df::DnsFilter off;
  off.enabled->store(false);
  const auto packet = ipv4_udp_query({"ib", "adnxs", "com"}, 1);
  for (auto _ : state) benchmark::DoNotOptimize(off.process_packet(packet));
}
BENCHMARK(BM_DisabledFilter);

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> lists{std::string(kListDir) + "easylist.txt", std::string(kListDir) + "easyprivacy.txt"};
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--lists") {
      lists.clear();
      while (i + 1 < argc && argv[i + 1][0] != '-') lists.emplace_back(argv[++i]);
    } else {
      rest.push_back(argv[i]);
    }
  }
  std::string hosts;
  for (const auto& l : lists) hosts += hosts_of(read_file(l));

  const auto heap_before = mallinfo2().uordblks;
  const auto t0 = std::chrono::steady_clock::now();
  auto set = df::parse_domain_list(hosts);
  const auto t1 = std::chrono::steady_clock::now();
  if (!set) {
    std::fprintf(stderr, "list %s\n", set.error().describe().c_str());
    return 1;
  }
  const auto heap_after = mallinfo2().uordblks;
  std::printf("block list: %zu hosts, built in %.1f ms, set memory %.1f MB (heap in use)\n", set->size(),
              std::chrono::duration<double, std::milli>(t1 - t0).count(),
              static_cast<double>(heap_after - heap_before) / 1e6);
  hosts.clear();
  hosts.shrink_to_fit();

  const df::DnsFilter filter(std::move(*set));
  g_filter = &filter;
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
