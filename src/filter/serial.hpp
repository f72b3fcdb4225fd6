// The byte writer and reader of the engine's saved image. Private to the filter library.
//
// Values are stored in the machine's own byte order and layout (an image is only read back by
// the build that wrote it; the header's format version and struct sizes turn any other away).
// The reader never reads past its end: a short or malformed image makes it fail, and every
// later read then yields nothing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace corvane::filter::detail {

// A fast 64-bit checksum of the image, fed in pieces: four lanes of eight-byte words, each
// multiplied and rotated, then folded together with the length. It catches a damaged or cut
// file; it is no defence against someone who can write the data folder (they could change the
// lists too).
class ImageHasher {
 public:
  void update(std::string_view data) {
    if (data.empty()) return;  // (an empty view may have no data pointer, which memcpy may not take)
    total_ += data.size();
    if (pending_n_ != 0) {
      const std::size_t take = std::min(data.size(), sizeof pending_ - pending_n_);
      std::memcpy(pending_ + pending_n_, data.data(), take);
      pending_n_ += take;
      data.remove_prefix(take);
      if (pending_n_ < sizeof pending_) return;
      block(pending_);
      pending_n_ = 0;
    }
    while (data.size() >= 32) {
      block(data.data());
      data.remove_prefix(32);
    }
    std::memcpy(pending_, data.data(), data.size());
    pending_n_ = data.size();
  }

  std::uint64_t finish() const {
    std::uint64_t h = rotl(lane_[0], 1) + rotl(lane_[1], 7) + rotl(lane_[2], 12) + rotl(lane_[3], 18);
    h += total_;
    for (std::size_t i = 0; i < pending_n_; ++i) {
      h ^= static_cast<unsigned char>(pending_[i]) * 0x27d4eb2f165667c5ull;
      h = rotl(h, 11) * kPrime1;
    }
    h ^= h >> 33;
    h *= kPrime2;
    h ^= h >> 29;
    h *= 0x165667b19e3779f9ull;
    return h ^ (h >> 32);
  }

 private:
  static constexpr std::uint64_t kPrime1 = 0x9e3779b185ebca87ull, kPrime2 = 0xc2b2ae3d27d4eb4full;
  static std::uint64_t rotl(std::uint64_t v, int n) { return (v << n) | (v >> (64 - n)); }
  void block(const char* p) {
    for (int i = 0; i < 4; ++i) {
      std::uint64_t w;
      std::memcpy(&w, p + 8 * i, 8);
      lane_[i] = rotl(lane_[i] + w * kPrime2, 31) * kPrime1;
    }
  }

  std::uint64_t lane_[4] = {kPrime1 + kPrime2, kPrime2, 0, 0 - kPrime1};
  char pending_[32] = {};
  std::size_t pending_n_ = 0;
  std::uint64_t total_ = 0;
};

inline std::uint64_t image_checksum(std::string_view data) {
  ImageHasher h;
  h.update(data);
  return h.finish();
}

// Writes an image in pieces of about a mebibyte to `sink` (the image need not be held whole in
// memory), summing what it writes. A sink that fails stops the writing; ok() says so.
class ImageWriter {
 public:
  using Sink = std::function<bool(std::string_view)>;
  explicit ImageWriter(Sink sink) : sink_(std::move(sink)) {}

  template <class T>
  void put(const T& v) {
    static_assert(std::is_trivially_copyable_v<T>);
    append(std::string_view(reinterpret_cast<const char*>(&v), sizeof v));
  }
  void put_str(std::string_view s) {
    put<std::uint64_t>(s.size());
    append(s);
  }
  template <class T>
  void put_vec(const std::vector<T>& v) {
    static_assert(std::is_trivially_copyable_v<T>);
    put<std::uint64_t>(v.size());
    append(std::string_view(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T)));
  }
  // Bytes that are not summed (the header and the trailer that holds the sum).
  void put_unsummed(std::string_view s) {
    flush();
    if (ok_) ok_ = sink_(s);
  }

  // Writes out what is buffered; the sum of everything summed so far.
  bool flush() {
    if (ok_ && !buf_.empty()) ok_ = sink_(buf_);
    buf_.clear();
    return ok_;
  }
  std::uint64_t summed_bytes() const { return summed_; }
  std::uint64_t checksum() const { return hash_.finish(); }
  bool ok() const { return ok_; }

 private:
  static constexpr std::size_t kChunk = 1 << 20;
  void append(std::string_view s) {
    hash_.update(s);
    summed_ += s.size();
    if (buf_.size() + s.size() <= kChunk) {
      buf_.append(s);
      return;
    }
    flush();
    if (s.size() >= kChunk) {
      if (ok_) ok_ = sink_(s);
    } else {
      buf_.append(s);
    }
  }

  Sink sink_;
  std::string buf_;
  ImageHasher hash_;
  std::uint64_t summed_ = 0;
  bool ok_ = true;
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

}  // namespace corvane::filter::detail
