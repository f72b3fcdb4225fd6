/*
 * Writes files atomically and reads them with checks. AtomicFileWriter creates a unique hidden
 * temporary file with O_EXCL next to the target, or in temp_dir, writes to it, and on commit
 * optionally syncs, closes and renames it over the target, so readers see either the old content
 * or the new content, never a partial file. The writer owns both the descriptor and the temporary
 * path; discard, which the destructor also calls, closes the descriptor and unlinks the file
 * unless commit has already renamed it. read_data_file accepts only regular files, optionally only
 * private ones owned by the caller, under a size cap per kind of file.
 */
#include "platform/file_system.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "platform/os_failure.hpp"
#include "platform/unique_fd.hpp"

namespace corvane::platform {
namespace {

// The errors below carry the system's text alone ("No such file or directory (os error 2)") and
// its number: callers name the file and the step.
Error last_error() { return os_failure(errno); }
Error error_of(int err) { return os_failure(err); }

// Returns 12 hex characters taken from 6 bytes, for example a byte 0x3f gives "3f".
std::string random_suffix() {
  static std::atomic<unsigned> counter{0};
  unsigned char b[6] = {};
  if (::getrandom(b, sizeof b, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof b)) {
    // The name only has to differ between writers; O_EXCL guarantees uniqueness.
    unsigned long v = static_cast<unsigned long>(::getpid()) << 20 | counter.fetch_add(1);
    for (auto& x : b) {
      x = static_cast<unsigned char>(v);
      v >>= 8;
    }
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s += hex[x >> 4];
    s += hex[x & 0xf];
  }
  return s;
}

// A cap of 0 means no limit; size_hint only reserves space in advance and does not stop the read.
Result<std::string> read_all(int fd, std::uint64_t size_hint, std::uint64_t cap) {
  std::string out;
  if (size_hint > 0) out.reserve(static_cast<std::size_t>(size_hint));
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    // The file may grow while it is read; the cap holds for what is read, too.
    if (cap > 0 && out.size() + static_cast<std::uint64_t>(n) > cap) return std::unexpected(error_of(EFBIG));
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

Result<AtomicFileWriter> AtomicFileWriter::create(const std::filesystem::path& target,
                                                  AtomicWriteOptions options) {
  std::filesystem::path dir = options.temp_dir.empty() ? target.parent_path() : options.temp_dir;
  if (dir.empty()) dir = ".";
  AtomicFileWriter w;
  w.target_ = target;
  w.options_ = std::move(options);
  // Only a name clash (EEXIST) leads to another try with a fresh suffix, up to 16 names; any other
  // open failure ends the attempt at once.
  for (int attempt = 0; attempt < 16 && w.fd_ < 0; ++attempt) {
    w.temp_ = dir / ("." + target.filename().string() + ".tmp-" + random_suffix());
    // O_NOFOLLOW keeps a planted symlink at the temporary name from redirecting the write.
    w.fd_ = ::open(w.temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, w.options_.mode);
    if (w.fd_ < 0 && errno != EEXIST) {
      w.temp_.clear();
      return std::unexpected(last_error());
    }
  }
  if (w.fd_ < 0) {
    w.temp_.clear();
    return std::unexpected(error_of(EEXIST));
  }
  // open's mode is reduced by the umask, so fchmod sets exactly options.mode on the file.
  if (::fchmod(w.fd_, w.options_.mode) != 0) return std::unexpected(last_error());  // w discards itself
  return w;
}

// Leaves the source with no descriptor and an empty path, so its destructor removes nothing.
AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::exchange(other.temp_, {})),
      options_(std::move(other.options_)),
      fd_(std::exchange(other.fd_, -1)),
      written_(other.written_) {}

AtomicFileWriter& AtomicFileWriter::operator=(AtomicFileWriter&& other) noexcept {
  if (this != &other) {
    // The file this writer was already preparing is discarded before it takes over the other
    // writer's file.
    discard();
    target_ = std::move(other.target_);
    temp_ = std::exchange(other.temp_, {});
    options_ = std::move(other.options_);
    fd_ = std::exchange(other.fd_, -1);
    written_ = other.written_;
  }
  return *this;
}

AtomicFileWriter::~AtomicFileWriter() { discard(); }

void AtomicFileWriter::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

Result<void> AtomicFileWriter::write(std::string_view data) {
  if (fd_ < 0) return std::unexpected(error_of(EBADF));
  // Loops because write may accept only part of the data; a failure discards the file, so a later
  // write or commit returns EBADF.
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const auto ec = last_error();
      discard();
      return std::unexpected(ec);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    written_ += static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<void> AtomicFileWriter::commit() {
  if (fd_ < 0) return std::unexpected(error_of(EBADF));
  // Whatever fails from here on, the descriptor is closed and the temporary file removed.
  if (options_.sync_file && ::fsync(fd_) != 0) {
    const auto ec = last_error();
    discard();
    return std::unexpected(ec);
  }
  // The descriptor is taken out first, so a failing close is not followed by a second close inside
  // discard.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) {
    const auto ec = last_error();
    discard();
    return std::unexpected(ec);
  }
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    const auto ec = last_error();
    discard();
    return std::unexpected(ec);
  }
  // After the rename the temporary name no longer exists; clearing it keeps discard from unlinking
  // anything later.
  temp_.clear();
  if (options_.sync_directory) {
    std::filesystem::path dir = target_.parent_path();
    if (dir.empty()) dir = ".";
    const UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Syncing the directory makes the rename itself durable; if this step fails, the call still
    // succeeds.
    if (d.get() >= 0) ::fsync(d.get());  // the new content is in place either way
  }
  return {};
}

Result<void> write_file_atomic(const std::filesystem::path& target,
                               std::string_view data,
                               AtomicWriteOptions options) {
  auto writer = AtomicFileWriter::create(target, std::move(options));
  if (!writer) return std::unexpected(writer.error());
  // A failed write has already discarded the temporary file, so the target keeps its old content.
  if (auto w = writer->write(data); !w) return w;
  return writer->commit();
}

Result<std::string> read_file(const std::filesystem::path& path, bool no_follow) {
  const UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0)));
  if (f.get() < 0) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return std::unexpected(last_error());
  if (S_ISDIR(st.st_mode)) return std::unexpected(error_of(EISDIR));
  // No cap is applied; an empty or special file gives no size hint and is read until end of file.
  return read_all(f.get(), st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0, 0);
}

