// The engine kept beside the lists: used on the next start while the lists are unchanged,
// rebuilt and rewritten whenever it is stale or damaged, never used then.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "adblock/engine.hpp"
#include "filter/serial.hpp"
#include "support/failing_fsync.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace corvane::adblock {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

struct Folder {
  TempDir dir{"corvane-engine-cache"};
  fs::path lists = dir.path() / "filter_lists";
  fs::path cache = dir.path() / "filter_engine.cache";

  Folder() {
    fs::create_directories(lists);
    write_file(lists / "a.txt", "||alpha.example^\nalpha.example##.alpha-ad\n");
    write_file(lists / "b.txt", "||bravo.example^\n");
  }
};

bool blocks(const AdblockEngine& e, const char* host) {
  return e.check_network_request(std::string("https://") + host + "/x.js", "", "script").blocked();
}

// Replaces a file's bytes in place (same inode), as an editor or a copy over it would.
void overwrite_in_place(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// The cache as another build of the program would have written it for the same lists: the
// build it names changed, its checksum made right again (a body between a 24-byte header and a
// 16-byte trailer whose last eight bytes are the sum).
void as_if_of_another_build(const fs::path& cache) {
  std::string bytes = testing::read_file(cache);
  const std::string build = engine_build_identity();
  const std::size_t at = bytes.find(build);
  ASSERT_NE(at, std::string::npos) << "the cache does not name the build that wrote it";
  bytes[at + build.size() - 1] = bytes[at + build.size() - 1] == '0' ? '1' : '0';
  const std::uint64_t sum = filter::detail::image_checksum(std::string_view(bytes).substr(24, bytes.size() - 24 - 16));
  std::memcpy(bytes.data() + bytes.size() - 8, &sum, 8);
  write_file(cache, bytes);
}

void set_mtime_later(const fs::path& p) { fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(3)); }

TEST(EngineCache, UnchangedListsAreLoadedFromTheCacheWithTheSameAnswers) {
  Folder f;
  AdblockEngine first(f.lists, f.cache);
  const auto built = first.load_from_disk();
  ASSERT_TRUE(built) << built.error().describe();
  EXPECT_FALSE(first.last_load_from_cache());
  ASSERT_TRUE(fs::exists(f.cache));

  AdblockEngine second(f.lists, f.cache);
  const auto loaded = second.load_from_disk();
  ASSERT_TRUE(loaded) << loaded.error().describe();
  EXPECT_TRUE(second.last_load_from_cache());
  EXPECT_EQ(*loaded, *built);
  EXPECT_TRUE(blocks(second, "alpha.example"));
  EXPECT_TRUE(blocks(second, "bravo.example"));
  EXPECT_FALSE(blocks(second, "charlie.example"));
  EXPECT_EQ(second.get_cosmetic_filters("https://alpha.example/").hide_selectors,
            first.get_cosmetic_filters("https://alpha.example/").hide_selectors);
  // The cache lies beside the lists, never among them: it is not read as a list.
  EXPECT_FALSE(fs::exists(f.lists / f.cache.filename()));
}

// A load that built the rules hands the write to the caller's scheduler and returns without it;
// the job, run later, writes a cache the next load takes (the job keeps the rules it writes, even
// after the engine that built them has moved on to an empty set).
TEST(EngineCache, DeferredWriteRunsLaterAndIsUsedByTheNextLoad) {
  Folder f;
  std::vector<std::function<void()>> jobs;
  AdblockEngine first(f.lists, f.cache);
  first.defer_cache_writes([&](std::function<void()> job) { jobs.push_back(std::move(job)); });
  ASSERT_TRUE(first.load_from_disk());
  EXPECT_FALSE(first.last_load_from_cache());
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_FALSE(fs::exists(f.cache)) << "the load waited for the write";
  first.unload();
  jobs.front()();
  ASSERT_TRUE(fs::exists(f.cache));

  AdblockEngine second(f.lists, f.cache);
  ASSERT_TRUE(second.load_from_disk());
  EXPECT_TRUE(second.last_load_from_cache());
  EXPECT_TRUE(blocks(second, "alpha.example"));
  EXPECT_TRUE(blocks(second, "bravo.example"));
  // Taken from the cache: nothing to write.
  second.defer_cache_writes([&](std::function<void()> job) { jobs.push_back(std::move(job)); });
  ASSERT_TRUE(second.load_from_disk());
  EXPECT_EQ(jobs.size(), 1u);
}

struct Stale {
  const char* name;
  std::function<void(Folder&)> change;
  const char* blocked;      // by the lists as they are after the change
  const char* not_blocked;  // by the lists before it, not after
  const char* skip = nullptr;  // a list file left out of the loads after the change
};

