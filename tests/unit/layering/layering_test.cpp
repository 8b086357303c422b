// The folders of src/ form one stack (docs/architecture.md): a file includes headers of its own
// folder and of folders below it only. This reads every include of the tree against the stack as
// the notes write it, so the notes and the code cannot drift apart.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "emu/emu_dirs.h"

namespace fs = std::filesystem;

namespace {

// The folders from the top down, as the fenced block under "## The stack" lists them.
std::vector<std::string> readStack(const fs::path& notes) {
  std::ifstream in(notes);
  std::vector<std::string> stack;
  std::string line;
  bool inSection = false, inBlock = false;
  while (std::getline(in, line)) {
    if (!inSection) {
      inSection = line == "## The stack";
      continue;
    }
    if (line.starts_with("```")) {
      if (inBlock) break;
      inBlock = true;
      continue;
    }
    if (inBlock && !line.empty()) stack.push_back(line);
  }
  return stack;
}

// "<file>: <problem>" for every include that runs up the stack and every folder the stack lacks.
std::vector<std::string> layeringFaults(const fs::path& srcRoot, const std::vector<std::string>& stack) {
  std::map<std::string, size_t> height;  // 0 is the bottom
  for (size_t i = 0; i < stack.size(); ++i) height[stack[i]] = stack.size() - 1 - i;

  static const std::regex includeLine(R"(^\s*#\s*include\s*"([^"/]+)/[^"]*")");
  std::vector<std::string> faults;
  for (const auto& entry : fs::recursive_directory_iterator(srcRoot)) {
    if (!entry.is_regular_file()) continue;
    const fs::path rel = fs::relative(entry.path(), srcRoot);
    const std::string folder = rel.begin()->string();
    if (folder == rel.generic_string()) continue;  // a file directly in src/
    auto own = height.find(folder);
    if (own == height.end()) {
      faults.push_back(rel.generic_string() + ": folder \"" + folder + "\" is not in the stack");
      continue;
    }
    std::ifstream in(entry.path());
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
      if (!std::regex_search(line, m, includeLine)) continue;
      auto target = height.find(m[1].str());
      if (target != height.end() && target->second > own->second) {
        std::string inc = line.substr(line.find('"'));
        faults.push_back(rel.generic_string() + ": includes " + inc + " from above its folder");
      }
    }
  }
  std::sort(faults.begin(), faults.end());
  return faults;
}

// The operating system's own headers (POSIX and Linux), as opposed to the C and C++ standard ones
// and the libraries': only src/platform/linux/ may include them, so that the rest builds for Windows.
bool isSystemHeader(const std::string& header) {
  static const std::regex posix(
      R"(^(unistd|fcntl|pthread|poll|dirent|dlfcn|termios|spawn|syslog|pwd|grp|netdb|ifaddrs|sched|semaphore|signal|libgen|glob|fnmatch|wordexp|sysexits)\.h$|^(sys|netinet|arpa|linux|net|asm|bits)/)");
  return std::regex_search(header, posix);
}

// "<file>: includes <header>" for every system header included outside src/platform/linux/.
std::vector<std::string> systemHeaderFaults(const fs::path& srcRoot) {
  static const std::regex includeLine(R"(^\s*#\s*include\s*<([^>]+)>)");
  std::vector<std::string> faults;
  for (const auto& entry : fs::recursive_directory_iterator(srcRoot)) {
    if (!entry.is_regular_file()) continue;
    const std::string rel = fs::relative(entry.path(), srcRoot).generic_string();
    if (rel.starts_with("platform/linux/")) continue;
    std::ifstream in(entry.path());
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
      if (std::regex_search(line, m, includeLine) && isSystemHeader(m[1].str())) {
        faults.push_back(rel + ": includes <" + m[1].str() + ">");
      }
    }
  }
  std::sort(faults.begin(), faults.end());
  return faults;
}

// Files that still include system headers outside src/platform/linux/: their calls are to move
// behind src/platform/ interfaces. A file leaves this list when it no longer includes any; none joins.
const std::set<std::string> kSystemHeadersStillToMove = {
    "app/entry.cpp",
    "console/cli.cpp",
    "console/main.cpp",
    "console/station_files.cpp",
    "console/web_auth.cpp",
    "control/device.cpp",
    "control/reauth.cpp",
    "decoders/decoder_programs.cpp",
    "decoders/port_guard.cpp",
    "driver_repair/driver_faults.cpp",
    "driver_repair/driver_repair.cpp",
    "driver_repair/repair_tool.cpp",
    "receivers/rtlsdr_lib.cpp",
    "receivers/usb_power.cpp",
    "update/autoupdate.cpp",
    "update/installer.h",
    "update/installer_linux.cpp",
    // The package's root-side installer, written while this list was made: its checked copy of the
    // staged files (no links followed, regular files only, a root-only folder) goes behind
    // src/platform/ with the installer's own calls.
    "update/staged_install.cpp",
};

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  orvane::emu::writeText(path, text);
}

}  // namespace

