// orvane-emu-station: the network's side of the demo station. It serves a local control plane over
// HTTPS and a local feed server on the feed port, starts the station's command (the agent, wrapped
// so that it trusts the control plane's test CA and sees the emulated receivers), shows the agent's
// log lines and, live, what the station is doing, and stops the command in order when it is asked
// to stop.
//
//   orvane-emu-station --data DIR [--listen HOST:PORT] [--feed-port PORT] [--check SECONDS]
//                      -- COMMAND [ARGS...]
//
// DIR is the agent's data folder (its "feed-status.json" and "receivers.json" are read for the
// display); the CA's certificate is written to DIR/ca.pem before COMMAND starts. The control plane
// listens on HOST:PORT (default 127.0.0.1:443), the feed server on 127.0.0.1:PORT (default 30004):
// both are meant to run in a private network namespace where the network's host names resolve to
// loopback. Standard output and error of COMMAND are shown line by line; on a terminal a status
// block stays at the top while the log scrolls below it, otherwise a status line is printed every
// few seconds.
//
// The first interrupt or terminate signal asks COMMAND to stop (SIGINT); a second one, a second or
// more later, kills it.
// With --check, the run ends by itself as soon as Mode S messages reach the feed server, and UAT
// messages too when a receiver has the role "uat" (exit 0), or when SECONDS pass without (exit 1); the command is stopped in order either way, and a command
// that does not stop within 30 s fails the check. Without --check the exit code is COMMAND's.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <list>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "control/device.h"
#include "emu/control_plane.h"
#include "emu/feed_server.h"
#include "util/format.h"
#include "util/state_file.h"

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

constexpr std::string_view kUsage =
    "usage: orvane-emu-station --data DIR [--listen HOST:PORT] [--feed-port PORT] [--check SECONDS]\n"
    "                          -- COMMAND [ARGS...]\n";

constexpr auto kStopWait = std::chrono::seconds(30);

void say(const std::string& msg) { std::cerr << "orvane-emu-station: " << msg << std::endl; }

// ---- the feed server's view: Beast frames as they arrive ----

// Counts the frames of a Beast stream fed to it in pieces of any size: 0x1A, a type byte, then a
// body of a fixed length per type in which every 0x1A is doubled; or 0x1A 0xEB and a UAT message
// as its raw text line, up to a line feed.
class BeastCounter {
 public:
  void feed(std::string_view bytes) {
    for (char ch : bytes) step(static_cast<uint8_t>(ch));
  }
  uint64_t messages() const { return modeAC_ + modeSShort_ + modeSLong_; }
  uint64_t df17() const { return df17_; }
  uint64_t identifiers() const { return identifiers_; }
  uint64_t uat() const { return uat_; }

 private:
  static size_t bodyLength(uint8_t type) {
    switch (type) {
      case 0x31: return 6 + 1 + 2;   // Mode A/C
      case 0x32: return 6 + 1 + 7;   // Mode S short
      case 0x33: return 6 + 1 + 14;  // Mode S long
      case 0xE3: return 8;           // receiver identifier
      default: return 0;
    }
  }

  void step(uint8_t b) {
    if (state_ == State::Line) {
      if (b == '\n') {
        ++uat_;
        state_ = State::Hunt;
      } else if (b == 0x1A) {
        state_ = State::Hunt;  // a cut line: the next frame starts here
        escape_ = true;
      }
      return;
    }
    if (escape_) {
      escape_ = false;
      if (b == 0x1A && state_ == State::Body) {
        body(b);  // a doubled 0x1A is one data byte
        return;
      }
      // 0x1A then anything else starts a frame (resynchronising a broken one).
      start(b);
      return;
    }
    if (b == 0x1A) {
      escape_ = true;
      return;
    }
    if (state_ == State::Body) body(b);
  }

  void start(uint8_t type) {
    if (type == 0xEB) {
      state_ = State::Line;
      return;
    }
    type_ = type;
    want_ = bodyLength(type);
    got_.clear();
    state_ = want_ == 0 ? State::Hunt : State::Body;
  }

  void body(uint8_t b) {
    got_.push_back(b);
    if (got_.size() < want_) return;
    state_ = State::Hunt;
    switch (type_) {
      case 0x31: ++modeAC_; break;
      case 0x32: ++modeSShort_; break;
      case 0x33:
        ++modeSLong_;
        if ((got_[7] >> 3) == 17) ++df17_;
        break;
      case 0xE3: ++identifiers_; break;
      default: break;
    }
  }

