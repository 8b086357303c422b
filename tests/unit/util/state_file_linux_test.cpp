// State files on Linux: exact modes whatever the umask, no link followed, a failed write.
#include "util/state_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "emu/emu_dirs.h"
#include "util/log.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

// Sets the process umask for the life of the object.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(StateFile, ModesAreExactWhateverTheUmask) {
  struct Case {
    mode_t mode;
    mode_t umask;
  };
  for (Case c : {Case{0600, 077}, Case{0600, 0}, Case{0644, 077}, Case{0644, 0}, Case{0644, 022}}) {
    SCOPED_TRACE(testing::Message() << std::oct << "mode " << c.mode << " umask " << c.umask);
    emu::TempDir dir;
    ScopedUmask um(c.umask);
    auto path = dir / "a" / "b" / "state.json";
    ASSERT_FALSE(writeStateFile(path, "x", c.mode));
    EXPECT_EQ(emu::fileMode(path), c.mode);
    EXPECT_EQ(emu::fileMode(dir / "a"), 0755u);
    EXPECT_EQ(emu::fileMode(dir / "a" / "b"), 0755u);

    // A leftover temporary file with other permissions does not pass them on.
    std::ofstream(dir / "a" / "b" / "state.json.tmp") << "old";
    ::chmod((dir / "a" / "b" / "state.json.tmp").c_str(), 0666);
    ASSERT_FALSE(writeStateFile(path, "y", c.mode));
    EXPECT_EQ(emu::fileMode(path), c.mode);
  }
}

TEST(StateFile, EnsureFolderKeepsExistingFoldersAndRejectsFiles) {
  emu::TempDir dir;
  ScopedUmask um(077);
  fs::create_directory(dir / "existing");
  ::chmod((dir / "existing").c_str(), 0700);
  ASSERT_FALSE(ensureFolder(dir / "existing" / "new"));
  EXPECT_EQ(emu::fileMode(dir / "existing"), 0700u);  // not ours to change
  EXPECT_EQ(emu::fileMode(dir / "existing" / "new"), 0755u);
  EXPECT_FALSE(ensureFolder(dir / "existing" / "new"));  // idempotent
  EXPECT_FALSE(ensureFolder(""));

  std::ofstream(dir / "file") << "x";
  Error err = ensureFolder(dir / "file" / "sub");
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("Not a directory"), std::string::npos) << err.message();
}

TEST(StateFile, FailedWriteRemovesTheTemporaryAndNamesTheStep) {
  emu::TempDir dir;
  auto path = dir / "state.json";
  ASSERT_FALSE(writeStateFile(path, "old"));

  // A file-size limit makes write() fail part way through, as a full disk would.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Error err = writeStateFile(path, std::string(10000, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);

  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "write " + (dir / "state.json.tmp").string() + ": File too large");
  EXPECT_EQ(emu::readText(path), "old");
  EXPECT_FALSE(fs::exists(dir / "state.json.tmp"));
}

// Whatever a broken or hostile machine puts at the file's name or at its temporary name, the writer
// writes through no link, leaves a regular file of its own or an error, and never a torn file.
TEST(StateFile, NothingAtTheNamesIsFollowed) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& file, const fs::path& victim)> plant;
    bool written;  // else an error and the old file kept
  };
  const std::vector<Case> cases = {
      {"a link at the temporary name",
       [](const fs::path& f, const fs::path& v) { fs::create_symlink(v, f.string() + ".tmp"); }, true},
      {"a dangling link at the temporary name",
       [](const fs::path& f, const fs::path& v) { fs::create_symlink(v.string() + ".none", f.string() + ".tmp"); },
       true},
      {"a link in place of the file", [](const fs::path& f, const fs::path& v) {
         fs::remove(f);
         fs::create_symlink(v, f);
       }, true},
      {"a named pipe at the temporary name",
       [](const fs::path& f, const fs::path&) { ASSERT_EQ(::mkfifo((f.string() + ".tmp").c_str(), 0600), 0); }, true},
      {"a folder at the temporary name",
       [](const fs::path& f, const fs::path&) { fs::create_directories(f.string() + ".tmp/keep"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emu::TempDir dir;
    const auto file = dir / "agent.json";
    const auto victim = dir / "elsewhere";
    std::ofstream(victim) << "precious";
    ::chmod(victim.c_str(), 0644);
    std::ofstream(file) << "old";
    c.plant(file, victim);

    Error err = writeStateFile(file, "secret", kPrivateFileMode);
    EXPECT_EQ(emu::readText(victim), "precious");
    EXPECT_EQ(emu::fileMode(victim), 0644u);
    if (c.written) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
      EXPECT_EQ(emu::readText(file), "secret");
      EXPECT_EQ(emu::fileMode(file), 0600u);
      EXPECT_FALSE(fs::exists(fs::symlink_status(file.string() + ".tmp")));
    } else {
      EXPECT_TRUE(err);
      EXPECT_EQ(emu::readText(file), "old");
    }
  }
}

}  // namespace
}  // namespace orvane
