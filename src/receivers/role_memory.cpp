/*
 * Recognises receivers across restarts. It derives a published id from the device id and receiver
 * key, keeps a role memory per port and per device with a portable serial, reads the companion
 * app's role overrides, and guesses roles from product and serial texts. The per-device map is
 * used only for identities that observe has not marked ambiguous, so observe must see the present
 * receivers before resolve and remember rely on that map. Loading the memory and reading the
 * overrides are all-or-nothing: any part with the wrong type gives an empty result rather than a
 * partial one.
 */
#include "receivers/role_memory.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <system_error>

#include "config/config.h"
#include "util/json.h"
#include "util/state_file.h"
#include "util/strings.h"

namespace orvane {

namespace {

constexpr size_t kMaxFileBytes = 65536;
constexpr size_t kMaxEntries = 256;

std::string upperTrimmed(std::string_view s) {
  std::string out(trimSpace(s));
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether `number` stands alone in `text`: not inside a longer number, leading zeros allowed
// ("UAT978-2", "0978" and "1090AB" match 978/1090; "A10900" does not match 1090).
bool namesBand(std::string_view text, std::string_view number) {
  // Every occurrence is tried, overlapping ones included. Example with 1090: in "A10900" the only
  // hit is followed by '0' and is rejected. In "11090" the walk back stops at '1', a digit, so
  // that fails too. Example with 978: in "0978" the leading zero is skipped back to the start, so
  // it matches.
  for (size_t at = text.find(number); at != std::string_view::npos; at = text.find(number, at + 1)) {
    const size_t end = at + number.size();
    if (end < text.size() && isDigit(text[end])) continue;
    size_t begin = at;
    while (begin > 0 && text[begin - 1] == '0') --begin;
    if (begin == 0 || !isDigit(text[begin - 1])) return true;
  }
  return false;
}

bool validOverrideRole(std::string_view r) { return r == "adsb" || r == "vdl2" || r == "uat" || r == "off"; }

// A string field that may be absent or null; false when it has another type.
bool readString(const Json& obj, std::string_view key, std::string& out) {
  // An absent or null field leaves `out` untouched and counts as valid. Any other non-string value
  // makes the callers reject the whole file.
  const Json* v = jsonField(obj, key);
  if (!v || v->is_null()) return true;
  auto s = jsonString(*v);
  if (!s) return false;
  out = std::move(*s);
  return true;
}

}  // namespace

ReceiverID receiverIdentity(std::string_view deviceID, std::string_view key) {
  const std::string input = std::string(deviceID) + "|" + std::string(key);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ReceiverID id;
  if (EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len < id.bytes.size()) {
    return id;  // cannot happen with a working OpenSSL; an empty text id is published as none
  }
  // Only the first 8 of the 32 SHA-256 bytes are kept.
  std::copy_n(digest, id.bytes.size(), id.bytes.begin());
  const auto& b = id.bytes;
  id.text = fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}", b[0], b[1], b[2], b[3], b[4], b[5],
                        b[6], b[7]);
  return id;
}

// ---- role memory ----

void RoleMemory::observe(const std::vector<Dongle>& present) {
  // Counts each identity over the present receivers. An identity carried by two or more receivers
  // is marked ambiguous and its per-device role is erased. Nothing here removes an Ambiguous
  // entry, so the mark persists through save and load.
  std::map<std::string, int> seen;
  for (const auto& d : present) ++seen[d.identity()];
  for (const auto& [identity, n] : seen) {
    if (n < 2) continue;
    Ambiguous[identity] = true;
    Devices.erase(identity);
  }
}

