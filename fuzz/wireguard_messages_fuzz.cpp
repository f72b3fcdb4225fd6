// libFuzzer target: the WireGuard message parsers and the IP length peek on arbitrary bytes.
// Every field of a recognised message is read, so AddressSanitizer catches any view that points
// past the input.
#include "wireguard/messages.hpp"
#include "wireguard/replay.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

namespace wg = corvane::wireguard;

namespace {

unsigned sum(std::span<const std::uint8_t> s) {
  unsigned v = 0;
  for (auto b : s) v += b;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  volatile unsigned sink = 0;

  if (auto m = wg::parse_message(in)) {
    if (auto* v = std::get_if<wg::HandshakeInitiationView>(&*m)) {
      if (v->whole.size() != wg::HANDSHAKE_INITIATION_SIZE) std::abort();
      sink = sink + v->sender_index + sum(v->ephemeral) + sum(v->encrypted_static) +
             sum(v->encrypted_timestamp) + sum(v->mac1) + sum(v->mac2);
    } else if (auto* r = std::get_if<wg::HandshakeResponseView>(&*m)) {
      if (r->whole.size() != wg::HANDSHAKE_RESPONSE_SIZE) std::abort();
      sink = sink + r->sender_index + r->receiver_index + sum(r->ephemeral) +
             sum(r->encrypted_nothing) + sum(r->mac1) + sum(r->mac2);
    } else if (auto* c = std::get_if<wg::CookieReplyView>(&*m)) {
      if (size != wg::COOKIE_REPLY_SIZE) std::abort();
      sink = sink + c->receiver_index + sum(c->nonce) + sum(c->encrypted_cookie);
    } else {
      const auto& d = std::get<wg::TransportDataView>(*m);
      if (d.encrypted.size() < wg::AEAD_TAG_SIZE || d.encrypted.size() + wg::DATA_HEADER_SIZE != size)
        std::abort();
      sink = sink + d.receiver_index + static_cast<unsigned>(d.counter) + sum(d.encrypted);
    }
  }

  if (auto ip = wg::parse_ip_packet(in)) {
    if (ip->length > size || (ip->version != 4 && ip->version != 6)) std::abort();
    sink = sink + sum(in.first(ip->length));
  }

  // The same bytes as a sequence of transport counters: a counter is never accepted twice.
  wg::ReplayWindow w;
  for (std::size_t i = 0; i + 2 <= size && i < 512; i += 2) {
    const std::uint64_t c = std::uint64_t(data[i]) << 8 | data[i + 1];
    const bool pre = w.may_accept(c);
    const bool first = w.accept(c);
    if (pre != first || w.accept(c)) std::abort();
  }
  (void)sink;
  return 0;
}
