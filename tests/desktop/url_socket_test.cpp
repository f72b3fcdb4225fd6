#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <poll.h>
#include <csignal>
#include <thread>
#include <unistd.h>

#include "desktop/url_socket.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

using namespace corvane::desktop;
namespace fs = std::filesystem;

namespace {

constexpr uid_t kUser = 65534;  // nobody
constexpr gid_t kGroup = 65534;

// Descriptors this process holds; at its limit, the limit (counting needs one more).
std::size_t open_descriptors() {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
  if (!ec) return n;
  rlimit l{};
  ::getrlimit(RLIMIT_NOFILE, &l);
  return l.rlim_cur;
}

// A child process that is killed when the test ends, however it ends.
struct Child {
  pid_t pid;
  ~Child() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// This process's soft limit on descriptors for the length of a test.
struct DescriptorLimit {
  rlimit saved{};
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit l = saved;
    l.rlim_cur = std::min(soft, saved.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &l);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
};

// A server on its own io_context thread in a private folder.
struct SocketFixture : ::testing::Test {
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  corvane::testing::TempDir tmp{"corvane-url-test"};
  const std::string dir = tmp.path().string();
  std::mutex m;
  std::condition_variable arrived;
  std::vector<std::string> urls;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the socket to another user";
    ::chmod(dir.c_str(), 0755);  // the unprivileged sender must reach the socket inside
  }
  void TearDown() override {
    work.reset();
    io.stop();
    thread.join();
  }
  ~SocketFixture() override {
    if (thread.joinable()) {
      io.stop();
      thread.join();
    }
  }

  std::unique_ptr<UrlSocketServer> start(uid_t owner = kUser, gid_t group = kGroup) {
    auto s = UrlSocketServer::start(io.get_executor(), url_socket_path(dir), owner, group, [this](std::string u) {
      {
        std::lock_guard l(m);
        urls.push_back(std::move(u));
      }
      arrived.notify_all();
    });
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? std::move(*s) : nullptr;
  }

