#include "config/config.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <regex>
#include <set>
#include <system_error>

#include "config/build_settings.h"
#include "platform/system.h"
#include "util/clock.h"
#include "util/format.h"
#include "util/log.h"
#include "util/state_file.h"
#include "util/strings.h"

namespace orvane {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDefaultRole = "auto";

// The keys of the file that the record reads; any other key is kept as it is.
constexpr std::string_view kKnownKeys[] = {
    "install_source", "device_id", "token", "org_name", "user_email", "server", "feed",
    "local_beast", "decoder_dir", "vdl2_feed", "local_vdl2", "gain", "gain_1090", "decoder_1090",
    "decoder_978", "default_role", "vdl2_freqs", "roles", "local_roles", "autogain_params",
    "telemetry_interval_s"};

bool knownKey(std::string_view key) {
  for (std::string_view k : kKnownKeys) {
    if (k == key) return true;
  }
  return false;
}

// The file is read again and again by some (the wait for a confirmed feed polls it): what is wrong
// with it is told once per file and finding.
void logOncePerFile(const fs::path& path, const std::string& line) {
  static std::mutex mu;
  static auto* told = new std::set<std::string>();
  {
    std::lock_guard lk(mu);
    if (!told->insert(path.string() + "\n" + line).second) return;
  }
  logLine(line);
}

constexpr size_t kBrokenCopiesKept = 3;
constexpr const char* kBrokenSuffix = ".broken-";

// The string value of `"key": "..."` in a text that may be cut off anywhere: only a value whose
// closing quote is there and that holds no escapes counts.
std::string scanStringValue(std::string_view text, std::string_view key) {
  const std::string needle = "\"" + std::string(key) + "\"";
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
    size_t i = at + needle.size();
    auto skipSpace = [&] {
      while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
    };
    skipSpace();
    if (i >= text.size() || text[i] != ':') continue;
    ++i;
    skipSpace();
    if (i >= text.size() || text[i] != '"') continue;
    const size_t start = ++i;
    const size_t end = text.find_first_of("\"\\", start);
    if (end == std::string_view::npos || text[end] != '"') return {};
    return std::string(text.substr(start, end - start));
  }
  return {};
}

// Whether the text of "agent.json" is a configuration the agent can read as such.
bool readableConfig(std::string_view text) {
  auto doc = parseJson(text);
  if (!doc || !doc->is_object()) return false;
  const auto id = getString(*doc, "device_id").value_or("");
  const auto token = getString(*doc, "token").value_or("");
  return (id.empty() || validDeviceID(id)) && (token.empty() || validToken(token));
}

// "2026-03-01T10-20-30Z": an RFC 3339 UTC time with no colons, fit for a file name anywhere.
std::string fileTimeStamp(SysTime t) {
  std::string s = formatRFC3339(t);
  for (char& c : s) {
    if (c == ':') c = '-';
  }
  return s;
}

