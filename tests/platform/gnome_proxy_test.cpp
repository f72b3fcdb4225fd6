/*
 * Tests the GNOME proxy helpers, which turn gsettings output text into strings and integers and
 * quote strings back. They also build the gsettings set and get requests that run as the desktop
 * user, and decide from the six read-back values whether the desktop proxy points at a given host
 * and port. Each test works on text and request values alone; none runs gsettings.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/gnome_proxy.hpp"

namespace {

using namespace corvane::platform;

// A string is accepted in single quotes, with a backslash escaping a quote, or in double quotes.
// Bare text, an unclosed quote or empty output gives nullopt.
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
  // A leading "uint32 " type word is accepted. A quoted number or trailing letters such as "12ab"
  // give nullopt.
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
  // Every request must carry the user's uid and the very environment given, so the session bus
  // address reaches gsettings.
  for (const auto& r : requests) {
    ASSERT_TRUE(r.run_as);
    EXPECT_EQ(r.run_as->uid, 1000u);
    EXPECT_EQ(r.run_as->environment, user.environment);
    std::string line = r.program;
    for (const auto& a : r.args) line += " " + a;
    lines.push_back(line);
  }
  // Program and arguments joined by spaces. The order is part of the check, with the mode key
  // last, after every host, port and URL is in place.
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

  // The outputs follow the get requests' order, mode first; the sixth is read as https_port.
  auto state = read_gnome_proxy_state({"'auto'\n", "'http://wpad.lan/proxy.pac'\n", "''\n", "8080\n",
                                       "'10.0.0.1'\n", "3128\n"});
  ASSERT_TRUE(state);
  EXPECT_EQ(state->mode, "auto");
  EXPECT_EQ(state->autoconfig_url, "http://wpad.lan/proxy.pac");
  EXPECT_EQ(state->https_port, 3128);
  // The mode is "auto", so the state does not point at the proxy even though host and port keys
  // are set.
  EXPECT_FALSE(gnome_proxy_points_at(*state, "127.0.0.1", 9898));
  // An unreadable key (no bus: gsettings prints nothing) is no state at all.
  EXPECT_FALSE(read_gnome_proxy_state({"'auto'\n", "", "''", "0", "''", "0"}));
  // Fewer outputs than keys also gives no state.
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

}  // namespace