std::string RoleMemory::resolve(const Dongle& d, const std::string& configured, const std::string& local) const {
  const std::string identity = d.identity();
  auto port = Ports.find(d.key());
  // The port memory applies only while the same identity is still in that port. Example:
  // remembered {Role "adsb", Configured "adsb"}. If the configured role is now "vdl2", the result
  // is "vdl2"; if it is "adsb" or "", the result is "adsb".
  if (port != Ports.end() && port->second.Identity == identity) {
    // The server changed the configured role since: that change wins over the memory.
    const std::string& r =
        !configured.empty() && configured != port->second.Configured ? configured : port->second.Role;
    // An empty remembered role falls through to the later steps.
    if (!r.empty()) return r;
  }
  // The per-device role follows a portable serial to another port. It is skipped for
  // factory-default or ambiguous serials.
  if (portableSerial(d.Serial) && !Ambiguous.count(identity)) {
    if (auto dev = Devices.find(identity); dev != Devices.end() && !dev->second.empty()) return dev->second;
  }
  if (port != Ports.end() && port->second.Identity != identity) {
    // Another receiver sits in a remembered port: its old role says nothing about this one.
    if (auto hint = roleHint(d); !hint.empty()) return hint;
  }
  // An "off" from the server beats the local and model roles, but not the memory or the hint
  // above.
  if (configured == "off") return "off";
  if (!local.empty()) return local;
  if (auto model = knownModelRole(d); !model.empty()) return model;
  if (!configured.empty()) return configured;
  return roleHint(d);
}

void RoleMemory::remember(const Dongle& d, const std::string& role, const std::string& configured) {
  const std::string identity = d.identity();
  // Writes only while fewer than 256 ports are held, existing keys included. The device map has
  // the same cap and follows the same portability and ambiguity rules as resolve.
  if (Ports.size() < kMaxEntries) Ports[d.key()] = RememberedRole{identity, role, configured};
  if (portableSerial(d.Serial) && !Ambiguous.count(identity) && Devices.size() < kMaxEntries) {
    Devices[identity] = role;
  }
}

std::string RoleMemory::toJson() const {
  OrderedJson ports = OrderedJson::object();
  for (const auto& [key, r] : Ports) {
    ports[key] = OrderedJson{{"Identity", r.Identity}, {"Role", r.Role}, {"Configured", r.Configured}};
  }
  OrderedJson devices = OrderedJson::object();
  for (const auto& [identity, role] : Devices) devices[identity] = role;
  OrderedJson ambiguous = OrderedJson::object();
  for (const auto& [identity, on] : Ambiguous) ambiguous[identity] = on;
  OrderedJson doc = OrderedJson::object();
  doc["Ports"] = std::move(ports);
  doc["Devices"] = std::move(devices);
  doc["Ambiguous"] = std::move(ambiguous);
  return dumpJson(doc, -1);
}

void RoleMemory::save(const std::filesystem::path& path) const {
  if (path.empty()) return;
  // Past its limits the memory stops being written; the file keeps its last content.
  if (Ports.size() > kMaxEntries || Devices.size() > kMaxEntries) return;
  const std::string text = toJson();
  // The compact text is also capped at 64 KiB.
  if (text.size() > kMaxFileBytes) return;
  // An unchanged file is not rewritten, and a file that cannot be read is simply overwritten.
  if (auto old = readFileLimited(path, kMaxFileBytes); old.ok() && *old == text) return;
  reportStateFileSave(path, writeStateFile(path, text, kPrivateFileMode));
}

std::filesystem::path roleMemoryPath(const std::filesystem::path& configPath) {
  if (configPath.empty()) return {};
  std::filesystem::path p = configPath;
  // Appends to the whole file name: "settings.json" gives "settings.json.receiver-roles.json".
  p += ".receiver-roles.json";
  return p;
}

RoleMemory loadRoleMemory(const std::filesystem::path& path) {
  RoleMemory m;
  if (path.empty()) return m;
  auto text = readStateFile(path, kMaxFileBytes);
  if (!text) return m;
  auto doc = parseJson(*text);
  // Every failure returns the empty `m`, never the partly filled `loaded`.
  if (!doc.ok() || !doc->is_object()) return m;

  RoleMemory loaded;
  // A section that is absent or null is skipped. A section of any other type that is not an object
  // rejects the file.
  auto section = [&](const char* key) -> const Json* {
    const Json* v = jsonField(*doc, key);
    return v && !v->is_null() ? v : nullptr;
  };
  if (const Json* ports = section("Ports")) {
    if (!ports->is_object()) return m;
    for (const auto& [key, v] : ports->items()) {
      if (!v.is_object()) return m;
      RememberedRole r;
      if (!readString(v, "Identity", r.Identity) || !readString(v, "Role", r.Role) ||
          !readString(v, "Configured", r.Configured)) {
        return m;
      }
      loaded.Ports[key] = std::move(r);
    }
  }
  if (const Json* devices = section("Devices")) {
    if (!devices->is_object()) return m;
    for (const auto& [identity, v] : devices->items()) {
      auto role = jsonString(v);
      if (!role) return m;
      loaded.Devices[identity] = std::move(*role);
    }
  }
  if (const Json* ambiguous = section("Ambiguous")) {
    if (!ambiguous->is_object()) return m;
    for (const auto& [identity, v] : ambiguous->items()) {
      auto on = jsonBool(v);
      if (!on) return m;
      loaded.Ambiguous[identity] = *on;
    }
  }
  return loaded;
}

