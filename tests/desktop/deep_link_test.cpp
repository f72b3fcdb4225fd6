/*
 * Tests how the desktop layer treats links coming in and targets going out. handle_deep_link turns
 * a JSON array of URLs into callback events plus one announcement line, and rejects the whole
 * payload if any entry fails. is_deep_link and is_app_uri decide which schemes and origins count.
 * openable_target and open_command decide what may reach xdg-open, and under which user. Most
 * tests only check return values. The last test needs root: it puts a shell script named xdg-open
 * first on the desktop user's PATH and reads back the record that script writes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "desktop/deep_link.hpp"
#include "desktop/desktop.hpp"
#include "desktop/open_url.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

using namespace corvane::desktop;

namespace {

// The single-URL case shows how the two outputs differ: the event keeps the whole URL with its
// query and fragment, while the announcement keeps only the scheme, host and path.
TEST(DeepLink, OneCallbackUrlSendsOneEventWithTheQueryButAnnouncesItWithout) {
  auto d = handle_deep_link(R"(["corvane://auth/callback?code=abc123#frag"])");
  ASSERT_TRUE(d);
  ASSERT_EQ(d->oauth_callbacks.size(), 1u);
  EXPECT_EQ(d->oauth_callbacks[0], "corvane://auth/callback?code=abc123#frag");
  EXPECT_EQ(d->announcement, "Deep link received: [corvane://auth/callback]");
}

// Each row gives a payload, whether a result comes back, the events expected in order and the
// expected announcement. The last two columns are never compared for rows that are dropped.
TEST(DeepLink, Deliveries) {
  struct Case {
    const char* payload;
    bool delivered;
    std::vector<std::string> events;
    const char* announcement;
  };
  const Case cases[] = {
      // No "auth/callback": announced, no event.
      {R"(["corvane://open/settings"])", true, {}, "Deep link received: [corvane://open/settings]"},
      // Two matching URLs: two events in order.
      {R"(["corvane://auth/callback?code=1","corvane://auth/callback?code=2"])", true,
       {"corvane://auth/callback?code=1", "corvane://auth/callback?code=2"},
       "Deep link received: [corvane://auth/callback, corvane://auth/callback]"},
      // "auth/callback" only in the query still matches.
      {R"(["corvane://x?next=auth/callback"])", true, {"corvane://x?next=auth/callback"},
       "Deep link received: [corvane://x]"},
      // Case-sensitive.
      {R"(["corvane://Auth/Callback?code=1"])", true, {}, "Deep link received: [corvane://Auth/Callback]"},
      // User info never reaches the line.
      {R"(["corvane://user:pw@auth/callback?code=1"])", true, {"corvane://user:pw@auth/callback?code=1"},
       "Deep link received: [corvane://auth/callback]"},
      // Scheme is normalised to lower case.
      {R"(["CORVANE://auth/callback"])", true, {"corvane://auth/callback"},
       "Deep link received: [corvane://auth/callback]"},
      // Dropped whole: not an array, a non-string, an invalid or relative URL among valid ones.
      {R"("corvane://auth/callback?code=1")", false, {}, ""},
      {R"({"url":"corvane://auth/callback"})", false, {}, ""},
      {R"(["corvane://auth/callback?code=1", 5])", false, {}, ""},
      {R"(["corvane://auth/callback?code=1", "not a url"])", false, {}, ""},
      {R"(["/auth/callback"])", false, {}, ""},
      {R"(["corvane://auth/callback)", false, {}, ""},
      {"", false, {}, ""},
      // Only the application's scheme comes through the URL scheme: any other is dropped whole.
      {R"(["https://corvane.example/auth/callback?code=1"])", false, {}, ""},
      {R"(["javascript://auth/callback%0Aalert%281%29"])", false, {}, ""},
      {R"(["file:///auth/callback"])", false, {}, ""},
      {R"(["corvane://auth/callback?code=1", "corvane-app://localhost/auth/callback"])", false, {}, ""},
  };
  for (const auto& c : cases) {
    auto d = handle_deep_link(c.payload);
    // The payload is added to the failure message so that a failing row can be identified.
    ASSERT_EQ(d.has_value(), c.delivered) << c.payload;
    // A dropped payload yields no value, so only delivered rows have events and an announcement to
    // compare.
    if (!d) continue;
    EXPECT_EQ(d->oauth_callbacks, c.events) << c.payload;
    EXPECT_EQ(d->announcement, c.announcement) << c.payload;
    // This holds for every delivered row whatever its expected announcement: no "code=" query may
    // appear in the line. For example, the two-callback row announces two bare paths.
    EXPECT_EQ(d->announcement.find("code="), std::string::npos);
  }
}

TEST(DeepLink, OnlyTheApplicationsSchemeIsADeepLink) {
  for (const char* yes : {"corvane://auth/callback?code=1", "CORVANE://auth/callback", "corvane:open"})
    EXPECT_TRUE(is_deep_link(yes)) << yes;
  for (const char* no : {"https://corvane.example/auth/callback?code=1", "javascript://auth/callback",
                         "file:///auth/callback", "corvanex://auth/callback", "corvane-app://localhost/",
                         "corvane", "auth/callback", "", " corvane://auth/callback"})
    EXPECT_FALSE(is_deep_link(no)) << no;
}

// An empty array still counts as a delivery: it gives no events and an announcement with empty
// brackets. An empty string payload, by contrast, is dropped.
TEST(DeepLink, EmptyArrayAnnouncesNothingInIt) {
  auto d = handle_deep_link("[]");
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->oauth_callbacks.empty());
  EXPECT_EQ(d->announcement, "Deep link received: []");
}

// Only the app scheme with the host exactly "localhost" passes, with no port, no user info and two
// slashes. A host that only begins with "localhost" is refused.
TEST(AppOrigin, OnlyTheEmbeddedPageCounts) {
  EXPECT_TRUE(is_app_uri("corvane-app://localhost/index.html"));
  EXPECT_TRUE(is_app_uri("corvane-app://localhost/servers?x=1"));
  for (const char* uri : {"corvane-app://evil/index.html", "corvane-app://localhost:8080/",
                          "corvane-app://user@localhost/", "https://localhost/", "http://localhost:1420/",
                          "file:///index.html", "about:blank", "", "corvane-app:/index.html",
                          "corvane-app://localhost.evil.example/"}) {
    EXPECT_FALSE(is_app_uri(uri)) << uri;
  }
}

TEST(OpenUrl, OnlyWebMailAndTelephoneTargets) {
  for (const char* ok : {"https://corvane.example/help", "http://corvane.example", "HTTPS://x.example/",
                         "mailto:support@corvane.example", "tel:+15550100"}) {
    EXPECT_TRUE(openable_target(ok)) << ok;
  }
  for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "corvane://auth/callback",
                          "--help", "-x https://a.example", "https://", "ftp://a.example/", "/usr/bin/xterm",
                          "smb://share/x", ""}) {
    EXPECT_FALSE(openable_target(bad)) << bad;
  }
  // The result is an argument vector, not a shell line, so a URL containing ";" and a command
  // stays one argument after "xdg-open".
  EXPECT_EQ(open_command("https://a.example/?q=1;rm -rf"),
            (std::vector<std::string>{"xdg-open", "https://a.example/?q=1;rm -rf"}));
}

TEST(OpenUrl, NeverRunsAsRoot) {
  corvane::platform::DesktopSession root;  // uid 0
  // A session whose uid is 0 gets no value back, even for a URL that openable_target accepts.
  auto r = open_with_system_handler("https://corvane.example/", root);
  ASSERT_FALSE(r);
  corvane::platform::DesktopSession user;
  user.uid = 65534;
  user.gid = 65534;
  user.home = "/nonexistent";
  // For a non-root session the target rule still applies, so a file URL fails.
  EXPECT_FALSE(open_with_system_handler("file:///etc/shadow", user));
}

}  // namespace

namespace {

// The line the stand-in opener wrote to `file` (it writes it whole, by renaming), once there is
// one; empty when none came within 5 s.
std::string line_written_to(const std::string& file) {
  std::string line;
  (void)corvane::testing::eventually([&] {
    // The file is reopened on each poll. Because the writer renames a finished file into place,
    // the first non-empty read is the whole line.
    if (FILE* f = std::fopen(file.c_str(), "r")) {
      char buf[512] = {};
      // fgets keeps the trailing newline, which is why the expected records end in "\n". The
      // buffer holds at most 511 characters.
      if (std::fgets(buf, sizeof buf, f)) line = buf;
      std::fclose(f);
    }
    return !line.empty();
  });
  return line;
}

// A stand-in xdg-open on the user's PATH records who ran it and with what.
TEST(OpenUrl, RunsTheOpenerAsTheDesktopUserWithOneArgument) {
  // The call must start a process as uid 65534, which only root can do.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a program as another user";
  const corvane::testing::TempDir tmp{"corvane-open-test"};
  // The folder is opened to all users just below, so the script, running as 65534, can create
  // ran.tmp there and rename it.
  const std::string dir = tmp.path().string();
  ::chmod(dir.c_str(), 0777);
  const std::string opener = dir + "/xdg-open";
  {
    FILE* f = std::fopen(opener.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The script writes id -u, $#, $1 and $HOME joined by "|" into ran.tmp, then moves it to ran.
    // "%%s" becomes "%s" after fprintf, so the shell's printf gets its own format, and dir is
    // filled in three times.
    std::fprintf(f, "#!/bin/sh\nprintf '%%s|%%s|%%s|%%s\\n' \"$(id -u)\" \"$#\" \"$1\" \"$HOME\" > %s/ran.tmp\n"
                 "mv %s/ran.tmp %s/ran\n", dir.c_str(), dir.c_str(), dir.c_str());
    std::fclose(f);
    ::chmod(opener.c_str(), 0755);
  }
  corvane::platform::DesktopSession user;
  user.uid = 65534;
  user.gid = 65534;
  user.user_name = "nobody";
  user.home = dir;
  // dir comes first on PATH, so the xdg-open that is found is this script.
  user.path = dir + ":/usr/bin:/bin";
  // The URL contains "&" and "$(id)". The record must show it verbatim as $1, with $# equal to 1,
  // so it passed through without shell expansion or word splitting.
  const std::string url = "https://corvane.example/help?a=1&b=$(id)";
  ASSERT_TRUE(open_with_system_handler(url, user));
  // The expected record is "65534|1|", then the URL, then "|", dir and a newline: the desktop
  // user's uid, one argument, and HOME taken from the session.
  EXPECT_EQ(line_written_to(dir + "/ran"), "65534|1|" + url + "|" + dir + "\n");

  // A file path is opened the same way; a link or a relative path is not.
  const std::string file = dir + "/update.dmg";
  // Creates an empty file to open. The old record is unlinked next so the wait sees only this
  // call's output.
  std::fclose(std::fopen(file.c_str(), "w"));
  ::unlink((dir + "/ran").c_str());
  EXPECT_TRUE(open_file_with_system_handler(file, user));
  // The opener is done with its script before the script's mode changes below.
  EXPECT_EQ(line_written_to(dir + "/ran"), "65534|1|" + file + "|" + dir + "\n");
  // A symbolic link to that same file, and a relative name, are both refused.
  ASSERT_EQ(::symlink(file.c_str(), (dir + "/link.dmg").c_str()), 0);
  EXPECT_FALSE(open_file_with_system_handler(dir + "/link.dmg", user));
  EXPECT_FALSE(open_file_with_system_handler("update.dmg", user));

  // An opener the desktop user may not run fails the call instead of reporting success.
  ::chmod(opener.c_str(), 0700);
  // The script was created by root, so mode 0700 denies uid 65534 execute permission. The call
  // must then return an error whose message names xdg-open, not report success.
  auto refused = open_with_system_handler("https://corvane.example/", user);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("could not start xdg-open"), std::string::npos) << refused.error().message();
}

}  // namespace
