// A stand-in for readsb in tests: takes readsb's command line as the agent gives it, serves a
// recorded stream of Mode S messages as Beast frames and "MSG," lines on its output ports, and
// writes stats.json. How each run behaves comes from the control file beside it (see
// emu/decoder_world.h).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "emu/fake_decoders/fake_common.h"
#include "emu/fake_decoders/fake_runtime.h"

namespace {

using orvane::emu::fake::Runtime;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// A client that does not read is dropped once this much is waiting for it.
constexpr size_t kMaxPending = 1 << 20;

// The defaults are readsb's usual ports, 30005 for Beast and 30003 for BaseStation; a port of 0
// turns that listener off in Server::run. jsonEvery 0 means no --write-json-every was given.
struct Options {
  std::string deviceType;
  std::optional<uint32_t> device;
  bool net = false;
  std::string bindAddress = "0.0.0.0";
  int beastPort = 30005;
  int sbsPort = 30003;
  std::string gain;
  std::string jsonDir;
  int jsonEvery = 0;
};

// Accepts 0 to 65535 written as at most 5 digits; it also checks device indexes and the JSON
// interval, so those share that range.
std::optional<int> parsePort(const std::string& s) {
  if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  int v = std::stoi(s);
  if (v > 65535) return std::nullopt;
  return v;
}

// Only what the agent gives readsb is understood; anything else is refused, as readsb refuses
// options it does not know.
std::optional<Options> parseArgs(const std::vector<std::string>& argv) {
  Options o;
  // Options that take a value; anything outside this set and kFlags is refused.
  static const std::set<std::string> kWithValue = {"--device-type",     "--device",       "--net-bind-address",
                                                   "--net-bo-port",     "--net-sbs-port", "--gain",
                                                   "--write-json",      "--write-json-every"};
  static const std::set<std::string> kFlags = {"--net", "--quiet"};
  auto fail = [](const std::string& msg) {
    Runtime::line(2, "readsb: " + msg);
    Runtime::line(2, "Try `readsb --help' or `readsb --usage' for more information.");
    return std::nullopt;
  };
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    // --quiet is accepted and has no effect.
    if (kFlags.count(a)) {
      if (a == "--net") o.net = true;
      continue;
    }
    if (!kWithValue.count(a)) return fail("unrecognized option '" + a + "'");
    if (i + 1 >= argv.size()) return fail("option '" + a + "' requires an argument");
    const std::string& v = argv[++i];
    if (a == "--device-type") {
      o.deviceType = v;
    } else if (a == "--device") {
      auto n = parsePort(v);
      if (!n) return fail("invalid device index '" + v + "'");
      o.device = static_cast<uint32_t>(*n);
    } else if (a == "--net-bind-address") {
      o.bindAddress = v;
    } else if (a == "--net-bo-port" || a == "--net-sbs-port") {
      auto p = parsePort(v);
      if (!p) return fail("invalid port '" + v + "' for " + a);
      (a == "--net-bo-port" ? o.beastPort : o.sbsPort) = *p;
    } else if (a == "--gain") {
      o.gain = v;
    } else if (a == "--write-json") {
      o.jsonDir = v;
    } else if (a == "--write-json-every") {
      auto n = parsePort(v);
      // An interval of zero is refused, so jsonEvery is either 0 (not given) or at least 1 second.
      if (!n || *n == 0) return fail("invalid interval '" + v + "'");
      o.jsonEvery = *n;
    }
  }
  // Only an unset or "rtlsdr" device type is accepted.
  if (!o.deviceType.empty() && o.deviceType != "rtlsdr") return fail("unknown device type '" + o.deviceType + "'");
  return o;
}

// Opens a non-blocking IPv4 listener and returns its fd, or -1 after a readsb-style message on
// standard error. The address must be a dotted quad, because a host name fails inet_pton.
int listenOn(const std::string& address, int port, const char* what) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
    // errno is saved first because close may overwrite it.
    int err = errno;
    ::close(fd);
    char msg[200];
    std::snprintf(msg, sizeof msg, "Error opening the listening port %d (%s): %s", port, what, std::strerror(err));
    Runtime::line(2, msg);
    return -1;
  }
  return fd;
}

