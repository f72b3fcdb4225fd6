/*
 * Tests Whitelist, which keeps the user's domains in whitelist.json under the adblock folder and
 * mirrors each one as an "@@||domain^" exception line in _custom_whitelist.txt inside the engine's
 * filter-list folder. The fixture builds both over a temporary folder, and SetUp writes a list
 * blocking two hosts, so an engine verdict shows whether an exception is in force. The cases cover
 * normalisation and order, removal, damaged or unreadable JSON, input that would alter the rule,
 * failed writes and flushes, lists past a mebibyte, and the size cap on what reads back.
 */
#include "adblock/whitelist.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "support/failing_fsync.hpp"
#include "support/temp_dir.hpp"

namespace corvane::adblock {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Members are built in declaration order, so dir exists before the paths are derived from it, and
// both paths exist before engine and whitelist take them; reordering these fields would hand the
// constructors empty or dangling paths.
class WhitelistTest : public ::testing::Test {
 protected:
  TempDir dir{"corvane-adblock"};
  std::filesystem::path adblock = dir.path() / "adblock";
  std::filesystem::path lists = adblock / "filter_lists";
  AdblockEngine engine{lists};
  Whitelist whitelist{adblock, engine};
  void SetUp() override { write_file(lists / "list.txt", "||first.example^\n||second.example^\n"); }
};

TEST_F(WhitelistTest, AddNormalisesAndKeepsOrder) {
  ASSERT_TRUE(whitelist.add("  First.EXAMPLE \t"));
  ASSERT_TRUE(whitelist.add("second.example"));
  EXPECT_EQ(read_file(adblock / "whitelist.json"), "[\n  \"first.example\",\n  \"second.example\"\n]");
  EXPECT_EQ(read_file(lists / "_custom_whitelist.txt"), "@@||first.example^\n@@||second.example^");
  // The exception line from the whitelist overrides the "||first.example^" block from list.txt, so
  // a document request there passes.
  EXPECT_FALSE(engine.check_network_request("https://first.example/", "", "document").blocked());

  // Already present: nothing is written.
  std::filesystem::remove(lists / "_custom_whitelist.txt");
  // The stored name differs only in case, so the add finds it and returns success without writing;
  // the deleted rules file staying absent proves no write happened.
  ASSERT_TRUE(whitelist.add("FIRST.example"));
  EXPECT_FALSE(std::filesystem::exists(lists / "_custom_whitelist.txt"));
}

TEST_F(WhitelistTest, UnicodeLowerCaseAndWhitespace) {
  // Trimming covers Unicode space characters as well as ASCII ones, and lower-casing covers
  // letters outside ASCII.
  ASSERT_TRUE(whitelist.add("\xC2\xA0\xC3\x89""COLE.example\xE2\x80\x83"));  // NBSP, É, EM SPACE
  EXPECT_EQ(whitelist.get(), std::vector<std::string>{"\xC3\xA9""cole.example"});
}

TEST_F(WhitelistTest, RemoveLowerCasesButDoesNotTrim) {
  ASSERT_TRUE(whitelist.add("example.com"));
  ASSERT_TRUE(whitelist.add("other.com"));
  // Remove lower-cases but does not trim, so the leading space matches nothing; it still reports
  // success and the list is unchanged.
  ASSERT_TRUE(whitelist.remove(" example.com"));
  EXPECT_EQ(whitelist.get(), (std::vector<std::string>{"example.com", "other.com"}));
  ASSERT_TRUE(whitelist.remove("Example.com"));
  EXPECT_EQ(whitelist.get(), std::vector<std::string>{"other.com"});
  ASSERT_TRUE(whitelist.remove("other.com"));
  // An empty list is saved as "[]", while the rules file is deleted rather than left empty, and
  // the block from list.txt returns.
  EXPECT_EQ(read_file(adblock / "whitelist.json"), "[]");
  EXPECT_FALSE(std::filesystem::exists(lists / "_custom_whitelist.txt"));
  EXPECT_TRUE(engine.check_network_request("https://first.example/", "", "document").blocked());
}

// A missing file, a non-array, an array holding a non-string, or text that is not JSON all read as
// an empty list; a later add then writes a fresh file.
TEST_F(WhitelistTest, MissingOrDamagedFileReadsAsEmpty) {
  EXPECT_TRUE(whitelist.get().empty());
  write_file(adblock / "whitelist.json", "{\"a\": 1}");
  EXPECT_TRUE(whitelist.get().empty());
  write_file(adblock / "whitelist.json", "[\"a.com\", 3]");
  EXPECT_TRUE(whitelist.get().empty());
  write_file(adblock / "whitelist.json", "not json");
  EXPECT_TRUE(whitelist.get().empty());
  ASSERT_TRUE(whitelist.add("a.com"));
  EXPECT_EQ(whitelist.get(), std::vector<std::string>{"a.com"});
}

TEST_F(WhitelistTest, RefusesDomainsThatWouldChangeTheRule) {
  // Each input would break the generated "@@||domain^" line: empty or blank, a newline starting a
  // second rule, a control byte, a wildcard, a rule option, a path, or a pipe.
  for (const char* bad : {"", "   ", "a.com\n||evil^", "a\x01b.com", "*", "a.com^$important", "a.com/path", "x|y"}) {
    EXPECT_FALSE(whitelist.add(bad)) << bad;
  }
  EXPECT_FALSE(std::filesystem::exists(adblock / "whitelist.json"));
  // Reloading from disk still blocks first.example, so no partial exception reached the rules
  // folder.
  ASSERT_TRUE(engine.load_from_disk());
  EXPECT_TRUE(engine.check_network_request("https://first.example/", "", "image").blocked());
}

TEST_F(WhitelistTest, WriteFailureLeavesEngineAlone) {
  write_file(adblock / "whitelist.json", "[]");
  std::filesystem::remove(adblock / "whitelist.json");
  // With a directory in the JSON file's place the save fails, and the rules file is never created,
  // so rules are only written after the list itself is saved.
  std::filesystem::create_directory(adblock / "whitelist.json");  // cannot be replaced by a file
  auto r = whitelist.add("first.example");
  ASSERT_FALSE(r);
  EXPECT_FALSE(std::filesystem::exists(lists / "_custom_whitelist.txt"));
}

// A whitelist save whose flush fails reports it and keeps no descriptor open.
TEST_F(WhitelistTest, FailedFlushIsReportedWithoutLeakingTheFile) {
  ASSERT_TRUE(whitelist.add("first.example"));
  const auto before = corvane::testing::open_descriptor_count();
  {
    // Three failed saves in the scope make a per-attempt descriptor leak show as a nonzero
    // difference in the open count; the stored list keeps only the earlier domain.
    corvane::testing::FailingFsync failing;
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(whitelist.add("second.example"));
  }
  EXPECT_EQ(corvane::testing::open_descriptor_count(), before);
  EXPECT_EQ(whitelist.get(), std::vector<std::string>{"first.example"});
}

std::size_t line_count(const std::string& text) {
  // The rules file has no trailing newline, so lines are newlines plus one: "a\nb" gives 2, and
  // empty text gives 0.
  return text.empty() ? 0 : static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

// A whitelist longer than a mebibyte reads back whole: after it is written, at the next start
// (which writes the rules file again from it), and at the next add, which appends to it.
TEST_F(WhitelistTest, LongWhitelistRoundTrips) {
  std::vector<std::string> domains;
  // A five-digit index gives 37-character names, about 43 bytes each once indented, quoted and
  // separated, so 31000 of them take the file past 2^20 bytes.
  for (int i = 0; i < 31000; ++i) domains.push_back("site-" + std::to_string(i) + ".a-long-domain-name.example");
  ASSERT_TRUE(whitelist.set(domains));
  ASSERT_GT(std::filesystem::file_size(adblock / "whitelist.json"), 1u << 20);
  EXPECT_EQ(whitelist.get(), domains);

  // A second engine and whitelist over the same folders act as the next start; regenerate_rules
  // rebuilds the rules file from the saved JSON.
  AdblockEngine next_engine{lists};
  Whitelist next{adblock, next_engine};
  next.regenerate_rules();
  const auto rules = lists / "_custom_whitelist.txt";
  ASSERT_TRUE(std::filesystem::exists(rules));
  EXPECT_EQ(line_count(read_file(rules)), domains.size());
  // This add appends to the rebuilt rules file, which must then hold one line per domain, 31001 in
  // all.
  ASSERT_TRUE(next.add("one-more.example"));
  domains.push_back("one-more.example");
  EXPECT_EQ(next.get(), domains);
  EXPECT_EQ(line_count(read_file(rules)), domains.size());
}

// A list whose file would not read back is refused before anything is written.
TEST_F(WhitelistTest, ListLongerThanWhatReadsBackIsRefusedUnwritten) {
  ASSERT_TRUE(whitelist.add("first.example"));
  // Each name is 2^20 - 12 letters plus the decimal offset and ".example", close to a mebibyte,
  // and the loop runs while the offset is at most the cap, so the list passes the cap and is
  // refused.
  const std::uint64_t cap = platform::data_file_cap(WHITELIST_FILE_KIND);
  std::vector<std::string> domains;
  for (std::uint64_t written = 0; written <= cap; written += 1u << 20)
    domains.push_back(std::string((1u << 20) - 12, 'a') + std::to_string(written) + ".example");
  const auto r = whitelist.set(domains);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("Whitelist is full"), std::string::npos) << r.error().message();
  EXPECT_EQ(whitelist.get(), std::vector<std::string>{"first.example"});
  // The rules file still holds only the earlier single rule.
  EXPECT_EQ(read_file(lists / "_custom_whitelist.txt"), "@@||first.example^");
}

// A whitelist.json that exists but cannot be read is never replaced: an add or a remove fails
// saying so, and a start leaves the rules made from it in place.
TEST_F(WhitelistTest, FileThatCannotBeReadIsNeverReplaced) {
  ASSERT_TRUE(whitelist.add("first.example"));
  const auto file = adblock / "whitelist.json";
  const auto rules = lists / "_custom_whitelist.txt";
  const std::string rules_before = read_file(rules);
  // The JSON holds one string of cap letters plus ".example"; with the bracket and quote
  // characters the file is 12 bytes past the cap.
  const std::string too_long = "[\"" + std::string(platform::data_file_cap(WHITELIST_FILE_KIND), 'a') + ".example\"]";
  // make builds the unreadable file in place of whitelist.json and unchanged checks that it
  // survived every call below.
  struct Case {
    const char* name;
    std::function<void()> make;
    std::function<bool()> unchanged;
  };
  const Case cases[] = {
      {"a link to another file",
       [&] {
         write_file(dir.path() / "elsewhere.json", "[\"kept.example\"]");
         std::filesystem::create_symlink(dir.path() / "elsewhere.json", file);
       },
       [&] { return std::filesystem::is_symlink(file) && read_file(dir.path() / "elsewhere.json") == "[\"kept.example\"]"; }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       [&] { return std::filesystem::is_fifo(std::filesystem::symlink_status(file)); }},
      {"longer than what is read", [&] { write_file(file, too_long); },
       [&] { return std::filesystem::file_size(file) == too_long.size(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from no file; removing a symbolic link removes the link, not its target.
    std::filesystem::remove(file);
    c.make();
    const auto added = whitelist.add("second.example");
    ASSERT_FALSE(added);
    EXPECT_NE(added.error().message().find("whitelist.json could not be read"), std::string::npos)
        << added.error().message();
    EXPECT_FALSE(whitelist.remove("first.example"));
    // A start from an unreadable file must keep the existing rules, checked against the text saved
    // before the loop.
    whitelist.regenerate_rules();
    EXPECT_TRUE(c.unchanged());
    EXPECT_EQ(read_file(rules), rules_before);
  }
}

}  // namespace
}  // namespace corvane::adblock