std::uint64_t data_file_cap(DataFileKind kind) {
  constexpr std::uint64_t MiB = 1024 * 1024;
  switch (kind) {
    case DataFileKind::Preferences:
    case DataFileKind::Recents:
    case DataFileKind::Favourites:
    case DataFileKind::Record:
      return 1 * MiB;
    case DataFileKind::Secret:
      return 64 * 1024;
    case DataFileKind::FilterList:
      return 32 * MiB;
  }
  // Reached only for a value outside the listed kinds.
  return 1 * MiB;
}

Result<std::string> read_data_file(const std::filesystem::path& path, DataFileKind kind,
                                   bool owner_only) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer (nor reading it for data).
  const UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (f.get() < 0) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(error_of(EINVAL));
  // Mode 0600 passes, while 0644 fails because 0644 & 077 is 044; a file owned by another user
  // fails whatever its mode.
  if (owner_only && (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)) return std::unexpected(error_of(EACCES));
  const std::uint64_t cap = data_file_cap(kind);
  // A file already too large is refused before any byte is read; read_all keeps enforcing the cap
  // while it reads, in case the file grows.
  if (static_cast<std::uint64_t>(st.st_size) > cap) return std::unexpected(error_of(EFBIG));
  return read_all(f.get(), static_cast<std::uint64_t>(st.st_size), cap);
}

}  // namespace corvane::platform
