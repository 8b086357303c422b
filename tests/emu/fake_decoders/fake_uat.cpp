// Stand-ins for the 978 MHz demodulators in tests, one program under three names (the name it was
// started by chooses): "dump978-fa" and "dump978" read the raw sample stream on standard input and
// print scripted raw lines while samples come ("dump978-fa" only with "--stdin --format CU8
// --raw-stdout"); "uat2esnt" reads those lines and prints one scripted AVR frame for each downlink
// line. Each stops producing when its input stops and exits when it ends. How each run behaves
// comes from the control file beside it (see emu/decoder_world.h): "hang" stops reading input and
// printing altogether (a demodulator gone silent).

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "emu/fake_decoders/fake_common.h"
#include "emu/fake_decoders/fake_runtime.h"

namespace {

using nlohmann::json;
using orvane::emu::fake::Runtime;

std::vector<std::string> listOf(const Runtime& rt, const char* key, std::vector<std::string> fallback) {
  const json v = rt.behaviour().value(key, json::array());
  std::vector<std::string> out;
  if (v.is_array()) {
    for (const json& s : v) {
      if (s.is_string()) out.push_back(s.get<std::string>());
    }
  }
  return out.empty() ? fallback : out;
}

void printLine(Runtime& rt, const std::string& line) {
  std::string l = line + "\n";
  if (::write(1, l.data(), l.size()) < 0) rt.exit(0);  // the reader has gone
  rt.add("lines_printed");
}

// dump978-fa / dump978: samples in, one scripted line per `every` while samples keep coming.
[[noreturn]] void demodulate(Runtime& rt) {
  const auto lines = listOf(rt, "uat_lines", orvane::emu::fake::builtinUATLines());
  const auto every = std::chrono::milliseconds(std::max<int64_t>(1, rt.ms("uat_interval_ms", 50)));
  const bool repeat = rt.behaviour().value("uat_repeat", true);
  if (rt.hang()) Runtime::sleepForever();

  std::atomic<uint64_t> samples{0};
  std::atomic<bool> ended{false};
  std::thread reader([&] {
    std::vector<char> buf(1 << 16);
    for (;;) {
      ssize_t n = ::read(0, buf.data(), buf.size());
      if (n <= 0) break;
      samples.fetch_add(static_cast<uint64_t>(n));
      rt.add("samples_read", static_cast<uint64_t>(n));
    }
    ended.store(true);
  });
  reader.detach();

  uint64_t seen = 0;
  size_t i = 0;
  for (;;) {
    std::this_thread::sleep_for(every);
    if (ended.load()) rt.exit(0);
    const uint64_t now = samples.load();
    if (now == seen) continue;  // no new samples: nothing to decode
    seen = now;
    if (!repeat && i >= lines.size()) continue;
    printLine(rt, lines[i % lines.size()]);
    ++i;
  }
}

// uat2esnt: one AVR frame per downlink line read.
[[noreturn]] void convert(Runtime& rt) {
  const auto frames = listOf(rt, "avr_lines", {"*8D4840D6202CC371C32CE0576098;"});
  if (rt.hang()) Runtime::sleepForever();
  std::string line;
  size_t i = 0;
  for (int c; (c = std::getchar()) != EOF;) {
    if (c != '\n') {
      line.push_back(static_cast<char>(c));
      continue;
    }
    rt.add("lines_read");
    if (!line.empty() && line[0] == '-') printLine(rt, frames[i++ % frames.size()]);
    line.clear();
  }
  rt.exit(0);
}

bool hasArgs(const std::vector<std::string>& argv, const std::vector<std::string>& want) {
  return std::vector<std::string>(argv.begin() + (argv.empty() ? 0 : 1), argv.end()) == want;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string name = std::filesystem::path(argc > 0 ? argv[0] : "dump978-fa").filename().string();
  Runtime rt(name, argc, argv);
  if (name == "dump978-fa") {
    if (rt.version()) rt.runVersion("dump978-fa 9.0~dev (fake)");
    if (!hasArgs(rt.argv(), {"--stdin", "--format", "CU8", "--raw-stdout"})) {
      Runtime::line(2, "dump978-fa: expected --stdin --format CU8 --raw-stdout");
      rt.exit(64);
    }
  } else if (rt.version()) {
    rt.runVersion(name + " (fake)");
  }
  rt.start();
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (name == "uat2esnt") convert(rt);
  demodulate(rt);
}
