// libFuzzer target: the in-tunnel DNS filter on arbitrary packets from the device. Whatever it
// answers must be a well-formed IPv4/UDP reply to the asker; the packet functions are also
// driven directly, so a bound not checked shows up under AddressSanitizer.
#include "dns_filter/mod.hpp"
#include "dns_filter/packet.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

namespace df = corvane::dns_filter;

namespace {

std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

const df::DnsFilter& filter() {
  static const df::DnsFilter f = [] {
    const std::string_view blocked[] = {"com", "example.net", "xn--bcher-kva.example"};
    const std::string_view allowed[] = {"ok.com"};
    const std::string_view exempt[] = {"exempt.example.net"};
    return df::DnsFilter(*df::domain_set_of(blocked), *df::domain_set_of(allowed), *df::domain_set_of(exempt));
  }();
  return f;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);

  if (const auto answer = filter().process_packet(in)) {
    const auto& a = *answer;
    check(a.size() >= 20 + 8 + 12 && a[0] == 0x45 && a[9] == 17);
    check(be16(a, 2) == a.size() && (a[6] & 0x3f) == 0 && a[7] == 0);
    check(df::internet_checksum(std::span(a).first(20)) == 0);
    check(be16(a, 20) == 53 && be16(a, 24) == a.size() - 20);
    // Addresses swapped, and the DNS ID of the query echoed.
    check(std::equal(a.begin() + 12, a.begin() + 16, in.begin() + 16));
    check(std::equal(a.begin() + 16, a.begin() + 20, in.begin() + 12));
    const auto payload = df::dns_payload_of(in);
    check(payload.has_value() && a[28] == (*payload)[0] && a[29] == (*payload)[1]);
  }

  // The same bytes as a bare DNS payload.
  if (const auto q = df::parse_dns_query(in)) {
    check(!q->domain.empty() && q->question.size() >= 6 && 12 + q->question.size() <= size);
    const auto r = df::synthesize_blocked_response(*q);
    const std::size_t extra = q->qtype == df::QTYPE_A ? 16 : q->qtype == df::QTYPE_AAAA ? 28 : 0;
    check(r.size() == 12 + q->question.size() + extra);
    if (auto w = df::wrap_dns_response_in_ip(in, r)) check(w->size() == 28 + r.size());
  }
  return 0;
}