// A plain decimal number ("40", "-0", "49.6", ".5"); exponents and other forms are refused.
std::optional<double> parseDecimal(std::string_view s) {
  static const std::regex decimal(R"(^[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)$)");
  if (!std::regex_match(s.begin(), s.end(), decimal)) return std::nullopt;
  if (s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string executableDir() {
  const fs::path exe = executablePath();
  if (exe.empty()) return {};
  return exe.parent_path().string();
}

std::vector<DongleRole> readRoles(const Json& doc, std::string_view key) {
  const Json* list = jsonField(doc, key);
  if (list == nullptr || !list->is_array()) return {};
  std::vector<DongleRole> out;
  for (const Json& item : *list) {
    // A list with an item that is not a record is the wrong type as a whole.
    if (!item.is_object()) return {};
    out.push_back({getString(item, "serial").value_or(""), getString(item, "role").value_or("")});
  }
  return out;
}

OrderedJson rolesJson(const std::vector<DongleRole>& roles) {
  OrderedJson out = OrderedJson::array();
  for (const auto& r : roles) {
    OrderedJson item;
    item["serial"] = r.Serial;
    item["role"] = r.Role;
    out.push_back(std::move(item));
  }
  return out;
}

// Whole numbers are written without a fraction ("3", not "3.0"), as the file has always had them.
OrderedJson numberJson(double v) {
  if (std::isfinite(v) && std::trunc(v) == v && std::fabs(v) < 9007199254740992.0) {
    return static_cast<std::int64_t>(v);
  }
  return v;
}

}  // namespace

const std::vector<std::string>& defaultVDL2Freqs() {
  static const std::vector<std::string> freqs = {"136650000", "136700000", "136725000", "136750000", "136775000",
                                                 "136800000", "136825000", "136875000", "136975000"};
  return freqs;
}

std::string defaultServerURL() { return build::kSiteURL; }
std::string defaultFeedAddr() { return std::string(build::kFeedHost) + ":30004"; }
std::string defaultVDL2FeedAddr() { return std::string(build::kFeedHost) + ":5552"; }

// ---- DeviceConfig ----

DeviceConfig::DeviceConfig(const DeviceConfig& o) {
  std::shared_lock lock(o.mu_);
  copyFields(o);
}

DeviceConfig& DeviceConfig::operator=(const DeviceConfig& o) {
  if (this == &o) return *this;
  // Copy out first so the two locks are never held together.
  DeviceConfig snapshot(o);
  std::unique_lock lock(mu_);
  copyFields(snapshot);
  return *this;
}

void DeviceConfig::copyFields(const DeviceConfig& o) {
  InstallSource = o.InstallSource;
  DeviceID = o.DeviceID;
  Token = o.Token;
  OrgName = o.OrgName;
  UserEmail = o.UserEmail;
  Server = o.Server;
  Feed = o.Feed;
  LocalBeast = o.LocalBeast;
  DecoderDir = o.DecoderDir;
  VDL2Feed = o.VDL2Feed;
  LocalVDL2 = o.LocalVDL2;
  Gain = o.Gain;
  Gain1090 = o.Gain1090;
  Decoder1090 = o.Decoder1090;
  Decoder978 = o.Decoder978;
  DefaultRole = o.DefaultRole;
  VDL2Freqs = o.VDL2Freqs;
  Roles = o.Roles;
  LocalRoles = o.LocalRoles;
  AutogainParams = o.AutogainParams;
  TelemetryIntervalS = o.TelemetryIntervalS;
  path_ = o.path_;
  unknownKeys_ = o.unknownKeys_;
}

OrderedJson DeviceConfig::toJson() const {
  OrderedJson j = OrderedJson::object();
  putIfNotEmpty(j, "install_source", InstallSource);
  j["device_id"] = DeviceID;
  j["token"] = Token;
  putIfNotEmpty(j, "org_name", OrgName);
  putIfNotEmpty(j, "user_email", UserEmail);
  j["server"] = Server;
  j["feed"] = Feed;
  j["local_beast"] = LocalBeast;
  putIfNotEmpty(j, "decoder_dir", DecoderDir);
  putIfNotEmpty(j, "vdl2_feed", VDL2Feed);
  putIfNotEmpty(j, "local_vdl2", LocalVDL2);
  putIfNotEmpty(j, "gain", Gain);
  putIfNotEmpty(j, "gain_1090", Gain1090);
  putIfNotEmpty(j, "decoder_1090", Decoder1090);
  putIfNotEmpty(j, "decoder_978", Decoder978);
  putIfNotEmpty(j, "default_role", DefaultRole);
  if (!VDL2Freqs.empty()) j["vdl2_freqs"] = VDL2Freqs;
  if (!Roles.empty()) j["roles"] = rolesJson(Roles);
  if (!LocalRoles.empty()) j["local_roles"] = rolesJson(LocalRoles);
  if (!AutogainParams.empty()) {
    OrderedJson params = OrderedJson::object();
    for (const auto& [k, v] : AutogainParams) params[k] = numberJson(v);
    j["autogain_params"] = std::move(params);
  }
  putIfNotZero(j, "telemetry_interval_s", TelemetryIntervalS);
  // What a newer version (or the owner) put in the file stays in it.
  for (const auto& [key, value] : unknownKeys_.items()) {
    if (!j.contains(key)) j[key] = value;
  }
  return j;
}

Error DeviceConfig::Save() const {
  if (path_.empty()) return Error::make("save configuration: no file path");
  if (Error err = ensureFolder(path_.parent_path())) return err;
  std::lock_guard saving(saveMu_);
  keepBrokenConfig(path_, systemClock().now());
  OrderedJson doc;
  {
    std::shared_lock lock(mu_);
    doc = toJson();
  }
  if (Error err = writeJsonStateFile(path_, doc, kPrivateFileMode)) return err;
  restrictToAdmins(path_);
  return {};
}

Error DeviceConfig::EnsureDeviceIdentity() {
  {
    std::shared_lock lock(mu_);
    if (!DeviceID.empty()) return {};
  }
  unsigned char raw[12];
  if (Error err = systemRandomBytes(raw, sizeof raw)) return wrap(err, "generate device identity");
  std::string id = "dev-";
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char b : raw) {
    id += kHex[b >> 4];
    id += kHex[b & 0x0f];
  }
  {
    std::unique_lock lock(mu_);
    if (!DeviceID.empty()) return {};  // another task stored one meanwhile
    DeviceID = id;
  }
  if (Error err = Save()) {
    std::unique_lock lock(mu_);
    // Only our own, unsaved ID is taken back; an ID set by registration meanwhile stays.
    if (DeviceID == id) DeviceID.clear();
    return wrap(err, "persist device identity");
  }
  return {};
}