  enum class State { Hunt, Body, Line } state_ = State::Hunt;
  bool escape_ = false;
  uint8_t type_ = 0;
  size_t want_ = 0;
  std::vector<uint8_t> got_;
  uint64_t modeAC_ = 0, modeSShort_ = 0, modeSLong_ = 0, df17_ = 0, identifiers_ = 0, uat_ = 0;
};

// The feed server: accepts every connection on the feed port and counts what arrives. It keeps
// counters only, so that a demo left running for hours does not hold everything it was sent.
class FeedCounter {
 public:
  explicit FeedCounter(uint16_t port) : listenFd_(orvane::emu::listenLoopback(port)) {}
  ~FeedCounter() {
    for (Conn& c : conns_) ::close(c.fd);
    ::close(listenFd_);
  }
  FeedCounter(const FeedCounter&) = delete;
  FeedCounter& operator=(const FeedCounter&) = delete;

  void addPollFds(std::vector<pollfd>& fds) const {
    fds.push_back({listenFd_, POLLIN, 0});
    for (const Conn& c : conns_) fds.push_back({c.fd, POLLIN, 0});
  }

  // Accepts and reads whatever is ready (all descriptors are non-blocking).
  void service() {
    for (;;) {
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) break;
      conns_.push_back(Conn{fd, {}});
      ++accepted_;
    }
    char buf[16384];
    for (auto it = conns_.begin(); it != conns_.end();) {
      bool closed = false;
      for (;;) {
        ssize_t n = ::read(it->fd, buf, sizeof buf);
        if (n > 0) {
          bytes_ += static_cast<uint64_t>(n);
          it->beast.feed(std::string_view(buf, static_cast<size_t>(n)));
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
        closed = true;  // end of stream or a reset
        break;
      }
      if (closed) {
        ::close(it->fd);
        gone_.messages += it->beast.messages();
        gone_.df17 += it->beast.df17();
        gone_.identifiers += it->beast.identifiers();
        gone_.uat += it->beast.uat();
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }

  struct Totals {
    uint64_t messages = 0, df17 = 0, identifiers = 0, uat = 0;
  };
  Totals totals() const {
    Totals t = gone_;
    for (const Conn& c : conns_) {
      t.messages += c.beast.messages();
      t.df17 += c.beast.df17();
      t.identifiers += c.beast.identifiers();
      t.uat += c.beast.uat();
    }
    return t;
  }
  size_t open() const { return conns_.size(); }
  uint64_t accepted() const { return accepted_; }
  uint64_t bytes() const { return bytes_; }

 private:
  struct Conn {
    int fd;
    BeastCounter beast;
  };
  int listenFd_;
  std::list<Conn> conns_;
  Totals gone_;
  uint64_t accepted_ = 0, bytes_ = 0;
};

// ---- the control plane's view ----

struct ControlView {
  std::mutex mu;
  std::string deviceID;
  int registrations = 0;
  int heartbeats = 0;
  std::optional<SteadyClock::time_point> lastBeat;
  json lastTelemetry;  // the last heartbeat's document
};

// ---- the agent's files ----

json readJsonFile(const fs::path& p) {
  std::ifstream in(p);
  if (!in) return nullptr;
  std::stringstream ss;
  ss << in.rdbuf();
  json j = json::parse(ss.str(), nullptr, false);
  return j.is_discarded() ? json(nullptr) : j;
}

std::string str(const json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  if (it == j.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_null()) return {};
  return it->dump();
}

std::string humanBytes(uint64_t n) {
  char b[32];
  if (n < 10'000) {
    std::snprintf(b, sizeof b, "%llu B", static_cast<unsigned long long>(n));
  } else if (n < 10'000'000) {
    std::snprintf(b, sizeof b, "%.1f kB", static_cast<double>(n) / 1e3);
  } else {
    std::snprintf(b, sizeof b, "%.1f MB", static_cast<double>(n) / 1e6);
  }
  return b;
}

std::string ago(SteadyClock::time_point t, SteadyClock::time_point now) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(now - t).count();
  return std::to_string(s) + "s ago";
}

// ---- the display ----

// What the status block shows, gathered once per refresh.
struct Status {
  std::chrono::seconds elapsed{0};
  // control plane
  std::string deviceID;
  int registrations = 0, heartbeats = 0;
  std::string lastBeatAgo;
  std::string bytesFedReported;  // the last heartbeat's "bytes_fed"
  // the agent's status file
  std::string mode, transport, decoder1090;
  std::optional<bool> connected;
  // receivers.json
  std::vector<std::string> receivers;  // "SERIAL adsb (port 1-3)"
  bool uatReceiver = false;            // one of them has the role "uat"
  // the last heartbeat's decoder lines
  std::vector<std::string> decoders;
  // feed server
  size_t feedOpen = 0;
  uint64_t feedAccepted = 0, feedBytes = 0;
  FeedCounter::Totals frames;
  double msgRate = 0;
};

std::vector<std::string> statusLines(const Status& s) {
  std::vector<std::string> out;
  auto yesNo = [](std::optional<bool> b) { return b ? (*b ? std::string("yes") : std::string("no")) : std::string("-"); };
  out.push_back("orvane demo station  " + orvane::formatDuration(s.elapsed) + "  (Ctrl+C stops it)");
  std::string cp = s.registrations == 0 ? std::string("waiting for the agent to register")
                                        : "registered as " + s.deviceID;
  cp += " · heartbeats " + std::to_string(s.heartbeats);
  if (!s.lastBeatAgo.empty()) cp += " (last " + s.lastBeatAgo + ")";
  if (!s.bytesFedReported.empty()) cp += " · bytes fed (reported) " + s.bytesFedReported;
  out.push_back(" control plane  " + cp);
  std::string ag = s.mode.empty() ? std::string("no feed-status.json yet")
                                  : s.mode + " · connected " + yesNo(s.connected) + " · transport " +
                                        (s.transport.empty() ? "-" : s.transport) + " · decoder_1090 " +
                                        (s.decoder1090.empty() ? "-" : s.decoder1090);
  out.push_back(" agent          " + ag);
  std::string rx;
  for (const std::string& r : s.receivers) rx += (rx.empty() ? "" : " · ") + r;
  out.push_back(" receivers      " + (rx.empty() ? std::string("-") : rx));
  std::string dec;
  for (const std::string& d : s.decoders) dec += (dec.empty() ? "" : " · ") + d;
  out.push_back(" decoders       " + (dec.empty() ? std::string("-") : dec));
  char rate[32];
  std::snprintf(rate, sizeof rate, "%.1f/s", s.msgRate);
  out.push_back(" feed server    " + std::to_string(s.feedOpen) + " connected (" + std::to_string(s.feedAccepted) +
                " in all) · " + humanBytes(s.feedBytes) + " received · " + std::to_string(s.frames.messages) +
                " messages (" + std::to_string(s.frames.df17) + " DF17) · " + rate + " · " +
                std::to_string(s.frames.uat) + " UAT messages");
  return out;
}

// One line for a log that is not a terminal.
std::string statusSummary(const Status& s) {
  std::string rx;
  for (const std::string& r : s.receivers) rx += (rx.empty() ? "" : ", ") + r;
  return "status: " + orvane::formatDuration(s.elapsed) + " registered=" + (s.registrations ? s.deviceID : "no") +
         " heartbeats=" + std::to_string(s.heartbeats) + " mode=" + (s.mode.empty() ? "-" : s.mode) +
         " connected=" + (s.connected ? (*s.connected ? "yes" : "no") : "-") + " receivers=[" + rx + "]" +
         " feed: connections=" + std::to_string(s.feedOpen) + " bytes=" + std::to_string(s.feedBytes) +
         " messages=" + std::to_string(s.frames.messages) + " df17=" + std::to_string(s.frames.df17) +
         " uat=" + std::to_string(s.frames.uat);
}

// Writes log lines and the status block. On a terminal the block stays on the top rows (the rest
// is a scrolling region for the log); elsewhere a summary line goes out every few seconds.
class Display {
 public:
  Display() : tty_(::isatty(STDOUT_FILENO) == 1) {}
  ~Display() { restore(); }
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;

