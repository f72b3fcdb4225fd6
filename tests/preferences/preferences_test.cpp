// The preference, recents and favourites files: exact bytes, lenient loads, strict reading,
// crash-safe and serialised saves, and the private data folder.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <spdlog/sinks/ostream_sink.h>

#include "app_error/app_error.hpp"
#include "log/log.hpp"
#include "platform/file_system.hpp"
#include "preferences/preferences.hpp"
#include "support/memory_files.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::preferences;

namespace {

class DataFolder : public ::testing::Test {
 protected:
  corvane::testing::TempDir tmp{"corvane-prefs-test"};
  // `tmp` comes first so `root` is initialised from a constructed `TempDir`. `dir` is filled in
  // `SetUp`.
  fs::path root = tmp.path(), dir;
  void SetUp() override {
    // Pointing `XDG_DATA_HOME` into the fixture makes the code under test use `root/share/corvane`
    // as its data folder. `TearDown` unsets it again.
    setenv("XDG_DATA_HOME", (root / "share").c_str(), 1);
    dir = root / "share" / "corvane";
  }
  void TearDown() override { unsetenv("XDG_DATA_HOME"); }
  // Writes raw bytes behind the code under test's back. Folders it creates get default
  // permissions.
  void put(std::string_view name, std::string_view text) {
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary) << text;
  }
  // Dereferences the read result, so the named file must exist.
  std::string get(std::string_view name) { return *platform::read_file(dir / name); }
  // Save leftovers are recognised by ".tmp-" in their names. Tests expect none after saves finish,
  // whether they succeed or fail.
  std::vector<std::string> leftovers() {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().find(".tmp-") != std::string::npos) names.push_back(e.path().filename());
    return names;
  }
  // Each call gets a fresh random id and a fixed timestamp. Only the city varies with `i`.
  static RecentConnection recent(int i) {
    return RecentConnection{Uuid::new_v4(), "City " + std::to_string(i), "DE", "2025-03-07T09:05:02Z"};
  }
};

}  // namespace

TEST_F(DataFolder, DefaultPreferencesFileIsExactly238Bytes) {
  // The default file is written with two-space indentation, keys in a fixed order, `null` for an
  // unset `custom_dns` and no final newline.
  ASSERT_TRUE(save_preferences_to_disk(AppPreferences::defaults()));
  std::string text = get(PREFERENCES_FILE);
  EXPECT_EQ(text,
            "{\n"
            "  \"auto_connect_on_launch\": false,\n"
            "  \"launch_on_startup\": false,\n"
            "  \"kill_switch_enabled\": false,\n"
            "  \"notifications_enabled\": true,\n"
            "  \"custom_dns\": null,\n"
            "  \"minimize_to_tray_on_close\": true,\n"
            "  \"bonding_mode\": \"None\",\n"
            "  \"theme\": \"system\"\n"
            "}");
  EXPECT_EQ(text.size(), 238u);
  // Saving the defaults and loading them back gives the defaults again.
  EXPECT_EQ(load_preferences_from_disk(), AppPreferences::defaults());
}

TEST_F(DataFolder, FirstLoadCreatesThePrivateFolderButNoFile) {
  // Before the first load, nothing exists under `root/share`.
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(load_preferences_from_disk(), AppPreferences::defaults());
  struct stat st {};
  ASSERT_EQ(lstat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The load creates the data folder with mode 0700 even though it finds no file to read.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(dir / PREFERENCES_FILE));
}

TEST_F(DataFolder, PreferencesReadingRules) {
  struct Case {
    const char* text;
    bool defaults;  // loads as all defaults
  };
  // Surrounding whitespace is accepted. Any of these makes the whole file load as defaults: a null
  // value, a duplicated key, a trailing comma, trailing text, a second value, a wrong type,
  // invalid UTF-8, an empty file, or a non-object.
  const Case cases[] = {
      {R"({"theme":"dark"})", false},
      {R"(  {"theme":"dark"}  )", false},
      {R"({"theme":"dark","kill_switch_enabled":null})", true},
      {R"({"theme":"dark","theme":"dark"})", true},
      {R"({"theme":"dark",})", true},
      {R"({"theme":"dark"} x)", true},
      {R"({"theme":"dark"}{})", true},
      {R"({"theme":5})", true},
      {R"({"Theme":"dark"})", true},  // keys are matched exactly: unknown, so all defaults
      {"{\"theme\":\"d\xff\"}", true},
      {"", true},
      {"[]", true},
  };
  for (const auto& c : cases) {
    put(PREFERENCES_FILE, c.text);
    auto p = load_preferences_from_disk();
    if (c.defaults) {
      // Comparing the JSON forms makes a mismatch print the differing text.
      EXPECT_EQ(json::to_json(p), json::to_json(AppPreferences::defaults())) << c.text;
    } else {
      AppPreferences expected;
      expected.theme = "dark";
      // A file holding only "theme" equals a default-constructed `AppPreferences` with that theme,
      // so missing keys keep their default values.
      EXPECT_EQ(p, expected) << c.text;
    }
    // The test relies on loads leaving even rejected files byte-for-byte as they were.
    EXPECT_EQ(get(PREFERENCES_FILE), c.text) << "a load never rewrites the file";
  }
}

