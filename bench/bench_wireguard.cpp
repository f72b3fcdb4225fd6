// Speed of the WireGuard engine's data path and handshake, next to OpenSSL's raw
// ChaCha20-Poly1305 at the same packet size, measured in the same run.
//
//   build/bench/bench_wireguard [--benchmark_filter=...]
//
// At the end it prints the ratio of encapsulate+decapsulate throughput to raw seal+open
// throughput (both one packet encrypted and one decrypted per iteration).
#include "wireguard/clock.hpp"
#include "wireguard/keys.hpp"
#include "wireguard/tunnel.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace wg = corvane::wireguard;
using Kind = wg::TunnResult::Kind;

namespace {

// One packet size for every data-path benchmark and the summary, so the engine and the raw AEAD
// encrypt and decrypt the same number of bytes per iteration and their ratio compares like with
// like.
constexpr std::size_t PACKET = 1420;

// A clock that moves only when advance is called, so the tunnels see the same time on every run.
// Monotonic time starts at 1000 s, and wall time is that value plus a fixed base.
class StepClock final : public wg::Clock {
 public:
  std::chrono::nanoseconds monotonic() const override { return t_; }
  std::chrono::nanoseconds wall() const override { return std::chrono::seconds(1'750'000'000) + t_; }
  void advance(std::chrono::nanoseconds d) { t_ += d; }

 private:
  std::chrono::nanoseconds t_ = std::chrono::seconds(1000);
};

// Builds a payload the tunnel can read as IPv4. Byte 0 is 0x45 (version 4, header length 5 words),
// bytes 2–3 hold the total length big-endian (1420 gives 0x05 0x8c), and the rest is filler.
std::vector<std::uint8_t> ipv4_packet(std::size_t size) {
  std::vector<std::uint8_t> p(size, 0x5a);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(size >> 8);
  p[3] = static_cast<std::uint8_t>(size);
  return p;
}

// Two tunnels keyed to each other and sharing one clock. The data benchmarks run handshake once,
// then send from a to b.
struct Pair {
  explicit Pair(std::shared_ptr<const wg::Clock> clock) {
    const auto ka = wg::generate_private_key();
    const auto kb = wg::generate_private_key();
    wg::TunnelConfig ca, cb;
    ca.private_key = ka;
    ca.peer_public_key = wg::public_key_of(kb);
    ca.clock = clock;
    cb.private_key = kb;
    cb.peer_public_key = wg::public_key_of(ka);
    cb.clock = clock;
    cb.local_index = 1;
    a = std::move(*wg::Tunnel::create(std::move(ca)));
    b = std::move(*wg::Tunnel::create(std::move(cb)));
  }
  // Runs the exchange in order. a writes an initiation, b answers with a packet for the network,
  // and a consumes the answer and writes a packet of its own. b must then report Done. Returns
  // false at the first step that gives another kind, so callers skip rather than time an unkeyed
  // tunnel.
  bool handshake() {
    auto i = a->format_handshake_initiation(abuf, true);
    auto r = b->decapsulate(i.packet, bbuf);
    if (r.kind != Kind::WriteToNetwork) return false;
    auto k = a->decapsulate(r.packet, abuf);
    if (k.kind != Kind::WriteToNetwork) return false;
    return b->decapsulate(k.packet, bbuf).kind == Kind::Done;
  }
  std::unique_ptr<wg::Tunnel> a, b;
  // Output buffers: abuf takes everything a writes and bbuf everything b writes.
  std::vector<std::uint8_t> abuf = std::vector<std::uint8_t>(65536);
  std::vector<std::uint8_t> bbuf = std::vector<std::uint8_t>(65536);
};

// The Gbit/s counter is a rate, so the library divides it by elapsed seconds. For example, 1000
// iterations of 1420 bytes give 11,360,000 bits before that division.
void set_rate(benchmark::State& state, std::size_t bytes_per_iter) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes_per_iter));
  state.counters["Gbit/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * bytes_per_iter * 8 / 1e9,
                                                benchmark::Counter::kIsRate);
}

