// The route and DNS backends against a recording process runner: the macOS argument lists and
// the parsing of `route -n get default`, the Linux `ip` forms, and the resolv.conf backup.
#include "platform/linux/network_linux.hpp"
#include "platform/macos/routes_macos.hpp"
#include "platform/net_common.hpp"
#include "runtime/process.hpp"
#include "support/recording_process_runner.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace asio = boost::asio;
using namespace corvane;
using platform::DefaultRoute;

namespace {

// Spawns the coroutine on a fresh io_context and runs it until no work is left, so each call is
// isolated from the others; fut.get() hands back the value or rethrows anything the coroutine
// threw, and with T = void it simply returns.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return fut.get();
}

// Builds the success branch of ProcessResult: the program ran, and a nonzero exit code or stderr
// text is still a value, not an error. Tests use this to tell "ran and failed" apart from "could
// not run".
runtime::ProcessResult output(std::string out, int code = 0, std::string err = {}) {
  runtime::ProcessOutput o;
  o.exit_code = code;
  o.out = std::move(out);
  o.err = std::move(err);
  return o;
}

// Builds the error branch of ProcessResult, the shape the runner gives when the program could not
// be started at all.
runtime::ProcessResult not_found(const std::string& program) {
  return std::unexpected(Error(Error::Code::not_found, program + ": not found"));
}

// Reads the whole file into one string so tests can compare exact contents; a file that cannot be
// opened reads as an empty string.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// make_address_v4 throws on a malformed string, so a typo in a test address fails the test loudly.
auto v4(const char* s) { return asio::ip::make_address_v4(s); }

// The tunnel record goes to a private folder, never to the system's run-time folder.
platform::NetworkOptions macos_options() {
  // The static keeps one directory for every call in the process, so each macOS configurator sees
  // the same record path; StartAfterACrashUndoesRouteAndDns relies on this to find the record that
  // the earlier configurator left.
  static corvane::testing::TempDir dir("cvnet-macos");
  platform::NetworkOptions o;
  o.tunnel_record = dir / "tunnel.record";
  return o;
}

}  // namespace

// Each case is fed straight to the parser; an empty expected gateway means the parser must report
// that it found none.
TEST(MacosRoutes, GatewayParsing) {
  struct Case {
    const char* name;
    std::string output;
    std::string gateway;
  };
  const Case cases[] = {
      {"indented block", "   route to: default\ndestination: default\n    gateway: 192.168.1.1\n  interface: en0\n",
       "192.168.1.1"},
      {"CRLF line ends", "   route to: default\r\ndestination: default\r\n    gateway: 192.168.1.1\r\n  interface: en0\r\n",
       "192.168.1.1"},
      {"two gateway lines: the first counts", "gateway: 10.0.0.1\ngateway: 10.0.0.2\n", "10.0.0.1"},
      {"empty output", "", ""},
      {"no gateway line", "route to: default\ninterface: en0\n", ""},
      {"scoped IPv6 gateway kept whole with its zone", "    gateway: fe80::1%en0\n", "fe80::1%en0"},
      {"case-sensitive key", "    Gateway: 10.0.0.1\n", ""},
  };
  // The case name is streamed into the failure message so that a failing row can be identified.
  for (const auto& c : cases) {
    EXPECT_EQ(platform::macos::parse_route_get_gateway(c.output), c.gateway) << c.name;
  }
}

