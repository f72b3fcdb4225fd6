#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/gnome_proxy.hpp"
#include "support/recording_process_runner.hpp"

namespace {

using namespace corvane::platform;

TEST(GVariantText, StringsAndIntegers) {
  struct StringCase {
    std::string output;
    std::optional<std::string> value;
  };
  const std::vector<StringCase> strings = {
      {"'manual'\n", "manual"},
      {"''\n", ""},
      {"'http://wpad/it\\'s.pac'\n", "http://wpad/it's.pac"},
      {"\"x\"", "x"},
      {"manual\n", std::nullopt},
      {"'", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : strings) EXPECT_EQ(parse_gvariant_string(c.output), c.value) << c.output;

  struct IntCase {
    std::string output;
    std::optional<int> value;
  };
  const std::vector<IntCase> ints = {
      {"9898\n", 9898}, {"uint32 8080\n", 8080}, {"0", 0}, {"'9898'", std::nullopt}, {"", std::nullopt},
      {"12ab", std::nullopt},
  };
  for (const auto& c : ints) EXPECT_EQ(parse_gvariant_int(c.output), c.value) << c.output;

  // What we write parses back to the same text, quotes and backslashes included.
  for (std::string text : {"", "127.0.0.1", "it's", "a\\b'c"})
    EXPECT_EQ(parse_gvariant_string(gvariant_string(text)), text);
}

TEST(GnomeProxy, WritesAsTheDesktopUserWithTheModeLast) {
  corvane::runtime::RunAs user{1000, 1000, {"HOME=/home/u", "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus"}};
  auto requests = gnome_proxy_set_requests(gnome_proxy_pointing_at("127.0.0.1", 9898), user);
  std::vector<std::string> lines;
  for (const auto& r : requests) {
    ASSERT_TRUE(r.run_as);
    EXPECT_EQ(r.run_as->uid, 1000u);
    EXPECT_EQ(r.run_as->environment, user.environment);
    std::string line = r.program;
    for (const auto& a : r.args) line += " " + a;
    lines.push_back(line);
  }
  const std::vector<std::string> expected = {
      "gsettings set org.gnome.system.proxy autoconfig-url ''",
      "gsettings set org.gnome.system.proxy.http host '127.0.0.1'",
      "gsettings set org.gnome.system.proxy.http port 9898",
      "gsettings set org.gnome.system.proxy.https host '127.0.0.1'",
      "gsettings set org.gnome.system.proxy.https port 9898",
      "gsettings set org.gnome.system.proxy mode 'manual'",
  };
  EXPECT_EQ(lines, expected);
}

TEST(GnomeProxy, ReadsBackEveryKey) {
  corvane::runtime::RunAs user{1000, 1000, {}};
  auto gets = gnome_proxy_get_requests(user);
  ASSERT_EQ(gets.size(), 6u);
  EXPECT_EQ(gets.front().args, (std::vector<std::string>{"get", "org.gnome.system.proxy", "mode"}));

  auto state = read_gnome_proxy_state({"'auto'\n", "'http://wpad.lan/proxy.pac'\n", "''\n", "8080\n",
                                       "'10.0.0.1'\n", "3128\n"});
  ASSERT_TRUE(state);
  EXPECT_EQ(state->mode, "auto");
  EXPECT_EQ(state->autoconfig_url, "http://wpad.lan/proxy.pac");
  EXPECT_EQ(state->https_port, 3128);
  EXPECT_FALSE(gnome_proxy_points_at(*state, "127.0.0.1", 9898));
  // An unreadable key (no bus: gsettings prints nothing) is no state at all.
  EXPECT_FALSE(read_gnome_proxy_state({"'auto'\n", "", "''", "0", "''", "0"}));
  EXPECT_FALSE(read_gnome_proxy_state({"'auto'\n"}));

  struct Case {
    GnomeProxyState state;
    bool ours;
  };
  auto ours = gnome_proxy_pointing_at("127.0.0.1", 9898);
  auto https_elsewhere = ours;
  https_elsewhere.https_port = 3128;
  auto mode_none = ours;
  mode_none.mode = "none";
  for (const auto& [s, expected] : std::vector<Case>{{ours, true}, {https_elsewhere, false}, {mode_none, false}})
    EXPECT_EQ(gnome_proxy_points_at(s, "127.0.0.1", 9898), expected);
}

// A settings store behind `gsettings get/set`, as dconf keeps it; without a bus every set
// "succeeds" and nothing is stored, as the real tool does.
struct FakeSettings {
  std::map<std::string, std::string> values = {
      {"org.gnome.system.proxy mode", "'auto'"},
      {"org.gnome.system.proxy autoconfig-url", "'http://wpad.example/proxy.pac'"},
      {"org.gnome.system.proxy.http host", "''"},     {"org.gnome.system.proxy.http port", "0"},
      {"org.gnome.system.proxy.https host", "''"},    {"org.gnome.system.proxy.https port", "0"},
  };
  bool bus = true;
  int sets = 0;
  std::shared_ptr<corvane::runtime::RecordingProcessRunner> runner =
      std::make_shared<corvane::runtime::RecordingProcessRunner>();

  FakeSettings() {
    runner->set_responder([this](const corvane::runtime::ProcessRequest& r) -> corvane::runtime::ProcessResult {
      corvane::runtime::ProcessOutput out;
      out.exit_code = 0;
      if (r.args[0] == "list-recursively") {
        out.out = listing();
        return out;
      }
      const std::string key = r.args.at(1) + " " + r.args.at(2);
      if (r.args[0] == "get") {
        out.out = values.at(key) + "\n";
      } else {
        ++sets;
        if (bus) values[key] = r.args.at(3);
      }
      return out;
    });
  }
  // `gsettings list-recursively`, with a key of another schema in between as the tool prints.
  std::string listing() const {
    std::string out = "org.gnome.system.proxy ignore-hosts ['localhost', '127.0.0.0/8']\n";
    for (const auto& [k, v] : values) out += k + " " + v + "\n";
    return out;
  }
  GnomeProxyState state() {
    auto s = read_gnome_proxy(*runner, user);
    EXPECT_TRUE(s) << s.error().describe();
    return s.value_or(GnomeProxyState{});
  }
  corvane::runtime::RunAs user{65534, 65534, {}};
};

TEST(GnomeProxyOps, PointsAtUsAndRestoresAnAutoModeOnlyWhileOurs) {
  FakeSettings f;
  const auto before = f.state();
  auto previous = point_gnome_proxy_at(*f.runner, f.user, "127.0.0.1", 9898);
  ASSERT_TRUE(previous) << previous.error().describe();
  EXPECT_EQ(*previous, before);
  auto during = f.state();
  EXPECT_TRUE(gnome_proxy_points_at(during, "127.0.0.1", 9898));
  EXPECT_EQ(during.autoconfig_url, "http://wpad.example/proxy.pac");

  // Towards manual mode the mode goes last; the URL the user had is not rewritten.
  auto sets = [&] {
    std::vector<std::string> out;
    for (const auto& l : f.runner->command_lines())
      if (l.rfind("gsettings set ", 0) == 0) out.push_back(l.substr(14));
    return out;
  };
  ASSERT_FALSE(sets().empty());
  EXPECT_EQ(sets().back(), "org.gnome.system.proxy mode 'manual'");
  for (const auto& l : sets()) EXPECT_EQ(l.find("autoconfig-url"), std::string::npos) << l;
  f.runner->clear();

  auto restored = restore_gnome_proxy_if_ours(*f.runner, f.user, *previous, "127.0.0.1", 9898);
  ASSERT_TRUE(restored) << restored.error().describe();
  EXPECT_TRUE(*restored);
  EXPECT_EQ(f.state(), before);
  // Away from manual the mode goes first: browsers leave the dead proxy with the first run.
  ASSERT_FALSE(sets().empty());
  EXPECT_EQ(sets().front(), "org.gnome.system.proxy mode 'auto'");

  // The user switched to another proxy meanwhile: a later reset keeps their choice.
  ASSERT_TRUE(point_gnome_proxy_at(*f.runner, f.user, "127.0.0.1", 9898));
  f.values["org.gnome.system.proxy.http host"] = "'10.1.1.1'";
  const int writes = f.sets;
  auto kept = restore_gnome_proxy_if_ours(*f.runner, f.user, *previous, "127.0.0.1", 9898);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(*kept);
  EXPECT_EQ(f.sets, writes);

  // A previous state that itself points at us would keep browsers on a dead proxy.
  f.values["org.gnome.system.proxy.http host"] = "'127.0.0.1'";
  ASSERT_TRUE(restore_gnome_proxy_if_ours(*f.runner, f.user, gnome_proxy_pointing_at("127.0.0.1", 9898),
                                          "127.0.0.1", 9898));
  EXPECT_EQ(f.state().mode, "none");
}

TEST(GnomeProxyOps, AWriteIsBelievedOnlyWhenItReadsBack) {
  FakeSettings no_bus;
  no_bus.bus = false;
  auto enabled = point_gnome_proxy_at(*no_bus.runner, no_bus.user, "127.0.0.1", 9898);
  ASSERT_FALSE(enabled);
  EXPECT_NE(enabled.error().describe().find("did not take"), std::string::npos) << enabled.error().describe();

  FakeSettings refused;
  refused.runner->expect("gsettings", [] {
    corvane::runtime::ProcessOutput out;
    out.exit_code = 1;
    out.err = "No such schema “org.gnome.system.proxy”\n";
    return corvane::runtime::ProcessResult(out);
  }());
  auto read = read_gnome_proxy(*refused.runner, refused.user);
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().describe().find("No such schema"), std::string::npos) << read.error().describe();

  // A failing write half way is rolled back to what was there.
  FakeSettings half;
  const auto before = half.state();
  int n = 0;
  half.runner->set_responder([&](const corvane::runtime::ProcessRequest& r) {
    corvane::runtime::ProcessOutput out;
    out.exit_code = 0;
    if (r.args[0] == "list-recursively") {
      out.out = half.listing();
      return corvane::runtime::ProcessResult(out);
    }
    const std::string key = r.args.at(1) + " " + r.args.at(2);
    if (++n == 3) out.exit_code = 1;
    else half.values[key] = r.args.at(3);
    return corvane::runtime::ProcessResult(out);
  });
  ASSERT_FALSE(point_gnome_proxy_at(*half.runner, half.user, "127.0.0.1", 9898));
  EXPECT_EQ(half.state(), before);
}

// The keyfile backend: each `gsettings set` reads the whole file, sets its key and writes the
// whole file back. Sets run side by side lose each other's keys; run in turn, none is lost.
class KeyfileRunner final : public corvane::runtime::ProcessRunner {
 public:
  explicit KeyfileRunner(FakeSettings& f) : f_(f) {}
  corvane::runtime::ProcessResult run_sync(const corvane::runtime::ProcessRequest& r) override {
    corvane::runtime::ProcessOutput out;
    out.exit_code = 0;
    std::unique_lock lock(file_);
    if (r.args[0] == "list-recursively") {
      out.out = f_.listing();
      return out;
    }
    auto copy = f_.values;
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    copy[r.args.at(1) + " " + r.args.at(2)] = r.args.at(3);
    lock.lock();
    f_.values = std::move(copy);
    return out;
  }
  corvane::runtime::StartResult start_detached(const corvane::runtime::ProcessRequest&) override {
    return std::unexpected(corvane::Error(corvane::Error::Code::io, "not here"));
  }

 private:
  FakeSettings& f_;
  std::mutex file_;
};

TEST(GnomeProxyOps, TheKeyfileBackendLosesNoKey) {
  FakeSettings f;
  KeyfileRunner runner(f);
  const corvane::runtime::RunAs user{0, 0, {"HOME=/tmp/demo/home", "XDG_CONFIG_HOME=/tmp/demo/config",
                                            "GSETTINGS_BACKEND=keyfile"}};
  const auto before = f.state();
  auto previous = point_gnome_proxy_at(runner, user, "127.0.0.1", 9898);
  ASSERT_TRUE(previous) << previous.error().describe();
  EXPECT_TRUE(gnome_proxy_points_at(f.state(), "127.0.0.1", 9898));
  auto restored = restore_gnome_proxy_if_ours(runner, user, *previous, "127.0.0.1", 9898);
  ASSERT_TRUE(restored) << restored.error().describe();
  EXPECT_TRUE(*restored);
  EXPECT_EQ(f.state(), before);
}

}  // namespace