// ---- hints ----

bool portableSerial(std::string_view serial) {
  static constexpr std::string_view kFactoryDefaults[] = {"", "0", "BLOGV4", "0000001", "00000000", "00000001",
                                                          "12345678"};
  // Serials are compared after trimming and uppercasing, so " blogv4 " counts as the default
  // "BLOGV4". An empty serial is never portable.
  const std::string s = upperTrimmed(serial);
  for (auto v : kFactoryDefaults) {
    if (s == v) return false;
  }
  return true;
}

std::string knownModelRole(const Dongle& d) {
  const std::string p = upperTrimmed(d.Product);
  if (p == "UAT_978") return "uat";
  if (p == "ADSB_1090") return "adsb";
  return {};
}

std::string bandHint(std::string_view text) {
  const std::string t = upperTrimmed(text);
  // The order of the checks decides conflicts: a text naming both UAT and 1090 gives "uat", and
  // VDL or 136 wins over 1090.
  if (t.find("UAT") != std::string::npos || namesBand(t, "978")) return "uat";
  if (t.find("VDL") != std::string::npos || namesBand(t, "136")) return "vdl2";
  if (namesBand(t, "1090")) return "adsb";
  return {};
}

std::string roleHint(const Dongle& d) {
  if (auto r = knownModelRole(d); !r.empty()) return r;
  if (auto r = bandHint(d.Serial); !r.empty()) return r;
  return bandHint(d.Product);
}

// ---- overrides ----

std::vector<ReceiverRoleOverride> readReceiverRoleOverrides(const std::filesystem::path& configPath) {
  // Any problem empties the whole list: a missing file, a non-array, more than 256 entries, an
  // entry that is not an object, or a field that is not a string.
  const auto path = settingsSibling(configPath, "receiver-role-overrides.json");
  if (path.empty()) return {};
  auto text = readStateFile(path, kMaxFileBytes);
  if (!text) return {};
  auto doc = parseJson(*text);  // skips a leading byte-order mark
  if (!doc.ok() || !doc->is_array() || doc->size() > kMaxEntries) return {};
  std::vector<ReceiverRoleOverride> out;
  for (const auto& v : *doc) {
    if (!v.is_object()) return {};
    ReceiverRoleOverride o;
    if (!readString(v, "serial", o.Serial) || !readString(v, "product", o.Product) ||
        !readString(v, "port", o.Port) || !readString(v, "role", o.Role)) {
      return {};
    }
    out.push_back(std::move(o));
  }
  return out;
}

std::string explicitReceiverRole(const Dongle& d, const std::vector<Dongle>& present,
                                 const std::vector<ReceiverRoleOverride>& overrides) {
  const std::string identity = d.identity();
  size_t n = 0;
  // n counts the present receivers with this identity, including `d` itself when it is in the
  // list.
  for (const auto& p : present) n += p.identity() == identity ? 1 : 0;
  // Without a port, an entry names the receiver by serial alone: only safe when that serial is
  // the receiver's own and no other present receiver carries it.
  const bool anyPortOK = n == 1 && portableSerial(d.Serial);
  std::string role;
  for (const auto& o : overrides) {
    // Serial and product must match exactly, with no trimming or case folding, and neither may be
    // empty.
    if (o.Serial.empty() || o.Product.empty() || o.Serial != d.Serial || o.Product != d.Product) continue;
    if (o.Port.empty() ? !anyPortOK : o.Port != d.Port) continue;
    if (!validOverrideRole(o.Role)) continue;
    // Repeated entries with the same role are accepted. Two valid roles that differ cancel each
    // other, so the result is "".
    if (!role.empty() && role != o.Role) return {};
    role = o.Role;
  }
  return role;
}

}  // namespace orvane
