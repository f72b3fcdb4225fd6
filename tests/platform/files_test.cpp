#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/file_system.hpp"
#include "support/failing_fsync.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace corvane;
using corvane::testing::FailingFsync;
using corvane::testing::open_descriptor_count;

namespace {

struct Folder : corvane::testing::TempDir {
  const fs::path& path = TempDir::path();
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(path)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

std::string slurp(const fs::path& p) { return corvane::testing::read_file(p); }

}  // namespace

TEST(AtomicFiles, WholeAndStreamedReplaceLeaveOldOrNewContent) {
  Folder dir;
  const auto target = dir.path / "file";
  std::ofstream(target) << "old";

  // Streamed, not committed: the target keeps the old content and nothing else is left.
  {
    auto w = platform::AtomicFileWriter::create(target);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->write("half of the new"));
  }
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"file"});

  auto w = platform::AtomicFileWriter::create(target, {.mode = 0600});
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->write("new "));
  ASSERT_TRUE(w->write("content"));
  EXPECT_EQ(w->bytes_written(), 11u);
  ASSERT_TRUE(w->commit());
  EXPECT_EQ(slurp(target), "new content");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The temporary file can live in another folder of the same file system.
  fs::create_directory(dir.path / "staging");
  ASSERT_TRUE(platform::write_file_atomic(target, "whole", {.temp_dir = dir.path / "staging"}));
  EXPECT_EQ(slurp(target), "whole");
  EXPECT_TRUE(fs::is_empty(dir.path / "staging"));
}

// A failed flush must still close the file: a long-running root process would otherwise run
// out of descriptors one failed write at a time.
TEST(AtomicFiles, FailedFlushClosesTheFileAndLeavesNothing) {
  Folder dir;
  const auto target = dir.path / "file";
  std::ofstream(target) << "old";
  const auto before = open_descriptor_count();
  {
    FailingFsync failing;
    auto whole = platform::write_file_atomic(target, "new");
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().os_errno(), EIO);
    auto w = platform::AtomicFileWriter::create(target);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->write("new"));
    auto committed = w->commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().os_errno(), EIO);
  }
  EXPECT_GE(FailingFsync::failures(), 2u);
  EXPECT_EQ(open_descriptor_count(), before);
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"file"});
}

// Files of the data folder are read without following links, without blocking on what is not
// a regular file, and never past their kind's cap.
TEST(DataFiles, OnlyRegularFilesWithinTheirCapAreRead) {
  Folder dir;
  std::ofstream(dir.path / "prefs.json") << "{}";
  std::ofstream(dir.path / "big") << std::string(64 * 1024 + 1, 'x');
  std::ofstream(dir.path / "secret") << std::string(64 * 1024, 's');
  fs::create_symlink("/dev/zero", dir.path / "link");
  ASSERT_EQ(::mkfifo((dir.path / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    platform::DataFileKind kind;
    int error;  // 0: read
  };
  const Case cases[] = {
      {"prefs.json", platform::DataFileKind::Preferences, 0},
      {"secret", platform::DataFileKind::Secret, 0},
      {"big", platform::DataFileKind::Secret, EFBIG},
      {"big", platform::DataFileKind::Preferences, 0},
      {"link", platform::DataFileKind::Preferences, ELOOP},
      {"fifo", platform::DataFileKind::Preferences, EINVAL},
      {"missing", platform::DataFileKind::Recents, ENOENT},
  };
  for (const auto& c : cases) {
    auto r = platform::read_data_file(dir.path / c.name, c.kind);
    if (c.error == 0) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().os_errno(), c.error) << c.name;
    }
  }
  EXPECT_EQ(platform::data_file_cap(platform::DataFileKind::Favourites), 1024u * 1024u);
  EXPECT_EQ(platform::data_file_cap(platform::DataFileKind::Secret), 64u * 1024u);
}
