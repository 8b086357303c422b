// The folders of src/ form one stack (docs/architecture.md): a file includes headers of its own
// folder and of folders below it only. This reads every include of the tree against the stack as
// the notes write it, so the notes and the code cannot drift apart.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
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
    if (folder == rel.string()) continue;  // a file directly in src/
    auto own = height.find(folder);
    if (own == height.end()) {
      faults.push_back(rel.string() + ": folder \"" + folder + "\" is not in the stack");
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
        faults.push_back(rel.string() + ": includes " + inc + " from above its folder");
      }
    }
  }
  std::sort(faults.begin(), faults.end());
  return faults;
}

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