  void logLine(const std::string& line) {
    // On a terminal the cursor stays on the last row of the scrolling region, so the log scrolls
    // under the block.
    out_ += line + "\n";
    flush();
  }

  void show(const Status& s) {
    if (!tty_) {
      if (!lastSummary_ || SteadyClock::now() - *lastSummary_ >= std::chrono::seconds(5)) {
        lastSummary_ = SteadyClock::now();
        logLine(statusSummary(s));
      }
      return;
    }
    std::vector<std::string> lines = statusLines(s);
    winsize ws{};
    int rows = 24, cols = 80;
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
      rows = ws.ws_row;
      cols = ws.ws_col;
    }
    const int block = static_cast<int>(lines.size()) + 1;  // plus a rule
    if (rows <= block + 2) {
      // Too small for a block: fall back to summary lines.
      tty_ = false;
      restore();
      show(s);
      return;
    }
    if (rows != rows_ || cols != cols_) {
      // (Re)lay out: clear, scrolling region below the block, cursor to its last row.
      rows_ = rows;
      cols_ = cols;
      out_ += "\x1b[2J\x1b[" + std::to_string(block + 1) + ";" + std::to_string(rows) + "r\x1b[" +
              std::to_string(rows) + ";1H";
    }
    out_ += "\x1b" "7";  // save the cursor
    for (size_t i = 0; i < lines.size(); ++i) {
      out_ += "\x1b[" + std::to_string(i + 1) + ";1H\x1b[2K" + fit(lines[i], cols) ;
    }
    out_ += "\x1b[" + std::to_string(block) + ";1H\x1b[2K" + rule(cols);
    out_ += "\x1b" "8";  // back to the log
    flush();
  }