std::pair<std::string, std::string> DeviceConfig::identity() const {
  std::shared_lock lock(mu_);
  return {DeviceID, Token};
}

void DeviceConfig::setIdentity(std::string deviceID, std::string token) {
  std::unique_lock lock(mu_);
  DeviceID = std::move(deviceID);
  Token = std::move(token);
}

Duration DeviceConfig::telemetryInterval() const {
  long long s = 0;
  {
    std::shared_lock lock(mu_);
    s = TelemetryIntervalS;
  }
  if (s <= 0) return 30s;
  if (s < 15) s = 15;
  if (s > 600) s = 600;
  return std::chrono::seconds(s);
}

// ---- identity values ----

bool validDeviceID(std::string_view id) {
  if (id.empty() || id.size() > 128 || id == "." || id == "..") return false;
  for (unsigned char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-' || c == '~';
    if (!ok) return false;
  }
  return true;
}

bool validToken(std::string_view token) {
  if (token.empty() || token.size() > 4096) return false;
  for (unsigned char c : token) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

std::pair<std::string, std::string> recoverIdentity(std::string_view text) {
  std::string id = scanStringValue(text, "device_id");
  std::string token = scanStringValue(text, "token");
  if (!validDeviceID(id)) id.clear();
  if (!validToken(token)) token.clear();
  return {std::move(id), std::move(token)};
}

void keepBrokenConfig(const fs::path& path, SysTime now) {
  const std::string name = path.string();
  // Only a regular file has content to keep; a link, pipe or folder in its place is replaced or
  // refused by the writer without being read here.
  std::error_code statErr;
  if (!fs::is_regular_file(fs::symlink_status(path, statErr)) || fs::file_size(path, statErr) == 0 || statErr) return;
  auto text = readFileLimited(path);
  if (text.ok() && readableConfig(*text)) return;

  const std::string prefix = path.filename().string() + kBrokenSuffix;
  std::vector<fs::path> kept;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(path.parent_path().empty() ? fs::path(".") : path.parent_path(), ec)) {
    if (entry.path().filename().string().starts_with(prefix)) kept.push_back(entry.path());
  }
  // The names sort by time; the oldest go so that, with the new one, three stay.
  std::sort(kept.begin(), kept.end());
  while (kept.size() >= kBrokenCopiesKept) {
    fs::remove(kept.front(), ec);
    kept.erase(kept.begin());
  }
  fs::path copy = path;
  copy += kBrokenSuffix + fileTimeStamp(now);
  // A copy, not a second name: whoever writes the file in place later must not change the copy.
  // Too large to read: then a second name is all that can be kept.
  Error err;
  if (text.ok()) {
    err = writeStateFile(copy, *text, kPrivateFileMode);
  } else if (fs::create_hard_link(path, copy, ec); ec) {
    err = Error::make(ec.message());
  }
  if (err) {
    logf("agent.json: cannot keep the unreadable {} as {}: {}", name, copy.string(), err);
    return;
  }
  logf("agent.json: {} could not be read as a configuration; kept it as {}", name, copy.string());
}

// ---- paths ----

fs::path defaultDataDir() {
  const char* pd = std::getenv("ProgramData");
  if (pd != nullptr && *pd != '\0') return fs::path(pd) / "Orvane";
  return "/var/lib/orvane";
}

fs::path defaultConfigPath() { return defaultDataDir() / "agent.json"; }

fs::path settingsSibling(const fs::path& path, std::string_view name) {
  if (path.empty()) return {};
  return path.parent_path() / name;
}

