/*
 * Converts bonding headers and control messages between records and bytes. Headers use the
 * big-endian helpers at fixed offsets; control messages go through Writer and Reader, which handle
 * little-endian integers of a given width and raw byte runs. encode writes a 4-byte variant index
 * followed by that alternative's fields, and decode reads the index and dispatches, giving up as
 * soon as a read finds too few bytes left. control_datagram puts an encoded message behind a
 * control header.
 */
#include "relay_common/bonding.hpp"

#include "text/utf8.hpp"

#include <algorithm>
#include <limits>

namespace corvane::relay_common {

namespace {

void put_be16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put_be32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

class Writer {
 public:
  explicit Writer(std::size_t size) { out_.reserve(size); }
  // Writes the low `bytes` bytes of v, least significant first, and drops the rest: le(0x0102, 2)
  // gives 02 01.
  void le(std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void raw(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
};

// Every read checks the bytes left first; a failed read leaves the reader failed.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
  std::optional<std::uint64_t> le(std::size_t bytes) {
    // at_ only moves after a check like this one, so it never passes in_.size() and the
    // subtraction cannot wrap; a failed read leaves at_ where it was.
    if (in_.size() - at_ < bytes) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < bytes; ++i) v |= std::uint64_t{in_[at_ + i]} << (8 * i);
    at_ += bytes;
    return v;
  }
  std::optional<std::span<const std::uint8_t>> raw(std::uint64_t bytes) {
    if (in_.size() - at_ < bytes) return std::nullopt;
    // The cast to size_t happens only once bytes is known to fit in what is left.
    auto s = in_.subspan(at_, static_cast<std::size_t>(bytes));
    at_ += static_cast<std::size_t>(bytes);
    return s;
  }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t at_ = 0;
};

std::optional<ControlMessage> decode_announce(Reader& r) {
  ChannelAnnounce a;
  // Wire order: 16 token bytes, 2-byte id, 8-byte name length, the name, 4-byte interface type,
  // 4-byte mode; with the 4-byte variant index that is 38 bytes plus the name.
  const auto token = r.raw(a.session_token.size());
  const auto id = r.le(2);
  if (!token || !id) return std::nullopt;
  std::copy(token->begin(), token->end(), a.session_token.begin());
  a.channel.id = static_cast<std::uint16_t>(*id);
  const auto len = r.le(8);
  if (!len) return std::nullopt;
  const auto name = r.raw(*len);  // bounded by the bytes present before anything is allocated
  if (!name || !text::is_valid_utf8(*name)) return std::nullopt;
  const auto type = r.le(4);
  // Interface types 0 to 3 pass, Unknown being the highest.
  if (!type || *type > static_cast<std::uint64_t>(InterfaceType::Unknown)) return std::nullopt;
  const auto mode = r.le(4);
  if (!mode || *mode >= ANNOUNCE_MODE_COUNT) return std::nullopt;
  // The name and enum fields are set only after every field has been read and checked.
  a.channel.name.assign(name->begin(), name->end());
  a.channel.interface_type = static_cast<InterfaceType>(*type);
  a.mode = static_cast<std::uint32_t>(*mode);
  return a;
}

}  // namespace

std::optional<IoError> BondingHeader::write_to(std::span<std::uint8_t> out) const {
  if (out.size() < HEADER_SIZE) return IoError{IoErrorKind::InvalidInput, BUFFER_TOO_SMALL};
  std::uint8_t* p = out.data();
  // Offsets: magic 0, kind 1, channel 2-3, sequence 4-7, reserved1 8-11, payload_len 12-13,
  // reserved2 14-15; a channel_id of 0x0102 puts 01 at byte 2 and 02 at byte 3.
  p[0] = magic;
  p[1] = kind;
  put_be16(p + 2, channel_id);
  put_be32(p + 4, sequence);
  put_be32(p + 8, reserved1);
  put_be16(p + 12, payload_len);
  put_be16(p + 14, reserved2);
  return std::nullopt;
}

std::variant<BondingHeader, IoError> BondingHeader::read_from(std::span<const std::uint8_t> in) {
  if (in.size() < HEADER_SIZE) return IoError{IoErrorKind::UnexpectedEof, DATA_TOO_SHORT};
  const std::uint8_t* p = in.data();
  if (p[0] != BONDING_MAGIC) return IoError{IoErrorKind::InvalidData, INVALID_MAGIC};
  BondingHeader h;
  // Masking keeps bits 0 to 2: a kind byte of 0x0A reads as 2, control.
  h.kind = p[1] & KIND_MASK;
  h.channel_id = be16(p + 2);
  h.sequence = be32(p + 4);
  h.reserved1 = be32(p + 8);
  h.payload_len = be16(p + 12);
  h.reserved2 = be16(p + 14);
  return h;
}

std::size_t encoded_size(const ControlMessage& message) {
  // Variant index plus fields, as encode writes them: Notice 4+2, Ping 4+2+4, Pong 4+2+4+4; an
  // Announce named "eth0" is 42. Used to reserve the Writer.
  switch (message.index()) {
    case 0: return 38 + std::get<ChannelAnnounce>(message).channel.name.size();
    case 1: return 6;
    case 2: return 10;
    default: return 14;
  }
}

std::vector<std::uint8_t> encode(const ControlMessage& message) {
  Writer w(encoded_size(message));
  // A Ping starts 02 00 00 00.
  w.le(message.index(), 4);
  if (const auto* a = std::get_if<ChannelAnnounce>(&message)) {
    w.raw(a->session_token);
    w.le(a->channel.id, 2);
    w.le(a->channel.name.size(), 8);
    w.raw(std::span(reinterpret_cast<const std::uint8_t*>(a->channel.name.data()), a->channel.name.size()));
    w.le(static_cast<std::uint32_t>(a->channel.interface_type), 4);
    w.le(a->mode, 4);
  } else if (const auto* n = std::get_if<ChannelNotice>(&message)) {
    w.le(n->value, 2);
  } else if (const auto* p = std::get_if<Ping>(&message)) {
    w.le(p->channel_id, 2);
    w.le(p->timestamp_us, 4);
  } else if (const auto* q = std::get_if<Pong>(&message)) {
    w.le(q->channel_id, 2);
    w.le(q->extra, 4);
    w.le(q->echo_timestamp_us, 4);
  }
  return w.take();
}

std::optional<ControlMessage> decode(std::span<const std::uint8_t> in) {
  Reader r(in);
  const auto variant = r.le(4);
  if (!variant) return std::nullopt;
  // Index values follow the ControlMessage alternatives in order; 4 and above are refused.
  switch (*variant) {
    case 0: return decode_announce(r);
    case 1: {
      const auto v = r.le(2);
      if (!v) return std::nullopt;
      return ChannelNotice{static_cast<std::uint16_t>(*v)};
    }
    case 2: {
      const auto id = r.le(2);
      const auto ts = r.le(4);
      if (!id || !ts) return std::nullopt;
      return Ping{static_cast<std::uint16_t>(*id), static_cast<std::uint32_t>(*ts)};
    }
    case 3: {
      const auto id = r.le(2);
      const auto extra = r.le(4);
      const auto echo = r.le(4);
      if (!id || !extra || !echo) return std::nullopt;
      return Pong{static_cast<std::uint16_t>(*id), static_cast<std::uint32_t>(*extra),
                  static_cast<std::uint32_t>(*echo)};
    }
    default: return std::nullopt;
  }
}

std::vector<std::uint8_t> control_datagram(std::uint16_t channel_id, const ControlMessage& message) {
  const auto payload = encode(message);
  // out holds at least HEADER_SIZE bytes, so write_to cannot fail here; magic and sequence keep
  // their defaults. A Ping gives a 26-byte datagram with payload_len 10.
  std::vector<std::uint8_t> out(HEADER_SIZE + payload.size());
  BondingHeader h;
  h.kind = KIND_CONTROL;
  h.channel_id = channel_id;
  h.payload_len = static_cast<std::uint16_t>(payload.size());
  h.write_to(out);
  std::copy(payload.begin(), payload.end(), out.begin() + HEADER_SIZE);
  return out;
}

}  // namespace corvane::relay_common