TEST(Layering, NotesListEveryFolderOfTheTree) {
  const fs::path root = ORVANE_SOURCE_DIR;
  const auto stack = readStack(root / "docs/architecture.md");
  ASSERT_GE(stack.size(), 3u) << "no stack block under \"## The stack\" in docs/architecture.md";
  EXPECT_EQ(stack.front(), "app");
  EXPECT_EQ(stack.back(), "util");
  for (const auto& entry : fs::directory_iterator(root / "src")) {
    if (!entry.is_directory()) continue;
    const std::string name = entry.path().filename().string();
    EXPECT_NE(std::find(stack.begin(), stack.end(), name), stack.end()) << "src/" << name << " is not in the stack";
  }
}

TEST(Layering, NoIncludeRunsAgainstTheStack) {
  const fs::path root = ORVANE_SOURCE_DIR;
  const auto faults = layeringFaults(root / "src", readStack(root / "docs/architecture.md"));
  std::ostringstream all;
  for (const auto& f : faults) all << "\n  src/" << f;
  EXPECT_TRUE(faults.empty()) << "includes against the stack in docs/architecture.md:" << all.str();
}

// The check itself on a small tree: an include up the stack and a folder missing from it are named,
// includes within a folder, down the stack and of outside headers are not.
TEST(Layering, CheckNamesTheOffendingFileAndInclude) {
  orvane::emu::TempDir dir{"orvane-layering"};
  const fs::path notes = dir.path() / "architecture.md";
  writeFile(notes, "# notes\n\n```\nnot the stack\n```\n\n## The stack\n\n```\nhigh\nmid\nlow\n```\n\ntext\n");
  const fs::path src = dir.path() / "src";
  writeFile(src / "high/h.cpp", "#include \"high/h.h\"\n#include \"low/l.h\"\n#include \"mid/m.h\"\n");
  writeFile(src / "mid/m.h", "#pragma once\n#include <vector>\n#include \"nlohmann/json.hpp\"\n#include \"low/l.h\"\n");
  writeFile(src / "low/l.h", "#pragma once\n// #include \"high/h.h\" is only a comment here\n");
  writeFile(src / "low/l.cpp", "#include \"low/l.h\"\n  #  include \"mid/m.h\"\n");
  writeFile(src / "stray/s.cpp", "#include \"low/l.h\"\n");
  writeFile(src / "main.cpp", "#include \"high/h.h\"\n");

  const auto stack = readStack(notes);
  EXPECT_EQ(stack, (std::vector<std::string>{"high", "mid", "low"}));
  EXPECT_EQ(layeringFaults(src, stack), (std::vector<std::string>{
                                            "low/l.cpp: includes \"mid/m.h\" from above its folder",
                                            "stray/s.cpp: folder \"stray\" is not in the stack",
                                        }));
}

TEST(Layering, SystemHeadersOnlyInPlatformLinux) {
  const fs::path root = ORVANE_SOURCE_DIR;
  std::set<std::string> offenders;
  std::ostringstream news;
  for (const auto& f : systemHeaderFaults(root / "src")) {
    const std::string file = f.substr(0, f.find(':'));
    offenders.insert(file);
    if (!kSystemHeadersStillToMove.contains(file)) news << "\n  src/" << f;
  }
  EXPECT_TRUE(news.str().empty()) << "system headers outside src/platform/linux/ (put the calls behind src/platform/):"
                                  << news.str();
  for (const auto& file : kSystemHeadersStillToMove) {
    EXPECT_TRUE(offenders.contains(file)) << "src/" << file
                                          << " includes no system header any more: take it off the list";
  }
}

// The check itself: system headers are named wherever they are but in platform/linux/; standard and
// library headers are not.
TEST(Layering, SystemHeaderCheckNamesTheFileAndHeader) {
  orvane::emu::TempDir dir{"orvane-sysheaders"};
  const fs::path src = dir.path() / "src";
  writeFile(src / "util/a.cpp", "#include <unistd.h>\n#include <cstdio>\n#include <stdlib.h>\n");
  writeFile(src / "feed/b.h", "#pragma once\n  #  include <sys/socket.h>\n#include <fmt/format.h>\n");
  writeFile(src / "feed/c.cpp", "// #include <poll.h> in a comment is not an include\n#include <netinet/in.h>\n");
  writeFile(src / "platform/linux/d.cpp", "#include <fcntl.h>\n#include <linux/netlink.h>\n");
  writeFile(src / "platform/windows/e.cpp", "#include <windows.h>\n#include <pthread.h>\n");
  EXPECT_EQ(systemHeaderFaults(src), (std::vector<std::string>{
                                         "feed/b.h: includes <sys/socket.h>",
                                         "feed/c.cpp: includes <netinet/in.h>",
                                         "platform/windows/e.cpp: includes <pthread.h>",
                                         "util/a.cpp: includes <unistd.h>",
                                     }));
}