  // Leaves the terminal as it was: whole-screen scrolling, cursor on the last row.
  void restore() {
    if (rows_ > 0) {
      out_ += "\x1b[r\x1b[" + std::to_string(rows_) + ";1H\r\n";
      rows_ = 0;
      flush();
    }
  }

 private:
  // Cuts a line to the width in characters (UTF-8 continuation bytes do not count).
  static std::string fit(const std::string& s, int cols) {
    int n = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && ++n > cols) return s.substr(0, i);
    }
    return s;
  }
  static std::string rule(int cols) {
    std::string r;
    for (int i = 0; i < cols; ++i) r += "─";
    return r;
  }
  void flush() {
    size_t off = 0;
    while (off < out_.size()) {
      ssize_t n = ::write(STDOUT_FILENO, out_.data() + off, out_.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    out_.clear();
  }

  bool tty_;
  int rows_ = 0, cols_ = 0;
  std::string out_;
  std::optional<SteadyClock::time_point> lastSummary_;
};

// ---- the station's command ----

struct Child {
  pid_t pid = -1;
  int out = -1;  // its standard output and error
};

Child startCommand(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  int execPipe[2];
  if (::pipe2(execPipe, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // A process group of its own: the terminal's Ctrl+C reaches only this tool, which passes one
    // orderly stop request on instead of every process getting its own copy.
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(fds[1], STDOUT_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    int err = errno;
    ssize_t w = ::write(execPipe[1], &err, sizeof err);
    (void)w;
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // both sides, so that no signal can come before it is in place
  ::close(fds[1]);
  ::close(execPipe[1]);
  int err = 0;
  if (::read(execPipe[0], &err, sizeof err) == static_cast<ssize_t>(sizeof err)) {
    ::close(execPipe[0]);
    ::close(fds[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    throw std::runtime_error("cannot run " + argv[0] + ": " + std::strerror(err));
  }
  ::close(execPipe[0]);
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  return Child{pid, fds[0]};
}

int exitCodeOf(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return 1;
}

struct Options {
  fs::path data;
  std::string listen = "127.0.0.1:443";
  uint16_t feedPort = 30004;
  std::optional<int> checkSeconds;
  std::vector<std::string> command;
};

int run(const Options& opt) {
  sigset_t mask;
  sigemptyset(&mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&mask, s);
  ::sigprocmask(SIG_BLOCK, &mask, nullptr);
  int sfd = ::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sfd < 0) throw std::runtime_error(std::string("signalfd: ") + std::strerror(errno));
  ::signal(SIGPIPE, SIG_IGN);

  // Declared before the control plane: its connection threads use it until the server is gone.
  ControlView view;
  orvane::emu::ControlPlane::Options cpOpts;
  cpOpts.listen = opt.listen;
  orvane::emu::ControlPlane cp(cpOpts);
  cp.handle(orvane::kRegisterPath, [&view](const orvane::emu::RecordedRequest&) {
    std::lock_guard lk(view.mu);
    ++view.registrations;
    view.deviceID = "dev-0001";
    return orvane::emu::Reply::registered("dev-0001", "tok-0001");
  });
  cp.handle(orvane::kTelemetryPath, [&view](const orvane::emu::RecordedRequest& r) {
    std::lock_guard lk(view.mu);
    ++view.heartbeats;
    view.lastBeat = SteadyClock::now();
    json body = json::parse(r.body, nullptr, false);
    if (!body.is_discarded()) view.lastTelemetry = std::move(body);
    // The shortest interval the agent takes keeps the display current.
    return orvane::emu::Reply::json({{"config", {{"telemetry_interval_s", 15}}}});
  });
  FeedCounter feed(opt.feedPort);

  if (orvane::Error err = orvane::writeStateFile(opt.data / "ca.pem", cp.caPem())) {
    throw std::runtime_error(err.message());
  }

  Display display;
  display.show(Status{});
  display.logLine("demo: control plane on " + cp.url() + ", feed server on 127.0.0.1:" + std::to_string(opt.feedPort));
  Child child = startCommand(opt.command);

  const auto t0 = SteadyClock::now();
  std::optional<int> childStatus;
  std::optional<SteadyClock::time_point> childEnded, stopAsked;
  bool killed = false;
  std::optional<bool> checkPassed;
  std::string pending;  // a partial log line
  std::deque<std::pair<SteadyClock::time_point, uint64_t>> rateWindow;
  auto nextDraw = SteadyClock::now();

  auto askStop = [&](int sig) {
    if (!stopAsked) {
      stopAsked = SteadyClock::now();
      ::kill(child.pid, sig);
    } else if (!killed && SteadyClock::now() - *stopAsked > std::chrono::seconds(1)) {
      // Within a second it is the same Ctrl+C arriving twice: once from the terminal and once
      // passed on by the receiver world that runs this tool.
      killed = true;
      display.logLine("demo: killing the station");
      ::kill(-child.pid, SIGKILL);
    }
  };

  Status st;
  auto gather = [&] {
    auto now = SteadyClock::now();
    st.elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - t0);
    {
      std::lock_guard lk(view.mu);
      st.deviceID = view.deviceID;
      st.registrations = view.registrations;
      st.heartbeats = view.heartbeats;
      st.lastBeatAgo = view.lastBeat ? ago(*view.lastBeat, now) : std::string();
      st.bytesFedReported = str(view.lastTelemetry, "bytes_fed");
      st.decoders.clear();
      const json* stats = view.lastTelemetry.is_object() && view.lastTelemetry.contains("stats")
                              ? &view.lastTelemetry["stats"]
                              : nullptr;
      if (stats && stats->is_object() && stats->contains("decoders") && (*stats)["decoders"].is_array()) {
        for (const json& d : (*stats)["decoders"])
          if (d.is_string()) st.decoders.push_back(d.get<std::string>());
      }
    }
    json fst = readJsonFile(opt.data / "feed-status.json");
    st.mode = str(fst, "mode");
    st.transport = str(fst, "transport");
    st.decoder1090 = str(fst, "decoder_1090");
    st.connected = fst.is_object() && fst.contains("connected") && fst["connected"].is_boolean()
                       ? std::optional<bool>(fst["connected"].get<bool>())
                       : std::nullopt;
    st.receivers.clear();
    st.uatReceiver = false;
    json inv = readJsonFile(opt.data / "receivers.json");
    if (inv.is_object() && inv.contains("receivers") && inv["receivers"].is_array()) {
      for (const json& r : inv["receivers"]) {
        std::string line = str(r, "serial");
        line += " " + (str(r, "role").empty() ? std::string("?") : str(r, "role"));
        st.uatReceiver = st.uatReceiver || str(r, "role") == "uat";
        if (!str(r, "key").empty()) line += " (" + str(r, "key") + ")";
        st.receivers.push_back(line);
      }
    }
    st.feedOpen = feed.open();
    st.feedAccepted = feed.accepted();
    st.feedBytes = feed.bytes();
    st.frames = feed.totals();
    rateWindow.emplace_back(now, st.frames.messages);
    while (rateWindow.size() > 2 && now - rateWindow.front().first > std::chrono::seconds(5)) rateWindow.pop_front();
    auto span = std::chrono::duration<double>(now - rateWindow.front().first).count();
    st.msgRate = span > 0.5 ? static_cast<double>(st.frames.messages - rateWindow.front().second) / span : 0;
  };

  auto drainOutput = [&](bool all) {
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(child.out, buf, sizeof buf);
      if (n > 0) {
        pending.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
          display.logLine(pending.substr(0, nl));
          pending.erase(0, nl + 1);
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (n < 0 && errno != EAGAIN)) {
        ::close(child.out);
        child.out = -1;
      }
      break;
    }
    if (all && !pending.empty()) {
      display.logLine(pending);
      pending.clear();
    }
  };

  // Runs until the command has ended and its output is drained.
  while (!childStatus || child.out >= 0) {
    std::vector<pollfd> fds;
    fds.push_back({sfd, POLLIN, 0});
    if (child.out >= 0) fds.push_back({child.out, POLLIN, 0});
    feed.addPollFds(fds);
    auto now = SteadyClock::now();
    int timeout = static_cast<int>(
        std::clamp<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(nextDraw - now).count(), 0, 1000));
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) throw std::runtime_error(std::string("poll: ") + std::strerror(errno));

    signalfd_siginfo si;
    while (::read(sfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
      if (si.ssi_signo == SIGCHLD) {
        int status = 0;
        if (::waitpid(child.pid, &status, WNOHANG) == child.pid) childStatus = status;
      } else if (!childStatus) {
        if (!stopAsked) display.logLine("demo: stopping the station");
        askStop(SIGINT);
      }
    }
    if (child.out >= 0) drainOutput(false);
    // Once the command is gone its output is read to the end; a process it left behind that still
    // holds the pipe open gets a few seconds, then its group is killed.
    if (childStatus && !childEnded) childEnded = SteadyClock::now();
    if (childEnded && child.out >= 0 && SteadyClock::now() - *childEnded > std::chrono::seconds(5)) {
      display.logLine("demo: processes of the station's command are still running; killing them");
      ::kill(-child.pid, SIGKILL);
      ::close(child.out);
      child.out = -1;
    }
    feed.service();

    now = SteadyClock::now();
    if (now >= nextDraw) {
      gather();
      display.show(st);
      nextDraw = now + std::chrono::seconds(1);
    }

    if (opt.checkSeconds && !checkPassed && !childStatus) {
      if (st.frames.messages > 0 && (!st.uatReceiver || st.frames.uat > 0)) {
        checkPassed = true;
        display.logLine("check: feeding: " + std::to_string(st.frames.messages) + " messages (" +
                        std::to_string(st.frames.df17) + " DF17) and " + std::to_string(st.frames.uat) +
                        " UAT messages (" + std::to_string(st.feedBytes) + " bytes) reached the feed server after " +
                        orvane::formatDuration(st.elapsed));
        askStop(SIGTERM);
      } else if (now - t0 > std::chrono::seconds(*opt.checkSeconds)) {
        checkPassed = false;
        display.logLine("check: not every receiver's messages reached the feed server within " +
                        orvane::formatDuration(std::chrono::seconds(*opt.checkSeconds)));
        display.logLine(statusSummary(st));
        askStop(SIGTERM);
      }
    }
    if (stopAsked && !childStatus && !killed && now - *stopAsked > kStopWait) {
      display.logLine("demo: the station did not stop within " + orvane::formatDuration(kStopWait));
      killed = true;
      ::kill(-child.pid, SIGKILL);
    }
  }
  drainOutput(true);
  gather();
  display.show(st);
  display.restore();

  int rc = exitCodeOf(*childStatus);
  std::cout << "demo: the station's command exited with code " << rc << std::endl;
  std::cout << statusSummary(st) << std::endl;
  if (!opt.checkSeconds) return rc;
  if (checkPassed && *checkPassed && (killed || rc != 0)) {
    std::cout << "check: the agent did not stop cleanly (exit code " << rc << (killed ? ", killed" : "") << ")"
              << std::endl;
    return 1;
  }
  return checkPassed && *checkPassed ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  int i = 1;
  for (; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "--data" && i + 1 < argc) {
      opt.data = argv[++i];
    } else if (a == "--listen" && i + 1 < argc) {
      opt.listen = argv[++i];
    } else if (a == "--feed-port" && i + 1 < argc) {
      opt.feedPort = static_cast<uint16_t>(std::atoi(argv[++i]));
    } else if (a == "--check" && i + 1 < argc) {
      opt.checkSeconds = std::atoi(argv[++i]);
      if (*opt.checkSeconds <= 0) {
        std::cerr << "orvane-emu-station: --check needs a number of seconds\n" << kUsage;
        return 2;
      }
    } else if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    } else {
      std::cerr << "orvane-emu-station: unexpected argument " << a << "\n" << kUsage;
      return 2;
    }
  }
  for (; i < argc; ++i) opt.command.emplace_back(argv[i]);
  if (opt.data.empty() || opt.command.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  try {
    return run(opt);
  } catch (const std::exception& e) {
    say(e.what());
    return 1;
  }
}
