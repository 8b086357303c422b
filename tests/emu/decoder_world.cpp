/*
 * Builds a scratch decoders folder of symbolic links and scripts, steers the fake decoders through
 * one JSON control file, and reads back what each run left behind. The constructor creates the
 * runs subfolder, places the links chosen in Options and writes the first control file. setRuns
 * and setVersion edit control_ in memory and rewrite the whole file on every call. Counters and
 * records are read from the runs subfolder under names built by fake_common, and waitForRecord
 * polls record() until its predicate holds. The free helpers at the end read /proc to tell whether
 * a process has ended.
 */
#include "emu/decoder_world.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "emu/fake_decoders/fake_common.h"

namespace orvane::emu {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Plain integer count for the "_ms" keys of the control file.
int64_t ms(std::chrono::milliseconds d) { return static_cast<int64_t>(d.count()); }

// Writes to "<p>.tmp" and then renames it over p, so a reader sees either the whole old file or
// the whole new one. A failed write throws before the rename and leaves p untouched.
void writeAtomically(const fs::path& p, std::string_view text) {
  fs::path tmp = p;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
  }
  fs::rename(tmp, p);
}

// Yields nullopt when the file is missing or empty (readText gives empty text) or is not a JSON
// object; parsing without exceptions turns bad text into a discarded value, which fails is_object.
// A missing key keeps its default.
std::optional<FakeRunRecord> readRecord(const fs::path& p) {
  std::string text = readText(p);
  if (text.empty()) return std::nullopt;
  json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  FakeRunRecord r;
  r.raw = j;
  r.program = j.value("program", "");
  r.run = j.value("run", 0);
  r.version = j.value("version", false);
  r.argv = j.value("argv", std::vector<std::string>{});
  r.pid = j.value("pid", 0);
  // childPid and exitCode stay nullopt unless the key holds a number.
  if (j.contains("child_pid") && j["child_pid"].is_number()) r.childPid = j["child_pid"].get<pid_t>();
  r.startedUnixMs = j.value("started_unix_ms", int64_t{0});
  r.sigterms = j.value("sigterms", 0);
  r.floodBytes = j.value("flood_bytes", uint64_t{0});
  r.framesSent = j.value("frames_sent", uint64_t{0});
  r.clients = j.value("clients", uint64_t{0});
  r.statsWritten = j.value("stats_written", uint64_t{0});
  r.datagramsSent = j.value("datagrams_sent", uint64_t{0});
  r.samplesRead = j.value("samples_read", uint64_t{0});
  r.linesPrinted = j.value("lines_printed", uint64_t{0});
  r.linesRead = j.value("lines_read", uint64_t{0});
  if (j.contains("exit_code") && j["exit_code"].is_number()) r.exitCode = j["exit_code"].get<int>();
  r.openError = j.value("open_error", "");
  return r;
}

