#pragma once
// 128-bit identifiers of servers, users, plans and sessions.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace corvane::json {

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  constexpr Uuid() = default;  // the nil UUID
  constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  // Accepts, with hexadecimal digits in either case: 32 digits without hyphens; the hyphenated
  // 8-4-4-4-12 form; that form inside braces; that form behind "urn:uuid:". Nothing else.
  static Result<Uuid> parse(std::string_view text);

  // A random (version 4) UUID from the kernel's secure random source.
  static Uuid new_v4();

  static constexpr Uuid nil() { return Uuid{}; }
  constexpr bool is_nil() const {
    for (auto b : bytes_)
      if (b != 0) return false;
    return true;
  }

  // 36 characters, lowercase, hyphenated.
  std::string to_string() const;

  constexpr const Bytes& bytes() const { return bytes_; }
  friend constexpr bool operator==(const Uuid&, const Uuid&) = default;
  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

}  // namespace corvane::json

template <>
struct std::hash<corvane::json::Uuid> {
  std::size_t operator()(const corvane::json::Uuid& u) const noexcept {
    std::size_t h = 0;
    for (auto b : u.bytes()) h = h * 131 + b;
    return h;
  }
};