// One configurator runs a whole connect and disconnect; the recorded command lines must match this
// exact order, one line per process run.
TEST(MacosRoutes, CommandLines) {
  auto runner = std::make_shared<runtime::RecordingProcessRunner>();
  // Every `route` call gets this same answer, including the add and delete calls, whose output is
  // not read.
  runner->expect("route", output("    gateway: 192.168.1.1\n"));
  auto cfg = platform::macos::make_configurator(runner, macos_options());

  auto gw = run(cfg->query_default_route());
  ASSERT_TRUE(gw);
  EXPECT_EQ(gw->gateway, "192.168.1.1");
  ASSERT_TRUE(run(cfg->set_dns({"1.1.1.1", "8.8.8.8"})));
  ASSERT_TRUE(run(cfg->set_routes(v4("203.0.113.7"), *gw)));
  // restore_routes returns no result, so there is nothing to assert here; only its recorded
  // commands are checked below.
  run(cfg->restore_routes(v4("203.0.113.7")));
  ASSERT_TRUE(run(cfg->restore_dns()));

  // The DNS servers are read before they are replaced, so that restore can give them back. The
  // server's host route, through the old gateway, is added before the two /1 halves, and on
  // restore it is removed after them.
  const std::vector<std::string> expected{
      "route -n get default",
      "networksetup -getdnsservers Wi-Fi",
      "networksetup -setdnsservers Wi-Fi 1.1.1.1 8.8.8.8",
      "route -n add -host 203.0.113.7 192.168.1.1",
      "route -n add -net 0.0.0.0/1 -interface utun99",
      "route -n add -net 128.0.0.0/1 -interface utun99",
      "route -n delete -net 0.0.0.0/1",
      "route -n delete -net 128.0.0.0/1",
      "route -n delete -host 203.0.113.7",
      "networksetup -setdnsservers Wi-Fi empty",
  };
  EXPECT_EQ(runner->command_lines(), expected);
  // Every request must carry a positive time limit, so that no command can hang the connect.
  for (const auto& r : runner->requests()) EXPECT_GT(r.timeout.count(), 0) << r.display();
}

