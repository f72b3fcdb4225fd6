#include <gtest/gtest.h>

#include <algorithm>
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
    auto s = read_gnome_proxy(store());
    EXPECT_TRUE(s) << s.error().describe();
    return s.value_or(GnomeProxyState{});
  }
  // Written with `gsettings set` runs (no dconf writer).
  GnomeProxyStore store() { return GnomeProxyStore{*runner, user, nullptr}; }
  corvane::runtime::RunAs user{65534, 65534, {}};
};

// dconf's writer over the same keys: one change set lands whole (or, with `commits` false, the
// call answers and nothing is stored); `fail` turns the call down.
class FakeDconf final : public DconfWriter {
 public:
  explicit FakeDconf(FakeSettings& f) : f_(f) {}
  corvane::Result<void> change(const corvane::runtime::RunAs& user, const std::vector<DconfValue>& values) override {
    changes.push_back(values);
    users.push_back(user);
    if (fail) return std::unexpected(corvane::Error(corvane::Error::Code::io, "dconf refused the change: no writer"));
    if (!commits) return {};
    for (const auto& v : values) {
      // "/system/proxy/http/host" -> "org.gnome.system.proxy.http host"
      auto slash = v.path.rfind('/');
      std::string schema = "org.gnome" + v.path.substr(0, slash);
      std::replace(schema.begin(), schema.end(), '/', '.');
      const std::string text = std::holds_alternative<int>(v.value) ? std::to_string(std::get<int>(v.value))
                                                                     : gvariant_string(std::get<std::string>(v.value));
      f_.values.at(schema + " " + v.path.substr(slash + 1)) = text;
    }
    return {};
  }
  std::vector<std::vector<DconfValue>> changes;
  std::vector<corvane::runtime::RunAs> users;
  bool commits = true;
  bool fail = false;

 private:
  FakeSettings& f_;
};

TEST(GnomeProxyOps, PointsAtUsAndRestoresAnAutoModeOnlyWhileOurs) {
  FakeSettings f;
  const auto before = f.state();
  auto previous = point_gnome_proxy_at(f.store(), "127.0.0.1", 9898);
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

  auto restored = restore_gnome_proxy_if_ours(f.store(), *previous, "127.0.0.1", 9898);
  ASSERT_TRUE(restored) << restored.error().describe();
  EXPECT_TRUE(*restored);
  EXPECT_EQ(f.state(), before);
  // Away from manual the mode goes first: browsers leave the dead proxy with the first run.
  ASSERT_FALSE(sets().empty());
  EXPECT_EQ(sets().front(), "org.gnome.system.proxy mode 'auto'");

  // The user switched to another proxy meanwhile: a later reset keeps their choice.
  ASSERT_TRUE(point_gnome_proxy_at(f.store(), "127.0.0.1", 9898));
  f.values["org.gnome.system.proxy.http host"] = "'10.1.1.1'";
  const int writes = f.sets;
  auto kept = restore_gnome_proxy_if_ours(f.store(), *previous, "127.0.0.1", 9898);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(*kept);
  EXPECT_EQ(f.sets, writes);

  // A previous state that itself points at us would keep browsers on a dead proxy.
  f.values["org.gnome.system.proxy.http host"] = "'127.0.0.1'";
  ASSERT_TRUE(restore_gnome_proxy_if_ours(f.store(), gnome_proxy_pointing_at("127.0.0.1", 9898), "127.0.0.1", 9898));
  EXPECT_EQ(f.state().mode, "none");
}

TEST(GnomeProxyOps, AWriteIsBelievedOnlyWhenItReadsBack) {
  FakeSettings no_bus;
  no_bus.bus = false;
  auto enabled = point_gnome_proxy_at(no_bus.store(), "127.0.0.1", 9898);
  ASSERT_FALSE(enabled);
  EXPECT_NE(enabled.error().describe().find("did not take"), std::string::npos) << enabled.error().describe();

  FakeSettings refused;
  refused.runner->expect("gsettings", [] {
    corvane::runtime::ProcessOutput out;
    out.exit_code = 1;
    out.err = "No such schema “org.gnome.system.proxy”\n";
    return corvane::runtime::ProcessResult(out);
  }());
  auto read = read_gnome_proxy(refused.store());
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
  ASSERT_FALSE(point_gnome_proxy_at(half.store(), "127.0.0.1", 9898));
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
  // A dconf writer is at hand but not used: the user's settings are not in dconf.
  FakeDconf dconf(f);
  const GnomeProxyStore store{runner, user, &dconf};
  auto previous = point_gnome_proxy_at(store, "127.0.0.1", 9898);
  ASSERT_TRUE(previous) << previous.error().describe();
  EXPECT_TRUE(gnome_proxy_points_at(f.state(), "127.0.0.1", 9898));
  auto restored = restore_gnome_proxy_if_ours(store, *previous, "127.0.0.1", 9898);
  ASSERT_TRUE(restored) << restored.error().describe();
  EXPECT_TRUE(*restored);
  EXPECT_EQ(f.state(), before);
  EXPECT_TRUE(dconf.changes.empty());
}