// Each change after a first start that wrote the cache: the next start must build from the
// lists (its answers are those of the lists as they are now), and the start after that must
// use the cache it rewrote.
TEST(EngineCache, StaleOrDamagedCacheIsRebuiltNeverUsedThenUsedAgain) {
  const Stale cases[] = {
      {"list changed in place, same size, new time",
       [](Folder& f) {
         overwrite_in_place(f.lists / "a.txt", "||alphx.example^\nalpha.example##.alpha-ad\n");
         set_mtime_later(f.lists / "a.txt");
       },
       "alphx.example", "alpha.example"},
      {"list replaced, new size",
       [](Folder& f) { write_file(f.lists / "b.txt", "||bravo-two.example^\n"); },
       "bravo-two.example", "bravo.example"},
      {"list added",
       [](Folder& f) { write_file(f.lists / "c.txt", "||charlie.example^\n"); },
       "charlie.example", nullptr},
      {"list removed", [](Folder& f) { fs::remove(f.lists / "b.txt"); }, "alpha.example",
       "bravo.example"},
      {"list left out by level", nullptr, "bravo.example", "alpha.example", "a.txt"},
      {"cache of another folder's lists of the same names",
       [](Folder& f) {
         Folder other;
         write_file(other.lists / "a.txt", "||other-a.example^\n");
         AdblockEngine e(other.lists, other.cache);
         ASSERT_TRUE(e.load_from_disk());
         fs::copy_file(other.cache, f.cache, fs::copy_options::overwrite_existing);
       },
       "alpha.example", "other-a.example"},
      {"cache of another build of the program", [](Folder& f) { as_if_of_another_build(f.cache); }, "alpha.example",
       nullptr},
      {"cache missing", [](Folder& f) { fs::remove(f.cache); }, "alpha.example", nullptr},
      {"cache cut short",
       [](Folder& f) { fs::resize_file(f.cache, fs::file_size(f.cache) - 9); }, "alpha.example",
       nullptr},
      {"cache of another format version",
       [](Folder& f) {
         std::string bytes = testing::read_file(f.cache);
         bytes[8] = static_cast<char>(bytes[8] + 1);
         write_file(f.cache, bytes);
       },
       "alpha.example", nullptr},
      {"cache of garbage",
       [](Folder& f) {
         std::string bytes(fs::file_size(f.cache), '\0');
         for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
         write_file(f.cache, bytes);
       },
       "alpha.example", nullptr},
      {"cache is a folder",
       [](Folder& f) {
         fs::remove(f.cache);
         fs::create_directory(f.cache);
       },
       "alpha.example", nullptr},
  };
  for (const Stale& c : cases) {
    SCOPED_TRACE(c.name);
    Folder f;
    AdblockEngine engine(f.lists, f.cache);
    ASSERT_TRUE(engine.load_from_disk());
    ASSERT_TRUE(blocks(engine, "alpha.example"));
    if (c.skip) engine.set_skipped_files({c.skip});
    if (c.change) c.change(f);
    const bool cache_writable = !fs::is_directory(f.cache);

    const auto rebuilt = engine.load_from_disk();
    ASSERT_TRUE(rebuilt) << rebuilt.error().describe();
    EXPECT_FALSE(engine.last_load_from_cache());
    EXPECT_TRUE(blocks(engine, c.blocked));
    if (c.not_blocked) {
      EXPECT_FALSE(blocks(engine, c.not_blocked));
    }

    AdblockEngine next(f.lists, f.cache);
    if (c.skip) next.set_skipped_files({c.skip});
    const auto again = next.load_from_disk();
    ASSERT_TRUE(again) << again.error().describe();
    EXPECT_EQ(next.last_load_from_cache(), cache_writable);
    EXPECT_EQ(*again, *rebuilt);
    EXPECT_TRUE(blocks(next, c.blocked));
    if (c.not_blocked) {
      EXPECT_FALSE(blocks(next, c.not_blocked));
    }
  }
}

// Where the cache cannot be written the rules are still built and used; the failure is logged.
TEST(EngineCache, UnwritableCacheDoesNotFailTheLoad) {
  Folder f;
  write_file(f.dir.path() / "plain-file", "");
  const fs::path cache = f.dir.path() / "plain-file" / "filter_engine.cache";  // its folder is a file
  testing::LogCapture log;
  AdblockEngine engine(f.lists, cache);
  const auto n = engine.load_from_disk();
  ASSERT_TRUE(n) << n.error().describe();
  EXPECT_EQ(*n, 3u);
  EXPECT_TRUE(blocks(engine, "alpha.example"));
  EXPECT_FALSE(engine.last_load_from_cache());
  EXPECT_EQ(log.count("Failed to write filter engine cache"), 1u);

  const auto again = engine.load_from_disk();
  ASSERT_TRUE(again);
  EXPECT_FALSE(engine.last_load_from_cache());
  EXPECT_TRUE(blocks(engine, "bravo.example"));

  // A write that fails at its end (the file cannot be made durable) leaves no cache and no
  // temporary file behind, and the rules in use.
  AdblockEngine durable(f.lists, f.cache);
  {
    testing::FailingFsync failing;
    ASSERT_TRUE(durable.load_from_disk());
  }
  EXPECT_EQ(log.count("Failed to write filter engine cache"), 3u);
  EXPECT_TRUE(blocks(durable, "alpha.example"));
  EXPECT_FALSE(fs::exists(f.cache));
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(f.dir.path())) ++files;
  EXPECT_EQ(files, 2u);  // the lists folder and plain-file
}