// Disconnect gives the Wi-Fi service back the servers it had before connect; "empty"
// (automatic) only when it had none of its own, or they could not be read.
TEST(MacosRoutes, DnsRestoreGivesBackTheUsersServers) {
  struct Case {
    const char* name;
    runtime::ProcessResult before;
    std::string restore;
  };
  const Case cases[] = {
      {"two servers of the user's", output("192.168.1.1\n2001:db8::53\n"),
       "networksetup -setdnsservers Wi-Fi 192.168.1.1 2001:db8::53"},
      {"none of the user's", output("There aren't any DNS Servers set on Wi-Fi.\n"), "networksetup -setdnsservers Wi-Fi empty"},
      {"unreadable", output("", 4, "** Error: The parameters were not valid.\n"), "networksetup -setdnsservers Wi-Fi empty"},
      {"tool missing", not_found("networksetup"), "networksetup -setdnsservers Wi-Fi empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh runner and configurator for each case, so the servers saved by one case cannot leak
    // into the next.
    auto runner = std::make_shared<runtime::RecordingProcessRunner>();
    runner->expect("networksetup", c.before);
    auto cfg = platform::macos::make_configurator(runner, macos_options());
    ASSERT_TRUE(run(cfg->set_dns({"10.99.0.53"})));
    ASSERT_TRUE(run(cfg->restore_dns()));
    // back() is the restore command, the last one run for this case.
    EXPECT_EQ(runner->command_lines().back(), c.restore);
    // Saved for one connection only: the next restore without a set is automatic again.
    ASSERT_TRUE(run(cfg->restore_dns()));
    EXPECT_EQ(runner->command_lines().back(), "networksetup -setdnsservers Wi-Fi empty");
  }
}

TEST(MacosRoutes, RouteOutcomesIgnoredButMissingToolFails) {
  // Without a gateway only the two /1 routes are added, and a refused route is not an error.
  auto runner = std::make_shared<runtime::RecordingProcessRunner>();
  // Every route call exits 1 with a refusal; set_routes must still succeed, because the outcome of
  // a route that ran is ignored.
  runner->expect("route", output("", 1, "route: writing to routing socket: File exists"));
  auto cfg = platform::macos::make_configurator(runner, macos_options());
  // DefaultRoute{} has an empty gateway, so no host route for the server can be built.
  EXPECT_TRUE(run(cfg->set_routes(v4("203.0.113.7"), DefaultRoute{})));
  EXPECT_EQ(runner->command_lines(), (std::vector<std::string>{"route -n add -net 0.0.0.0/1 -interface utun99",
                                                               "route -n add -net 128.0.0.0/1 -interface utun99"}));

  // A route tool that cannot run at all makes the routes fail: nothing was routed.
  auto missing = std::make_shared<runtime::RecordingProcessRunner>();
  // The responder answers every program with not_found, so route and networksetup both fail to
  // start.
  missing->set_responder([](const runtime::ProcessRequest& r) { return not_found(r.program); });
  auto cfg2 = platform::macos::make_configurator(missing, macos_options());
  EXPECT_FALSE(run(cfg2->query_default_route()));
  // Even with a gateway, a route tool that cannot start makes set_routes fail.
  EXPECT_FALSE(run(cfg2->set_routes(v4("203.0.113.7"), DefaultRoute{"192.168.1.1", {}})));
  EXPECT_FALSE(run(cfg2->set_dns({"1.1.1.1"})));
}

TEST(MacosRoutes, EmptyDnsListRunsNothing) {
  auto runner = std::make_shared<runtime::RecordingProcessRunner>();
  auto cfg = platform::macos::make_configurator(runner, macos_options());
  // An empty server list succeeds without running any command.
  EXPECT_TRUE(run(cfg->set_dns({})));
  EXPECT_TRUE(runner->command_lines().empty());
}

TEST(LinuxRoutes, DefaultRouteParsing) {
  struct Case {
    const char* name;
    std::string output;
    std::string gateway, device;
  };
  const Case cases[] = {
      {"gateway and device", "default via 192.168.1.1 dev eth0 proto dhcp src 192.168.1.20 metric 100\n",
       "192.168.1.1", "eth0"},
      {"two default routes: the first counts",
       "default via 10.0.0.1 dev wlan0 metric 600\ndefault via 10.1.0.1 dev eth1 metric 700\n", "10.0.0.1", "wlan0"},
      {"device route without gateway", "default dev ppp0 scope link\n", "", "ppp0"},
      {"CRLF", "default via 192.168.1.1 dev eth0\r\n", "192.168.1.1", "eth0"},
      {"empty output", "", "", ""},
  };
  for (const auto& c : cases) {
    // The parser returns gateway and device separately; a default route with only a device leaves
    // the gateway empty.
    auto r = platform::linux_net::parse_ip_route_default(c.output);
    EXPECT_EQ(r.gateway, c.gateway) << c.name;
    EXPECT_EQ(r.device, c.device) << c.name;
  }
}

// Each test gets its own temp directory, with resolv.conf seeded with the user's settings.
// resolved_socket names a path that does not exist, so the resolv.conf backend is used; only
// SystemdResolvedUsesResolvectl creates that socket.
class LinuxNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    opts_.resolv_conf = dir_ / "resolv.conf";
    opts_.resolv_conf_backup = dir_ / "resolv.conf.backup";
    opts_.resolved_socket = dir_ / "resolved.sock";
    opts_.tunnel_record = dir_ / "tunnel.record";
    std::ofstream(opts_.resolv_conf) << "nameserver 192.168.1.1\nsearch lan\n";
    runner_ = std::make_shared<runtime::RecordingProcessRunner>();
  }
  // tmp_ must stay declared before dir_: members initialize in declaration order, and dir_ reads
  // tmp_.path().
  corvane::testing::TempDir tmp_{"cvnet"};
  const std::filesystem::path dir_ = tmp_.path();
  platform::NetworkOptions opts_;
  std::shared_ptr<runtime::RecordingProcessRunner> runner_;
};

