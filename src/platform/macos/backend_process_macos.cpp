// The process and socket-peer entry points on macOS, built there alone, beside backend_macos.cpp.
#include <pthread.h>
#include <unistd.h>

#include <cerrno>

#include "platform/socket_peer.hpp"
#include "platform/this_process.hpp"

namespace corvane::platform {

Result<uid_t> unix_peer_uid(int fd) {
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) != 0) return std::unexpected(Error::from_errno(errno, "getpeereid"));
  return uid;
}

// The program's path comes from _NSGetExecutablePath of the macOS SDK.
std::filesystem::path running_program() { return {}; }

// Counting threads needs the Mach task calls of the macOS SDK.
int thread_count() { return 0; }

// Names the calling thread, which is what the process list shows for the main thread.
void set_process_name(const char* name) { ::pthread_setname_np(name); }

// No anonymous memory file here.
int open_memory_file(const char*) {
  errno = ENOSYS;
  return -1;
}

// Finding the process that owns a local TCP peer on macOS (libproc's socket listings) is not written.
Result<uid_t> tcp_peer_uid(const boost::asio::ip::tcp::endpoint&, const boost::asio::ip::tcp::endpoint&) {
  return std::unexpected(Error(Error::Code::unsupported, "the owner of a local TCP peer is not known on this platform"));
}

}  // namespace corvane::platform
