// libFuzzer target: the aggregator link's header and control-message decoders on arbitrary
// datagrams. A decoded message must encode back to the bytes it was read from, and a read header
// must write back to the same 16 bytes (kind masked).
#include "relay_common/bonding.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

namespace rc = corvane::relay_common;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);

  const auto header = rc::BondingHeader::read_from(in);
  if (const auto* h = std::get_if<rc::BondingHeader>(&header)) {
    check(size >= rc::HEADER_SIZE && h->kind <= rc::KIND_MASK);
    std::vector<std::uint8_t> out(rc::HEADER_SIZE);
    check(!h->write_to(out).has_value());
    check(out[1] == (in[1] & rc::KIND_MASK));
    out[1] = in[1];
    check(std::equal(out.begin(), out.end(), in.begin()));
  } else {
    check(size < rc::HEADER_SIZE || in[0] != rc::BONDING_MAGIC);
  }

  // The same bytes as a control payload, and as one behind a header.
  for (const auto payload : {in, size >= rc::HEADER_SIZE ? in.subspan(rc::HEADER_SIZE) : in.first(0)}) {
    if (const auto message = rc::decode(payload)) {
      const auto bytes = rc::encode(*message);
      check(bytes.size() == rc::encoded_size(*message) && bytes.size() <= payload.size());
      check(std::equal(bytes.begin(), bytes.end(), payload.begin()));
    }
  }
  return 0;
}
