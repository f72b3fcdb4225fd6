// The keychain's operations and messages, and the root-only file store under it: permission
// bits, symbolic-link refusal, atomic replacement and reported deletion failures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "app_error/app_error.hpp"
#include "keychain/keychain.hpp"
#include "support/memory_files.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace corvane::keychain;

namespace {

// What the page shows for a keychain failure.
std::string page_text(const corvane::Error& e) { return corvane::errors::AppError::from(e).message(); }

class FileStore : public ::testing::Test {
 protected:
  corvane::testing::TempDir tmp{"corvane-keychain-test"};
  // `tmp` is declared first, so it is constructed before `root` reads its path. `dir` is set in
  // `SetUp`.
  fs::path root = tmp.path(), dir;
  std::shared_ptr<FileSecretStore> store;
  // The keychain starts with no store and is replaced in `SetUp`, once `dir` is known.
  Keychain kc{nullptr};
  void SetUp() override {
    dir = root / "keychain";
    store = std::make_shared<FileSecretStore>(dir);
    kc = Keychain(store);
  }
  // This is the on-disk path of one account's entry under the service `SERVICE`, named by
  // `FileSecretStore::entry_name`.
  fs::path entry(std::string_view account) { return dir / FileSecretStore::entry_name(SERVICE, account); }
  // `lstat` describes a symbolic link itself, not its target. The mask keeps the permission,
  // setuid, setgid and sticky bits and drops the file type, so the result compares directly with
  // values like 0700.
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
};

}  // namespace

TEST_F(FileStore, StoreLoadDeleteWithPrivatePermissions) {
  auto missing = kc.load(ACCESS_TOKEN);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing) << "never stored: absent, not an error";
  EXPECT_TRUE(kc.remove(ACCESS_TOKEN)) << "deleting what is not there succeeds";

  ASSERT_TRUE(kc.store(ACCESS_TOKEN, "first"));
  ASSERT_TRUE(kc.store(ACCESS_TOKEN, "second"));
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(entry(ACCESS_TOKEN)), 0600u);
  EXPECT_EQ(kc.load(ACCESS_TOKEN).value(), "second");
  std::size_t files = 0;
  for (auto& e : fs::directory_iterator(dir)) {
    (void)e;
    ++files;
  }
  // Storing the same account twice must leave one file, which shows that replacement leaves no
  // temporary file behind.
  EXPECT_EQ(files, 1u) << "one entry per account, no temporary files left";

  ASSERT_TRUE(kc.store(WG_PRIVATE_KEY, ""));
  auto empty = kc.load(WG_PRIVATE_KEY);
  ASSERT_TRUE(empty && *empty);
  // An empty secret loads as a present empty string, not as absence.
  EXPECT_EQ(**empty, "") << "the empty text is a value, not absence";

  ASSERT_TRUE(kc.remove(ACCESS_TOKEN));
  EXPECT_FALSE(fs::exists(entry(ACCESS_TOKEN)));
  EXPECT_FALSE(*kc.load(ACCESS_TOKEN));
}

// Account names with `..` and `/` must still map to a single file directly in `dir`. The name can
// be read back under the same account.
TEST_F(FileStore, AccountNamesCannotLeaveTheFolder) {
  ASSERT_TRUE(kc.store("../../escape", "x"));
  ASSERT_TRUE(kc.store(".hidden/name", "y"));
  EXPECT_FALSE(fs::exists(root / "escape"));
  for (auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().parent_path(), dir);
  EXPECT_EQ(kc.load("../../escape").value(), "x");
  // Entry names must tell the service/account split apart, so "corvane" plus "a.b" and "corvane.a"
  // plus "b" give different files.
  EXPECT_NE(FileSecretStore::entry_name("corvane", "a.b"), FileSecretStore::entry_name("corvane.a", "b"));
}

