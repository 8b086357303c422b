/*
 * Builds a simulated station inside private network and mount namespaces. The entry helpers move
 * or restart the process there and bring the loopback up. StationWorld then bind-mounts its own
 * hosts file and CA bundle, starts a control plane, a plain feed server and a TLS feed server, and
 * writes the agent's configuration and scenario. startAgent runs the agent under the world binary,
 * control sends orders through a FIFO and waits for the world's confirmation in its output, and
 * heartbeat replies take the server config and queued commands under mu_. The Beast parser and
 * receiver-id helpers let tests check what the feed server received.
 */
#include "emu/station_world.h"

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <openssl/sha.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "config/build_settings.h"
#include "control/device.h"

namespace orvane::emu {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Reads errno at call time, so it must run right after the failing call and before anything else
// can change errno.
std::string errnoText(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// The host part of a URL such as "https://orvane.example" or "https://orvane.example:8443/x".
std::string urlHost(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  return std::string(url.substr(0, url.find(':')));
}

std::string nsOf(const std::string& pid, const char* kind) {
  std::error_code ec;
  // The link text names the namespace, and two processes share it exactly when the texts match; on
  // error ec is set and the empty path gives an empty string.
  return fs::read_symlink(fs::path("/proc") / pid / "ns" / kind, ec).string();
}

// The ephemeral port range of this network namespace, set for the lifetime of the object.
class PortRange {
 public:
  // Writing "only only", e.g. "30004 30004", leaves the kernel a single ephemeral port to hand
  // out; the old text is kept for the destructor.
  explicit PortRange(std::uint16_t only) {
    saved_ = readText(kFile);
    writeText(kFile, fmt::format("{} {}\n", only, only));
  }
  // Restores the saved range on scope exit, also when the code in that scope throws.
  ~PortRange() { writeText(kFile, saved_); }
  PortRange(const PortRange&) = delete;
  PortRange& operator=(const PortRange&) = delete;

 private:
  static constexpr const char* kFile = "/proc/sys/net/ipv4/ip_local_port_range";
  std::string saved_;
};

size_t countOf(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  // The search resumes after each match, so matches never overlap: "aaaa" holds "aa" twice.
  for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

bool& enteredPrivateStation() {
  // Set only by settleInPrivateStation and read by inPrivateStation.
  static bool entered = false;
  return entered;
}

}  // namespace

// The test server picks its own port; in this private namespace the only port the system may pick
// is made the feed port while it binds.
std::unique_ptr<FeedServer> feedServerOnFeedPort() {
  std::unique_ptr<FeedServer> s;
  {
    // The range is scoped to this block, so it is restored as soon as the server has bound, even
    // if the constructor throws.
    PortRange only(kFeedPort);
    s = std::make_unique<FeedServer>();
  }
  if (s->port() != kFeedPort) throw std::runtime_error(fmt::format("feed server got port {}, not {}", s->port(), kFeedPort));
  return s;
}

std::string enterPrivateStation() {
  if (geteuid() != 0) return "a private network and mount namespace needs root";
  // Namespaces are per thread: a thread started earlier would stay behind in the machine's.
  DIR* tasks = opendir("/proc/self/task");
  // "." and ".." are skipped; if /proc/self/task cannot be opened the count stays 0 and the call
  // returns the error below.
  int threads = 0;
  if (tasks) {
    while (dirent* e = readdir(tasks))
      if (e->d_name[0] != '.') ++threads;
    closedir(tasks);
  }
  if (threads != 1) return fmt::format("the process already runs {} threads; enter the namespaces first", threads);
  // Once unshare succeeds, the private mount propagation and the loopback are set up by the same
  // code a process started by unshare uses.
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return errnoText("unshare");
  return settleInPrivateStation();
}

std::string runInPrivateStation(int argc, char** argv, const char* insideVar) {
  // The variable is present only in the process that the branch below re-executed, so this is the
  // second run.
  if (std::getenv(insideVar) != nullptr) {
    ::unsetenv(insideVar);  // nothing started from here needs to know
    return settleInPrivateStation();
  }
  if (::geteuid() != 0) return "private network and mount namespaces need root";
  char self[4096];
  // readlink writes no terminator; reading at most 4095 bytes leaves room for the one added next.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return std::string("cannot read /proc/self/exe: ") + std::strerror(errno);
  self[n] = '\0';
  // The re-executed command is unshare with mount and network namespaces and private propagation,
  // then this binary with the original arguments after argv[0]; the nullptr ends the list for
  // execv, and the variable is set first so the new image takes the inside branch.
  std::vector<const char*> args = {"unshare", "-mn", "--propagation", "private", "--", self};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::setenv(insideVar, "1", 1);
  ::execv("/usr/bin/unshare", const_cast<char* const*>(args.data()));
  // execv returns only on failure; the variable is removed again so this process is left as it
  // was.
  const std::string err = std::string("cannot run /usr/bin/unshare: ") + std::strerror(errno);
  ::unsetenv(insideVar);
  return err;
}

std::string settleInPrivateStation() {
  // Making / recursively private first keeps the later bind mounts of hosts and the CA bundle from
  // propagating out of this namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errnoText("make / private");
  // A new network namespace starts with lo down; the datagram socket only serves as a handle for
  // the interface ioctls.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errnoText("socket");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // Flags are read, then written back with IFF_UP added, so no other flag changes.
  int rc = ioctl(fd, SIOCGIFFLAGS, &ifr);
  if (rc == 0) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    rc = ioctl(fd, SIOCSIFFLAGS, &ifr);
  }
  std::string err = rc == 0 ? "" : errnoText("bring lo up");
  close(fd);
  // Records success only; after a failure inPrivateStation falls back to comparing namespaces.
  enteredPrivateStation() = err.empty();
  return err;
}

bool inPrivateStation() {
  if (enteredPrivateStation()) return true;
  // Started inside namespaces by someone else (tests/emu/with-station): process 1 lives in another
  // network namespace, whose name some kernels do not even show from here.
  const std::string mine = nsOf("self", "net"), first = nsOf("1", "net");
  // An unreadable own link counts as not private; an unreadable link for process 1 leaves an own
  // non-empty name different, so it counts as private.
  return !mine.empty() && mine != first;
}

std::vector<std::string> networkHostNames() {
  std::vector<std::string> names;
  for (std::string n : {std::string(build::kNetworkDomain), urlHost(build::kSiteURL), std::string(build::kFeedHost),
                        std::string(build::kTLSFallbackHost)}) {
    // Empty settings and repeats are dropped, keeping the first, so the order is domain, site
    // host, feed host, TLS fallback host.
    if (!n.empty() && std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
  }
  return names;
}

std::vector<TruthFrame> readTruth(const fs::path& file) {
  std::vector<TruthFrame> out;
  std::istringstream in(readText(file));
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    // Parsing without exceptions turns a bad line into a non-object, which is skipped; missing
    // keys default to "" and 0.
    json j = json::parse(line, nullptr, false);
    if (!j.is_object()) continue;
    out.push_back({j.value("hex", ""), j.value("df", 0), j.value("icao", "")});
  }
  return out;
}

std::string BeastFrame::messageHex() const {
  // Bodies start with 6 time bytes and 1 signal byte, so the message begins at index 7: 7 bytes
  // for '2' (14 total) and 14 bytes for '3' (21 total).
  if ((type != '2' && type != '3') || body.size() <= 7) return {};
  std::string hex;
  for (size_t i = 7; i < body.size(); ++i) hex += fmt::format("{:02x}", static_cast<unsigned char>(body[i]));
  return hex;
}

BeastStream parseBeast(std::string_view raw) {
  // Body lengths after the type byte.
  auto bodyLen = [](unsigned char type) -> size_t {
    switch (type) {
      case '1': return 9;
      case '2': return 14;
      case '3': return 21;
      case 0xe3: return 8;
      default: return 0;
    }
  };
  BeastStream out;
  size_t i = 0;
  while (i < raw.size()) {
    // A byte other than 0x1a, or a 0x1a that is the last byte, counts as one stray byte.
    if (static_cast<unsigned char>(raw[i]) != 0x1a || i + 1 >= raw.size()) {
      ++out.strayBytes;
      ++i;
      continue;
    }
    const auto type = static_cast<unsigned char>(raw[i + 1]);
    const size_t want = bodyLen(type);
    // For an unknown type only the 0x1a counts as stray; scanning resumes at the type byte.
    if (want == 0) {
      ++out.strayBytes;
      ++i;
      continue;
    }
    BeastFrame f;
    f.type = static_cast<char>(type);
    size_t j = i + 2;
    // j walks the raw bytes while body counts unescaped ones, so each doubled 0x1a moves j two
    // places for one body byte.
    while (f.body.size() < want && j < raw.size()) {
      if (static_cast<unsigned char>(raw[j]) == 0x1a) {
        // Inside a frame 0x1a comes doubled; a single one starts the next frame.
        if (j + 1 >= raw.size()) break;
        if (static_cast<unsigned char>(raw[j + 1]) != 0x1a) break;
        ++j;
      }
      f.body += raw[j++];
    }
    if (f.body.size() < want) {
      // The stream counts as cut when it ran out, or when only a lone 0x1a remains that could be
      // half of a doubled pair; the partial frame is then not counted as stray.
      if (j >= raw.size() || (j + 1 >= raw.size() && static_cast<unsigned char>(raw[j]) == 0x1a)) {
        out.cutShort = true;
        break;
      }
      // A frame broken off by the next one: its bytes count as stray.
      out.strayBytes += j - i;
      i = j;
      continue;
    }
    out.frames.push_back(std::move(f));
    i = j;
  }
  return out;
}

std::string receiverIdFrame(const std::array<std::uint8_t, 8>& id) {
  // The two marker bytes are never doubled, only id bytes, so an id holding one 0x1a gives an
  // 11-byte frame.
  std::string f = "\x1a\xe3";
  for (std::uint8_t b : id) {
    f += static_cast<char>(b);
    if (b == 0x1a) f += static_cast<char>(b);
  }
  return f;
}

std::array<std::uint8_t, 8> expectedReceiverId(std::string_view deviceID, std::string_view key) {
  const std::string text = std::string(deviceID) + "|" + std::string(key);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::array<std::uint8_t, 8> id{};
  // Only the first 8 of the 32 digest bytes are kept.
  std::memcpy(id.data(), digest, id.size());
  return id;
}

std::string receiverIdText(const std::array<std::uint8_t, 8>& id) {
  std::string hex;
  for (size_t i = 0; i < id.size(); ++i) {
    // Dashes before bytes 4 and 6 give 8, 4 and 4 digits: 00112233-4455-6677.
    if (i == 4 || i == 6) hex += '-';
    hex += fmt::format("{:02x}", id[i]);
  }
  return hex;
}

StationWorld::StationWorld(Options opts)
    : opts_(std::move(opts)), ca_(TestCA::create("Orvane Station Test CA")), decoders_(opts_.decoders) {
  if (geteuid() != 0) throw std::runtime_error("the station world needs root");
  if (!inPrivateStation())
    throw std::runtime_error("the station world must run in a private network namespace (enterPrivateStation)");

  // Name resolution and trust as a station has them, for every process started from here on.
  const std::string tlsFeedHost(build::kTLSFallbackHost);
  std::string hosts = "127.0.0.1 localhost\n127.0.0.1";
  for (const std::string& n : networkHostNames()) {
    if (n != tlsFeedHost) hosts += " " + n;
  }
  hosts += fmt::format("\n{} {}", kTLSFeedAddress, tlsFeedHost);
  hosts += "\n::1 localhost ip6-localhost ip6-loopback\n";
  writeText(dir_ / "hosts", hosts);
  mountOver(dir_ / "hosts", "/etc/hosts");
  const fs::path systemBundle = "/etc/ssl/certs/ca-certificates.crt";
  // The system bundle is read before the mount hides it, and the copy with the test CA appended is
  // bound over it.
  writeText(dir_ / "ca-bundle.crt", readText(systemBundle) + "\n" + ca_.caCertPem());
  mountOver(dir_ / "ca-bundle.crt", systemBundle);

  ControlPlane::Options cpo;
  cpo.listen = fmt::format("127.0.0.1:{}", kControlPlanePort);
  cpo.ca = &ca_;
  cp_ = std::make_unique<ControlPlane>(cpo);
  cp_->script(kRegisterPath, {Reply::registered(opts_.deviceID, opts_.token)});
  // The handler shares mu_ with setServerConfig and queueCommand; clearing the list after sending
  // makes each queued command go out in one reply only.
  cp_->handle(kTelemetryPath, [this](const RecordedRequest&) {
    std::lock_guard lk(mu_);
    json reply = {{"config", opts_.serverConfig}};
    if (!pendingCommands_.empty()) {
      reply["commands"] = pendingCommands_;
      pendingCommands_.clear();
    }
    return Reply::json(reply);
  });
  feed_ = feedServerOnFeedPort();
  FeedServer::Options tlsFeed;
  // The certificate is issued for the fallback host name, which the hosts file points at
  // kTLSFeedAddress.
  tlsFeed.tls = ca_.issue({tlsFeedHost});
  tlsFeed.bindAddress = kTLSFeedAddress;
  tlsFeed.port = kTLSFeedPort;
  tlsFeed_ = std::make_unique<FeedServer>(tlsFeed);

  // The station's data folder and configuration.
  fs::create_directories(dataDir());
  json cfg = {{"server", build::kSiteURL}, {"decoder_dir", decoders_.dir().string()}};
  // Keys in agentConfig override the defaults, and under merge-patch rules a null value removes a
  // default key.
  cfg.merge_patch(opts_.agentConfig);
  writeText(configPath(), cfg.dump(2) + "\n");
  if (opts_.consent) {
    fs::create_directories(consentFile().parent_path());
    writeText(consentFile(), json{{"choice", *opts_.consent}}.dump() + "\n");
  }

  json scenario = {
      {"devices", opts_.devices}, {"events", json::array()}, {"power", opts_.power}, {"modprobe", opts_.modprobe}};
  for (json& d : scenario["devices"]) {
    // operator[] inserts a null samples key into a device without one; the erase below removes it
    // again along with explicit nulls.
    json& s = d["samples"];
    if (s.is_object() && s.value("generator", "") == "modes") {
      if (!s.contains("args")) s["args"] = json::object();
      // Only "modes" generators get a truth path, and only when their args do not name one.
      if (!s["args"].contains("truth")) s["args"]["truth"] = truthFile(d.value("name", "")).string();
    }
    if (s.is_null()) d.erase("samples");
  }
  writeText(scenarioFile(), scenario.dump(2) + "\n");
}

StationWorld::~StationWorld() {
  // The agent goes first so nothing still uses the servers; mounts are detached lazily in reverse
  // order of creation.
  agent_.reset();  // kills the world and, with it, the agent and its decoders
  feed_.reset();
  tlsFeed_.reset();
  cp_.reset();
  for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
}

void StationWorld::mountOver(const fs::path& source, const fs::path& target) {
  if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
    throw std::runtime_error(errnoText("bind " + source.string() + " over " + target.string()));
  // A target is recorded only after a successful bind, so the destructor undoes only real mounts.
  mounts_.push_back(target);
}

fs::path StationWorld::truthFile(std::string_view device) const {
  return dir_.path() / fmt::format("{}.truth.jsonl", device);
}

void StationWorld::startAgent() {
  if (agent_) throw std::runtime_error("the agent is already started");
  // The world binary takes its own options and the scenario, then after "--" the optional wrapper,
  // the agent binary and the agent's arguments.
  std::vector<std::string> args = {"--lib-dir", ORVANE_EMU_LIB_DIR, "--control", (dir_ / "control").string(),
                                   scenarioFile().string(), "--"};
  args.insert(args.end(), opts_.agentWrapper.begin(), opts_.agentWrapper.end());
  args.insert(args.end(), {ORVANE_AGENT_BIN, "--config", configPath().string()});
  if (opts_.consent) args.insert(args.end(), {"--consent-file", consentFile().string()});
  args.insert(args.end(), opts_.agentArgs.begin(), opts_.agentArgs.end());
  // Whatever the agent derives from the system's data folder stays in this world.
  agent_ = std::make_unique<ChildProcess>(ORVANE_EMU_WORLD_BIN, args,
                                          std::vector<std::string>{
                                              "ProgramData=" + (dir_ / "ProgramData").string(),
                                              "DBUS_SYSTEM_BUS_ADDRESS=" +
                                                  (opts_.systemBus.empty()
                                                       ? "unix:path=" + (dir_ / "no-system-bus").string()
                                                       : opts_.systemBus)});
}

void StationWorld::restartAgent() {
  // waitExit with zero time only polls, so a restart requires the last agent to have ended; the
  // confirmation count starts over for the new process's output.
  if (agent_ && !agent_->waitExit(std::chrono::milliseconds(0))) throw std::runtime_error("the agent still runs");
  agent_.reset();
  controlConfirmed_ = 0;
  startAgent();
}

ChildProcess& StationWorld::agent() {
  if (!agent_) throw std::runtime_error("the agent is not started");
  return *agent_;
}

void StationWorld::control(std::string_view line) {
  ChildProcess& a = agent();
  const fs::path fifo = dir_ / "control";
  // The world makes the FIFO once it is set up, before it starts the agent.
  for (int i = 0; i < 600 && !fs::exists(fifo); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // With O_NONBLOCK, opening a FIFO that no reader holds fails at once instead of blocking.
  int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw std::runtime_error(errnoText("open " + fifo.string()));
  const std::string text = std::string(line) + "\n";
  const ssize_t n = write(fd, text.data(), text.size());
  close(fd);
  if (n != static_cast<ssize_t>(text.size())) throw std::runtime_error(errnoText("write " + fifo.string()));
  // Confirmations are numbered in order: the third order waits until its output holds three
  // confirmation lines.
  const size_t want = ++controlConfirmed_;
  // The world answers within its next pass (a second at most); the limit is for a loaded machine.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (countOf(a.output(), "orvane-emu-world: control: ") < want) {
    if (std::chrono::steady_clock::now() >= until)
      throw std::runtime_error("the world did not confirm \"" + std::string(line) + "\"");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The answer to this order is the want-th one.
  const std::string out = a.output();
  const std::string_view prefix = "orvane-emu-world: control: ";
  size_t at = out.find(prefix);
  for (size_t i = 1; i < want; ++i) at = out.find(prefix, at + prefix.size());
  const size_t from = at + prefix.size();
  // Without a newline yet, substr takes the rest of the output.
  const std::string answer = out.substr(from, out.find('\n', from) - from);
  // The world echoes the order on success; any other text is its error.
  if (answer != line) throw std::runtime_error("the world did not do \"" + std::string(line) + "\": " + answer);
}

void StationWorld::plug(std::string_view device) { control("plug " + std::string(device)); }
void StationWorld::unplug(std::string_view device) { control("unplug " + std::string(device)); }

void StationWorld::setServerConfig(json config) {
  std::lock_guard lk(mu_);
  opts_.serverConfig = std::move(config);
}

long long StationWorld::queueCommand(std::string cmd, json args) {
  std::lock_guard lk(mu_);
  // IDs start at 1 and grow with each queued command in this world.
  const long long id = nextCommandID_++;
  pendingCommands_.push_back({{"id", id}, {"cmd", std::move(cmd)}, {"args", std::move(args)}});
  return id;
}

std::vector<json> StationWorld::heartbeats() const {
  std::vector<json> out;
  // An unparsable body stays in the list as a discarded value, so positions match the order of
  // requests.
  for (const RecordedRequest& r : cp_->requests(kTelemetryPath)) out.push_back(json::parse(r.body, nullptr, false));
  return out;
}

std::optional<json> StationWorld::waitForHeartbeat(const std::function<bool(const json&)>& pred,
                                                   std::chrono::milliseconds limit, size_t after) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::optional<json> last;
  // Heartbeats before `after` are never tested; last holds the newest one examined, so nullopt
  // means none arrived after `after`.
  size_t seen = after;
  for (;;) {
    std::vector<json> beats = heartbeats();
    for (; seen < beats.size(); ++seen) {
      last = beats[seen];
      if (pred(beats[seen])) return beats[seen];
    }
    if (std::chrono::steady_clock::now() >= until) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::vector<pid_t> StationWorld::processesNamed(std::string_view comm) {
  std::vector<pid_t> out;
  const std::string myNet = nsOf("self", "net");
  DIR* dir = opendir("/proc");
  if (!dir) return out;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    // Only all-digit names of /proc are processes; strtol leaves end at the first non-digit.
    if (*end != '\0' || pid <= 0) continue;
    std::string name = readText(fs::path("/proc") / e->d_name / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    // comm ends with a newline, removed above; processes in other network namespaces are ignored.
    if (name != comm || nsOf(e->d_name, "net") != myNet) continue;
    // A zombie has ended; only its parent has not looked yet.
    const std::string stat = readText(fs::path("/proc") / e->d_name / "stat");
    const size_t close = stat.rfind(')');
    // The state follows ") " after the name; rfind is used because the name itself may contain
    // ')'.
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
    out.push_back(static_cast<pid_t>(pid));
  }
  closedir(dir);
  return out;
}

}  // namespace orvane::emu
