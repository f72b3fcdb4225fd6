// The per-datagram cost of the bonding logic: the scheduler's choice on the send path and the
// reorder buffer on the receive path, against the time budget of a 1 Gbit/s link (about 12 µs
// per 1,420-byte datagram).
#include <benchmark/benchmark.h>

#include <chrono>

#include "tunnel/bonding/reorder_buffer.hpp"
#include "tunnel/bonding/scheduler.hpp"

namespace b = corvane::tunnel::bonding;

namespace {

b::ChannelManager links(int n) {
  b::ChannelManager table;
  for (int i = 0; i < n; ++i) {
    b::Channel c;
    c.id = static_cast<std::uint16_t>(i + 1);
    c.name = "eth" + std::to_string(i);
    c.state = b::CHANNEL_ACTIVE;
    c.throughput_bps = 50'000'000u - 10'000'000u * static_cast<unsigned>(i % 4);
    c.srtt_us = 20000 + 5000 * static_cast<std::uint32_t>(i);
    table.insert(std::move(c));
  }
  return table;
}

void SchedulerSpeed(benchmark::State& st) {
  auto table = links(static_cast<int>(st.range(0)));
  b::PacketScheduler s;
  std::vector<const b::Channel*> out;
  for (auto _ : st) {
    s.select_channels(table, 1420, b::MODE_SPEED, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(SchedulerSpeed)->Arg(2)->Arg(3)->Arg(8);

void SchedulerRedundant(benchmark::State& st) {
  auto table = links(static_cast<int>(st.range(0)));
  b::PacketScheduler s;
  std::vector<const b::Channel*> out;
  for (auto _ : st) {
    s.select_channels(table, 1420, b::MODE_REDUNDANT, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(SchedulerRedundant)->Arg(3);

// Datagrams that arrive in order: each is released at once.
void ReorderInOrder(benchmark::State& st) {
  b::ReorderBuffer buf(10);
  std::vector<b::Payload> released;
  std::uint32_t seq = 0;
  const b::Payload payload(1420, 0xAB);
  const auto now = std::chrono::steady_clock::now();
  for (auto _ : st) {
    released.clear();
    buf.insert(seq++, payload, now, released);
    benchmark::DoNotOptimize(released.data());
  }
}
BENCHMARK(ReorderInOrder);

// Two links, the second 8 datagrams behind: every other datagram waits for its predecessor.
void ReorderTwoLinks(benchmark::State& st) {
  b::ReorderBuffer buf(10);
  std::vector<b::Payload> released;
  const b::Payload payload(1420, 0xAB);
  const auto now = std::chrono::steady_clock::now();
  std::uint32_t i = 0;
  for (auto _ : st) {
    released.clear();
    // Even numbers on the fast link, odd numbers 8 datagrams late on the slow one.
    const std::uint32_t block = i / 16, k = i % 16;
    const std::uint32_t seq = block * 16 + (k < 8 ? 2 * k : 2 * (k - 8) + 1);
    buf.insert(seq, payload, now, released);
    ++i;
    benchmark::DoNotOptimize(released.data());
  }
}
BENCHMARK(ReorderTwoLinks);

}  // namespace

BENCHMARK_MAIN();