// ---- loading ----

DeviceConfig LoadConfig(const fs::path& pathIn) {
  DeviceConfig cfg;
  const fs::path path = pathIn.empty() ? defaultConfigPath() : pathIn;
  cfg.setPath(path);

  Json doc;
  if (auto text = readStateFile(path)) {
    auto parsed = parseJson(*text);
    if (parsed.ok() && parsed->is_object()) {
      doc = std::move(*parsed);
      if (auto ordered = parseOrderedJson(*text); ordered.ok()) {
        for (auto& [key, value] : ordered->items()) {
          if (!knownKey(key)) cfg.unknownKeys_[key] = std::move(value);
        }
      }
    } else {
      // A cut-off write must not cost the station its identity: what is still whole is kept, and the
      // file itself is kept beside before the next save replaces it.
      auto [id, token] = recoverIdentity(*text);
      logOncePerFile(path, fmt::format("agent.json: {} is not a readable configuration ({}); recovered device_id={} token={}",
                                       path.string(),
                                       parsed.ok() ? "not a JSON object" : "not valid JSON",
                                       id.empty() ? "none" : id, token.empty() ? "none" : "yes"));
      doc = Json::object();
      if (!id.empty()) doc["device_id"] = id;
      if (!token.empty()) doc["token"] = token;
    }
  }
  // Every getter tolerates a document that is not an object: each field then reads as absent.
  auto str = [&](const char* key) { return getString(doc, key).value_or(""); };
  cfg.InstallSource = str("install_source");
  cfg.DeviceID = str("device_id");
  cfg.Token = str("token");
  cfg.OrgName = str("org_name");
  cfg.UserEmail = str("user_email");
  cfg.Server = str("server");
  cfg.Feed = str("feed");
  cfg.LocalBeast = str("local_beast");
  cfg.DecoderDir = str("decoder_dir");
  cfg.VDL2Feed = str("vdl2_feed");
  cfg.LocalVDL2 = str("local_vdl2");
  cfg.Gain = str("gain");
  cfg.Gain1090 = str("gain_1090");
  cfg.Decoder1090 = str("decoder_1090");
  cfg.Decoder978 = str("decoder_978");
  cfg.DefaultRole = str("default_role");
  cfg.VDL2Freqs = getStringList(doc, "vdl2_freqs").value_or(std::vector<std::string>{});
  cfg.Roles = readRoles(doc, "roles");
  cfg.LocalRoles = readRoles(doc, "local_roles");
  if (const Json* params = jsonField(doc, "autogain_params")) {
    cfg.AutogainParams = jsonNumberMap(*params).value_or(std::map<std::string, double>{});
  }
  cfg.TelemetryIntervalS = getInt<long long>(doc, "telemetry_interval_s").value_or(0);

  // Identity values are never used, logged or sent with characters they may not hold.
  if (!cfg.DeviceID.empty() && !validDeviceID(cfg.DeviceID)) {
    logOncePerFile(path, "agent.json: device_id holds characters a device ID may not hold; ignoring it");
    cfg.DeviceID.clear();
  }
  if (!cfg.Token.empty() && !validToken(cfg.Token)) {
    logOncePerFile(path, "agent.json: token holds characters a token may not hold; ignoring it");
    cfg.Token.clear();
  }

  if (cfg.Server.empty()) cfg.Server = defaultServerURL();
  if (cfg.Feed.empty()) cfg.Feed = defaultFeedAddr();
  if (cfg.LocalBeast.empty()) cfg.LocalBeast = kDefaultLocalBeast;
  if (cfg.VDL2Feed.empty()) cfg.VDL2Feed = defaultVDL2FeedAddr();
  if (cfg.LocalVDL2.empty()) cfg.LocalVDL2 = kDefaultLocalVDL2;
  if (!validGainUATVDL2(cfg.Gain)) cfg.Gain = kDefaultGain;
  if (!validGain1090(cfg.Gain1090)) {
    logOncePerFile(path, fmt::format("agent.json gain_1090 {} is not a valid form; using the default", quote(cfg.Gain1090)));
    cfg.Gain1090.clear();
  }
  if (cfg.DefaultRole.empty()) cfg.DefaultRole = kDefaultRole;
  if (cfg.VDL2Freqs.empty()) cfg.VDL2Freqs = defaultVDL2Freqs();
  if (cfg.DecoderDir.empty()) cfg.DecoderDir = executableDir();
  return cfg;
}

