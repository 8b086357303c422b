#include "util/json.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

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

std::string sysErr(int err) { return std::strerror(err); }

}  // namespace

Result<Json> parseJson(std::string_view text) { return parseAs<Json>(text); }
Result<OrderedJson> parseOrderedJson(std::string_view text) { return parseAs<OrderedJson>(text); }

std::string dumpJson(const Json& j, int indent) { return dumpAs(j, indent); }
std::string dumpJson(const OrderedJson& j, int indent) { return dumpAs(j, indent); }

Result<std::string> readFileLimited(const std::filesystem::path& path, size_t maxBytes, FileLinks links) {
  const std::string name = path.string();
  // Non-blocking: a named pipe in place of the file must not hold us until a writer comes.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (links == FileLinks::refuse ? O_NOFOLLOW : 0);
  int fd = ::open(name.c_str(), flags);
  if (fd < 0 && errno == ELOOP && links == FileLinks::refuse) return errorf("read {}: a link, not a file", name);
  if (fd < 0) return errorf("open {}: {}", name, sysErr(errno));
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};

  struct stat st {};
  if (::fstat(fd, &st) != 0) return errorf("stat {}: {}", name, sysErr(errno));
  if (S_ISDIR(st.st_mode)) return errorf("read {}: {}", name, sysErr(EISDIR));
  // Devices (/dev/zero behind a link) and pipes never end or block; only regular files are read.
  if (!S_ISREG(st.st_mode)) return errorf("read {}: not a regular file", name);
  if (static_cast<unsigned long long>(st.st_size) > maxBytes) {
    return errorf("read {}: file is larger than {} bytes", name, maxBytes);
  }

  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errorf("read {}: {}", name, sysErr(errno));
    }
    if (n == 0) break;
    // The file may grow while it is read, so the limit is checked on what was read, not on its size.
    if (static_cast<size_t>(n) > maxBytes - out.size()) {
      return errorf("read {}: file is larger than {} bytes", name, maxBytes);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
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