// Missing, empty or non-numeric text counts as 0; stoi reads a leading integer, so "3\n" gives 3.
int readCount(const fs::path& p) {
  std::string text = readText(p);
  try {
    return text.empty() ? 0 : std::stoi(text);
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

json FakeVersion::toJson() const { return json{{"line", line}, {"exit_code", exitCode}, {"hang", hang}}; }

// The optional durations are written only when set, and the frame, message and line lists and
// statsPatch are left out when empty or null.
json FakeRun::toJson() const {
  json j = json::object();
  if (exitAfter) j["exit_after_ms"] = ms(*exitAfter);
  j["exit_code"] = exitCode;
  j["hang"] = hang;
  if (silentAfter) j["silent_after_ms"] = ms(*silentAfter);
  j["ignore_sigterm"] = ignoreSigterm;
  j["lines"] = lines;
  j["lines_after_ms"] = ms(linesAfter);
  j["lines_to_stdout"] = linesToStdout;
  j["flood_bytes_per_second"] = floodBytesPerSecond;
  if (floodFor) j["flood_for_ms"] = ms(*floodFor);
  j["fork_child"] = forkChild;
  j["open_receiver"] = openReceiver;
  if (!frames.empty()) j["frames"] = frames;
  j["frame_interval_ms"] = ms(frameInterval);
  j["stats_every_ms"] = ms(statsEvery);
  if (!statsPatch.is_null()) j["stats_patch"] = statsPatch;
  if (!vdl2Messages.empty()) j["vdl2_messages"] = vdl2Messages;
  j["vdl2_interval_ms"] = ms(vdl2Interval);
  j["vdl2_repeat"] = vdl2Repeat;
  if (!uatLines.empty()) j["uat_lines"] = uatLines;
  j["uat_interval_ms"] = ms(uatInterval);
  j["uat_repeat"] = uatRepeat;
  if (!avrLines.empty()) j["avr_lines"] = avrLines;
  return j;
}

// An empty argv gives an empty list rather than reading past its start.
std::vector<std::string> FakeRunRecord::args() const {
  if (argv.empty()) return {};
  return {argv.begin() + 1, argv.end()};
}

// Stops at the second-to-last entry, so a flag given last has no value. The next token is returned
// whatever it is: with argv {"readsb", "--net", "--device", "0"}, arg("--device") is "0" and
// arg("--net") is "--device".
std::optional<std::string> FakeRunRecord::arg(std::string_view flag) const {
  for (size_t i = 1; i + 1 < argv.size(); ++i)
    if (argv[i] == flag) return argv[i + 1];
  return std::nullopt;
}

DecoderWorld::DecoderWorld() : DecoderWorld(Options{}) {}

// The runs subfolder is created first, and the control file is written last, so it exists (as an
// empty object) before any fake is started.
DecoderWorld::DecoderWorld(Options opts) {
  fs::create_directories(dir() / fake::kRunsFolder);
  // A symbolic link is made whether or not its target exists.
  if (opts.dump1090) link("dump1090", kDump1090Mutability);
  if (opts.readsb) link("readsb", fakeReadsbBin());
  if (opts.dumpvdl2) link("dumpvdl2", fakeDumpvdl2Bin());
  if (opts.uat) {
    link("rtl_sdr", kRtlSdr);
    // All three names point at the same fake binary.
    for (const char* p : {"dump978-fa", "dump978", "uat2esnt"}) link(p, fakeUatBin());
  }
  writeControl();
}

DecoderWorld::~DecoderWorld() = default;

fs::path DecoderWorld::dir() const { return root_.path() / "decoders"; }

fs::path DecoderWorld::path(std::string_view program) const { return dir() / program; }

// Replaces the whole runs list of this program and keeps its "version" entry.
void DecoderWorld::setRuns(std::string_view program, std::vector<FakeRun> runs) {
  json list = json::array();
  for (const FakeRun& r : runs) list.push_back(r.toJson());
  control_[std::string(program)]["runs"] = std::move(list);
  writeControl();
}

void DecoderWorld::setVersion(std::string_view program, FakeVersion v) {
  control_[std::string(program)]["version"] = v.toJson();
  writeControl();
}

// The error code makes a missing entry no error; on a link, only the link is removed.
void DecoderWorld::remove(std::string_view program) {
  std::error_code ec;
  fs::remove(path(program), ec);
}

void DecoderWorld::replaceWithScript(std::string_view program, std::string_view script) {
  remove(program);
  fs::path p = path(program);
  fs::path tmp = p;
  tmp += ".tmp";
  writeText(tmp, script);
  // Mode 0755 is set before the rename, so a start never finds a partly written or non-executable
  // file.
  fs::permissions(tmp, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  fs::rename(tmp, p);
}

void DecoderWorld::link(std::string_view program, const fs::path& target) {
  // create_symlink fails when the name is taken, hence the removal first.
  remove(program);
  fs::create_symlink(target, path(program));
}

int DecoderWorld::runs(std::string_view program) const {
  // For example "readsb.count"; 0 before the first run.
  return readCount(dir() / fake::kRunsFolder / fake::counterName(program, false));
}

int DecoderWorld::versionRuns(std::string_view program) const {
  return readCount(dir() / fake::kRunsFolder / fake::counterName(program, true));
}

std::optional<FakeRunRecord> DecoderWorld::record(std::string_view program, int run) const {
  // For example run 2 of readsb reads "readsb-2.json".
  return readRecord(dir() / fake::kRunsFolder / fake::recordName(program, false, run));
}

std::optional<FakeRunRecord> DecoderWorld::versionRecord(std::string_view program, int run) const {
  return readRecord(dir() / fake::kRunsFolder / fake::recordName(program, true, run));
}

std::optional<FakeRunRecord> DecoderWorld::waitForRun(std::string_view program, int run,
                                                      std::chrono::milliseconds limit) const {
  // A predicate that accepts anything, so this returns as soon as the record parses.
  auto r = waitForRecord(program, run, [](const FakeRunRecord&) { return true; }, limit);
  return r;
}

void DecoderWorld::writeControl() const {
  writeAtomically(dir() / fake::kControlFile, control_.dump(2));
}

// The poll interval of waitForRecord.
void DecoderWorld::pauseBriefly() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

fs::path fakeReadsbBin() { return ORVANE_FAKE_READSB_BIN; }
fs::path fakeDumpvdl2Bin() { return ORVANE_FAKE_DUMPVDL2_BIN; }
fs::path fakeUatBin() { return ORVANE_FAKE_UAT_BIN; }

// Both forward to the fakes' own built-in sets.
std::vector<std::string> builtinFrames() { return fake::builtinFrames(); }
std::vector<json> builtinVdl2Messages() { return fake::builtinVdl2Messages(); }

bool processGone(pid_t pid) {
  // A pid of 0 or less counts as gone.
  if (pid <= 0) return true;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return true;
  std::string stat;
  try {
    stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return true;  // reaped while the file was read (the read fails with "no such process")
  }
  // The state follows the command name in parentheses, which may itself hold ") ".
  size_t close = stat.rfind(')');
  // No ")", or nothing two characters past it, counts as gone. In "12 (a) b) S 1" the last ")"
  // leads to the state 'S'.
  if (close == std::string::npos || close + 2 >= stat.size()) return true;
  char state = stat[close + 2];
  // 'Z' is a zombie and 'X' a dead process.
  return state == 'Z' || state == 'X';
}

bool waitProcessGone(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // The check comes before the deadline, so a process already gone gives true even with a zero
  // limit; otherwise it polls every 10 ms.
  while (!processGone(pid)) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace orvane::emu