  // Forwards `url` from a child process running as `uid`; returns its exit status.
  int forward_as(uid_t uid, const std::string& url) {
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
      auto r = forward_url(url_socket_path(dir), url);
      if (!r) std::fprintf(stderr, "forward: %s\n", r.error().message().c_str());
      ::_exit(r ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The URLs handed on, once there are `want` of them or after 2 s.
  std::vector<std::string> received(std::size_t want) {
    std::unique_lock l(m);
    arrived.wait_for(l, std::chrono::seconds(2), [&] { return urls.size() >= want; });
    return urls;
  }
};

TEST_F(SocketFixture, SocketBelongsToTheDesktopUserWithMode0600) {
  auto server = start();
  ASSERT_TRUE(server);
  struct stat st;
  ASSERT_EQ(::lstat(server->path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_EQ(st.st_gid, kGroup);
}

TEST_F(SocketFixture, TheDesktopUserAndRootForwardOthersCannot) {
  auto server = start();
  ASSERT_TRUE(server);
  EXPECT_EQ(forward_as(kUser, "corvane://auth/callback?code=from-user"), 0);
  EXPECT_TRUE(forward_url(server->path(), "corvane://auth/callback?code=from-root"));
  // The intruder's forward fails only once the server has turned it away, so by now its URL
  // would be in the list had it been taken.
  EXPECT_EQ(forward_as(65533, "corvane://auth/callback?code=intruder"), 1);
  auto got = received(2);
  EXPECT_EQ(got, (std::vector<std::string>{"corvane://auth/callback?code=from-user",
                                           "corvane://auth/callback?code=from-root"}));
}

TEST(UrlSocket, PeerRule) {
  EXPECT_TRUE(peer_may_forward(1000, 1000));
  EXPECT_TRUE(peer_may_forward(0, 1000));
  EXPECT_FALSE(peer_may_forward(1001, 1000));
}

TEST_F(SocketFixture, OversizedMessagesAreDropped) {
  auto server = start();
  ASSERT_TRUE(server);
  // The sender refuses to send it, and the server drops one that comes anyway.
  const std::string huge(MAX_FORWARDED_URL_BYTES + 1, 'a');
  EXPECT_FALSE(forward_url(server->path(), huge));
  const std::string limit = "corvane://auth/callback?code=" + std::string(MAX_FORWARDED_URL_BYTES - 29, 'b');
  ASSERT_EQ(limit.size(), MAX_FORWARDED_URL_BYTES);
  EXPECT_TRUE(forward_url(server->path(), limit));
  auto got = received(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], limit);
}

TEST_F(SocketFixture, StaleSocketIsReplacedButNothingElse) {
  {
    auto first = start();
    ASSERT_TRUE(first);
    // A second instance must not take over a live socket.
    auto second = UrlSocketServer::start(io.get_executor(), url_socket_path(dir), kUser, kGroup, [](std::string) {});
    EXPECT_FALSE(second);
  }
  // Leave a dead socket file behind, as a crashed process would.
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, url_socket_path(dir).c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }
  auto again = start();
  EXPECT_TRUE(again);
  again.reset();

  // A link at the socket's name is never followed or removed.
  const std::string target = dir + "/target";
  ASSERT_EQ(::symlink(target.c_str(), url_socket_path(dir).c_str()), 0);
  auto refused = UrlSocketServer::start(io.get_executor(), url_socket_path(dir), kUser, kGroup, [](std::string) {});
  EXPECT_FALSE(refused);
  struct stat st;
  EXPECT_EQ(::lstat(url_socket_path(dir).c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// The desktop user's own processes may connect as often as they like: the root process keeps
// only a few connections, stays far from its descriptor limit and idle, and still takes a
// real link while the flood holds its connections open.
TEST_F(SocketFixture, AFloodOfConnectionsIsCappedAndARealLinkStillArrives) {
  auto server = start();
  ASSERT_TRUE(server);
  DescriptorLimit limit(1024);
  constexpr int kFlood = 3000;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const std::size_t before = open_descriptors();
  const std::string path = server->path();
  pid_t flooder = ::fork();
  if (flooder == 0) {
    rlimit many{kFlood + 100, kFlood + 100};
    if (::setrlimit(RLIMIT_NOFILE, &many) != 0 || ::setgid(kGroup) != 0 || ::setuid(kUser) != 0) ::_exit(3);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int held = 0;
    for (; held < kFlood; ++held) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
      while (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (errno != EAGAIN || std::chrono::steady_clock::now() > give_up) ::_exit(4);
        ::usleep(500);
      }
      if (fd < 0) break;
    }
    (void)!::write(ready[1], &held, sizeof held);
    ::pause();  // the connections stay open until the test ends
    ::_exit(0);
  }
  ::close(ready[1]);
  Child flood{flooder};

  const auto t0 = std::chrono::steady_clock::now();
  const double cpu0 = cpu_seconds();
  std::size_t most = before;
  int held = -1;
  pollfd p{ready[0], POLLIN, 0};
  while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(30)) {
    most = std::max(most, open_descriptors());
    if (::poll(&p, 1, 5) == 1) {
      if (::read(ready[0], &held, sizeof held) != sizeof held) held = -2;
      break;
    }
  }
  // The flood, held open for a while longer.
  for (int i = 0; i < 50; ++i) {
    most = std::max(most, open_descriptors());
    // Spaces the samples over the held flood: no event marks its worst moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpu_seconds() - cpu0;
  ::close(ready[0]);

  EXPECT_EQ(held, kFlood) << "every connection of the flood was answered";
  EXPECT_LE(most, before + MAX_URL_SOCKET_CONNECTIONS + 2) << "descriptors held at the worst moment";
  EXPECT_LT(cpu, 0.5 * wall) << cpu << " s of CPU in " << wall << " s";

  EXPECT_EQ(forward_as(kUser, "corvane://auth/callback?code=real"), 0);
  EXPECT_EQ(received(1), (std::vector<std::string>{"corvane://auth/callback?code=real"}));
}

// Out of descriptors, a pending connection cannot be accepted and the listener stays readable:
// the server waits instead of trying again at once, and takes the link once it can.
TEST_F(SocketFixture, OutOfDescriptorsTheServerWaitsInsteadOfSpinning) {
  corvane::testing::LogCapture logs;
  auto server = start();
  ASSERT_TRUE(server);
  DescriptorLimit limit(256);
  std::vector<int> filler;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  const std::string path = server->path();
  pid_t sender = ::fork();
  if (sender == 0) {
    for (int fd : filler) ::close(fd);
    if (::setgid(kGroup) != 0 || ::setuid(kUser) != 0) ::_exit(3);
    ::_exit(forward_url(path, "corvane://auth/callback?code=late", std::chrono::seconds(15)) ? 0 : 1);
  }
  // The window starts once the server has met the full table with the link pending.
  EXPECT_TRUE(corvane::testing::eventually([&] { return logs.count("Cannot accept on the URL socket") > 0; },
                                           std::chrono::seconds(10)))
      << "the server never reported that it could not accept the pending link";
  const double cpu0 = cpu_seconds();
  // The span over which CPU is measured: a server that spins would use nearly all of it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const double cpu = cpu_seconds() - cpu0;
  for (int fd : filler) ::close(fd);
  EXPECT_LT(cpu, 0.3) << "CPU seconds spent while no descriptor was free";

  int status = 0;
  ::waitpid(sender, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(received(1), (std::vector<std::string>{"corvane://auth/callback?code=late"}));
}

// Only the application's links, or nothing (show the window), are taken.
TEST_F(SocketFixture, OnlyDeepLinksOrNothingAreTaken) {
  auto server = start();
  ASSERT_TRUE(server);
  for (const char* other : {"https://corvane.example/auth/callback?code=1", "javascript://auth/callback",
                            "file:///auth/callback", "auth/callback"}) {
    auto r = forward_url(server->path(), other);
    EXPECT_FALSE(r) << other;
  }
  EXPECT_TRUE(forward_url(server->path(), ""));
  EXPECT_TRUE(forward_url(server->path(), "corvane://auth/callback?code=1"));
  EXPECT_EQ(received(2), (std::vector<std::string>{"", "corvane://auth/callback?code=1"}));
}

}  // namespace