TEST(GnomeProxyDconf, OnlyTheKeysThatDifferAsTypedValues) {
  const GnomeProxyState none{"none", "", "", 0, "", 0};
  GnomeProxyState auto_mode = none;
  auto_mode.mode = "auto";
  auto_mode.autoconfig_url = "http://wpad.lan/proxy.pac";
  GnomeProxyState manual_elsewhere{"manual", "", "10.0.0.5", 3128, "10.0.0.5", 3129};
  auto ours = gnome_proxy_pointing_at("127.0.0.1", 9898);
  struct Case {
    const char* name;
    GnomeProxyState from, to;
    std::vector<DconfValue> values;
  };
  const Case cases[] = {
      {"nothing to change", ours, ours, {}},
      {"none to ours",
       none,
       ours,
       {{"/system/proxy/mode", std::string("manual")},
        {"/system/proxy/http/host", std::string("127.0.0.1")},
        {"/system/proxy/http/port", 9898},
        {"/system/proxy/https/host", std::string("127.0.0.1")},
        {"/system/proxy/https/port", 9898}}},
      // Ports are integers, never text: dconf would keep a string and GSettings read the default.
      {"another proxy's ports only",
       manual_elsewhere,
       GnomeProxyState{"manual", "", "10.0.0.5", 9898, "10.0.0.5", 9898},
       {{"/system/proxy/http/port", 9898}, {"/system/proxy/https/port", 9898}}},
      {"ours back to auto",
       ours,
       auto_mode,
       {{"/system/proxy/mode", std::string("auto")},
        {"/system/proxy/autoconfig-url", std::string("http://wpad.lan/proxy.pac")},
        {"/system/proxy/http/host", std::string("")},
        {"/system/proxy/http/port", 0},
        {"/system/proxy/https/host", std::string("")},
        {"/system/proxy/https/port", 0}}},
  };
  for (const auto& c : cases) EXPECT_EQ(gnome_proxy_dconf_changes(c.from, c.to), c.values) << c.name;

  struct BackendCase {
    std::vector<std::string> environment;
    bool dconf;
  };
  const BackendCase backends[] = {
      {{"HOME=/home/u"}, true},
      {{"GSETTINGS_BACKEND=dconf"}, true},
      {{"GSETTINGS_BACKEND=keyfile"}, false},
      {{"GSETTINGS_BACKEND=memory"}, false},
  };
  for (const auto& b : backends)
    EXPECT_EQ(gnome_proxy_uses_dconf(corvane::runtime::RunAs{1000, 1000, b.environment}), b.dconf)
        << b.environment.front();
}

TEST(GnomeProxyDconf, OneChangeSetEachWayAndTheReadBackDecides) {
  FakeSettings f;
  FakeDconf dconf(f);
  const GnomeProxyStore store{*f.runner, f.user, &dconf};
  const auto before = f.state();
  f.runner->clear();

  auto previous = point_gnome_proxy_at(store, "127.0.0.1", 9898);
  ASSERT_TRUE(previous) << previous.error().describe();
  EXPECT_EQ(*previous, before);
  // One change as the desktop user, no `gsettings set`; a listing before and one after it.
  ASSERT_EQ(dconf.changes.size(), 1u);
  EXPECT_EQ(dconf.users.front(), f.user);
  EXPECT_EQ(f.runner->command_lines(),
            (std::vector<std::string>{"gsettings list-recursively org.gnome.system.proxy",
                                      "gsettings list-recursively org.gnome.system.proxy"}));
  EXPECT_TRUE(gnome_proxy_points_at(f.state(), "127.0.0.1", 9898));
  // The auto URL the user had is kept for the restore, never rewritten.
  for (const auto& v : dconf.changes.front()) EXPECT_NE(v.path, "/system/proxy/autoconfig-url");

  auto restored = restore_gnome_proxy_if_ours(store, *previous, "127.0.0.1", 9898);
  ASSERT_TRUE(restored) << restored.error().describe();
  EXPECT_TRUE(*restored);
  EXPECT_EQ(f.state(), before);
  EXPECT_EQ(dconf.changes.size(), 2u);

  // A call that answers but stores nothing is a failure; so is one turned down. Either way the
  // settings are as they were and the reason is in the error.
  struct Case {
    const char* name;
    bool commits, fail;
    const char* reason;
  };
  for (const auto& c : {Case{"stored nothing", false, false, "did not take"},
                        Case{"turned down", true, true, "dconf refused the change"}}) {
    SCOPED_TRACE(c.name);
    dconf.commits = c.commits;
    dconf.fail = c.fail;
    auto r = point_gnome_proxy_at(store, "127.0.0.1", 9898);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), corvane::Error::Code::io);
    EXPECT_NE(r.error().describe().find(c.reason), std::string::npos) << r.error().describe();
    EXPECT_EQ(f.state(), before);
  }
}

}  // namespace