void BM_Encapsulate(benchmark::State& state) {
  auto clock = std::make_shared<StepClock>();
  Pair p(clock);
  if (!p.handshake()) return state.SkipWithError("handshake failed");
  const auto pkt = ipv4_packet(PACKET);
  for (auto _ : state) {
    auto r = p.a->encapsulate(pkt, p.abuf);
    benchmark::DoNotOptimize(r.packet.data());
  }
  set_rate(state, PACKET);
}
BENCHMARK(BM_Encapsulate);

void BM_Decapsulate(benchmark::State& state) {
  auto clock = std::make_shared<StepClock>();
  Pair p(clock);
  if (!p.handshake()) return state.SkipWithError("handshake failed");
  const auto pkt = ipv4_packet(PACKET);
  // Datagrams are made ahead in batches (each counter decrypts only once).
  constexpr std::size_t BATCH = 4096;
  std::vector<std::vector<std::uint8_t>> batch(BATCH);
  // Starting at BATCH makes the first iteration fill the batch. Each later refill runs after 4096
  // packets, and every refill happens outside the timed region.
  std::size_t next = BATCH;
  for (auto _ : state) {
    if (next == BATCH) {
      state.PauseTiming();
      for (auto& d : batch) {
        auto r = p.a->encapsulate(pkt, p.abuf);
        d.assign(r.packet.begin(), r.packet.end());
      }
      next = 0;
      state.ResumeTiming();
    }
    auto r = p.b->decapsulate(batch[next++], p.bbuf);
    // Every datagram carries a payload made by ipv4_packet, so any kind other than WriteToTunnelV4
    // means decryption or the session failed.
    if (r.kind != Kind::WriteToTunnelV4) return state.SkipWithError("decapsulate failed");
  }
  set_rate(state, PACKET);
}
BENCHMARK(BM_Decapsulate);

// Encrypts and decrypts one packet per iteration. main compares this run with BM_RawAeadSealOpen.
void BM_EncapsulateDecapsulate(benchmark::State& state) {
  auto clock = std::make_shared<StepClock>();
  Pair p(clock);
  if (!p.handshake()) return state.SkipWithError("handshake failed");
  const auto pkt = ipv4_packet(PACKET);
  for (auto _ : state) {
    auto e = p.a->encapsulate(pkt, p.abuf);
    auto d = p.b->decapsulate(e.packet, p.bbuf);
    if (d.kind != Kind::WriteToTunnelV4) return state.SkipWithError("round trip failed");
  }
  set_rate(state, PACKET);
}
BENCHMARK(BM_EncapsulateDecapsulate);

// OpenSSL's ChaCha20-Poly1305 on its own: one context per direction keyed once, nonce reset per
// packet, the same 1,420 bytes sealed and then opened.
void BM_RawAeadSealOpen(benchmark::State& state) {
  // Both contexts are keyed once with a 32-byte key whose first three bytes are set and the rest
  // zero. Per packet, init is called with nullptr cipher and key, so only the nonce changes.
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  unsigned char key[32] = {1, 2, 3};
  EVP_EncryptInit_ex2(enc, cipher, key, nullptr, nullptr);
  EVP_DecryptInit_ex2(dec, cipher, key, nullptr, nullptr);
  std::vector<unsigned char> pt(PACKET, 0x5a), ct(PACKET + 16), back(PACKET);
  unsigned char nonce[12] = {};
  std::uint64_t counter = 0;
  bool ok = true;
  for (auto _ : state) {
    ++counter;
    // The first four nonce bytes stay zero and the counter fills bytes 4–11 in host byte order.
    // The counter is incremented before use, so the first packet uses counter 1 and no nonce
    // repeats.
    std::memcpy(nonce + 4, &counter, 8);
    int len = 0;
    EVP_EncryptInit_ex2(enc, nullptr, nullptr, nonce, nullptr);
    EVP_EncryptUpdate(enc, ct.data(), &len, pt.data(), PACKET);
    EVP_EncryptFinal_ex(enc, ct.data() + PACKET, &len);
    // The tag is read after Final and written right after the 1420 ciphertext bytes, which is why
    // ct is 16 bytes longer.
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, ct.data() + PACKET);
    EVP_DecryptInit_ex2(dec, nullptr, nullptr, nonce, nullptr);
    // The expected tag must be set before DecryptFinal_ex, which then returns 1 only if it
    // matches. Failures accumulate in ok and are reported after the loop.
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, ct.data() + PACKET);
    EVP_DecryptUpdate(dec, back.data(), &len, ct.data(), PACKET);
    ok &= EVP_DecryptFinal_ex(dec, back.data() + PACKET, &len) == 1;
    benchmark::DoNotOptimize(back.data());
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  EVP_CIPHER_free(cipher);
  if (!ok) return state.SkipWithError("raw AEAD failed");
  set_rate(state, PACKET);
}
BENCHMARK(BM_RawAeadSealOpen);