// ---- gain forms ----

bool validGainUATVDL2(std::string_view text) {
  if (text.empty() || trimSpace(text) != text) return false;
  if (text.find_first_of("eExXpP_") != std::string_view::npos) return false;
  auto v = parseDecimal(text);
  return v && *v >= 0 && *v <= 60;
}

bool validGain1090(std::string_view text) {
  if (text.empty() || text == "-10" || text == "autogain") return true;
  static const std::regex fixed(R"(^[0-9]{1,2}(\.[0-9]{1,2})?$)");
  if (std::regex_match(text.begin(), text.end(), fixed)) {
    auto v = parseDecimal(text);
    return v && *v >= 0 && *v <= 60;
  }
  return parseReadsbAutoGain(text).has_value();
}

std::optional<ReadsbAutoGain> parseReadsbAutoGain(std::string_view text) {
  static const std::regex form(
      R"(^auto(-verbose)?(,([0-9]{1,2}(\.[0-9]{1,2})?)(,([0-9]{1,3})(,([0-9]{1,3})(,([0-9]{1,3}))?)?)?)?$)");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(text.begin(), text.end(), m, form)) return std::nullopt;

  ReadsbAutoGain g;
  g.verbose = m[1].matched;
  if (m[3].matched) {
    auto floor = parseDecimal(std::string_view(&*m[3].first, static_cast<size_t>(m[3].length())));
    if (!floor || *floor < 0 || *floor > 49.6) return std::nullopt;
    g.floorDB = *floor;
  }
  // Whole numbers of at most three digits: 1..255 each.
  auto number = [&](int group, int& out) {
    if (!m[group].matched) return true;
    int v = std::stoi(m[group].str());
    if (v < 1 || v > 255) return false;
    out = v;
    return true;
  };
  if (!number(6, g.noiseLow) || !number(8, g.noiseHigh) || !number(10, g.loud)) return std::nullopt;
  if (g.noiseLow > g.noiseHigh || g.noiseHigh >= g.loud) return std::nullopt;
  return g;
}

// ---- feed policy ----

namespace {
// A port as a dial takes it: decimal digits only, 1 to 65535.
bool validPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n >= 1 && n <= 65535;
}
}  // namespace

std::optional<std::string> checkedFeed(std::string_view addr) {
  addr = trimSpace(addr);
  std::string_view host;
  std::string_view port;
  if (!splitHostPort(addr, host, port) || host.empty() || !validPort(port)) return std::nullopt;
  std::string h = toLowerASCII(host);
  if (!h.empty() && h.back() == '.') h.pop_back();
  const std::string domain = toLowerASCII(build::kNetworkDomain);
  const bool inDomain = h == domain || (h.size() > domain.size() &&
                                         h.compare(h.size() - domain.size(), domain.size(), domain) == 0 &&
                                         h[h.size() - domain.size() - 1] == '.');
  if (!inDomain) return std::nullopt;
  return std::string(addr);
}

bool allowedFeed(std::string_view addr) { return checkedFeed(addr).has_value(); }

bool sanitizeFeeds(DeviceConfig& cfg) {
  std::vector<std::string> lines;
  {
    std::unique_lock lock(cfg.mu());
    if (!cfg.Feed.empty() && !allowedFeed(cfg.Feed)) {
      std::string def = defaultFeedAddr();
      lines.push_back(fmt::format("feed {} is not an {} endpoint; using {}", quote(cfg.Feed), build::kNetworkDomain, def));
      cfg.Feed = std::move(def);
    }
    if (!cfg.VDL2Feed.empty() && !allowedFeed(cfg.VDL2Feed)) {
      std::string def = defaultVDL2FeedAddr();
      lines.push_back(
          fmt::format("vdl2 feed {} is not an {} endpoint; using {}", quote(cfg.VDL2Feed), build::kNetworkDomain, def));
      cfg.VDL2Feed = std::move(def);
    }
  }
  // Logged after the configuration lock is released: it is a leaf lock.
  for (const auto& line : lines) logf("{}", line);
  return !lines.empty();
}

// ---- access ----

void restrictToAdmins(const fs::path& path) {
  if (Error err = restrictFileToAdmins(path)) logf("restrict ACL on {}: {}", path.string(), err);
}

}  // namespace orvane
