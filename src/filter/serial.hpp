// The byte writer and reader of the engine's saved image. Private to the filter library.
//
// Values are stored in the machine's own byte order and layout (an image is only read back by
// the build that wrote it; the header's format version and struct sizes turn any other away).
// The reader never reads past its end: a short or malformed image makes it fail, and every
// later read then yields nothing.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace corvane::filter::detail {

class ImageWriter {
 public:
  explicit ImageWriter(std::string& out) : out_(out) {}

  template <class T>
  void put(const T& v) {
    static_assert(std::is_trivially_copyable_v<T>);
    out_.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  void put_str(std::string_view s) {
    put<std::uint64_t>(s.size());
    out_.append(s);
  }
  template <class T>
  void put_vec(const std::vector<T>& v) {
    static_assert(std::is_trivially_copyable_v<T>);
    put<std::uint64_t>(v.size());
    out_.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
  }

 private:
  std::string& out_;
};

class ImageReader {
 public:
  explicit ImageReader(std::string_view in) : in_(in) {}

  bool ok() const { return ok_; }
  bool at_end() const { return pos_ == in_.size(); }
  // Marks the image bad (a value read whole but out of range).
  bool fail() { return ok_ = false; }

  template <class T>
  bool get(T& v) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (!ok_ || in_.size() - pos_ < sizeof v) return fail();
    std::memcpy(&v, in_.data() + pos_, sizeof v);
    pos_ += sizeof v;
    return true;
  }
  bool get_str(std::string& s) {
    std::uint64_t n = 0;
    if (!get(n) || n > in_.size() - pos_) return fail();
    s.assign(in_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  template <class T>
  bool get_vec(std::vector<T>& v) {
    static_assert(std::is_trivially_copyable_v<T>);
    std::uint64_t n = 0;
    if (!get(n) || n > (in_.size() - pos_) / sizeof(T)) return fail();
    v.resize(n);
    if (n != 0) std::memcpy(v.data(), in_.data() + pos_, n * sizeof(T));
    pos_ += n * sizeof(T);
    return true;
  }
  // A count of items that each take at least `min_bytes`: never more than what is left could
  // hold, so a bad count cannot make the caller reserve gigabytes.
  bool get_count(std::uint64_t& n, std::size_t min_bytes) {
    if (!get(n) || n > (in_.size() - pos_) / min_bytes) return fail();
    return true;
  }

 private:
  std::string_view in_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// A fast 64-bit checksum of the image: four lanes of eight-byte words, each multiplied and
// rotated, then folded together with the length. It catches a damaged or cut file; it is no
// defence against someone who can write the data folder (they could change the lists too).
inline std::uint64_t image_checksum(std::string_view data) {
  constexpr std::uint64_t k1 = 0x9e3779b185ebca87ull, k2 = 0xc2b2ae3d27d4eb4full;
  std::uint64_t lane[4] = {k1 + k2, k2, 0, 0 - k1};
  auto round = [](std::uint64_t acc, std::uint64_t w) {
    acc += w * 0xc2b2ae3d27d4eb4full;
    acc = (acc << 31) | (acc >> 33);
    return acc * 0x9e3779b185ebca87ull;
  };
  const char* p = data.data();
  std::size_t n = data.size();
  while (n >= 32) {
    for (int i = 0; i < 4; ++i) {
      std::uint64_t w;
      std::memcpy(&w, p + 8 * i, 8);
      lane[i] = round(lane[i], w);
    }
    p += 32;
    n -= 32;
  }
  std::uint64_t h = ((lane[0] << 1) | (lane[0] >> 63)) + ((lane[1] << 7) | (lane[1] >> 57)) +
                    ((lane[2] << 12) | (lane[2] >> 52)) + ((lane[3] << 18) | (lane[3] >> 46));
  h += data.size();
  while (n > 0) {
    h ^= static_cast<unsigned char>(*p++) * 0x27d4eb2f165667c5ull;
    h = ((h << 11) | (h >> 53)) * k1;
    --n;
  }
  h ^= h >> 33;
  h *= k2;
  h ^= h >> 29;
  h *= 0x165667b19e3779f9ull;
  return h ^ (h >> 32);
}

}  // namespace corvane::filter::detail
