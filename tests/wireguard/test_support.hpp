/*
 * Test helpers that build minimal IPv4 and IPv6 packets whose header length fields match their
 * real size, and that copy a TunnResult's output into a vector of its own, so later engine calls
 * that reuse the same buffer can't change it.
 */
#pragma once

#include "support/fake_clock.hpp"
#include "wireguard/clock.hpp"
#include "wireguard/keys.hpp"
#include "wireguard/tunnel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace corvane::wireguard::testing {

using corvane::testing::FakeClock;

// An IPv4 packet of `size` bytes whose header claims exactly that size.
inline std::vector<std::uint8_t> ipv4_packet(std::size_t size, std::uint8_t fill = 0xab) {
  std::vector<std::uint8_t> p(size, fill);
  // 0x45: version 4 with a 5-word (20-byte) header, so size must be at least 20.
  p[0] = 0x45;
  p[1] = 0;
  // Total length, big-endian, in bytes 2–3.
  p[2] = static_cast<std::uint8_t>(size >> 8);
  p[3] = static_cast<std::uint8_t>(size);
  p[12] = 10, p[13] = 99, p[14] = 0, p[15] = 2;  // source
  p[16] = 10, p[17] = 99, p[18] = 0, p[19] = 1;  // destination
  return p;
}

inline std::vector<std::uint8_t> ipv6_packet(std::size_t payload, std::uint8_t fill = 0xcd) {
  // The payload length excludes the 40-byte fixed header, so ipv6_packet(77) is 117 bytes long.
  std::vector<std::uint8_t> p(40 + payload, fill);
  p[0] = 0x60;
  p[4] = static_cast<std::uint8_t>(payload >> 8);
  p[5] = static_cast<std::uint8_t>(payload);
  return p;
}

inline std::vector<std::uint8_t> bytes_of(const TunnResult& r) {
  return {r.packet.begin(), r.packet.end()};
}

}  // namespace corvane::wireguard::testing
