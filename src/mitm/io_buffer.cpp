/*
 * Buffers are taken from and given back to a per-thread cache of up to MOST_CACHED entries,
 * matched by exact capacity. One given back when the cache is full, or after it has been
 * destroyed, is freed and its bytes counted. trim_heap_if_worth hands the free heap pages back
 * once TRIM_AFTER bytes have been counted and TRIM_INTERVAL_MS has passed since the last trim.
 */
#include "mitm/io_buffer.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <utility>

#include "platform/heap.hpp"

namespace corvane::mitm {

namespace {

struct Cache {
  struct Held {
    char* data = nullptr;
    std::size_t capacity = 0;
  };
  std::array<Held, IoBuffer::MOST_CACHED> held{};
  std::size_t count = 0;
  ~Cache();
};

// Set once the thread's cache has been destroyed at its exit: a buffer given back after that
// (by another thread-local's destructor) is freed instead.
thread_local bool cache_gone = false;
thread_local Cache cache;

Cache::~Cache() {
  for (std::size_t i = 0; i < count; ++i) delete[] held[i].data;
  count = 0;
  cache_gone = true;
}

}  // namespace

IoBuffer::IoBuffer(std::size_t capacity) : capacity_(capacity) {
  if (!cache_gone) {
    // Searched from the end. The slot taken is filled with the last held entry, so the held
    // buffers always fill the first `count` slots.
    for (std::size_t i = cache.count; i-- > 0;) {
      if (cache.held[i].capacity != capacity) continue;
      data_ = cache.held[i].data;
      cache.held[i] = cache.held[--cache.count];
      return;
    }
  }
  data_ = new char[capacity];
}

IoBuffer& IoBuffer::operator=(IoBuffer&& other) noexcept {
  if (this != &other) {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void IoBuffer::reset() {
  if (!data_) return;
  if (!cache_gone && cache.count < MOST_CACHED) {
    cache.held[cache.count++] = {data_, capacity_};
  } else {
    delete[] data_;
    note_freed(capacity_);
  }
  data_ = nullptr;
  capacity_ = 0;
}

namespace {

std::atomic<std::size_t> freed_since_trim{0};
std::atomic<std::int64_t> last_trim_ms{0};

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void note_freed(std::size_t bytes) { freed_since_trim.fetch_add(bytes, std::memory_order_relaxed); }

void trim_heap_if_worth() {
  if (freed_since_trim.load(std::memory_order_relaxed) < TRIM_AFTER) return;
  const std::int64_t now = now_ms();
  std::int64_t last = last_trim_ms.load(std::memory_order_relaxed);
  if (now - last < TRIM_INTERVAL_MS) return;
  // One thread trims; the others go on.
  if (!last_trim_ms.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  freed_since_trim.store(0, std::memory_order_relaxed);
  platform::release_free_heap_pages();
}

}  // namespace corvane::mitm
