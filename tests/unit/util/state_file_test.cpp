#include "util/state_file.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "emu/emu_dirs.h"
#include "util/log.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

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

// Status files replace the same way but are left to the system's cache; state files reach the disk
// before the write returns.
TEST(StateFile, OnlyStateFilesAreFlushedToDisk) {
  struct Case {
    const char* name;
    std::function<Error(const fs::path&, std::string_view)> write;
    bool flushes;
  };
  const std::vector<Case> cases = {
      {"state", [](const fs::path& p, std::string_view b) { return writeStateFile(p, b); }, true},
      {"status", [](const fs::path& p, std::string_view b) { return writeStatusFile(p, b); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emu::TempDir dir;
    const auto path = dir / "sub" / "file.json";
    const std::uint64_t before = stateFileSyncs();
    ASSERT_FALSE(c.write(path, "one"));
    std::ofstream(dir / "sub" / "file.json.tmp") << "stale stale stale";
    ASSERT_FALSE(c.write(path, "two"));
    EXPECT_EQ(emu::readText(path), "two");
    EXPECT_FALSE(fs::exists(dir / "sub" / "file.json.tmp"));
    if (c.flushes) {
      EXPECT_GE(stateFileSyncs(), before + 2);
    } else {
      EXPECT_EQ(stateFileSyncs(), before);
    }
  }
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

TEST(StateFile, JsonStateFilesEndWithANewline) {
  emu::TempDir dir;
  OrderedJson doc;
  doc["b"] = 1;
  doc["a"] = std::string("\xFF");
  ASSERT_FALSE(writeJsonStateFile(dir / "s.json", doc));
  EXPECT_EQ(emu::readText(dir / "s.json"), "{\n  \"b\": 1,\n  \"a\": \"\xEF\xBF\xBD\"\n}\n");
  ASSERT_FALSE(writeJsonStateFile(dir / "c.json", Json{{"k", 1}}, kPrivateFileMode, -1));
  EXPECT_EQ(emu::readText(dir / "c.json"), "{\"k\":1}\n");
#ifndef _WIN32
  EXPECT_EQ(emu::fileMode(dir / "c.json"), 0600u);
#endif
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
#ifndef _WIN32
      {"a named pipe", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, std::nullopt, "not a regular file"},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); }, std::nullopt, "a link, not a file"},
      // A file the planter may not read must not be read for them by the agent.
      {"a link to a regular file",
       [&] {
         std::ofstream(dir / "root-only") << "{}";
         fs::create_symlink(dir / "root-only", file);
       },
       std::nullopt, "a link, not a file"},
#endif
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
