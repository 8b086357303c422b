#include "util/state_file.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "util/log.h"
#include "util/system.h"

namespace orvane {

namespace {

// Which (file, cause) pairs have been logged, so a failure that repeats with every save or read is
// told once. A success forgets the file's entries.
class ReportedOnce {
 public:
  bool first(const std::string& file, const std::string& cause) {
    std::lock_guard lk(mu_);
    return seen_[file].insert(cause).second;
  }
  void forget(const std::string& file) {
    std::lock_guard lk(mu_);
    seen_.erase(file);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::set<std::string>> seen_;
};

// One lock per state file: two tasks saving the same file at once would share its temporary name,
// and one could rename the other's half-written file into place (and fail its own rename). Saves of
// one file in this process wait for each other; readers need no lock, the rename is atomic.
std::mutex& saveLockFor(const std::filesystem::path& path) {
  static auto* mu = new std::mutex();
  static auto* locks = new std::map<std::string, std::unique_ptr<std::mutex>>();
  std::lock_guard lk(*mu);
  auto& slot = (*locks)[path.lexically_normal().string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

ReportedOnce& savesReported() {
  static auto* r = new ReportedOnce();
  return *r;
}
ReportedOnce& readsReported() {
  static auto* r = new ReportedOnce();
  return *r;
}

}  // namespace

std::optional<std::string> readStateFile(const std::filesystem::path& path, size_t maxBytes) {
  const std::string name = path.string();
  auto text = readFileLimited(path, maxBytes, FileLinks::refuse);
  if (text.ok()) {
    readsReported().forget(name);
    return std::move(*text);
  }
  if (sys::nothingAt(path)) return std::nullopt;  // no state
  const std::string why = text.error().message();
  if (readsReported().first(name, why)) logf("state file: ignoring {}: {}", name, why);
  return std::nullopt;
}

void reportStateFileSave(const std::filesystem::path& path, const Error& err) {
  const std::string name = path.string();
  if (!err) {
    savesReported().forget(name);
    return;
  }
  const std::string why = err.message();
  if (savesReported().first(name, why)) logf("state file: cannot save {}: {}", name, why);
}

Error ensureFolder(const std::filesystem::path& dir) { return sys::makeFolders(dir); }

Error writeStateFile(const std::filesystem::path& path, std::string_view bytes, FileMode mode) {
  if (Error err = ensureFolder(path.parent_path())) return err;
  std::lock_guard saving(saveLockFor(path));
  return sys::replaceFile(path, bytes, mode, sys::Flush::toDisk);
}

Error writeStatusFile(const std::filesystem::path& path, std::string_view bytes, FileMode mode) {
  if (Error err = ensureFolder(path.parent_path())) return err;
  std::lock_guard saving(saveLockFor(path));
  return sys::replaceFile(path, bytes, mode, sys::Flush::none);
}

std::uint64_t stateFileSyncs() { return sys::diskFlushes(); }

Error writeJsonStateFile(const std::filesystem::path& path, const OrderedJson& doc, FileMode mode, int indent) {
  return writeStateFile(path, dumpJson(doc, indent) + "\n", mode);
}

Error writeJsonStateFile(const std::filesystem::path& path, const Json& doc, FileMode mode, int indent) {
  return writeStateFile(path, dumpJson(doc, indent) + "\n", mode);
}

}  // namespace orvane