TEST_F(FileStore, UnsafeFoldersAreRefused) {
  ASSERT_TRUE(kc.store(ACCESS_TOKEN, "secret"));
  struct Case {
    const char* name;
    std::function<void()> make_unsafe;
    const char* reason;
  };
  // Each case makes the folder unsafe in one way and expects load, store and remove all to fail
  // with the same reason text. The mode 0703 has only the others write bit. The mode 0755 has no
  // write bit for others, yet is still refused as accessible.
  const Case cases[] = {
      {"group-writable", [&] { fs::permissions(dir, fs::perms(0770)); }, " is writable by other users"},
      {"other-writable", [&] { fs::permissions(dir, fs::perms(0703)); }, " is writable by other users"},
      {"readable by others", [&] { fs::permissions(dir, fs::perms(0755)); }, " is accessible to other users"},
      {"foreign owner", [&] { ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0); }, " is not owned by the current user"},
      {"symbolic link",
       [&] {
         fs::rename(dir, root / "real");
         fs::create_symlink(root / "real", dir);
       },
       " is a symbolic link"},
  };
  for (const auto& c : cases) {
    if (geteuid() != 0 && std::string(c.name) == "foreign owner") continue;  // chown needs root
    c.make_unsafe();
    // All three operations share this tail. They differ only in the verb and the account named in
    // front of it.
    const std::string expected = "Couldn't access platform secure storage: " + dir.string() + c.reason;
    auto load = kc.load(ACCESS_TOKEN);
    ASSERT_FALSE(load) << c.name;
    EXPECT_EQ(page_text(load.error()), "Keychain error: Failed to load 'access_token' from keychain: " + expected);
    auto save = kc.store(REFRESH_TOKEN, "r");
    ASSERT_FALSE(save) << c.name;
    EXPECT_EQ(page_text(save.error()), "Keychain error: Failed to store 'refresh_token' in keychain: " + expected);
    auto del = kc.remove(ACCESS_TOKEN);
    ASSERT_FALSE(del) << c.name;
    EXPECT_EQ(page_text(del.error()), "Keychain error: Failed to delete 'access_token' from keychain: " + expected);
    // back to a safe folder for the next case
    if (fs::is_symlink(dir)) {
      fs::remove(dir);
      fs::rename(root / "real", dir);
    }
    // This undoes the foreign-owner case and does nothing in the others. The mode is reset to 0700
    // after the link is undone, so the real folder gets it. The stored secret must then read
    // again.
    ASSERT_EQ(chown(dir.c_str(), geteuid(), getegid()), 0);
    fs::permissions(dir, fs::perms(0700));
    ASSERT_EQ(kc.load(ACCESS_TOKEN).value(), "secret") << c.name;
  }
}

TEST_F(FileStore, SymbolicLinkEntriesAreNotFollowed) {
  ASSERT_TRUE(kc.store(REFRESH_TOKEN, "r"));
  std::ofstream(root / "target") << "outside";
  // A symbolic link at the entry's path points to a file outside the folder. Loading must fail
  // with ELOOP instead of returning that file's content.
  fs::create_symlink(root / "target", entry(ACCESS_TOKEN));
  auto load = kc.load(ACCESS_TOKEN);
  ASSERT_FALSE(load);
  EXPECT_EQ(page_text(load.error()),
            "Keychain error: Failed to load 'access_token' from keychain: Platform secure storage failure: "
            "Too many levels of symbolic links (os error 40)");
  // Storing replaces the link itself; the file it pointed to is untouched.
  ASSERT_TRUE(kc.store(ACCESS_TOKEN, "a"));
  // After `store`, the entry is a regular file again, and the target still holds its old text.
  EXPECT_FALSE(fs::is_symlink(entry(ACCESS_TOKEN)));
  std::string outside;
  std::getline(std::ifstream(root / "target"), outside);
  EXPECT_EQ(outside, "outside");
  EXPECT_EQ(kc.load(ACCESS_TOKEN).value(), "a");
}

// An entry is read only when it is a regular file, only its owner may read it and it is no
// bigger than a secret can be: a FIFO must not hang the read, a huge file is not read whole.
TEST_F(FileStore, OnlyPrivateSmallRegularEntriesAreRead) {
  // The refresh token is stored first so that the folder exists and is private. Only the access
  // token's entry is replaced with each bad form.
  ASSERT_TRUE(kc.store(REFRESH_TOKEN, "r"));
  const std::string not_private =
      "Platform secure storage failure: " + FileSecretStore::entry_name(SERVICE, ACCESS_TOKEN) +
      " is not a regular file that only the current user can read";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string error;
  };
  const Case cases[] = {
      {"readable by others", [](const fs::path& p) { std::ofstream(p) << "a"; fs::permissions(p, fs::perms(0644)); },
       not_private},
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, not_private},
      {"over 64 KiB",
       [](const fs::path& p) {
         // 300 KiB is over the 64 KiB limit. Mode 0600 makes size the only reason for refusal,
         // which is reported as EFBIG.
         std::ofstream(p) << std::string(300 * 1024, 'k');
         fs::permissions(p, fs::perms(0600));
       },
       "Platform secure storage failure: File too large (os error 27)"},
  };
  for (const auto& c : cases) {
    fs::remove(entry(ACCESS_TOKEN));
    c.make(entry(ACCESS_TOKEN));
    auto load = kc.load(ACCESS_TOKEN);
    ASSERT_FALSE(load) << c.name;
    EXPECT_EQ(page_text(load.error()), "Keychain error: Failed to load 'access_token' from keychain: " + c.error)
        << c.name;
  }
  EXPECT_EQ(kc.load(REFRESH_TOKEN).value(), "r");
}