TEST_F(LinuxNetwork, RouteCommands) {
  // The trailing space before the newline checks that the parser does not take it into the device
  // name.
  runner_->expect("ip", output("default via 10.98.0.1 dev veth0 \n"));
  auto cfg = platform::linux_net::make_configurator(runner_, opts_);
  auto gw = run(cfg->query_default_route());
  ASSERT_TRUE(gw);
  ASSERT_TRUE(run(cfg->set_routes(v4("10.97.0.1"), *gw)));
  // Restore followed by another set_routes with no IPv4 server shows that the second set adds only
  // the two halves.
  run(cfg->restore_routes(v4("10.97.0.1")));
  // An IPv6 server gets no IPv4 host route.
  ASSERT_TRUE(run(cfg->set_routes(std::nullopt, *gw)));
  // Each group in order; inside a group the commands run side by side, in any order. The
  // server's route comes before the two halves that would otherwise capture its datagrams.
  const std::vector<std::vector<std::string>> expected{
      {"ip -4 route show default"},
      {"ip -4 route replace 10.97.0.1/32 via 10.98.0.1 dev veth0"},
      {"ip -4 route replace 0.0.0.0/1 dev utun99", "ip -4 route replace 128.0.0.0/1 dev utun99"},
      {"ip -4 route del 0.0.0.0/1 dev utun99", "ip -4 route del 10.97.0.1/32", "ip -4 route del 128.0.0.0/1 dev utun99"},
      {"ip -4 route replace 0.0.0.0/1 dev utun99", "ip -4 route replace 128.0.0.0/1 dev utun99"},
  };
  // The recorded lines are cut into consecutive slices, one per expected group, using that group's
  // size. Each slice is sorted so the order inside a group does not matter, which means each
  // expected group must already be written in sorted order. Here the sizes are 1, 1, 2, 3 and 2,
  // so nine lines in all.
  const auto lines = runner_->command_lines();
  std::vector<std::vector<std::string>> groups;
  std::size_t at = 0;
  for (const auto& group : expected) {
    // std::min clamps both ends to lines.size(), so a short recording gives short slices instead
    // of iterators past the end.
    std::vector<std::string> got(lines.begin() + static_cast<std::ptrdiff_t>(std::min(at, lines.size())),
                                 lines.begin() + static_cast<std::ptrdiff_t>(std::min(at + group.size(), lines.size())));
    std::sort(got.begin(), got.end());
    groups.push_back(std::move(got));
    at += group.size();
  }
  EXPECT_EQ(groups, expected);
  // After the slicing, at equals the expected total (nine); this catches extra commands that the
  // slices would not show.
  EXPECT_EQ(lines.size(), at);
}

