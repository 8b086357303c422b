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

// Reading takes regular files within the limit and nothing else, without ever waiting on the file;
// a refusal is told once per file and cause, a missing file not at all.
TEST(StateFile, ReaderRefusesWhatIsNotARegularFileOfSaneSize) {
  emu::TempDir dir;
  fs::path file;
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::optional<std::string> want;
    const char* logged;  // part of the log line; null for none
  };
  const std::vector<Case> cases = {
      {"missing", [] {}, std::nullopt, nullptr},
      {"empty", [&] { std::ofstream{file}; }, "", nullptr},
      {"garbage is the caller's to judge", [&] { std::ofstream(file) << "\x01{{"; }, "\x01{{", nullptr},
      {"a folder", [&] { fs::create_directory(file); }, std::nullopt, "Is a directory"},
      {"a named pipe", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, std::nullopt, "not a regular file"},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); }, std::nullopt, "a link, not a file"},
      // A file the planter may not read must not be read for them by the agent.
      {"a link to a regular file",
       [&] {
         std::ofstream(dir / "root-only") << "{}";
         fs::create_symlink(dir / "root-only", file);
       },
       std::nullopt, "a link, not a file"},
      {"larger than the limit", [&] { std::ofstream(file) << std::string(2000, ' '); }, std::nullopt,
       "larger than 1024 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case its own file: causes are told per file.
    file = dir / ("case" + std::to_string(&c - cases.data()) + ".json");
    c.plant();
    LogCapture log;
    EXPECT_EQ(readStateFile(file, 1024), c.want);
    EXPECT_EQ(readStateFile(file, 1024), c.want);
    if (c.logged == nullptr) {
      EXPECT_TRUE(log.lines().empty()) << log.lines().front();
    } else {
      ASSERT_EQ(log.lines().size(), 1u) << "one line for the same file and cause";
      EXPECT_NE(log.lines()[0].find("state file: ignoring " + file.string() + ": "), std::string::npos)
          << log.lines()[0];
      EXPECT_NE(log.lines()[0].find(c.logged), std::string::npos) << log.lines()[0];
    }
  }
}

TEST(StateFile, SaveFailuresAreToldOncePerFileAndCause) {
  emu::TempDir dir;
  const auto file = dir / "feed-status.json";
  LogCapture log;
  fs::create_directories(file / "in-the-way");
  for (int i = 0; i < 3; ++i) reportStateFileSave(file, writeStateFile(file, "x"));
  ASSERT_EQ(log.count("state file: cannot save " + file.string() + ": rename "), 1u);

  // Once it works again, the next failure is news.
  fs::remove_all(file);
  reportStateFileSave(file, writeStateFile(file, "x"));
  fs::remove(file);
  fs::create_directories(file / "in-the-way");
  reportStateFileSave(file, writeStateFile(file, "x"));
  EXPECT_EQ(log.count("state file: cannot save " + file.string() + ": rename "), 2u);
  EXPECT_EQ(log.lines().size(), 2u);
}

}  // namespace
}  // namespace orvane
