/*
 * Converts the updater's saved state between its structs and JSON, and loads or saves it as a
 * file. stateJson writes optional parts only when they are present or nonempty. stateFromJson
 * reads leniently, turning missing or wrongly typed fields into defaults rather than errors, and
 * loadUpdateState returns an empty state whenever the file cannot be read or parsed. Times are
 * kept as RFC 3339 text.
 */
#include "update/update_state.h"

#include "util/state_file.h"

namespace orvane {

namespace {
// Upper bound of 1 MiB on the state file read.
constexpr size_t kMaxStateBytes = 1 << 20;

// A missing or unparsable time becomes kZeroTime.
SysTime timeField(const Json& obj, std::string_view key) {
  auto text = getString(obj, key);
  if (!text) return kZeroTime;
  return parseRFC3339(*text).value_or(kZeroTime);
}
}  // namespace

OrderedJson pendingJson(const updatePending& p) {
  OrderedJson j = OrderedJson::object();
  j["version"] = p.Version;
  j["from_version"] = p.FromVersion;
  j["from_agent"] = p.FromAgent;
  j["started_at"] = formatRFC3339(p.StartedAt);
  j["msi"] = p.MSI;
  j["log"] = p.Log;
  // request is written only when set; stateFromJson reads its absence as empty.
  if (!p.Request.empty()) j["request"] = p.Request;
  return j;
}

OrderedJson resultJson(const updateResult& r) {
  OrderedJson j = OrderedJson::object();
  j["version"] = r.Version;
  putIfNotEmpty(j, "from_version", r.FromVersion);
  j["status"] = r.Status;
  putIfNotZero(j, "code", r.Code);
  putIfNotEmpty(j, "detail", r.Detail);
  if (r.Transient) j["transient"] = true;
  j["at"] = formatRFC3339(r.At);
  return j;
}

OrderedJson stateJson(const updateState& s) {
  OrderedJson j = OrderedJson::object();
  if (s.Pending) j["pending"] = pendingJson(*s.Pending);
  if (s.LastResult) j["last_result"] = resultJson(*s.LastResult);
  if (!s.Failures.empty()) {
    OrderedJson f = OrderedJson::object();
    // failures maps a version to a count; last_attempt below maps a version to a time.
    for (const auto& [v, n] : s.Failures) f[v] = n;
    j["failures"] = f;
  }
  if (!s.LastAttempt.empty()) {
    OrderedJson a = OrderedJson::object();
    for (const auto& [v, t] : s.LastAttempt) a[v] = formatRFC3339(t);
    j["last_attempt"] = a;
  }
  return j;
}

updateState stateFromJson(const Json& doc) {
  updateState s;
  if (!doc.is_object()) return s;
  if (const Json* p = jsonField(doc, "pending"); p && p->is_object()) {
    updatePending pend;
    pend.Version = getString(*p, "version").value_or("");
    pend.FromVersion = getString(*p, "from_version").value_or("");
    pend.FromAgent = getString(*p, "from_agent").value_or("");
    pend.StartedAt = timeField(*p, "started_at");
    pend.MSI = getString(*p, "msi").value_or("");
    pend.Log = getString(*p, "log").value_or("");
    pend.Request = getString(*p, "request").value_or("");
    // A record without its version cannot be resolved against anything.
    if (!pend.Version.empty()) s.Pending = std::move(pend);
  }
  if (const Json* r = jsonField(doc, "last_result"); r && r->is_object()) {
    updateResult res;
    res.Version = getString(*r, "version").value_or("");
    res.FromVersion = getString(*r, "from_version").value_or("");
    res.Status = getString(*r, "status").value_or("");
    // A missing code becomes 0, which matches resultJson leaving a zero code out.
    res.Code = getInt<std::int64_t>(*r, "code").value_or(0);
    res.Detail = getString(*r, "detail").value_or("");
    res.Transient = getBool(*r, "transient").value_or(false);
    res.At = timeField(*r, "at");
    s.LastResult = std::move(res);
  }
  if (const Json* f = jsonField(doc, "failures"); f && f->is_object()) {
    for (const auto& [v, n] : f->items()) {
      // Only positive counts are kept, so a zero or negative entry disappears on load.
      if (auto count = jsonInt<std::int64_t>(n); count && *count > 0) s.Failures[v] = *count;
    }
  }
  if (const Json* a = jsonField(doc, "last_attempt"); a && a->is_object()) {
    for (const auto& [v, t] : a->items()) {
      auto text = jsonString(t);
      // Entries that are not strings, do not parse, or give the zero time are dropped.
      if (auto at = text ? parseRFC3339(*text) : std::nullopt; at && !isZero(*at)) s.LastAttempt[v] = *at;
    }
  }
  return s;
}

updateState loadUpdateState(const std::filesystem::path& file) {
  auto text = readFileLimited(file, kMaxStateBytes);
  // A file that is missing, too large or unreadable gives a default state rather than an error, as
  // does one that is not valid JSON.
  if (!text) return {};
  auto doc = parseJson(*text);
  if (!doc) return {};
  return stateFromJson(*doc);
}

Error saveUpdateState(const std::filesystem::path& file, const updateState& s) {
  // Written through writeJsonStateFile with kPrivateFileMode.
  return writeJsonStateFile(file, stateJson(s), kPrivateFileMode);
}

}  // namespace orvane