// Emits 0x1a, then '2' for a 7-byte frame or '3' for a 14-byte one. The body is a 6-byte
// timestamp, one signal byte and the message, with every 0x1a in it doubled.
std::string beastFrame(const std::vector<uint8_t>& msg, uint64_t ticks, uint8_t signal) {
  std::string raw;
  // The 48-bit timestamp is written most significant byte first.
  for (int i = 5; i >= 0; --i) raw += static_cast<char>((ticks >> (8 * i)) & 0xFF);
  raw += static_cast<char>(signal);
  raw.append(msg.begin(), msg.end());
  std::string out = "\x1a";
  out += msg.size() == 14 ? '3' : '2';
  for (char c : raw) {
    out += c;
    // Doubling lets a reader tell a data byte 0x1a from the start of a frame: ticks 0x1a give
    // ...00 1a 1a on the wire.
    if (c == '\x1a') out += c;
  }
  return out;
}

// The BaseStation line of a message: identification (MSG,1 with the callsign), airborne position
// (MSG,3 with the altitude) or any other (MSG,8).
std::string sbsLine(const std::vector<uint8_t>& msg) {
  char icao[7] = "";
  // The ICAO address is bytes 1 to 3; a shorter message leaves the field empty.
  if (msg.size() >= 4) std::snprintf(icao, sizeof icao, "%02X%02X%02X", msg[1], msg[2], msg[3]);
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char date[16], tod[16];
  std::strftime(date, sizeof date, "%Y/%m/%d", &tm);
  std::strftime(tod, sizeof tod, "%H:%M:%S.000", &tm);
  int type = 8;
  std::string callsign, altitude;
  // The top 5 bits of byte 0 are the downlink format. Only 14-byte DF17 messages are decoded:
  // their 56-bit ME field is bytes 4 to 10, and its top 5 bits are the type code.
  if (msg.size() == 14 && (msg[0] >> 3) == 17) {
    uint64_t me = 0;
    for (int i = 0; i < 7; ++i) me = (me << 8) | msg[4 + i];
    int tc = static_cast<int>(me >> 51);
    if (tc >= 1 && tc <= 4) {
      type = 1;
      static const char* kAlphabet = "#ABCDEFGHIJKLMNOPQRSTUVWXYZ##### ###############0123456789######";
      // Eight 6-bit character codes are taken from ME bits 47 down to 0, each looked up in
      // kAlphabet; trailing spaces are then trimmed.
      for (int i = 0; i < 8; ++i) callsign += kAlphabet[(me >> (42 - 6 * i)) & 0x3F];
      while (!callsign.empty() && callsign.back() == ' ') callsign.pop_back();
    } else if (tc >= 9 && tc <= 18) {
      type = 3;
      auto alt = static_cast<uint32_t>((me >> 36) & 0xFFF);
      // The 12-bit altitude field drops its bit 4 to give an 11-bit count n, then feet = n*25 -
      // 1000: n = 1040 gives 25000.
      uint32_t n = ((alt & 0xFE0) >> 1) | (alt & 0xF);
      altitude = std::to_string(static_cast<int>(n) * 25 - 1000);
    }
  }
  char line[256];
  // Fields after the altitude stay empty, and each line ends in CRLF.
  std::snprintf(line, sizeof line, "MSG,%d,1,1,%s,1,%s,%s,%s,%s,%s,%s,,,,,,,,,,0\r\n", type, icao, date, tod, date, tod,
                callsign.c_str(), altitude.c_str());
  return line;
}

// Wall-clock seconds for stats.json; every schedule in this file uses the steady clock instead.
double unixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// pending holds bytes the socket has not yet taken; beast chooses which of the two formats the
// client receives.
struct Client {
  int fd;
  bool beast;
  std::string pending;
};

// Runs on one thread: run alternates the timed frame and stats work with poll, which accepts,
// reads and flushes clients.
class Server {
 public:
  Server(Runtime& rt, Options o) : rt_(rt), o_(std::move(o)) {
    // Only string entries are taken from "frames", and only those that decode to 7 or 14 bytes are
    // kept, so malformed hex is dropped.
    json frames = rt.behaviour().value("frames", json::array());
    std::vector<std::string> hex;
    if (frames.is_array())
      for (const json& f : frames)
        if (f.is_string()) hex.push_back(f.get<std::string>());
    if (hex.empty()) hex = orvane::emu::fake::builtinFrames();
    for (const std::string& h : hex) {
      auto bytes = orvane::emu::fake::fromHex(h);
      if (bytes.size() == 7 || bytes.size() == 14) frames_.push_back(std::move(bytes));
    }
    frameEvery_ = std::chrono::milliseconds(std::max<int64_t>(1, rt.ms("frame_interval_ms", 50)));
    statsEvery_ = std::chrono::milliseconds(
        std::max<int64_t>(1, rt.ms("stats_every_ms", o_.jsonEvery > 0 ? o_.jsonEvery * 1000 : 10000)));
    // Applied to each stats document as a JSON merge patch.
    statsPatch_ = rt.behaviour().value("stats_patch", json());
  }

