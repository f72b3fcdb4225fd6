// The datagram format spoken with the aggregator (the relay-side peer that collects a client's
// links): a 16-byte header, big-endian, in front of every datagram, and the control messages,
// little-endian, that ride behind a header with the control bit. Both ends must produce and
// accept these bytes exactly. Pure conversion between records and bytes: no state, no I/O.
// Decoders take untrusted datagrams: they never throw, never read past the input and check a
// declared length against the bytes left before allocating. (No <expected> here, so the
// libFuzzer build can include it.)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane::relay_common {

enum class InterfaceType : std::uint8_t { Ethernet = 0, WiFi = 1, Cellular = 2, Unknown = 3 };

inline constexpr std::uint8_t BONDING_MAGIC = 0xB0;
inline constexpr std::size_t HEADER_SIZE = 16;

// Bits of the header's kind; only bits 0 to 2 survive reading.
inline constexpr std::uint8_t KIND_DATA = 0;
inline constexpr std::uint8_t KIND_DUPLICATE = 1;
inline constexpr std::uint8_t KIND_CONTROL = 2;
inline constexpr std::uint8_t KIND_MASK = 7;

enum class IoErrorKind { InvalidInput, UnexpectedEof, InvalidData };

struct IoError {
  IoErrorKind kind;
  std::string_view message;  // one of the fixed texts below
  bool operator==(const IoError&) const = default;
};

inline constexpr std::string_view BUFFER_TOO_SMALL = "Buffer too small for header";
inline constexpr std::string_view DATA_TOO_SHORT = "Data too short for header";
inline constexpr std::string_view INVALID_MAGIC = "Invalid magic byte";

struct BondingHeader {
  std::uint8_t magic = BONDING_MAGIC;
  std::uint8_t kind = KIND_DATA;
  std::uint16_t channel_id = 0;
  std::uint32_t sequence = 0;  // data only; 0 on control datagrams
  std::uint32_t reserved1 = 0;
  std::uint16_t payload_len = 0;
  std::uint16_t reserved2 = 0;

  bool operator==(const BondingHeader&) const = default;

  bool is_control() const { return (kind & KIND_CONTROL) != 0; }

  // Writes the 16 header bytes at the start of `out`, every field as held (magic included);
  // bytes past the 16th are untouched. Fails, writing nothing, under 16 bytes.
  std::optional<IoError> write_to(std::span<std::uint8_t> out) const;

  // Parses the first 16 bytes; kind is masked to its low 3 bits. payload_len is not compared
  // with the bytes given: that check is the caller's.
  static std::variant<BondingHeader, IoError> read_from(std::span<const std::uint8_t> in);
};

using SessionToken = std::array<std::uint8_t, 16>;

struct ChannelInfo {
  std::uint16_t id = 0;
  std::string name;  // the local interface the channel is pinned to
  InterfaceType interface_type = InterfaceType::Unknown;
  bool operator==(const ChannelInfo&) const = default;
};

// The client always announces mode 0; decoding accepts 0 to 2.
inline constexpr std::uint32_t ANNOUNCE_MODE_COUNT = 3;

struct ChannelAnnounce {
  SessionToken session_token{};
  ChannelInfo channel;
  std::uint32_t mode = 0;
  bool operator==(const ChannelAnnounce&) const = default;
};

struct ChannelNotice {
  std::uint16_t value = 0;
  bool operator==(const ChannelNotice&) const = default;
};

struct Ping {
  std::uint16_t channel_id = 0;
  std::uint32_t timestamp_us = 0;  // wall clock, microseconds since the epoch mod 2^32
  bool operator==(const Ping&) const = default;
};

struct Pong {
  std::uint16_t channel_id = 0;
  std::uint32_t extra = 0;
  std::uint32_t echo_timestamp_us = 0;
  bool operator==(const Pong&) const = default;
};

// The variant's index is the wire's variant index.
using ControlMessage = std::variant<ChannelAnnounce, ChannelNotice, Ping, Pong>;

// 38 + name bytes, 6, 10 or 14.
std::size_t encoded_size(const ControlMessage& message);
std::vector<std::uint8_t> encode(const ControlMessage& message);
// Reads one message from the start of `in`; trailing bytes are ignored. Empty on an unknown
// variant, interface type or mode, a name that is not UTF-8, or a field cut short.
std::optional<ControlMessage> decode(std::span<const std::uint8_t> in);

// A whole control datagram: header (kind control, sequence 0) and the encoded message.
std::vector<std::uint8_t> control_datagram(std::uint16_t channel_id, const ControlMessage& message);

}  // namespace corvane::relay_common
