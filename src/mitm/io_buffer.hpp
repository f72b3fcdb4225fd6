#pragma once
// The large buffers of the proxy's reads and writes (a TLS stream's input and output, a
// connection's relay chunk). A connection holds one only while bytes wait in it, and gives it
// back when it waits for its peer with nothing held, so an idle connection keeps none. The
// thread that gives one back keeps a few for the next taker (each loop is one thread): a stream
// that waits between reads pays no allocation for each wait, and a loop of many connections
// holds about as many buffers as are busy at once.
#include <cstddef>

namespace corvane::mitm {

class IoBuffer {
 public:
  IoBuffer() = default;
  // `capacity` bytes, from this thread's cache when it holds a buffer of that size.
  explicit IoBuffer(std::size_t capacity);
  ~IoBuffer() { reset(); }
  IoBuffer(IoBuffer&& other) noexcept : data_(other.data_), capacity_(other.capacity_) {
    other.data_ = nullptr;
    other.capacity_ = 0;
  }
  IoBuffer& operator=(IoBuffer&& other) noexcept;
  IoBuffer(const IoBuffer&) = delete;
  IoBuffer& operator=(const IoBuffer&) = delete;

  char* data() const { return data_; }
  std::size_t capacity() const { return capacity_; }
  explicit operator bool() const { return data_ != nullptr; }

  // Gives the buffer back to this thread's cache (freed when the cache is full).
  void reset();

  // The most buffers a thread keeps for reuse.
  static constexpr std::size_t MOST_CACHED = 4;

 private:
  char* data_ = nullptr;
  std::size_t capacity_ = 0;
};

// The allocator keeps what a burst of busy connections freed (the pages of freed chunks that
// lie between live ones), so the process would stay as large as at its busiest. The bytes of
// buffers freed are counted; once enough have been, a connection going idle hands the free
// pages back to the system, at most once per TRIM_INTERVAL.
constexpr std::size_t TRIM_AFTER = 4 << 20;
constexpr auto TRIM_INTERVAL_MS = 250;
void note_freed(std::size_t bytes);
void trim_heap_if_worth();

}  // namespace corvane::mitm