  // Returns 1 only when a listener cannot be opened; otherwise it loops forever.
  int run() {
    if (o_.net) {
      if (o_.beastPort != 0 && (beastFd_ = listenOn(o_.bindAddress, o_.beastPort, "Beast TCP output")) < 0) return 1;
      if (o_.sbsPort != 0 && (sbsFd_ = listenOn(o_.bindAddress, o_.sbsPort, "Basestation TCP output")) < 0) return 1;
    }
    // A hung readsb listens and accepts but sends nothing and writes nothing.
    bool sending = !rt_.hang() && !frames_.empty();
    bool writing = !rt_.hang() && !o_.jsonDir.empty();
    auto nextFrame = start_ + frameEvery_;
    auto nextStats = start_ + statsEvery_;
    // A readsb whose output stops (a wedged receiver) keeps running and keeps its clients.
    const auto silentAfter = rt_.silentAfter();
    const bool fallsSilent = silentAfter.has_value();
    // silentFrom is only read when fallsSilent is true.
    const Clock::time_point silentFrom = start_ + silentAfter.value_or(std::chrono::milliseconds(0));
    for (;;) {
      auto now = Clock::now();
      if (fallsSilent && now >= silentFrom) {
        sending = false;
        writing = false;
      }
      if (sending && now >= nextFrame) {
        sendFrame();
        nextFrame += frameEvery_;
        if (nextFrame < now) nextFrame = now + frameEvery_;  // never a burst after a stall
      }
      if (writing && now >= nextStats) {
        writeStats();
        nextStats += statsEvery_;
        // As with frames, a late stats write resets the schedule rather than catching up.
        if (nextStats < now) nextStats = now + statsEvery_;
      }
      auto wakeAt = now + std::chrono::seconds(1);
      if (sending) wakeAt = std::min(wakeAt, nextFrame);
      if (writing) wakeAt = std::min(wakeAt, nextStats);
      // Sleeps until the earliest due time plus 1 ms so poll does not wake just short of it,
      // clamped to 0 to 1000 ms. A frame due in 49.6 ms gives 49 + 1 = 50.
      int timeout = static_cast<int>(std::clamp<int64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - Clock::now()).count() + 1, 0, 1000));
      poll(timeout);
    }
  }

 private:
  // Listeners come first, then one entry per client in clients_ order, so fds[i] maps to
  // clients_[i - firstClient]. POLLOUT is only asked for when bytes are pending.
  void poll(int timeoutMs) {
    std::vector<pollfd> fds;
    if (beastFd_ >= 0) fds.push_back({beastFd_, POLLIN, 0});
    if (sbsFd_ >= 0) fds.push_back({sbsFd_, POLLIN, 0});
    size_t firstClient = fds.size();
    for (const Client& c : clients_)
      fds.push_back({c.fd, static_cast<short>(POLLIN | (c.pending.empty() ? 0 : POLLOUT)), 0});
    // A timeout or a poll error leaves all state as it was.
    if (::poll(fds.data(), fds.size(), timeoutMs) <= 0) return;
    for (size_t i = 0; i < firstClient; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      // The listeners are non-blocking, so this accepts until none are left. Each client's format
      // follows the listener it came in on.
      for (;;) {
        int c = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0) break;
        clients_.push_back({c, fds[i].fd == beastFd_, {}});
        rt_.add("clients");
      }
    }
    std::vector<int> gone;
    for (size_t i = firstClient; i < fds.size(); ++i) {
      Client& c = clients_[i - firstClient];
      // Incoming bytes are read and discarded; end of stream or a hard error marks the client for
      // dropping.
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[4096];
        ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
          gone.push_back(c.fd);
          continue;
        }
      }
      if (!flush(c)) gone.push_back(c.fd);
    }
    // Dropping waits until after the loop so that clients_ keeps lining up with fds.
    drop(gone);
  }

  // False when the client is to be dropped.
  bool flush(Client& c) {
    while (!c.pending.empty()) {
      ssize_t n = ::send(c.fd, c.pending.data(), c.pending.size(), MSG_NOSIGNAL);
      if (n < 0) return errno == EAGAIN || errno == EINTR;
      c.pending.erase(0, static_cast<size_t>(n));
    }
    return true;
  }

  // Closes each fd and removes the client that owns it.
  void drop(const std::vector<int>& fds) {
    for (int fd : fds) {
      ::close(fd);
      std::erase_if(clients_, [fd](const Client& c) { return c.fd == fd; });
    }
  }

  void sendFrame() {
    // Goes round the frames in order; next_ is advanced here.
    const auto& msg = frames_[next_++ % frames_.size()];
    auto ticks = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start_).count() * 12 / 1000);
    // The signal byte varies with next_ over 0x40 to 0xBF.
    std::string beast = beastFrame(msg, ticks, static_cast<uint8_t>(0x40 + next_ % 0x80));
    std::string sbs = sbsLine(msg);
    // messages_ counts every frame generated, even with no clients connected.
    ++messages_;
    std::vector<int> gone;
    for (Client& c : clients_) {
      c.pending += c.beast ? beast : sbs;
      if (c.beast) rt_.add("frames_sent");
      // A client more than 1 MiB behind, or whose socket failed, is dropped.
      if (c.pending.size() > kMaxPending || !flush(c)) gone.push_back(c.fd);
    }
    drop(gone);
  }

  // Numbers are derived from elapsed time and messages_: samples assume 2.4 million per second, so
  // 10 s gives 24000000.
  void writeStats() {
    double now = unixNow();
    double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
    // The wall-clock time of server start.
    double startUnix = now - elapsed;
    auto msgs = static_cast<int64_t>(messages_);
    auto samples = static_cast<int64_t>(elapsed * 2400000);
    json local = {{"samples_processed", samples},
                  {"samples_dropped", 0},
                  {"samples_lost", 0},
                  {"modes", msgs},
                  {"accepted", json::array({msgs, 0})},
                  {"signal", -18.4},
                  {"noise", -33.9},
                  {"peak_signal", -2.7},
                  {"strong_signals", 0}};
    std::optional<double> gain;
    // The gain is used only when the whole string parses as a non-negative number; "auto" or "-10"
    // give the default 43.9.
    try {
      size_t used = 0;
      double g = std::stod(o_.gain, &used);
      if (used == o_.gain.size() && g >= 0) gain = g;
    } catch (const std::exception&) {
    }
    json doc = {{"now", now},
                {"gain_db", gain.value_or(43.9)},
                {"estimated_ppm", 0.4},
                {"aircraft_with_pos", 3},
                {"aircraft_without_pos", 0},
                {"last1min",
                 {{"start", std::max(startUnix, now - 60)},
                  {"end", now},
                  {"messages", msgs},
                  {"messages_valid", msgs},
                  {"position_count_total", msgs * 2 / 3},
                  {"local", local}}},
                {"total", {{"start", startUnix}, {"end", now}, {"messages", msgs}, {"local", local}}}};
    // The patch can overwrite any field, or remove one by setting it to null.
    if (!statsPatch_.is_null()) doc.merge_patch(statsPatch_);
    std::string path = o_.jsonDir + "/stats.json";
    // Writing to a temporary file and renaming it means a reader never sees half a file. A failed
    // write leaves the old stats.json and the counter untouched.
    std::string tmp = path + ".tmp";
    {
      std::ofstream out(tmp, std::ios::trunc);
      out << doc.dump(1);
      if (!out) return;
    }
    if (std::rename(tmp.c_str(), path.c_str()) == 0) rt_.add("stats_written");
  }

  Runtime& rt_;
  Options o_;
  std::vector<std::vector<uint8_t>> frames_;
  std::chrono::milliseconds frameEvery_{50}, statsEvery_{10000};
  json statsPatch_;
  // Every schedule and timestamp is measured from this moment of construction.
  Clock::time_point start_ = Clock::now();
  int beastFd_ = -1, sbsFd_ = -1;
  std::vector<Client> clients_;
  size_t next_ = 0;
  uint64_t messages_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Runtime rt("readsb", argc, argv);
  if (rt.version()) rt.runVersion("readsb version: 3.14.1601 (fake)");
  auto opts = parseArgs(rt.argv());
  // Exit code 64 on a command line that is not accepted.
  if (!opts) rt.exit(64);
  rt.start();
  // Device 0 when --device is absent.
  uint32_t device = opts->device.value_or(0);
  rt.openReceiverIfAsked(device, "rtlsdr: error opening the RTLSDR device #" + std::to_string(device));
  Server server(rt, *opts);
  rt.exit(server.run());
}