TEST_F(FileStore, FailedDeletionIsReportedNotSwallowed) {
  ASSERT_TRUE(kc.store(REFRESH_TOKEN, "r"));
  // A non-empty directory at the entry's path counts as found. Unlinking it fails with EISDIR, and
  // that error must reach the caller.
  fs::create_directories(entry(ACCESS_TOKEN) / "inner");  // found, but cannot be unlinked
  auto del = kc.remove(ACCESS_TOKEN);
  ASSERT_FALSE(del);
  EXPECT_EQ(page_text(del.error()),
            "Keychain error: Failed to delete 'access_token' from keychain: Platform secure storage failure: "
            "Is a directory (os error 21)");
}

TEST_F(FileStore, DataThatIsNotUtf8) {
  // Writing through the store skips the keychain's own checks, so bytes that are not valid UTF-8
  // can be put in place for `load` to reject.
  ASSERT_TRUE(store->set(SERVICE, ACCESS_TOKEN, std::string("\xc3\x28", 2)));
  auto load = kc.load(ACCESS_TOKEN);
  ASSERT_FALSE(load);
  EXPECT_EQ(page_text(load.error()),
            "Keychain error: Failed to load 'access_token' from keychain: Data is not UTF-8 encoded");
  ASSERT_TRUE(store->set(SERVICE, ACCESS_TOKEN, "Grüße ✓"));
  EXPECT_EQ(kc.load(ACCESS_TOKEN).value(), "Grüße ✓");
}

// The in-memory store can be told to fail `set` or `get` for one account, which exercises the pair
// operations step by step.
TEST(KeychainTokens, PairsAreWholeAndFailuresStopEarly) {
  auto mem = std::make_shared<MemorySecretStore>();
  Keychain kc(mem);
  ASSERT_TRUE(kc.store(ACCESS_TOKEN, "a1"));
  auto half = kc.load_auth_tokens();
  ASSERT_TRUE(half);
  // With only the access token present, the pair loads as absent, not as an error.
  EXPECT_FALSE(*half) << "never half a pair";
  ASSERT_TRUE(kc.store_auth_token("a1", "r1"));
  auto pair = kc.load_auth_tokens();
  ASSERT_TRUE(pair && *pair);
  EXPECT_EQ((*pair)->access_token, "a1");
  EXPECT_EQ((*pair)->refresh_token, "r1");

  // If writing the access token fails, `store_auth_token` stops there, and both old values remain.
  mem->fail_set(std::string(ACCESS_TOKEN));
  auto first = kc.store_auth_token("a2", "r2");
  ASSERT_FALSE(first);
  EXPECT_EQ(page_text(first.error()),
            "Keychain error: Failed to store 'access_token' in keychain: Platform secure storage failure: injected");
  EXPECT_EQ(kc.load(ACCESS_TOKEN).value(), "a1");
  EXPECT_EQ(kc.load(REFRESH_TOKEN).value(), "r1");

  mem->clear_failures();
  // If the refresh token fails after the access token is written, the new access token stays and
  // the old refresh token remains.
  mem->fail_set(std::string(REFRESH_TOKEN));
  ASSERT_FALSE(kc.store_auth_token("a3", "r3"));
  EXPECT_EQ(kc.load(ACCESS_TOKEN).value(), "a3") << "nothing is rolled back";
  EXPECT_EQ(kc.load(REFRESH_TOKEN).value(), "r1");

  mem->clear_failures();
  mem->fail_get(std::string(ACCESS_TOKEN));
  auto err = kc.load_auth_tokens();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().code(), corvane::Error::Code::keychain);

  // An empty account name is refused as an invalid entry, not as a missing secret.
  auto no_name = kc.load("");
  ASSERT_FALSE(no_name);
  EXPECT_EQ(page_text(no_name.error()),
            "Keychain error: Failed to create keychain entry for '': Attribute user is invalid: cannot be empty");
}

