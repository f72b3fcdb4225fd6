#pragma once
// A compact multimap from 64-bit keys to rule numbers: an open-addressing table of key →
// (offset, count) into one array of rule numbers. Built once, read by many threads.
#include <algorithm>
#include <bit>
#include <optional>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "filter/serial.hpp"

namespace corvane::filter::detail {

class KeyIndex {
 public:
  // Takes (key, rule) pairs in any order; pairs with equal keys keep their relative order.
  void build(std::vector<std::pair<std::uint64_t, std::uint32_t>> entries) {
    slots_.clear();
    ids_.clear();
    filter_.clear();
    if (entries.empty()) return;
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::size_t distinct = 0;
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (i == 0 || entries[i].first != entries[i - 1].first) ++distinct;
    std::size_t cap = 16;
    while (cap * 2 < distinct * 3) cap <<= 1;  // at most two thirds full
    // About 16 bits per key, at most 2^21 bits (256 KiB): small enough to stay in cache, so
    // most keys that are absent cost one bit test instead of a probe into the table.
    std::size_t bits = 64;
    while (bits < distinct * 16 && bits < (std::size_t{1} << 21)) bits <<= 1;
    filter_mask_ = bits - 1;
    filter_.assign(bits / 64, 0);
    for (const auto& e : entries) {
      const std::size_t b = filter_bit(e.first);
      filter_[b >> 6] |= std::uint64_t{1} << (b & 63);
    }
    mask_ = cap - 1;
    slots_.assign(cap, Slot{});
    ids_.reserve(entries.size());
    std::size_t i = 0;
    while (i < entries.size()) {
      const std::uint64_t key = entries[i].first;
      const auto begin = static_cast<std::uint32_t>(ids_.size());
      while (i < entries.size() && entries[i].first == key) ids_.push_back(entries[i++].second);
      std::size_t pos = mix(key) & mask_;
      while (slots_[pos].count != 0) pos = (pos + 1) & mask_;
      slots_[pos] = Slot{key, begin, static_cast<std::uint32_t>(ids_.size()) - begin};
    }
  }

  std::span<const std::uint32_t> find(std::uint64_t key) const {
    if (slots_.empty()) return {};
    const std::size_t b = filter_bit(key);
    if (!(filter_[b >> 6] & (std::uint64_t{1} << (b & 63)))) return {};
    std::size_t pos = mix(key) & mask_;
    while (true) {
      const Slot& s = slots_[pos];
      if (s.count == 0) return {};
      if (s.key == key) return {ids_.data() + s.begin, s.count};
      pos = (pos + 1) & mask_;
    }
  }

  bool empty() const { return ids_.empty(); }
  static constexpr std::size_t slot_bytes() { return sizeof(Slot); }
  // Every number the index holds (with repeats).
  std::span<const std::uint32_t> all_ids() const { return ids_; }

  void save(ImageWriter& w) const {
    w.put_vec(slots_);
    w.put_vec(ids_);
    w.put_vec(filter_);
  }
  // Reads what save wrote and checks that every lookup stays inside the tables: the table's
  // size is a power of two with a free slot (so a probe ends), the slots' runs lie in `ids_`
  // one after the other without a gap or an overlap (as build lays them out), and each number
  // is below `bound`. A `marker`, when one is given, may stand only first in a run: the lookup
  // takes it off there and uses every other number as a rule's.
  bool load(ImageReader& r, std::uint32_t bound, std::optional<std::uint32_t> marker = std::nullopt) {
    if (!r.get_vec(slots_) || !r.get_vec(ids_) || !r.get_vec(filter_)) return false;
    if (slots_.empty()) {
      mask_ = filter_mask_ = 0;
      return (ids_.empty() && filter_.empty()) || r.fail();
    }
    if (!std::has_single_bit(slots_.size()) || !std::has_single_bit(filter_.size())) return r.fail();
    // The length of the run that starts at each place (0: none starts there), then a walk from
    // run to run that must visit every run and end at the end: no sort, one pass.
    std::vector<std::uint32_t> run_at(ids_.size(), 0);
    std::size_t runs = 0;
    for (const Slot& s : slots_) {
      if (s.count == 0) continue;
      if (s.begin >= ids_.size() || s.count > ids_.size() - s.begin || run_at[s.begin] != 0) return r.fail();
      run_at[s.begin] = s.count;
      ++runs;
    }
    if (runs == slots_.size()) return r.fail();  // no free slot
    std::size_t walked = 0;
    for (std::size_t at = 0; at < ids_.size(); ++walked) {
      const std::size_t end = at + run_at[at];
      if (end == at || end > ids_.size()) return r.fail();
      if (ids_[at] >= bound && ids_[at] != marker) return r.fail();
      for (std::size_t i = at + 1; i < end; ++i)
        if (ids_[i] >= bound) return r.fail();
      at = end;
    }
    if (walked != runs) return r.fail();
    mask_ = slots_.size() - 1;
    filter_mask_ = filter_.size() * 64 - 1;
    return true;
  }

 private:
  struct Slot {
    std::uint64_t key = 0;
    std::uint32_t begin = 0;
    std::uint32_t count = 0;  // 0: empty slot
  };
  static std::size_t mix(std::uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdull;
    k ^= k >> 33;
    return static_cast<std::size_t>(k);
  }
  std::size_t filter_bit(std::uint64_t k) const { return static_cast<std::size_t>(k >> 20) & filter_mask_; }

  std::vector<Slot> slots_;
  std::vector<std::uint32_t> ids_;
  std::vector<std::uint64_t> filter_;
  std::size_t mask_ = 0;
  std::size_t filter_mask_ = 0;
};

}  // namespace corvane::filter::detail
