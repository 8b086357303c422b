#include "util/state_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "emu/emu_dirs.h"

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

TEST(StateFile, ReplacesTheFileAndLeavesNoTemporary) {
  emu::TempDir dir;
  auto path = dir / "state.json";
  ASSERT_FALSE(writeStateFile(path, "one"));
  EXPECT_EQ(emu::readText(path), "one");
  ASSERT_FALSE(writeStateFile(path, "two, longer"));
  ASSERT_FALSE(writeStateFile(path, "3"));
  EXPECT_EQ(emu::readText(path), "3");
  EXPECT_FALSE(fs::exists(dir / "state.json.tmp"));

  // A temporary file left by a crash is overwritten, not appended to.
  std::ofstream(dir / "state.json.tmp") << "stale stale stale";
  ASSERT_FALSE(writeStateFile(path, "4"));
  EXPECT_EQ(emu::readText(path), "4");
  EXPECT_FALSE(fs::exists(dir / "state.json.tmp"));
}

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

TEST(StateFile, FailuresLeaveTheOldFileAndNoTemporary) {
  emu::TempDir dir;

  // The target is a folder: the rename fails, the folder and its content stay.
  fs::create_directories(dir / "target" / "inner");
  Error err = writeStateFile(dir / "target", "x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("rename " + (dir / "target.tmp").string() + " ", 0), 0u) << err.message();
  EXPECT_TRUE(fs::is_directory(dir / "target" / "inner"));
  EXPECT_FALSE(fs::exists(dir / "target.tmp"));

  // The parent is a file.
  std::ofstream(dir / "plain") << "keep";
  err = writeStateFile(dir / "plain" / "state.json", "x");
  ASSERT_TRUE(err);
  EXPECT_EQ(emu::readText(dir / "plain"), "keep");

  // The temporary path is taken by a folder that is not ours: it is neither written nor removed.
  auto path = dir / "state.json";
  ASSERT_FALSE(writeStateFile(path, "old"));
  fs::create_directories(dir / "state.json.tmp" / "keep");
  err = writeStateFile(path, "new");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("open " + (dir / "state.json.tmp").string() + ": ", 0), 0u) << err.message();
  EXPECT_EQ(emu::readText(path), "old");
  EXPECT_TRUE(fs::is_directory(dir / "state.json.tmp" / "keep"));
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

TEST(StateFile, JsonStateFilesEndWithANewline) {
  emu::TempDir dir;
  OrderedJson doc;
  doc["b"] = 1;
  doc["a"] = std::string("\xFF");
  ASSERT_FALSE(writeJsonStateFile(dir / "s.json", doc));
  EXPECT_EQ(emu::readText(dir / "s.json"), "{\n  \"b\": 1,\n  \"a\": \"\xEF\xBF\xBD\"\n}\n");
  ASSERT_FALSE(writeJsonStateFile(dir / "c.json", Json{{"k", 1}}, kPrivateFileMode, -1));
  EXPECT_EQ(emu::readText(dir / "c.json"), "{\"k\":1}\n");
  EXPECT_EQ(emu::fileMode(dir / "c.json"), 0600u);
}

}  // namespace
}  // namespace orvane