TEST_F(DataFolder, UnknownKeysAndCustomDns) {
  // An unknown key with a nested value is skipped. `bonding_mode` accepts a string the defaults do
  // not use.
  put(PREFERENCES_FILE, R"({"custom_dns":"","future_option":{"a":[1,2]},"bonding_mode":"Speed"})");
  auto p = load_preferences_from_disk();
  ASSERT_TRUE(p.custom_dns);
  // An empty string in `custom_dns` is kept as a present value, unlike `null` or a missing key,
  // which both leave it unset.
  EXPECT_EQ(*p.custom_dns, "");
  EXPECT_EQ(p.bonding_mode, "Speed");
  ASSERT_TRUE(save_preferences_to_disk(p));
  // Keys the program does not know are not written back, so a save drops them.
  EXPECT_EQ(get(PREFERENCES_FILE).find("future_option"), std::string::npos);
  EXPECT_NE(get(PREFERENCES_FILE).find("\"custom_dns\": \"\","), std::string::npos);

  put(PREFERENCES_FILE, R"({"custom_dns":null})");
  EXPECT_FALSE(load_preferences_from_disk().custom_dns);
  put(PREFERENCES_FILE, R"({})");
  EXPECT_FALSE(load_preferences_from_disk().custom_dns);
}

TEST_F(DataFolder, RecentsLayoutAndStrictElements) {
  // An empty list is written as exactly "[]".
  ASSERT_TRUE(save_recents_to_disk({}));
  EXPECT_EQ(get(RECENTS_FILE), "[]");

  // The id is parsed from an upper-case, dash-less form and written in lower case with dashes.
  // `connected_at` is stored as any string.
  RecentConnection r{*Uuid::parse("0F8FAD5BD9CB469FA16570867728950E"), "Frankfurt", "DE", "yesterday"};
  ASSERT_TRUE(save_recents_to_disk({r}));
  EXPECT_EQ(get(RECENTS_FILE),
            "[\n"
            "  {\n"
            "    \"server_id\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n"
            "    \"city\": \"Frankfurt\",\n"
            "    \"country_code\": \"DE\",\n"
            "    \"connected_at\": \"yesterday\"\n"
            "  }\n"
            "]");
  auto back = load_recents_from_disk();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0], r);

  // One element without "city" empties the whole list.
  put(RECENTS_FILE, R"([{"server_id":"0f8fad5b-d9cb-469f-a165-70867728950e","city":"A","country_code":"DE","connected_at":"x"},
                        {"server_id":"0f8fad5b-d9cb-469f-a165-70867728950e","country_code":"DE","connected_at":"x"}])");
  // Elements are checked strictly, so one bad element empties the whole list.
  EXPECT_TRUE(load_recents_from_disk().empty());
}

TEST_F(DataFolder, FavoritesAcceptEveryUuidFormAndSaveLowercase) {
  ASSERT_TRUE(save_favorites_to_disk({}));
  EXPECT_EQ(get(FAVORITES_FILE), "[]");
  // Upper-case ids and ids in braces are both accepted.
  put(FAVORITES_FILE, R"(["0F8FAD5B-D9CB-469F-A165-70867728950E","{0f8fad5b-d9cb-469f-a165-70867728950f}"])");
  auto ids = load_favorites_from_disk();
  ASSERT_EQ(ids.size(), 2u);
  ASSERT_TRUE(save_favorites_to_disk(ids));
  EXPECT_EQ(get(FAVORITES_FILE),
            "[\n  \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n  \"0f8fad5b-d9cb-469f-a165-70867728950f\"\n]");
  // One entry that is not an id makes the whole list load empty.
  put(FAVORITES_FILE, R"(["0f8fad5b-d9cb-469f-a165-70867728950e","Frankfurt"])");
  EXPECT_TRUE(load_favorites_from_disk().empty());
}