// The store on a file system that fails on demand, on disk and in memory: a write, read or
// deletion that fails is reported with the keychain's text, and the secret stored before is
// still the one found.
TEST(FileStoreOnFailingFiles, FailuresAreReportedAndTheOldSecretStays) {
  // `mkdtemp` fills in the trailing X characters and creates the folder, returning nullptr on
  // failure.
  char tmpl[] = "/tmp/corvane-keychain-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  struct Inner {
    const char* name;
    std::shared_ptr<corvane::platform::Files> files;
    fs::path dir;
  };
  // The same cases run against the real disk and against in-memory files, so both must report
  // failures alike.
  const Inner inners[] = {
      {"on disk", corvane::platform::real_files(), root / "keychain"},
      {"in memory", std::make_shared<corvane::testing::MemoryFiles>(), "/keychain"},
  };
  using Op = corvane::testing::FailingFiles::Op;
  for (const auto& in : inners) {
    SCOPED_TRACE(in.name);
    // `FailingFiles` wraps the inner files. `fail(op, err)` makes the next calls of that kind fail
    // with `err` until `heal()` is called.
    auto files = std::make_shared<corvane::testing::FailingFiles>(in.files);
    Keychain kc(std::make_shared<FileSecretStore>(in.dir, files));
    ASSERT_TRUE(kc.store(ACCESS_TOKEN, "old"));
    // This check reads through the inner files, not the wrapper, to confirm the entry really
    // exists there.
    EXPECT_TRUE(in.files->exists(in.dir / FileSecretStore::entry_name(SERVICE, ACCESS_TOKEN)));

    struct Case {
      const char* name;
      Op op;
      int err;
      std::function<corvane::Result<void>()> call;
      std::string error;
    };
    const std::string failure = "Platform secure storage failure: ";
    const Case cases[] = {
        {"replace: fsync fails", Op::replace, EIO, [&] { return kc.store(ACCESS_TOKEN, "new"); },
         "Keychain error: Failed to store 'access_token' in keychain: " + failure + "Input/output error (os error 5)"},
        {"replace: disk full", Op::replace, ENOSPC, [&] { return kc.store(ACCESS_TOKEN, "new"); },
         "Keychain error: Failed to store 'access_token' in keychain: " + failure +
             "No space left on device (os error 28)"},
        {"remove fails", Op::remove, EIO, [&] { return kc.remove(ACCESS_TOKEN); },
         "Keychain error: Failed to delete 'access_token' from keychain: " + failure +
             "Input/output error (os error 5)"},
        {"read fails", Op::read, EIO, [&]() -> corvane::Result<void> {
           auto r = kc.load(ACCESS_TOKEN);
           if (!r) return std::unexpected(r.error());
           return {};
         },
         "Keychain error: Failed to load 'access_token' from keychain: " + failure + "Input/output error (os error 5)"},
        {"folder refused", Op::private_dir, EACCES, [&] { return kc.store(ACCESS_TOKEN, "new"); },
         "Keychain error: Failed to store 'access_token' in keychain: Couldn't access platform secure storage: " +
             in.dir.string() + ": Permission denied (os error 13)"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      files->fail(c.op, c.err);
      auto r = c.call();
      // Healing comes before the checks, because the read case would otherwise also fail the
      // `load` that confirms "old" is still stored.
      files->heal();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), corvane::Error::Code::keychain);
      EXPECT_EQ(page_text(r.error()), c.error);
      EXPECT_EQ(kc.load(ACCESS_TOKEN).value(), "old");
    }
    // The wrapper's failure count must equal the five cases, so no case passed without its
    // injected fault being counted.
    EXPECT_EQ(files->failures(), std::size(cases));
    ASSERT_TRUE(kc.store(ACCESS_TOKEN, "new"));
    EXPECT_EQ(kc.load(ACCESS_TOKEN).value(), "new");
    ASSERT_TRUE(kc.remove(ACCESS_TOKEN));
    EXPECT_FALSE(kc.load(ACCESS_TOKEN).value());
  }
  // The whole `mkdtemp` folder is removed. A failed ASSERT earlier returns before this line.
  fs::remove_all(root);
}
