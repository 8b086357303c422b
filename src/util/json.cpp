#include "util/json.h"

#include <exception>

#include "util/system.h"

namespace orvane {

namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

std::string_view skipBom(std::string_view text) {
  if (text.substr(0, kUtf8Bom.size()) == kUtf8Bom) text.remove_prefix(kUtf8Bom.size());
  return text;
}

// Whether arrays and objects nest deeper than kMaxJsonDepth anywhere in the text. Brackets inside
// strings do not count. Text that is not JSON at all is left to the parser to reject.
bool nestedTooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > kMaxJsonDepth) return true;
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

// The parser ends its message with the bytes it last read ("; last read: '...'"). Those are the
// text's own bytes, and a message may end up in the log: a file the agent can read but its reader
// must not (a link to a root-only file) would leak through it. The position stays, the bytes go.
std::string withoutWhatWasRead(std::string_view message) {
  if (auto at = message.find("; last read:"); at != std::string_view::npos) message = message.substr(0, at);
  return std::string(message);
}

template <class J>
Result<J> parseAs(std::string_view text) {
  text = skipBom(text);
  if (nestedTooDeep(text)) return errorf("invalid JSON: nested deeper than {} levels", kMaxJsonDepth);
  try {
    return J::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return errorf("invalid JSON: {}", withoutWhatWasRead(e.what()));
  }
}

template <class J>
std::string dumpAs(const J& j, int indent) {
  return j.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace

Result<Json> parseJson(std::string_view text) { return parseAs<Json>(text); }
Result<OrderedJson> parseOrderedJson(std::string_view text) { return parseAs<OrderedJson>(text); }

std::string dumpJson(const Json& j, int indent) { return dumpAs(j, indent); }
std::string dumpJson(const OrderedJson& j, int indent) { return dumpAs(j, indent); }

Result<std::string> readFileLimited(const std::filesystem::path& path, size_t maxBytes, FileLinks links) {
  return sys::readRegularFile(path, maxBytes, links == FileLinks::refuse);
}

std::optional<std::string> jsonString(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get_ref<const std::string&>();
}

std::optional<bool> jsonBool(const Json& v) {
  if (!v.is_boolean()) return std::nullopt;
  return v.get<bool>();
}

std::optional<double> jsonNumber(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

std::optional<std::vector<std::string>> jsonStringList(const Json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get_ref<const std::string&>());
  }
  return out;
}

std::optional<std::map<std::string, double>> jsonNumberMap(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  std::map<std::string, double> out;
  for (const auto& [k, item] : v.items()) {
    if (!item.is_number()) return std::nullopt;
    out.emplace(k, item.get<double>());
  }
  return out;
}

const Json* jsonField(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> getString(const Json& obj, std::string_view key) {
  const Json* v = jsonField(obj, key);
  return v ? jsonString(*v) : std::nullopt;
}

std::optional<bool> getBool(const Json& obj, std::string_view key) {
  const Json* v = jsonField(obj, key);
  return v ? jsonBool(*v) : std::nullopt;
}

std::optional<double> getNumber(const Json& obj, std::string_view key) {
  const Json* v = jsonField(obj, key);
  return v ? jsonNumber(*v) : std::nullopt;
}

std::optional<std::vector<std::string>> getStringList(const Json& obj, std::string_view key) {
  const Json* v = jsonField(obj, key);
  return v ? jsonStringList(*v) : std::nullopt;
}

}  // namespace orvane