TEST_F(DataFolder, SaveThatFailsPartWayKeepsTheOldFile) {
  std::vector<RecentConnection> old_list{recent(1)};
  ASSERT_TRUE(save_recents_to_disk(old_list));
  const std::string before = get(RECENTS_FILE);

  // A file-size limit makes the write fail after its first 4 KiB: a real short write.
  std::vector<RecentConnection> big;
  // Two hundred recents take well over the 4096-byte limit set below.
  for (int i = 0; i < 200; ++i) big.push_back(recent(i));
  // `SIGXFSZ` is ignored because the signal's default action ends the process. With it ignored,
  // the over-limit write fails with `EFBIG` (os error 27).
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = save_recents_to_disk(big);
  // The limit and handler are restored straight after the save, before any ASSERT can leave them
  // in place.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Error::Code::other);
  EXPECT_EQ(r.error().message(), "Cannot write recents.json: File too large (os error 27)");
  EXPECT_EQ(get(RECENTS_FILE), before);
  EXPECT_EQ(load_recents_from_disk(), old_list);
  // The old file is intact and no temporary file is left, so the new content never reaches
  // `recents.json` itself.
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(DataFolder, ConcurrentSavesNeverMixAndLoadsNeverSeeAHalfFile) {
  ASSERT_TRUE(save_preferences_to_disk(AppPreferences::defaults()));
  // Four writers each save 60 times while one reader loads without pause.
  constexpr int kWriters = 4, kSaves = 60;
  std::atomic<bool> writing{true};
  std::atomic<int> bad_loads{0}, failed_saves{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      AppPreferences p;
      // Writer w writes 2000 + 500·w copies of letter 'a'+w. For example, writer 2 writes 3000
      // 'c's. Its `bonding_mode` ends in digit w, so the reader can rebuild the expected theme
      // from it.
      p.theme = std::string(2000 + w * 500, static_cast<char>('a' + w));  // large enough to take several writes
      p.bonding_mode = "writer" + std::to_string(w);
      for (int i = 0; i < kSaves; ++i)
        if (!save_preferences_to_disk(p)) ++failed_saves;
    });
  std::thread reader([&] {
    while (writing) {
      auto p = load_preferences_from_disk();
      // Loads of the initial default file, before any writer finishes, are skipped.
      if (p == AppPreferences::defaults()) continue;  // the first file, before any writer
      // A load counts as whole only if its theme matches the writer named by its `bonding_mode`. A
      // mix of two writers, or a cut-off theme, fails this.
      bool whole = p.bonding_mode.starts_with("writer") &&
                   p.theme == std::string(2000 + (p.bonding_mode.back() - '0') * 500,
                                          static_cast<char>('a' + (p.bonding_mode.back() - '0')));
      if (!whole) ++bad_loads;
    }
  });
  for (auto& t : threads) t.join();
  writing = false;
  reader.join();
  // No save may fail while others run at the same time.
  EXPECT_EQ(failed_saves, 0);
  EXPECT_EQ(bad_loads, 0);
  EXPECT_TRUE(load_preferences_from_disk().bonding_mode.starts_with("writer"));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(DataFolder, UnsafeOrMissingDataFolder) {
  // A symbolic link in place of the folder is refused: saves fail, loads give defaults.
  fs::create_directories(root / "elsewhere");
  fs::create_directories(dir.parent_path());
  // The target holds a valid file, yet the data folder is a link, so saving is refused. Loading
  // gives defaults rather than reading through the link.
  fs::create_symlink(root / "elsewhere", dir);
  std::ofstream(root / "elsewhere" / PREFERENCES_FILE) << R"({"theme":"dark"})";
  auto r = save_preferences_to_disk(AppPreferences::defaults());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Cannot create data directory: " + dir.string() + " is a symbolic link");
  EXPECT_EQ(load_preferences_from_disk(), AppPreferences::defaults());

  // A file where a parent folder should be.
  fs::remove(dir);
  // The link is removed, then `share` itself is replaced by a regular file, so creating the data
  // folder fails with `ENOTDIR`.
  fs::remove_all(dir.parent_path());
  std::ofstream(dir.parent_path()) << "not a folder";
  r = save_favorites_to_disk({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Cannot create data directory: Not a directory (os error 20)");

}

// A link to a device, a FIFO or a huge file is refused without reading it (a FIFO would block
// the load for ever, /dev/zero would grow memory without end); a refused or corrupt file reads
// as the defaults and is reported once, not at every load.
TEST_F(DataFolder, RefusedAndCorruptFilesReadAsDefaultsWithOneWarning) {
  std::ostringstream logged;
  // Warnings are captured into `logged`. The second `init_with` call below resets the level to
  // info before the capture is read.
  log::init_with("warn", std::make_shared<spdlog::sinks::ostream_sink_mt>(logged));
  fs::create_directories(dir);
  fs::create_symlink("/dev/zero", dir / PREFERENCES_FILE);
  ASSERT_EQ(::mkfifo((dir / RECENTS_FILE).c_str(), 0600), 0);
  // The three files are a link to a device, a FIFO, and a favourites file of more than 1 MiB.
  put(FAVORITES_FILE, "[\"" + std::string(1024 * 1024, 'x') + "\"]");
  // Each refused file is loaded three times. The counts below show that only the first load warns.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(load_preferences_from(dir), AppPreferences::defaults());
    EXPECT_TRUE(load_recents_from(dir).empty());
    EXPECT_TRUE(load_favorites_from(dir).empty());
  }
  const std::string other = (root / "other").string();
  fs::create_directories(other);
  std::ofstream(fs::path(other) / PREFERENCES_FILE) << "{not json";
  // A corrupt file in a second folder is loaded twice.
  EXPECT_EQ(load_preferences_from(other), AppPreferences::defaults());
  EXPECT_EQ(load_preferences_from(other), AppPreferences::defaults());
  log::init_with("info");

  const std::string text = logged.str();
  auto count = [&](const std::string& needle) {
    std::size_t n = 0;
    // Each search restarts one character after the last match, so overlapping matches are counted
    // too.
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };
  // Four warnings in all: one per refused file despite three rounds, and one for the corrupt file
  // despite two loads.
  EXPECT_EQ(count("Ignoring an unreadable file"), 4u) << text;  // three refused, one corrupt
  EXPECT_EQ(count((dir / RECENTS_FILE).string()), 1u) << text;
  EXPECT_EQ(count((fs::path(other) / PREFERENCES_FILE).string()), 1u) << text;
}

// A save whose replacement fails (the disk is full, the fsync or the rename fails) reports the
// user's text and leaves the previous file, which the next load still reads.
TEST(PreferencesOnFailingFiles, FailedSaveReportsAndKeepsTheOldValue) {
  const fs::path dir = "/data/corvane";
  // An in-memory file system, so `/data/corvane` never touches the real disk.
  auto memory = std::make_shared<corvane::testing::MemoryFiles>();
  ASSERT_TRUE(memory->private_dir(dir, /*create=*/true, /*no_access_by_others=*/false));
  // `FailingFiles` forwards to `memory`. After `fail`, replace operations fail with the given
  // `errno` until `heal`, and `failures()` counts the injected failures.
  corvane::testing::FailingFiles files(memory);

  AppPreferences old_prefs = AppPreferences::defaults();
  old_prefs.theme = "dark";
  AppPreferences new_prefs = AppPreferences::defaults();
  new_prefs.theme = "light";
  const std::vector<RecentConnection> old_recents{{Uuid::new_v4(), "Berlin", "DE", "2025-03-07T09:05:02Z"}};
  const std::vector<Uuid> old_favorites{Uuid::new_v4()};
  ASSERT_TRUE(save_preferences_to(dir, old_prefs, files));
  ASSERT_TRUE(save_recents_to(dir, old_recents, files));
  ASSERT_TRUE(save_favorites_to(dir, old_favorites, files));

  struct Case {
    const char* name;
    int err;
    std::function<Result<void>()> save;
    std::string_view file;
    std::string error;
  };
  const Case cases[] = {
      {"preferences, fsync fails", EIO, [&] { return save_preferences_to(dir, new_prefs, files); }, PREFERENCES_FILE,
       "Cannot write preferences.json: Input/output error (os error 5)"},
      {"recents, disk full", ENOSPC, [&] { return save_recents_to(dir, {}, files); }, RECENTS_FILE,
       "Cannot write recents.json: No space left on device (os error 28)"},
      {"favorites, read-only file system", EROFS, [&] { return save_favorites_to(dir, {}, files); }, FAVORITES_FILE,
       "Cannot write favorites.json: Read-only file system (os error 30)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = memory->content(dir / c.file).value();
    // Only the replace step fails, so writing the new content itself goes through first.
    files.fail(corvane::testing::FailingFiles::Op::replace, c.err);
    auto r = c.save();
    // Healing right after the save keeps a failed assertion from leaving later cases broken.
    files.heal();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), Error::Code::other);
    // `AppError::from` turns the error into the user's text, which names the file and gives the OS
    // wording.
    EXPECT_EQ(errors::AppError::from(r.error()).message(), c.error);
    EXPECT_EQ(memory->content(dir / c.file), before);
  }
  // One injected failure per case.
  EXPECT_EQ(files.failures(), 3u);
  EXPECT_EQ(load_preferences_from(dir, files), old_prefs);
  EXPECT_EQ(load_recents_from(dir, files), old_recents);
  EXPECT_EQ(load_favorites_from(dir, files), old_favorites);

  // Once the disk recovers, the same save goes through.
  ASSERT_TRUE(save_preferences_to(dir, new_prefs, files));
  EXPECT_EQ(load_preferences_from(dir, files), new_prefs);
  // The saved file gets mode 0644 even though the folder was made without its no-access-by-others
  // setting.
  EXPECT_EQ(memory->mode(dir / PREFERENCES_FILE), mode_t{0644});
}