// A route tool that does not run to its end fails the routes, and the caller learns why: the
// runner's own error (its code and errno) when it could not start, the time limit otherwise.
TEST_F(LinuxNetwork, RouteToolThatDoesNotFinishFailsTheRoutes) {
  // A result where the program ran but was stopped at its time limit by a signal; the runner
  // reports it as a value, not an error.
  runtime::ProcessOutput hung;
  hung.timed_out = true;
  hung.term_signal = 9;
  struct Case {
    const char* name;
    runtime::ProcessResult answer;
    Error::Code code;
    int os_errno;
    std::string text;
  };
  // With a server and a gateway, this host route is the first command set_routes runs, so every
  // failure case stops here.
  const std::string command = "ip -4 route replace 10.97.0.1/32 via 10.98.0.1 dev veth0";
  const Case cases[] = {
      {"killed at its time limit", hung, Error::Code::other, 0,
       command + " did not finish within " + std::to_string(opts_.command_timeout.count()) + " ms and was stopped"},
      {"not installed", not_found("ip"), Error::Code::not_found, 0, "ip: not found"},
      {"exec refused", std::unexpected(Error::from_errno(EACCES, "ip")), Error::Code::io, EACCES,
       "ip: Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's runner is shared by all cases, so its recording and its answers are cleared
    // before each one.
    runner_->clear();
    runner_->expect("ip", c.answer);
    auto cfg = platform::linux_net::make_configurator(runner_, opts_);
    auto r = run(cfg->set_routes(v4("10.97.0.1"), DefaultRoute{"10.98.0.1", "veth0"}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.code) << r.error().describe();
    EXPECT_EQ(r.error().os_errno(), c.os_errno);
    EXPECT_EQ(r.error().describe(), c.text);
    // Nothing after the server's route was tried.
    EXPECT_EQ(runner_->command_lines(), std::vector<std::string>{command});
  }
}

TEST_F(LinuxNetwork, ResolvConfWrittenAndRestored) {
  auto cfg = platform::linux_net::make_configurator(runner_, opts_);
  ASSERT_TRUE(run(cfg->set_dns({"10.99.0.53", "2001:db8::53"})));
  const auto written = read_text(opts_.resolv_conf);
  // find rather than equality, so the written file may hold other lines around the servers, as
  // long as these two are adjacent and in order.
  EXPECT_NE(written.find("nameserver 10.99.0.53\nnameserver 2001:db8::53\n"), std::string::npos) << written;
  EXPECT_EQ(written.find("192.168.1.1"), std::string::npos);
  // The backup holds the file exactly as it was before set_dns.
  EXPECT_EQ(read_text(opts_.resolv_conf_backup), "nameserver 192.168.1.1\nsearch lan\n");

  ASSERT_TRUE(run(cfg->restore_dns()));
  EXPECT_EQ(read_text(opts_.resolv_conf), "nameserver 192.168.1.1\nsearch lan\n");
  // Restore removes the backup, which is what makes the next restore a no-op.
  EXPECT_FALSE(std::filesystem::exists(opts_.resolv_conf_backup));
  // Nothing to restore any more: a second restore changes nothing.
  ASSERT_TRUE(run(cfg->restore_dns()));
  EXPECT_EQ(read_text(opts_.resolv_conf), "nameserver 192.168.1.1\nsearch lan\n");
  // No resolved socket exists, so the resolv.conf backend never runs a process.
  EXPECT_TRUE(runner_->command_lines().empty());
}

TEST_F(LinuxNetwork, StaleBackupIsRestoredBeforeANewOne) {
  // A crash left our servers in resolv.conf and the user's in the backup.
  std::ofstream(opts_.resolv_conf, std::ios::trunc) << "nameserver 10.99.0.53\n";
  std::ofstream(opts_.resolv_conf_backup) << "nameserver 192.168.1.1\n";
  auto cfg = platform::linux_net::make_configurator(runner_, opts_);
  ASSERT_TRUE(run(cfg->set_dns({"10.99.0.54"})));
  // The existing backup, holding the user's servers, survives the new set_dns instead of being
  // overwritten with the servers left by the crash.
  EXPECT_EQ(read_text(opts_.resolv_conf_backup), "nameserver 192.168.1.1\n");
  ASSERT_TRUE(run(cfg->restore_dns()));
  EXPECT_EQ(read_text(opts_.resolv_conf), "nameserver 192.168.1.1\n");
}

TEST_F(LinuxNetwork, SystemdResolvedUsesResolvectl) {
  // A bound Unix socket at resolved_socket stands for a running resolver service.
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr is zero-initialized and at most size - 1 bytes are copied, so sun_path always stays
  // terminated; a longer path would be cut short.
  std::strncpy(addr.sun_path, opts_.resolved_socket.c_str(), sizeof addr.sun_path - 1);
  // bind creates the socket file at that path; its presence makes the configurator take the
  // resolvectl path.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  auto cfg = platform::linux_net::make_configurator(runner_, opts_);
  ASSERT_TRUE(run(cfg->set_dns({"10.99.0.53", "10.99.0.54"})));
  ASSERT_TRUE(run(cfg->restore_dns()));
  ::close(s);
  EXPECT_EQ(runner_->command_lines(),
            (std::vector<std::string>{"resolvectl dns utun99 10.99.0.53 10.99.0.54", "resolvectl domain utun99 ~.",
                                      "resolvectl revert utun99"}));
  // With resolvectl in use, resolv.conf is never touched.
  EXPECT_EQ(read_text(opts_.resolv_conf), "nameserver 192.168.1.1\nsearch lan\n");
}

TEST_F(LinuxNetwork, TunnelRecordLivesWhileRoutesAreSet) {
  auto cfg = platform::linux_net::make_configurator(runner_, opts_);
  ASSERT_TRUE(run(cfg->set_routes(v4("10.97.0.1"), DefaultRoute{"10.98.0.1", "veth0"})));
  // The record must exist while routes are set, readable and writable by the owner only.
  struct stat st {};
  ASSERT_EQ(::stat(opts_.tunnel_record.c_str(), &st), 0) << "no record while connected";
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto rec = platform::detail::load_tunnel_record(opts_.tunnel_record);
  // The load result is a Result holding an optional: the outer check means the read succeeded, the
  // inner one that a record was present.
  ASSERT_TRUE(rec && *rec);
  EXPECT_EQ((*rec)->server, "10.97.0.1");
  EXPECT_EQ((*rec)->via.gateway, "10.98.0.1");
  EXPECT_EQ((*rec)->via.device, "veth0");
  run(cfg->restore_routes(v4("10.97.0.1")));
  // restore_routes removes the record along with the routes.
  EXPECT_FALSE(std::filesystem::exists(opts_.tunnel_record)) << "the record outlived the routes";
}

// What cannot be read, written or taken as a record is told apart: a file call's errno is kept
// with the path in its text, and a file that is no record of ours says so.
TEST_F(LinuxNetwork, TunnelRecordFailuresSayWhatFailed) {
  // A directory with a child in it makes the read fail and the remove fail, each with EISDIR.
  const auto folder = dir_ / "folder-not-file";
  std::filesystem::create_directory(folder);
  std::filesystem::create_directory(folder / "inside");
  const auto corrupt = dir_ / "corrupt.record";
  // A record containing a line that is not one of its keys must be refused as a whole.
  corvane::testing::write_file(corrupt, "server=10.97.0.1\nrm -rf /\n");
  // The parent directory does not exist, so a write fails with ENOENT and a load finds no file.
  const auto nowhere = dir_ / "missing-folder" / "tunnel.record";

  struct Case {
    const char* name;
    Result<void> result;
    Error::Code code;
    int os_errno;
    std::string text;
  };
  // Keeps only the error of a load, so loads and writes fit the same Case row.
  auto load = [](const std::filesystem::path& p) -> Result<void> {
    auto r = platform::detail::load_tunnel_record(p);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  // Each call runs once, when the array is built; the loop below only inspects the stored results.
  const Case cases[] = {
      {"read a folder", load(folder), Error::Code::io, EISDIR, "read " + folder.string() + ": Is a directory"},
      {"not a record", load(corrupt), Error::Code::invalid_input, 0, corrupt.string() + " is not a tunnel record"},
      {"write into a missing folder", platform::detail::save_tunnel_record(nowhere, {}), Error::Code::io, ENOENT,
       "write " + nowhere.string() + ": No such file or directory"},
      {"remove a folder that is not empty", platform::detail::remove_tunnel_record(folder), Error::Code::io, EISDIR,
       "remove " + folder.string() + ": Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().code(), c.code);
    EXPECT_EQ(c.result.error().os_errno(), c.os_errno);
    EXPECT_EQ(c.result.error().describe(), c.text);
  }
  // No file is no record, and removing none is no error.
  auto none = platform::detail::load_tunnel_record(nowhere);
  ASSERT_TRUE(none);
  // A missing file is a success holding an empty optional, not an error.
  EXPECT_FALSE(*none);
  EXPECT_TRUE(platform::detail::remove_tunnel_record(nowhere));
}

TEST_F(LinuxNetwork, StartAfterACrashPutsDnsBackAndRemovesTheServerRoute) {
  {
    // The run that crashed: connected, then never disconnected.
    auto crashed = platform::linux_net::make_configurator(runner_, opts_);
    ASSERT_TRUE(run(crashed->set_dns({"10.99.0.53"})));
    ASSERT_TRUE(run(crashed->set_routes(v4("10.97.0.1"), DefaultRoute{"10.98.0.1", "veth0"})));
  }
  // Clearing drops the crashed run's commands, so only the cleanup's commands are checked.
  runner_->clear();
  auto cfg = platform::linux_net::make_configurator(runner_, opts_);
  run(cfg->clean_stale_state());
  // The delete names the gateway and device stored in the record; the two /1 halves are not
  // deleted.
  EXPECT_EQ(runner_->command_lines(), (std::vector<std::string>{"ip -4 route del 10.97.0.1/32 via 10.98.0.1 dev veth0"}));
  EXPECT_EQ(read_text(opts_.resolv_conf), "nameserver 192.168.1.1\nsearch lan\n");
  EXPECT_FALSE(std::filesystem::exists(opts_.resolv_conf_backup));
  // A complete cleanup removes both the DNS backup and the record.
  EXPECT_FALSE(std::filesystem::exists(opts_.tunnel_record));

  // Nothing is left: the next start changes nothing.
  runner_->clear();
  // With nothing left on disk, a second cleanup runs no command and keeps the user's resolv.conf.
  run(cfg->clean_stale_state());
  EXPECT_TRUE(runner_->command_lines().empty());
  EXPECT_EQ(read_text(opts_.resolv_conf), "nameserver 192.168.1.1\nsearch lan\n");
}

TEST_F(LinuxNetwork, StaleRecordsThatNameNoRouteOfOursRunNothing) {
  struct Case {
    const char* name;
    const char* record;
    // Every case here expects false: a record that cannot name a route of ours runs nothing and is
    // removed.
    bool kept;  // the record stays for the next start
  };
  const Case cases[] = {
      {"no host route was added (no gateway)", "server=\ngateway=\ndevice=veth0\n", false},
      {"device that reads as an option", "server=10.97.0.1\ngateway=10.98.0.1\ndevice=-all\n", false},
      {"gateway that is no address", "server=10.97.0.1\ngateway=10.98.0.1 dev lo\ndevice=veth0\n", false},
      {"IPv6 server", "server=2001:db8::1\ngateway=10.98.0.1\ndevice=veth0\n", false},
      {"unknown key", "server=10.97.0.1\ngateway=10.98.0.1\ntable=local\n", false},
  };
  for (const auto& c : cases) {
    // Each case overwrites the one record file, and the cleanup reads it with a new configurator.
    corvane::testing::write_file(opts_.tunnel_record, c.record);
    runner_->clear();
    auto cfg = platform::linux_net::make_configurator(runner_, opts_);
    run(cfg->clean_stale_state());
    EXPECT_TRUE(runner_->command_lines().empty()) << c.name;
    EXPECT_EQ(std::filesystem::exists(opts_.tunnel_record), c.kept) << c.name;
  }

  // The route tool cannot run: the record stays so that the next start tries again.
  corvane::testing::write_file(opts_.tunnel_record, "server=10.97.0.1\ngateway=10.98.0.1\ndevice=veth0\n");
  // Here the record is valid but ip cannot start; the record is kept so that a later start can
  // retry.
  runner_->expect("ip", not_found("ip"));
  auto cfg = platform::linux_net::make_configurator(runner_, opts_);
  run(cfg->clean_stale_state());
  EXPECT_TRUE(std::filesystem::exists(opts_.tunnel_record));
}

TEST(MacosRoutes, StartAfterACrashUndoesRouteAndDns) {
  auto runner = std::make_shared<runtime::RecordingProcessRunner>();
  // Every route call answers with this gateway; the delete commands during cleanup ignore it.
  runner->expect("route", output("   route to: default\n    gateway: 192.168.1.1\n"));
  {
    // The configurator is dropped after set_routes with no restore; the record stays in the shared
    // static directory.
    auto crashed = platform::macos::make_configurator(runner, macos_options());
    auto gw = run(crashed->query_default_route());
    ASSERT_TRUE(gw);
    ASSERT_TRUE(run(crashed->set_routes(v4("203.0.113.7"), *gw)));
  }
  runner->clear();
  auto cfg = platform::macos::make_configurator(runner, macos_options());
  run(cfg->clean_stale_state());
  // Cleanup deletes only the server's host route and then resets Wi-Fi DNS to automatic, even
  // though this crashed run never set DNS.
  EXPECT_EQ(runner->command_lines(), (std::vector<std::string>{"route -n delete -host 203.0.113.7",
                                                               "networksetup -setdnsservers Wi-Fi empty"}));
  runner->clear();
  run(cfg->clean_stale_state());
  // The first cleanup removed the record, so this start finds nothing to undo.
  EXPECT_TRUE(runner->command_lines().empty()) << "a clean start runs nothing";
}
