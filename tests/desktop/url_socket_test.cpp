#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <cstring>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "desktop/url_socket.hpp"

using namespace corvane::desktop;
namespace fs = std::filesystem;

namespace {

constexpr uid_t kUser = 65534;  // nobody
constexpr gid_t kGroup = 65534;

// A server on its own io_context thread in a private folder.
struct SocketFixture : ::testing::Test {
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  std::string dir;
  std::mutex m;
  std::vector<std::string> urls;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the socket to another user";
    char tmpl[] = "/tmp/corvane-url-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ::chmod(dir.c_str(), 0755);  // the unprivileged sender must reach the socket inside
  }
  void TearDown() override {
    work.reset();
    io.stop();
    thread.join();
    if (!dir.empty()) fs::remove_all(dir);
  }
  ~SocketFixture() override {
    if (thread.joinable()) {
      io.stop();
      thread.join();
    }
  }

  std::unique_ptr<UrlSocketServer> start(uid_t owner = kUser, gid_t group = kGroup) {
    auto s = UrlSocketServer::start(io.get_executor(), url_socket_path(dir), owner, group, [this](std::string u) {
      std::lock_guard l(m);
      urls.push_back(std::move(u));
    });
    EXPECT_TRUE(s) << (s ? "" : s.error());
    return s ? std::move(*s) : nullptr;
  }

  // Forwards `url` from a child process running as `uid`; returns its exit status.
  int forward_as(uid_t uid, const std::string& url) {
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
      ::_exit(forward_url(url_socket_path(dir), url) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::vector<std::string> received(std::size_t want) {
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard l(m);
        if (urls.size() >= want) return urls;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard l(m);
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
  EXPECT_EQ(forward_as(65533, "corvane://auth/callback?code=intruder"), 1);
  auto got = received(2);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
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

}  // namespace
