/*
 * Reads and writes the files the console shares with the agent, all under the folders a
 * StationPaths names. readStation gathers the device, consent, location, status and inventory
 * files into one StationView. readInventory joins each inventory entry with the owner's role
 * overrides and, through readLive, with a fresh live-rate file. The write functions check their
 * arguments first, then that the target folder exists, and then write through writeOwnerFile. Each
 * failure comes back as an Outcome whose Failure kind tells bad input, a missing install and an
 * unwritable folder apart from other failures.
 */
#include "console/station_files.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "config/app_files.h"
#include "config/config.h"
#include "station/location.h"
#include "util/state_file.h"
#include "util/strings.h"

namespace orvane::console {

namespace fs = std::filesystem;

namespace {

// Converts metres to feet: 10 m times this is about 32.808 ft, which writeLocation stores as 32.8.
constexpr double kFeetPerMetre = 1 / 0.3048;
// The agent's own limit for the overrides file.
constexpr size_t kMaxOverrides = 256;

// A missing key and a non-string value both give "", so callers cannot tell them apart.
std::string textField(const Json& j, std::string_view key) {
  return getString(j, key).value_or("");
}

// The error code keeps a permission or I/O failure from throwing; any such failure reads as no
// folder.
bool folderExists(const fs::path& dir) {
  std::error_code ec;
  return fs::is_directory(dir, ec);
}

// A write failure in the owner's words, telling a permission problem from the rest.
Outcome writeFailure(const fs::path& path, const Error& err) {
  std::error_code ec;
  const fs::path dir = path.parent_path();
  // Only the parent folder's write permission is tested; when it is writable, the failure is still
  // reported as notWritable, but with the error's own message.
  const bool writable = ::access(dir.c_str(), W_OK) == 0;
  if (!writable) {
    return Outcome::fail(
        Failure::notWritable,
        fmt::format("cannot write {}: the folder {} is not writable for this user (run as root, "
                    "or as a user allowed to change the station)",
                    path.string(), dir.string()));
  }
  return Outcome::fail(Failure::notWritable,
                       fmt::format("cannot write {}: {}", path.string(), err.message()));
}

// Gives an ok Outcome when the folder is there, so callers return early only on failure; `what`
// names the folder in the message.
Outcome needFolder(const fs::path& dir, std::string_view what) {
  if (folderExists(dir)) return {};
  return Outcome::fail(
      Failure::notInstalled,
      fmt::format("the {} {} does not exist: is orvane-feed-agent installed here?", what, dir.string()));
}

// Writes with kStateFileMode and turns any error into the message writeFailure builds.
Outcome writeOwnerFile(const fs::path& path, const OrderedJson& doc) {
  if (Error err = writeJsonStateFile(path, doc, kStateFileMode); err) return writeFailure(path, err);
  return {};
}

// The live file of a receiver: role + "-live-" + id + ".json"; its rate when it was written in the
// last minute.
void readLive(const StationPaths& paths, ReceiverView& r) {
  // Receivers switched off or not yet given an id have no live file to read, so their rate and
  // activity stay unset.
  if (r.receiverID.empty() || r.role.empty() || r.role == "off") return;
  const Json live = readJsonFile(paths.liveFolder() / appfiles::liveFileName(r.role, r.receiverID));
  if (!live.is_object()) return;
  // A missing or unparseable updatedAt returns early, the same as a stale file; for example, a
  // file stamped 90 seconds ago is ignored and the view shows no rate.
  const auto at = parseRFC3339(getString(live, "updatedAt").value_or(""));
  if (!at || std::chrono::system_clock::now() - *at > std::chrono::minutes(1)) return;
  // Each optional stays empty when the live file lacks that key.
  r.msgsPerSecond = getNumber(live, "messagesPerSecond");
  r.active = getBool(live, "active");
}

// One row of the overrides file, each field as text and "" where the row lacks it.
struct OverrideEntry {
  std::string serial, product, port, role;
};

std::vector<OverrideEntry> readOverrides(const StationPaths& paths) {
  std::vector<OverrideEntry> out;
  // Capped at 64 KiB; a missing, unreadable or non-array file yields no overrides, so no pins show
  // for any receiver.
  const Json doc = readJsonFile(paths.dataFile(appfiles::kRoleOverrides), 65536);
  if (!doc.is_array()) return out;
  for (const Json& e : doc) {
    // Non-object items are skipped rather than discarding the whole list.
    if (!e.is_object()) continue;
    out.push_back(
        {textField(e, "serial"), textField(e, "product"), textField(e, "port"), textField(e, "role")});
  }
  return out;
}

// The port path an override names a receiver by: the key when it is one (not the serial).
std::string overridePort(const ReceiverView& r) {
  // When the inventory keys a receiver by its serial, there is no port path, so an override for it
  // carries no port.
  return r.key == r.serial ? "" : r.key;
}

bool overrideNames(const OverrideEntry& o, const ReceiverView& r) {
  // An entry without a port pins every receiver with that serial and product; an entry with a port
  // pins only the receiver whose key is that port. For example, two receivers with the same serial
  // and product on two ports are both matched by a portless entry.
  return o.serial == r.serial && o.product == r.product && (o.port.empty() || o.port == overridePort(r));
}

// The receiver `name` stands for: a key, else a serial that only one receiver has.
Result<ReceiverView> findReceiver(const std::vector<ReceiverView>& list, std::string_view name) {
  // An exact key match wins over any serial, even when another receiver's serial equals the name.
  for (const auto& r : list)
    if (r.key == name) return r;
  std::vector<ReceiverView> bySerial;
  for (const auto& r : list)
    if (r.serial == name) bySerial.push_back(r);
  if (bySerial.size() == 1) return bySerial[0];
  // A serial shared by several receivers is ambiguous, so the error lists their keys for the owner
  // to pick one.
  if (bySerial.size() > 1) {
    std::string keys;
    for (const auto& r : bySerial) keys += (keys.empty() ? "" : ", ") + r.key;
    return errorf("{} receivers have the serial {}; name one by its port instead ({})", bySerial.size(), name,
                  keys);
  }
  // An empty inventory gets its own message; for a wrong name, every known serial and key is
  // listed instead.
  if (list.empty()) return errorf("no receiver {}: the agent lists no receivers yet (is it running?)", name);
  std::string known;
  for (const auto& r : list) known += (known.empty() ? "" : ", ") + r.serial + " (" + r.key + ")";
  return errorf("no receiver {}; the station has {}", name, known);
}

}  // namespace

StationPaths StationPaths::installed() {
  StationPaths p;
  // Data and live folders are the same default folder here, so liveFolder gives that path either
  // way.
  p.dataDir = defaultDataDir();
  p.settingsDir = "/etc/orvane";
  p.liveDir = defaultDataDir();
  return p;
}

fs::path StationPaths::requestFile(std::string_view name) const {
  return dataDir / appfiles::kRequestsFolder / name;
}

fs::path StationPaths::checkDir() const {
  return dataDir / appfiles::kAntennaCheckFolder;
}

bool parseDecimal(std::string_view text, double& out) {
  // Trims blanks, then requires stod to consume the whole text: " 12.5 " gives 12.5, while "12abc"
  // stops after 2 of 5 characters and fails. "inf" and "nan" parse but fail isfinite, and stod's
  // throw on non-numeric or out-of-range text becomes false.
  const std::string t(trimSpace(text));
  if (t.empty()) return false;
  size_t used = 0;
  try {
    out = std::stod(t, &used);
  } catch (const std::exception&) {
    return false;
  }
  return used == t.size() && std::isfinite(out);
}

std::vector<double> jsonNumbers(const Json& j, std::string_view key) {
  std::vector<double> out;
  const Json* list = jsonField(j, key);
  if (list == nullptr || !list->is_array()) return out;
  // Non-number items become NaN rather than being dropped, so positions stay aligned across
  // parallel lists such as a sweep's frequencies and powers.
  for (const Json& v : *list) out.push_back(jsonNumber(v).value_or(NAN));
  return out;
}

// Any failure of the size-limited read or of parsing gives null, exactly as a missing file does.
Json readJsonFile(const fs::path& path, size_t maxBytes) {
  auto text = readFileLimited(path, maxBytes);
  if (!text.ok()) return nullptr;
  auto doc = parseJson(*text);
  if (!doc.ok()) return nullptr;
  return std::move(*doc);
}

std::vector<ReceiverView> readInventory(const StationPaths& paths) {
  std::vector<ReceiverView> out;
  const Json inv = readJsonFile(paths.dataFile(appfiles::kReceivers));
  const Json* list = jsonField(inv, "receivers");
  // Without a receivers list the inventory is empty and the overrides file is not read at all.
  if (list == nullptr || !list->is_array()) return out;
  const auto overrides = readOverrides(paths);
  for (const Json& e : *list) {
    if (!e.is_object()) continue;
    ReceiverView r;
    r.key = textField(e, "key");
    r.serial = textField(e, "serial");
    r.product = textField(e, "product");
    r.role = textField(e, "role");
    r.receiverID = textField(e, "receiverId");
    r.beastPort = getInt<int>(e, "beastPort").value_or(0);
    // Entries without a key cannot be named by findReceiver, so they are dropped.
    if (r.key.empty()) continue;
    // Every matching override is applied in file order, so when several match, the last one's role
    // is the one shown.
    for (const auto& o : overrides)
      if (overrideNames(o, r)) r.pinnedRole = o.role;
    readLive(paths, r);
    out.push_back(std::move(r));
  }
  return out;
}

StationView readStation(const StationPaths& paths) {
  StationView v;
  // Only means the data folder exists; every other field below falls back to its default when its
  // file is missing, so readStation never fails.
  v.installed = folderExists(paths.dataDir);

  const Json dev = readJsonFile(paths.dataFile(appfiles::kDevicePublic));
  v.registered = getBool(dev, "registered").value_or(false);
  v.deviceID = textField(dev, "device_id");
  v.agentVersion = textField(dev, "agent_version");

  const fs::path consentPath = paths.settingsFile(appfiles::kConsent);
  std::error_code ec;
  // Consent stays "" when the file is absent; a present file that is not a JSON object reads as
  // "unreadable", and an object without choice reads as "".
  if (fs::exists(consentPath, ec)) {
    const Json c = readJsonFile(consentPath);
    v.consent = c.is_object() ? textField(c, "choice") : "unreadable";
  }

  const ReceiverLocation loc = readReceiverLocation({paths.settingsFile(appfiles::kLocation)});
  v.located = loc.located;
  v.latitude = loc.latitude;
  v.longitude = loc.longitude;
  v.antennaFt = loc.antennaFt;

  // The whole status document is kept for pages that show more than the fields extracted below;
  // with no file, each extracted field keeps its default.
  v.feedStatus = readJsonFile(paths.dataFile(appfiles::kFeedStatus));
  const Json& fsj = v.feedStatus;
  v.mode = textField(fsj, "mode");
  v.connected = getBool(fsj, "connected").value_or(false);
  v.transport = textField(fsj, "transport");
  v.lastError = textField(fsj, "last_error");
  v.decoderError = textField(fsj, "decoder_error");
  v.receiverNote = textField(fsj, "receiver_note");
  v.decoder1090 = textField(fsj, "decoder_1090");
  v.decoder978 = textField(fsj, "decoder_978");
  v.gain1090 = textField(fsj, "gain_1090");
  v.autogainMode = textField(fsj, "autogain_mode");
  v.updatedAt = textField(fsj, "updated_at");
  v.strongPct = getNumber(fsj, "strong_pct");
  v.waitingForReceiver = getBool(fsj, "waiting_for_receiver").value_or(false);
  // Copied only when it is an object; anything else leaves updateState null.
  if (const Json* u = jsonField(fsj, "update_state"); u != nullptr && u->is_object()) v.updateState = *u;
  // The device file's version wins; the status file's version fills in only when the device file
  // gives none.
  if (v.agentVersion.empty()) v.agentVersion = textField(fsj, "agent_version");

  v.receivers = readInventory(paths);
  return v;
}

OrderedJson StationView::toJson() const {
  // OrderedJson keeps keys in the order they are set; empty optionals become JSON null, and an
  // unlocated station gets a null location.
  OrderedJson j;
  j["installed"] = installed;
  j["registered"] = registered;
  j["device_id"] = deviceID;
  j["agent_version"] = agentVersion;
  j["consent"] = consent;
  if (located) {
    j["location"] = {{"latitude", latitude}, {"longitude", longitude}};
    if (antennaFt) j["location"]["antenna_ft"] = *antennaFt;
  } else {
    j["location"] = nullptr;
  }
  j["mode"] = mode;
  j["connected"] = connected;
  j["transport"] = transport;
  j["last_error"] = lastError;
  j["decoder_error"] = decoderError;
  j["receiver_note"] = receiverNote;
  j["decoder_1090"] = decoder1090;
  j["decoder_978"] = decoder978;
  j["gain_1090"] = gain1090;
  j["autogain_mode"] = autogainMode;
  j["strong_pct"] = strongPct ? OrderedJson(*strongPct) : OrderedJson(nullptr);
  j["waiting_for_receiver"] = waitingForReceiver;
  j["status_updated_at"] = updatedAt;
  // Json and OrderedJson are different types, so the update state crosses over as text and is
  // parsed again.
  j["update_state"] = updateState.is_null() ? OrderedJson(nullptr) : OrderedJson::parse(updateState.dump());
  OrderedJson list = OrderedJson::array();
  for (const auto& r : receivers) {
    // Each receiver goes out with these fields only; beastPort and active stay out of the JSON.
    OrderedJson e;
    e["key"] = r.key;
    e["serial"] = r.serial;
    e["product"] = r.product;
    e["role"] = r.role;
    e["pinned_role"] = r.pinnedRole;
    e["receiver_id"] = r.receiverID;
    e["msgs_per_s"] = r.msgsPerSecond ? OrderedJson(*r.msgsPerSecond) : OrderedJson(nullptr);
    list.push_back(std::move(e));
  }
  j["receivers"] = std::move(list);
  return j;
}

Outcome writeConsent(const StationPaths& paths, std::string_view choiceIn) {
  std::string choice(choiceIn);
  // "off" is mapped before the check so it passes; the error message still echoes what the owner
  // typed.
  if (choice == "off") choice = "preview";
  if (choice != "feed" && choice != "preview")
    return Outcome::fail(Failure::usage,
                         fmt::format("consent must be feed, preview or off, not \"{}\"", choiceIn));
  if (Outcome o = needFolder(paths.settingsDir, "settings folder"); !o.ok()) return o;

  const fs::path path = paths.settingsFile(appfiles::kConsent);
  // The terms and referral the owner gave before stay as they are.
  OrderedJson doc = OrderedJson::object();
  // An existing object file is the starting point so its other fields survive; a missing,
  // unreadable or non-object file is replaced by one holding only choice.
  if (auto text = readFileLimited(path, 65536); text.ok()) {
    if (auto old = parseOrderedJson(*text); old.ok() && old->is_object()) doc = std::move(*old);
  }
  doc["choice"] = choice;
  return writeOwnerFile(path, doc);
}

Outcome writeLocation(const StationPaths& paths, double latitude, double longitude,
                      std::optional<double> heightMetres) {
  // Checks run in the order latitude, longitude, the 0,0 point, height, then the folder, so a bad
  // value is reported even where no settings folder exists; NaN fails isfinite before any range
  // test.
  if (!std::isfinite(latitude) || latitude < -90 || latitude > 90)
    return Outcome::fail(Failure::usage, fmt::format("latitude {} is out of range (-90 to 90)", latitude));
  if (!std::isfinite(longitude) || longitude < -180 || longitude > 180)
    return Outcome::fail(Failure::usage,
                         fmt::format("longitude {} is out of range (-180 to 180)", longitude));
  if (latitude == 0 && longitude == 0)
    return Outcome::fail(Failure::usage,
                         "0, 0 is not a place a station can be (the agent takes it as no location)");
  std::optional<double> feet;
  if (heightMetres) {
    feet = *heightMetres * kFeetPerMetre;
    // The limits are in feet, so the message converts them back to metres for the owner.
    if (!std::isfinite(*feet) || *feet < kMinAntennaFt || *feet > kMaxAntennaFt)
      return Outcome::fail(
          Failure::usage,
          fmt::format("antenna height {} m is out of range ({:.0f} to {:.0f} m)", *heightMetres,
                      kMinAntennaFt / kFeetPerMetre, kMaxAntennaFt / kFeetPerMetre));
  }
  if (Outcome o = needFolder(paths.settingsDir, "settings folder"); !o.ok()) return o;
  // The file is rewritten with only these keys; any other field of the old file is dropped.
  OrderedJson doc;
  doc["latitude"] = latitude;
  doc["longitude"] = longitude;
  // Rounded to one decimal: 12.34 m is 40.486 ft, stored as 40.5.
  if (feet) doc["antennaHeightAglFeet"] = std::round(*feet * 10) / 10;
  return writeOwnerFile(paths.settingsFile(appfiles::kLocation), doc);
}

Outcome clearLocation(const StationPaths& paths) {
  if (Outcome o = needFolder(paths.settingsDir, "settings folder"); !o.ok()) return o;
  const fs::path path = paths.settingsFile(appfiles::kLocation);
  std::error_code ec;
  // Removing a file that does not exist sets no error, so clearing an unset location succeeds.
  fs::remove(path, ec);
  if (ec) return writeFailure(path, Error::make(ec.message()));
  return {};
}

Outcome setRoleOverride(const StationPaths& paths, std::string_view receiver, std::string_view role) {
  // Validates the role, then needs the data folder and resolves the receiver from the current
  // inventory, so an unknown name fails before the overrides file is touched.
  if (role != "adsb" && role != "uat" && role != "vdl2" && role != "off" && role != "auto")
    return Outcome::fail(Failure::usage,
                         fmt::format("role must be adsb, uat, vdl2, off or auto, not \"{}\"", role));
  if (Outcome o = needFolder(paths.dataDir, "data folder"); !o.ok()) return o;
  auto found = findReceiver(readInventory(paths), receiver);
  if (!found.ok()) return Outcome::fail(Failure::usage, found.error().message());
  const ReceiverView& r = *found;
  // Overrides match by serial and product, so a receiver lacking either cannot be pinned.
  if (r.product.empty() || r.serial.empty())
    return Outcome::fail(
        Failure::failed,
        fmt::format("receiver {} has no USB serial or product name, so no role can be pinned for it", r.key));

  // Entries for other receivers stay; the ones naming this receiver are replaced.
  OrderedJson doc = OrderedJson::array();
  const fs::path path = paths.dataFile(appfiles::kRoleOverrides);
  // An unreadable or non-array old file is treated as empty, and its content is not carried into
  // the new file.
  if (auto text = readFileLimited(path, 65536); text.ok()) {
    if (auto old = parseOrderedJson(*text); old.ok() && old->is_array()) {
      for (auto& e : *old) {
        if (!e.is_object()) continue;
        OverrideEntry o{e.value("serial", ""), e.value("product", ""), e.value("port", ""),
                        e.value("role", "")};
        // Drops every entry overrideNames matches for this receiver, including a portless entry
        // for its serial and product that also pinned a sibling on another port.
        if (!overrideNames(o, r)) doc.push_back(e);
      }
    }
  }
  // "auto" only removes entries and adds none, leaving the role to the agent.
  if (role != "auto") {
    OrderedJson e;
    e["serial"] = r.serial;
    e["product"] = r.product;
    putIfNotEmpty(e, "port", overridePort(r));
    e["role"] = std::string(role);
    doc.push_back(std::move(e));
  }
  // Counted after the merge, so re-pinning an already pinned receiver never grows the list.
  if (doc.size() > kMaxOverrides)
    return Outcome::fail(Failure::failed,
                         fmt::format("the overrides file would hold more than {} entries", kMaxOverrides));
  return writeOwnerFile(path, doc);
}

Result<ReceiverView> antennaReceiver(const StationPaths& paths, std::string_view named) {
  const auto list = readInventory(paths);
  if (!named.empty()) {
    auto r = findReceiver(list, named);
    if (!r.ok()) return r;
    // A named receiver must already have the adsb role; an empty role reads as "none" in the
    // message.
    if (r->role != "adsb")
      return errorf("receiver {} has the role {}: the antenna check is for the ADS-B (1090 MHz) receiver",
                    r->serial, r->role.empty() ? "none" : r->role);
    return r;
  }
  std::vector<ReceiverView> adsb;
  for (const auto& r : list)
    if (r.role == "adsb") adsb.push_back(r);
  // With no name given, exactly one adsb receiver is required; for several, the error lists their
  // serials for --receiver.
  if (adsb.size() == 1) return adsb[0];
  if (adsb.empty()) return errorf("the station has no ADS-B receiver to check (is the agent running?)");
  std::string names;
  for (const auto& r : adsb) names += (names.empty() ? "" : ", ") + r.serial;
  return errorf("the station has {} ADS-B receivers; choose one with --receiver SERIAL ({})", adsb.size(),
                names);
}

std::string newRequestID() {
  // Each of the 16 characters comes from random_device, giving "owner-" plus 16 digits: 22
  // characters, which the web console's request-id pattern accepts.
  std::random_device rd;
  std::uniform_int_distribution<unsigned> nibble(0, 15);
  std::string id = "owner-";
  for (int i = 0; i < 16; ++i) id += "0123456789abcdef"[nibble(rd)];
  return id;
}

Outcome writeAntennaRequest(const StationPaths& paths, const std::string& requestID,
                            const std::string& receiverID, SysTime now) {
  if (Outcome o = needFolder(paths.dataDir, "data folder"); !o.ok()) return o;
  // The request names the receiver by its receiver id, which the inventory holds only once the
  // agent has registered.
  if (receiverID.empty())
    return Outcome::fail(Failure::failed,
                         "the receiver has no receiver id yet (the agent has not registered)");
  OrderedJson doc;
  doc["requestId"] = requestID;
  doc["requestedAtUtc"] = formatRFC3339(now);
  doc["receiverId"] = receiverID;
  doc["mode"] = "check";
  // The agent makes the folder when it starts (the package with the console's group); a station
  // whose agent has not run yet gets it here.
  std::error_code ec;
  // Errors from creating the folder are ignored here; if it is still missing, the write below
  // fails and is reported.
  fs::create_directory(paths.requestFile(appfiles::kAntennaCheckRequest).parent_path(), ec);
  return writeOwnerFile(paths.requestFile(appfiles::kAntennaCheckRequest), doc);
}

Outcome writeAntennaCancel(const StationPaths& paths, const std::string& requestID) {
  // The cancel file holds only the request id.
  OrderedJson doc;
  doc["requestId"] = requestID;
  return writeOwnerFile(paths.requestFile(appfiles::kAntennaCheckCancel), doc);
}

Json readAntennaStatus(const StationPaths& paths) {
  // Status is capped at 1 MiB, while results and the autogain file are capped at 4 MiB.
  return readJsonFile(paths.checkDir() / appfiles::kAntennaCheckStatus, 1u << 20);
}

Json readAntennaResult(const StationPaths& paths, std::string_view mode) {
  return readJsonFile(paths.checkDir() / appfiles::antennaCheckResultName(mode), 4u << 20);
}

bool antennaStateFinal(std::string_view state) {
  // Any other non-empty state counts as still running; the web console's antenna page refreshes
  // every second while that holds.
  return state == "done" || state == "failed" || state == "cancelled" || state == "refused" ||
         state == "interrupted";
}

Json readAutogain(const StationPaths& paths) {
  return readJsonFile(paths.dataFile("autogain.json"), 4u << 20);
}

}  // namespace orvane::console