// Every start writes the built-in rules and the whitelist's rules into the lists folder: the
// same texts again must leave the files, and so the cache, as they were.
TEST(EngineCache, StartsThatWriteTheSameBuiltInTextsKeepTheCache) {
  Folder f;
  {
    AdblockEngine engine(f.lists, f.cache);
    engine.load_builtin_doh_rules();
    engine.write_whitelist({"kept.example"});
    ASSERT_TRUE(engine.load_from_disk());
    ASSERT_FALSE(engine.last_load_from_cache());
  }
  {
    AdblockEngine engine(f.lists, f.cache);
    engine.load_builtin_doh_rules();
    engine.write_whitelist({"kept.example"});
    ASSERT_TRUE(engine.load_from_disk());
    EXPECT_TRUE(engine.last_load_from_cache());
    EXPECT_TRUE(engine.check_network_request("https://dns.google/dns-query", "", "xmlhttprequest").blocked());
  }
  // The whitelist's rules are not part of the cache: another whitelist leaves it valid, and its
  // rules apply all the same.
  AdblockEngine engine(f.lists, f.cache);
  engine.load_builtin_doh_rules();
  engine.write_whitelist({"kept.example", "other.example"});
  ASSERT_TRUE(engine.load_from_disk());
  EXPECT_TRUE(engine.last_load_from_cache());
  const auto v = engine.check_network_request("https://alpha.example/x.js", "https://other.example/", "script");
  EXPECT_FALSE(v.blocked());
  EXPECT_EQ(v.filter, "@@||other.example^$document");
  EXPECT_TRUE(engine.check_network_request("https://alpha.example/x.js", "https://third.example/", "script").blocked());
}

// A whitelist change builds the whitelist's engine alone: the lists' engine in use stays the
// same object, the cache is not written again, and the count returned is still the sum of
// every file's lines. A list that changed on disk is picked up by the same reload.
TEST(EngineCache, WhitelistChangeKeepsTheListsEngine) {
  Folder f;
  AdblockEngine engine(f.lists, f.cache);
  ASSERT_EQ(engine.load_from_disk().value(), 3u);
  auto lists = engine.current()->lists;
  const auto cache_written = fs::last_write_time(f.cache);
  EXPECT_EQ(AdblockEngine::live_filter_engines(), 1u);

  engine.set_whitelist({"alpha.example"});
  EXPECT_EQ(engine.current()->lists, lists);
  ASSERT_NE(engine.current()->whitelist, nullptr);
  EXPECT_EQ(AdblockEngine::live_filter_engines(), 2u);  // the lists' and the whitelist's
  EXPECT_FALSE(engine.check_network_request("https://alpha.example/", "", "document").blocked());
  EXPECT_FALSE(blocks(engine, "alpha.example"));  // a request to the whitelisted domain, no page known
  EXPECT_TRUE(blocks(engine, "bravo.example"));   // nor one of its pages: filtered as usual
  EXPECT_FALSE(engine.check_network_request("https://bravo.example/x.js", "https://alpha.example/", "script").blocked());
  EXPECT_TRUE(engine.get_cosmetic_filters("https://alpha.example/").hide_selectors.empty());
  // A load of its own (a start, a list update) takes the lists from the cache; the count is the
  // sum of every file's lines.
  EXPECT_EQ(engine.load_from_disk().value(), 4u);  // 2 + 1 + the whitelist's line
  EXPECT_TRUE(engine.last_load_from_cache());
  const auto from_cache = engine.current()->lists;
  lists.reset();
  engine.set_whitelist({"alpha.example", "bravo.example"});
  EXPECT_EQ(engine.current()->lists, from_cache);

  engine.set_whitelist({});
  EXPECT_EQ(engine.current()->lists, from_cache);
  EXPECT_EQ(engine.current()->whitelist, nullptr);
  EXPECT_EQ(AdblockEngine::live_filter_engines(), 1u);
  EXPECT_EQ(engine.get_cosmetic_filters("https://alpha.example/").hide_selectors,
            std::vector<std::string>{".alpha-ad"});
  EXPECT_EQ(fs::last_write_time(f.cache), cache_written);

  write_file(f.lists / "c.txt", "||charlie.example^\n");
  engine.set_whitelist({"bravo.example"});
  EXPECT_NE(engine.current()->lists, from_cache);
  EXPECT_TRUE(blocks(engine, "charlie.example"));
  EXPECT_FALSE(engine.check_network_request("https://charlie.example/x.js", "https://bravo.example/", "script").blocked());
}

}  // namespace
}  // namespace corvane::adblock
