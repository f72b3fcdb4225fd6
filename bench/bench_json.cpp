// Reading the relay-server list (the largest record list the backend sends, every 30 s) and
// writing records, through the strict reader and the writer.
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>

#include "json/codec.hpp"
#include "state/records.hpp"

using namespace corvane;

namespace {

// Builds the JSON text of n relay records; each gets a fresh random v4 id, and the last address
// byte cycles through i % 250, so record 251 reuses the address of record 1 while its hostname
// stays distinct.
std::string server_list(int n) {
  std::vector<state::RelayServer> list;
  for (int i = 0; i < n; ++i) {
    state::RelayServer s;
    s.id = json::Uuid::new_v4();
    s.hostname = "relay-" + std::to_string(i) + ".example.net";
    s.region = "eu-central";
    s.city = "Frankfurt";
    s.country_code = "DE";
    s.public_ip = "203.0.113." + std::to_string(i % 250);
    s.wireguard_port = 51820;
    s.quic_port = 443;
    s.current_clients = i;
    s.max_clients = 250;
    s.status = "online";
    s.latitude = 50.1109 + i * 1e-3;
    s.longitude = 8.6821 - i * 1e-3;
    list.push_back(s);
  }
  return json::to_json(list);
}

void ReadServerList(benchmark::State& st) {
  // The text is built once outside the timed loop, so each iteration measures only the strict
  // reader turning it into records.
  const std::string text = server_list(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    auto r = json::read<std::vector<state::RelayServer>>(text);
    benchmark::DoNotOptimize(r);
  }
  // Bytes and items are scaled by the iteration count, so the report shows throughput: for the
  // 1000-record argument, each iteration counts 1000 items and the full text length.
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text.size()));
  st.SetItemsProcessed(st.iterations() * st.range(0));
}
BENCHMARK(ReadServerList)->Arg(100)->Arg(1000);

// Boost.JSON's own parser over the same text, for scale (it keeps no repeated keys and
// builds no records).
void BoostParseServerList(benchmark::State& st) {
  const std::string text = server_list(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    boost::json::error_code ec;
    auto v = boost::json::parse(text, ec);
    benchmark::DoNotOptimize(v);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text.size()));
}
BENCHMARK(BoostParseServerList)->Arg(1000);

void WriteServerList(benchmark::State& st) {
  // The records are taken by reading the generated text once, so the timed writer works on records
  // as the reader produces them.
  auto list = *json::read<std::vector<state::RelayServer>>(server_list(static_cast<int>(st.range(0))));
  for (auto _ : st) {
    auto text = json::to_json(list);
    benchmark::DoNotOptimize(text);
  }
  st.SetItemsProcessed(st.iterations() * st.range(0));
}
BENCHMARK(WriteServerList)->Arg(1000);

void WritePreferencesPretty(benchmark::State& st) {
  // A default-constructed preferences record, written with indentation on every iteration.
  state::AppPreferences p;
  for (auto _ : st) {
    auto text = json::to_json_pretty(p);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(WritePreferencesPretty);

}  // namespace

BENCHMARK_MAIN();