// Encryption alone, for comparison with BM_Encapsulate. main does not read this run.
void BM_RawAeadSeal(benchmark::State& state) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  unsigned char key[32] = {1, 2, 3};
  EVP_EncryptInit_ex2(enc, cipher, key, nullptr, nullptr);
  std::vector<unsigned char> pt(PACKET, 0x5a), ct(PACKET + 16);
  unsigned char nonce[12] = {};
  std::uint64_t counter = 0;
  for (auto _ : state) {
    ++counter;
    std::memcpy(nonce + 4, &counter, 8);
    int len = 0;
    EVP_EncryptInit_ex2(enc, nullptr, nullptr, nonce, nullptr);
    EVP_EncryptUpdate(enc, ct.data(), &len, pt.data(), PACKET);
    EVP_EncryptFinal_ex(enc, ct.data() + PACKET, &len);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, ct.data() + PACKET);
    benchmark::DoNotOptimize(ct.data());
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_free(cipher);
  set_rate(state, PACKET);
}
BENCHMARK(BM_RawAeadSeal);

// A full handshake: initiation made, consumed and answered, response consumed (both sides'
// work: four X25519 operations per side plus key generation).
void BM_Handshake(benchmark::State& state) {
  auto clock = std::make_shared<StepClock>();
  Pair p(clock);
  for (auto _ : state) {
    clock->advance(std::chrono::seconds(1));  // newer timestamp, outside the flood limit
    // Each iteration covers initiation, answer and the consumption of the answer. b does not
    // consume a's last packet, and only the final kind is checked.
    auto i = p.a->format_handshake_initiation(p.abuf, true);
    auto r = p.b->decapsulate(i.packet, p.bbuf);
    auto k = p.a->decapsulate(r.packet, p.abuf);
    if (k.kind != Kind::WriteToNetwork) return state.SkipWithError("handshake failed");
  }
}
BENCHMARK(BM_Handshake);

// Keeps each run's time per iteration so the ratio can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Stdout that is not a terminal (a pipe or a file) gets tabular output. A terminal gets the
  // defaults.
  RatioReporter() : ConsoleReporter(isatty(1) ? OO_Defaults : OO_Tabular) {}
  // With repetitions the median counts; otherwise the single run.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      // A run that failed or was skipped records nothing, so main finds no time for it.
      const bool single = r.run_type == Run::RT_Iteration;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (single || median)
        ns_per_iter[r.run_name.function_name] = r.GetAdjustedRealTime();  // ns (the default unit)
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> ns_per_iter;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // With repetitions the median counts, otherwise the single run; in both cases the time is
  // nanoseconds per iteration.
  const auto& t = reporter.ns_per_iter;
  // Returns 0 for a benchmark that recorded nothing, for example one left out by
  // --benchmark_filter. A 0 suppresses the summary below.
  auto find = [&](const char* name) -> double {
    auto it = t.find(name);
    return it == t.end() ? 0 : it->second;
  };
  const double raw = find("BM_RawAeadSealOpen");
  const double ours = find("BM_EncapsulateDecapsulate");
  if (raw > 0 && ours > 0) {
    // ns per packet turns into Gbit/s as bits over nanoseconds. For example, 11,360 bits in 500 ns
    // is 22.72 Gbit/s.
    std::printf("\nencapsulate+decapsulate of %zu-byte packets: %.0f ns/packet, %.2f Gbit/s\n", PACKET,
                ours, PACKET * 8 / ours);
    std::printf("raw ChaCha20-Poly1305 seal+open:           %.0f ns/packet, %.2f Gbit/s\n", raw,
                PACKET * 8 / raw);
    // Throughput ratio equals raw time over engine time. For example, raw 500 ns and engine 625 ns
    // print 80.0%.
    std::printf("engine / raw AEAD throughput ratio:        %.1f%%\n", 100.0 * raw / ours);
  }
  benchmark::Shutdown();
  return 0;
}
