#include "adblock/whitelist.hpp"

#include <gtest/gtest.h>

#include "support/failing_fsync.hpp"
#include "support/temp_dir.hpp"

namespace corvane::adblock {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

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
  EXPECT_FALSE(engine.check_network_request("https://first.example/", "", "document").blocked());

  // Already present: nothing is written.
  std::filesystem::remove(lists / "_custom_whitelist.txt");
  ASSERT_TRUE(whitelist.add("FIRST.example"));
  EXPECT_FALSE(std::filesystem::exists(lists / "_custom_whitelist.txt"));
}

TEST_F(WhitelistTest, UnicodeLowerCaseAndWhitespace) {
  ASSERT_TRUE(whitelist.add("\xC2\xA0\xC3\x89""COLE.example\xE2\x80\x83"));  // NBSP, É, EM SPACE
  EXPECT_EQ(whitelist.get(), std::vector<std::string>{"\xC3\xA9""cole.example"});
}

TEST_F(WhitelistTest, RemoveLowerCasesButDoesNotTrim) {
  ASSERT_TRUE(whitelist.add("example.com"));
  ASSERT_TRUE(whitelist.add("other.com"));
  ASSERT_TRUE(whitelist.remove(" example.com"));
  EXPECT_EQ(whitelist.get(), (std::vector<std::string>{"example.com", "other.com"}));
  ASSERT_TRUE(whitelist.remove("Example.com"));
  EXPECT_EQ(whitelist.get(), std::vector<std::string>{"other.com"});
  ASSERT_TRUE(whitelist.remove("other.com"));
  EXPECT_EQ(read_file(adblock / "whitelist.json"), "[]");
  EXPECT_FALSE(std::filesystem::exists(lists / "_custom_whitelist.txt"));
  EXPECT_TRUE(engine.check_network_request("https://first.example/", "", "document").blocked());
}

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
  for (const char* bad : {"", "   ", "a.com\n||evil^", "a\x01b.com", "*", "a.com^$important", "a.com/path", "x|y"}) {
    EXPECT_FALSE(whitelist.add(bad)) << bad;
  }
  EXPECT_FALSE(std::filesystem::exists(adblock / "whitelist.json"));
  ASSERT_TRUE(engine.load_from_disk());
  EXPECT_TRUE(engine.check_network_request("https://first.example/", "", "image").blocked());
}

TEST_F(WhitelistTest, WriteFailureLeavesEngineAlone) {
  write_file(adblock / "whitelist.json", "[]");
  std::filesystem::remove(adblock / "whitelist.json");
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
    corvane::testing::FailingFsync failing;
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(whitelist.add("second.example"));
  }
  EXPECT_EQ(corvane::testing::open_descriptor_count(), before);
  EXPECT_EQ(whitelist.get(), std::vector<std::string>{"first.example"});
}

}  // namespace
}  // namespace corvane::adblock
