/*
 * Gives each fake decoder its run number, its behaviour from the control file, a JSON record of
 * the run, counters, signal handling and timed exits. The constructor reads the control file
 * beside the program and takes the next run number under a file lock. It then picks that run's
 * entry and writes the first record. start() may fork a child, then starts detached threads for
 * signals, record flushing, the scripted timeline and an optional stdout flood. Record changes are
 * made under mu_ and written through writeRecord. Counters are atomics bumped by add and written
 * out by the flusher within about 100 ms. exit closes any opened receiver, records the exit code
 * and ends the process with _exit.
 */
#include "emu/fake_decoders/fake_runtime.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "emu/fake_decoders/fake_common.h"

namespace orvane::emu::fake {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// A grandchild left behind by a failed test must not live for ever.
constexpr auto kLongestLife = std::chrono::minutes(5);

// A missing or unreadable file reads as an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// "/opt/x/readsb" gives "/opt/x", "/readsb" gives "/", and a bare name gives "", which the
// constructor treats as no control folder.
std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Takes the next number from a counter file under the folder's lock; 0 when that fails.
int nextRun(const std::string& runsDir, const std::string& counter) {
  // All fake programs in the folder share this lock, so concurrent starts never draw the same
  // number.
  int lock = ::open((runsDir + "/" + std::string(kLockFile)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0) return 0;
  // Retries only on EINTR; any other failure carries on without the lock.
  while (flock(lock, LOCK_EX) != 0 && errno == EINTR) {
  }
  std::string path = runsDir + "/" + counter;
  int n = 0;
  try {
    std::string text = readFile(path);
    // A missing, empty or unparsable counter counts as 0, so the first run is 1.
    n = text.empty() ? 0 : std::stoi(text);
  } catch (const std::exception&) {
    n = 0;
  }
  ++n;
  std::ofstream(path, std::ios::trunc) << n;
  ::close(lock);
  return n;
}

// Loops over partial writes and retries EINTR; any other error gives up silently.
void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

int64_t unixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Runtime::Runtime(std::string_view program, int argc, char** argv) : program_(program) {
  for (int i = 0; i < argc; ++i) argv_.emplace_back(argv[i]);
  // --version counts anywhere after argv[0].
  version_ = std::find(argv_.begin() + (argv_.empty() ? 0 : 1), argv_.end(), "--version") != argv_.end();
  // Only these keys exist, so add ignores any other name.
  for (const char* k : {"flood_bytes", "frames_sent", "clients", "stats_written", "datagrams_sent", "samples_read",
                        "lines_printed", "lines_read"})
    counters_.try_emplace(k, 0);

  // Every thread started from here on leaves SIGTERM and SIGINT to the signal thread.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Blocked here before any thread exists, so all later threads inherit the mask and only
  // signalLoop's sigwait receives these signals.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::string dir = argv_.empty() ? "" : dirOf(argv_[0]);
  // Run without a directory in argv[0], there is no control file or record and the behaviour stays
  // empty.
  if (dir.empty()) return;
  // Parsing does not throw; malformed text gives a non-object, which is replaced by an empty
  // object.
  json control = json::parse(readFile(dir + "/" + std::string(kControlFile)), nullptr, false);
  if (!control.is_object()) control = json::object();
  json mine = control.value(program_, json::object());
  if (!mine.is_object()) mine = json::object();

  std::string runsDir = dir + "/" + std::string(kRunsFolder);
  struct stat st {};
  // Without a runs folder there is no run number and no record.
  if (::stat(runsDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  run_ = nextRun(runsDir, counterName(program_, version_));
  if (run_ == 0) return;
  recordPath_ = runsDir + "/" + recordName(program_, version_, run_);

  if (version_) {
    json v = mine.value("version", json::object());
    if (v.is_object()) behaviour_ = v;
  } else {
    json runs = mine.value("runs", json::array());
    if (runs.is_array() && !runs.empty()) {
      // Run n uses runs[n-1], and runs past the end reuse the last entry: with 3 entries, run 5
      // uses index 2.
      size_t i = std::min(static_cast<size_t>(run_), runs.size()) - 1;
      if (runs[i].is_object()) behaviour_ = runs[i];
    }
  }

  // The fixed part of the record; writeRecord adds the counters each time it writes.
  record_ = json{{"program", program_}, {"run", run_},          {"version", version_},
                 {"argv", argv_},       {"pid", ::getpid()},     {"started_unix_ms", unixMs()},
                 {"sigterms", 0},       {"behaviour", behaviour_}};
  std::lock_guard lk(mu_);
  writeRecord();
}

// Returns the fallback when the key is absent or not a number; a fractional value is converted to
// an integer.
int64_t Runtime::ms(const char* key, int64_t fallback) const {
  auto it = behaviour_.find(key);
  if (it == behaviour_.end() || !it->is_number()) return fallback;
  return it->get<int64_t>();
}

// Callers hold mu_. The record goes to a temporary file that is renamed over the real one, so
// readers see a whole record.
void Runtime::writeRecord() {
  if (recordPath_.empty()) return;
  json r = record_;
  for (auto& [k, v] : counters_) r[k] = v.load();
  std::string tmp = recordPath_ + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << r.dump(2);
  }
  std::rename(tmp.c_str(), recordPath_.c_str());
}

// Lock-free. Bumping changes_ tells the flusher a write is due; unknown keys change nothing.
void Runtime::add(const std::string& key, uint64_t n) {
  auto it = counters_.find(key);
  if (it == counters_.end()) return;
  it->second.fetch_add(n);
  changes_.fetch_add(1);
}

void Runtime::set(const std::string& key, json value) {
  std::lock_guard lk(mu_);
  record_[key] = std::move(value);
  writeRecord();
}

void Runtime::line(int fd, std::string_view text) {
  std::string s(text);
  s += '\n';
  writeAll(fd, s.data(), s.size());
}

void Runtime::exit(int code) {
  static std::mutex exitMu;
  // Never unlocked, so a second caller blocks until _exit ends the process.
  exitMu.lock();  // held until the end: one exit only
  void* lib = rtlLib_.load();
  void* dev = rtlDev_.load();
  // Closes the device opened by openReceiverIfAsked, through the same loaded library.
  if (dev != nullptr && lib != nullptr) {
    using CloseFn = int (*)(void*);
    auto close = reinterpret_cast<CloseFn>(dlsym(lib, "rtlsdr_close"));
    if (close != nullptr) close(dev);
  }
  {
    std::lock_guard lk(mu_);
    record_["exit_code"] = code;
    writeRecord();
  }
  // Flushed by hand because _exit skips stdio cleanup.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

void Runtime::sleepForever() {
  for (;;) ::pause();
}

void Runtime::runVersion(std::string_view defaultLine) {
  std::string text = behaviour_.value("line", std::string(defaultLine));
  line(1, text);
  // The signal thread does not exist yet, so unblocking leaves SIGTERM and SIGINT to their default
  // action, which ends the process.
  if (behaviour_.value("hang", false)) {
    // Hung, but not deaf: a stop request still ends it.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    sleepForever();
  }
  // Without hang, the version run exits with exit_code, default 0.
  exit(behaviour_.value("exit_code", 0));
}

void Runtime::start() {
  // Fork before any thread of ours exists.
  if (behaviour_.value("fork_child", false)) forkChild();
  // Started before the other threads; each thread is detached and lives until exit.
  std::thread([this] { signalLoop(); }).detach();
  std::thread([this] { flusher(); }).detach();
  std::thread([this] { timeline(); }).detach();
  // The flood thread runs only for a positive rate.
  if (behaviour_.value("flood_bytes_per_second", uint64_t{0}) > 0) std::thread([this] { flood(); }).detach();
}

void Runtime::forkChild() {
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  // The child ignores stop signals and exits on its own after kLongestLife.
  if (pid == 0) {
    // Ignores SIGTERM like its parent and keeps its parent's output open.
    ::signal(SIGTERM, SIG_IGN);
    ::signal(SIGINT, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    auto end = Clock::now() + kLongestLife;
    while (Clock::now() < end) ::sleep(1);
    ::_exit(0);
  }
  // The child's pid goes into the record; a failed fork records nothing.
  if (pid > 0) set("child_pid", pid);
}

void Runtime::signalLoop() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  for (;;) {
    int sig = 0;
    // Every SIGTERM or SIGINT is counted in the record; unless ignore_sigterm is set, the first
    // one ends the run with code 0.
    if (sigwait(&set, &sig) != 0) continue;
    {
      std::lock_guard lk(mu_);
      record_["sigterms"] = record_.value("sigterms", 0) + 1;
      writeRecord();
    }
    if (!behaviour_.value("ignore_sigterm", false)) exit(0);
  }
}

// Rewrites the record at most every 100 ms, and only when changes_ has moved since the last write.
void Runtime::flusher() {
  uint64_t seen = 0;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    uint64_t now = changes_.load();
    if (now == seen) continue;
    seen = now;
    std::lock_guard lk(mu_);
    writeRecord();
  }
}

void Runtime::timeline() {
  auto t0 = Clock::now();
  json lines = behaviour_.value("lines", json::array());
  if (lines.is_array() && !lines.empty()) {
    // Scripted lines wait lines_after_ms and go to standard error unless lines_to_stdout is set.
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(ms("lines_after_ms", 0)));
    int fd = behaviour_.value("lines_to_stdout", false) ? 1 : 2;
    for (const json& l : lines)
      if (l.is_string()) line(fd, l.get<std::string>());
  }
  // An absent or negative exit_after_ms means no timed exit; the default exit code is 1.
  int64_t after = ms("exit_after_ms", -1);
  if (after < 0) return;
  std::this_thread::sleep_until(t0 + std::chrono::milliseconds(after));
  exit(behaviour_.value("exit_code", 1));
}

void Runtime::flood() {
  const auto rate = behaviour_.value("flood_bytes_per_second", uint64_t{0});
  const int64_t forMs = ms("flood_for_ms", -1);
  // Whole lines of 100 bytes; nothing in them that a decoder's output reader would act on.
  std::string block;
  // Builds 655 lines of 99 characters plus a newline, each numbered with 8 digits, for 65500
  // bytes.
  for (int i = 0; block.size() + 100 <= 64 * 1024; ++i) {
    std::string l = "flood " + std::to_string(100000000 + i).substr(1) + " ";
    l.resize(99, '.');
    block += l + '\n';
  }
  // Small rates write a line or a few at a time, large ones whole blocks.
  size_t chunk = std::clamp<size_t>(static_cast<size_t>(rate / 100) / 100 * 100, 100, block.size() / 100 * 100);
  auto& written = counters_.at("flood_bytes");
  auto t0 = Clock::now();
  for (;;) {
    auto elapsed = Clock::now() - t0;
    if (forMs >= 0 && elapsed >= std::chrono::milliseconds(forMs)) break;
    // The bytes owed so far are elapsed seconds times the rate; a chunk is written only once a
    // whole chunk is owed.
    auto due = static_cast<uint64_t>(std::chrono::duration<double>(elapsed).count() * static_cast<double>(rate));
    if (due < written.load() + chunk) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    writeAll(1, block.data(), chunk);
    add("flood_bytes", chunk);
  }
  // Marks the end of a flood_for_ms flood in the record and reports the total on standard error.
  std::lock_guard lk(mu_);
  record_["flood_done"] = true;
  writeRecord();
  char msg[80];
  std::snprintf(msg, sizeof msg, "flood: wrote %llu bytes", static_cast<unsigned long long>(written.load()));
  line(2, msg);
}

// Does nothing unless open_receiver is set. Any failure records open_error, prints failureLine and
// exits with 1; success records opened_receiver.
void Runtime::openReceiverIfAsked(uint32_t index, const std::string& failureLine) {
  if (!behaviour_.value("open_receiver", false)) return;
  auto fail = [&](const std::string& why) {
    set("open_error", why);
    line(2, failureLine);
    exit(1);
  };
  void* lib = dlopen("librtlsdr.so.0", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) fail(std::string("dlopen: ") + dlerror());
  // Stored for exit, which needs the library to find rtlsdr_close.
  rtlLib_ = lib;
  using OpenFn = int (*)(void**, uint32_t);
  auto open = reinterpret_cast<OpenFn>(dlsym(lib, "rtlsdr_open"));
  if (open == nullptr) fail("rtlsdr_open not found");
  void* dev = nullptr;
  int rc = open(&dev, index);
  if (rc < 0 || dev == nullptr) fail("rtlsdr_open returned " + std::to_string(rc));
  rtlDev_ = dev;
  set("opened_receiver", index);
}

}  // namespace orvane::emu::fake
