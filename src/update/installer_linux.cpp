/*
 * Linux side of the package checks and the install hand-off. openInstallerLocked yields a held
 * descriptor that hashInstaller and verifyPackageSignature each read after rewinding it, so the
 * hash and the signature cover the bytes of the one file opened, whatever later appears at its
 * path. installedFeederVersion and runInstallUnit reach dpkg-query and systemctl through
 * runCaptured, each bounded by kToolLimit. runInstallUnit writes the request file first and does
 * not start the unit when that write fails. The log helpers take the unit's log text:
 * installLogFor cuts out one request's part, which installLogRefusal and installLogStatus then
 * search.
 */
#include "update/installer.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>

#include "platform/process.h"
#include "util/format.h"
#include "util/json.h"
#include "util/state_file.h"
#include "util/strings.h"

namespace orvane {

namespace {
constexpr Duration kToolLimit = std::chrono::seconds(60);

Error errnoError(std::string_view what, int err) { return errorf("{}: {}", what, std::strerror(err)); }

// Two lower-case hex digits per byte, high nibble first: byte 0xA7 becomes "a7", so a 32-byte
// SHA-256 gives 64 characters.
std::string hex(const unsigned char* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 15];
  }
  return out;
}

// Read-only mapping of a whole held file (Ed25519 signs the message in one piece).
struct Mapping {
  // MAP_FAILED marks "nothing mapped", so the destructor unmaps only a mapping that succeeded; an
  // empty package is never mapped.
  void* addr = MAP_FAILED;
  size_t size = 0;
  ~Mapping() {
    if (addr != MAP_FAILED) ::munmap(addr, size);
  }
};
}  // namespace

lockedInstaller::~lockedInstaller() { Close(); }

void lockedInstaller::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<size_t> lockedInstaller::Read(char* buf, size_t n) {
  if (fd_ < 0) return errorf("installer is not held open");
  // A read cut short by a signal (EINTR) is retried. Any other failure ends the loop with an error
  // naming the path.
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return errnoError("read " + path_.string(), errno);
  }
}

Error lockedInstaller::Rewind() {
  if (fd_ < 0) return errorf("installer is not held open");
  if (::lseek(fd_, 0, SEEK_SET) < 0) return errnoError("seek " + path_.string(), errno);
  return {};
}

Result<std::unique_ptr<lockedInstaller>> openInstallerLocked(const std::filesystem::path& path) {
  // O_NONBLOCK is here only so that opening a FIFO placed at the path returns at once instead of
  // blocking.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // O_NOFOLLOW fails with ELOOP on a symbolic link.
    if (errno == ELOOP) return errorf("installer path is not a regular file");
    return errnoError("open " + path.string(), errno);
  }
  struct stat st {};
  // fstat checks the descriptor actually opened, so a device, a FIFO or a folder is refused even
  // though the open succeeded.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return errorf("installer path is not a regular file");
  }
  // Blocking reads from here on; O_NONBLOCK only kept a FIFO at the path from hanging the open.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return std::make_unique<lockedInstaller>(fd, path);
}

Result<std::string> hashInstaller(lockedInstaller& f) {
  // Rewinding first makes the hash cover the whole file even after an earlier read left the offset
  // elsewhere.
  if (Error err = f.Rewind()) return err;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return errorf("sha256: cannot start");
  std::vector<char> buf(1 << 16);
  for (;;) {
    auto n = f.Read(buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), *n);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md.get(), digest, &len) != 1) return errorf("sha256: cannot finish");
  return hex(digest, len);
}

bool digestsEqual(std::string_view a, std::string_view b) {
  // Both digests are lower-cased first, so "AB12" equals "ab12". A length difference returns false
  // at once; equal lengths are compared with CRYPTO_memcmp, whose time does not depend on where
  // the bytes differ.
  std::string la = toLowerASCII(a), lb = toLowerASCII(b);
  return la.size() == lb.size() && CRYPTO_memcmp(la.data(), lb.data(), la.size()) == 0;
}

Error makeTrustError(std::string reason) {
  auto detail = std::make_shared<trustError>();
  detail->Reason = reason;
  return Error::make(fmt::format("no trusted package signature ({})", reason), {}, std::move(detail));
}

const trustError* asTrustError(const Error& err) { return err.find<trustError>(); }

Error verifyPackageSignature(lockedInstaller& pkg, lockedInstaller& sig, const std::filesystem::path& publicKey) {
  if (!pkg.open() || !sig.open()) return errorf("installer is not held open");

  FILE* keyFile = std::fopen(publicKey.c_str(), "re");
  if (keyFile == nullptr) return makeTrustError(fmt::format("public key {}: {}", publicKey.string(), std::strerror(errno)));
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_PUBKEY(keyFile, nullptr, nullptr, nullptr),
                                                          &EVP_PKEY_free);
  std::fclose(keyFile);
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    return makeTrustError(fmt::format("public key {} is not an Ed25519 key", publicKey.string()));
  }

  // The buffer is one byte larger than kMaxSignatureBytes, so an oversized file stops the read at
  // 4097 bytes and is refused by the size check below instead of being cut to a size that might
  // pass.
  std::string signature(kMaxSignatureBytes + 1, '\0');
  if (Error err = sig.Rewind()) return err;
  size_t got = 0;
  for (;;) {
    auto n = sig.Read(signature.data() + got, signature.size() - got);
    if (!n) return n.error();
    // The loop ends at end of file or once the buffer is full, whichever comes first.
    if (*n == 0 || (got += *n) == signature.size()) break;
  }
  signature.resize(got);
  // A raw Ed25519 signature is exactly 64 bytes; any other size, including an empty file, is a
  // trust error.
  if (signature.size() != 64) return makeTrustError(fmt::format("signature is {} bytes, not 64", signature.size()));

  struct stat st {};
  if (::fstat(pkg.fd(), &st) != 0) return errnoError("stat " + pkg.Path().string(), errno);
  Mapping map;
  map.size = static_cast<size_t>(st.st_size);
  const unsigned char* message = reinterpret_cast<const unsigned char*>("");
  // mmap refuses a zero length, so an empty package is checked as a zero-length message with no
  // mapping.
  if (map.size > 0) {
    map.addr = ::mmap(nullptr, map.size, PROT_READ, MAP_PRIVATE, pkg.fd(), 0);
    if (map.addr == MAP_FAILED) return errnoError("map " + pkg.Path().string(), errno);
    message = static_cast<const unsigned char*>(map.addr);
  }

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 takes no separate digest, hence the null digest argument and the one-shot
  // EVP_DigestVerify over the whole mapped package.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return makeTrustError("cannot start the signature check");
  }
  int ok = EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            message, map.size);
  if (ok != 1) return makeTrustError("signature does not match the publisher's key");
  return {};
}

Result<std::string> installedFeederVersion(const Context& ctx) {
  CapturedRun run = runCaptured(ctx, {"/usr/bin/dpkg-query", "-W", "-f", "${Version}", kPackageName}, kToolLimit);
  if (run.err || run.exitCode != 0) return errorf("{} package not found", kPackageName);
  // "1:0.5.18-2" is release 0.5.18: the epoch and the Debian revision are the packager's.
  std::string_view v = trimSpace(run.output);
  if (auto colon = v.find(':'); colon != std::string_view::npos) v.remove_prefix(colon + 1);
  // The release ends at the first '-', '+' or '~': "0.6.0+deb12u1" becomes "0.6.0" and "2.0~rc1"
  // becomes "2.0".
  if (auto cut = v.find_first_of("-+~"); cut != std::string_view::npos) v = v.substr(0, cut);
  if (v.empty()) return errorf("{} package not found", kPackageName);
  return std::string(v);
}

Error secureUpdateDir(const std::filesystem::path& dir) {
  struct stat st {};
  // lstat looks at the path itself, so a symbolic link standing in for the folder is seen as a
  // link and refused by the directory check.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return errnoError("stat " + dir.string(), errno);
    if (Error err = ensureFolder(dir.parent_path())) return err;
    // EEXIST is tolerated when something else created the path meanwhile; the second lstat then
    // judges whatever is actually there.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errnoError("mkdir " + dir.string(), errno);
    if (::lstat(dir.c_str(), &st) != 0) return errnoError("stat " + dir.string(), errno);
  }
  if (!S_ISDIR(st.st_mode)) return errorf("update dir is not a plain directory");
  // The owner must be the effective user, the one whose files this process creates.
  if (st.st_uid != ::geteuid()) return errorf("update dir is owned by uid {}, not {}", st.st_uid, ::geteuid());
  // The folder is opened without following a link that might have replaced it since the check.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errorf("update dir is not a plain directory");
  int rc = ::fchmod(fd, 0700);
  // errno is saved before close, which may change it, so the chmod error reported is the right
  // one.
  int err = errno;
  ::close(fd);
  if (rc != 0) return errnoError("chmod " + dir.string(), err);
  return {};
}

Error writeInstallRequest(const installRequest& req) {
  OrderedJson doc = OrderedJson::object();
  doc["request"] = req.id;
  // Only the file name is stored: the request names a package in the same folder as the request
  // file.
  doc["package"] = req.package.filename().string();
  doc["sha256"] = req.sha256;
  doc["version"] = req.version;
  return writeJsonStateFile(req.package.parent_path() / kInstallRequestFile, doc, 0600);
}

Error runInstallUnit(const Context& ctx, const installRequest& req) {
  if (Error err = writeInstallRequest(req)) return err;
  // The unit's command line is the package's: nothing the agent passes reaches it but the request
  // file, which the root side checks like everything else in this folder.
  CapturedRun run = runCaptured(ctx, {"/usr/bin/systemctl", "start", "--no-block", kInstallUnit}, kToolLimit);
  if (run.err) return errorf("systemctl start {}: {} ({})", kInstallUnit, run.err, trimSpace(run.output));
  return {};
}

std::string installLogMark(std::string_view id) { return fmt::format("install request {}", id); }

std::string_view installLogFor(std::string_view log, std::string_view id) {
  // The newline is part of the mark, so the mark for id "a" does not match a line reading "install
  // request ab".
  const std::string mark = installLogMark(id) + "\n";
  size_t at = std::string_view::npos;
  // The mark starts a line; the last one counts.
  for (size_t pos = log.find(mark); pos != std::string_view::npos; pos = log.find(mark, pos + 1)) {
    // A match counts only at the start of the log or of a line, and the last such mark wins, so a
    // request run twice yields its latest attempt.
    if (pos == 0 || log[pos - 1] == '\n') at = pos;
  }
  if (at == std::string_view::npos) return {};
  std::string_view part = log.substr(at + mark.size());
  // It ends where the unit begins the next request.
  for (size_t pos = part.find("install request "); pos != std::string_view::npos;
       pos = part.find("install request ", pos + 1)) {
    // The part ends at the next line beginning with "install request ". For "install request
    // a\nX\ninstall request b\nY" and id "a" the result is "X\n".
    if (pos == 0 || part[pos - 1] == '\n') return part.substr(0, pos);
  }
  return part;
}

std::optional<std::string> installLogRefusal(std::string_view log) {
  constexpr std::string_view kRefused = "update refused: ";
  std::optional<std::string> reason;
  // Only matches at a line start count. Each one replaces the earlier reason, so the last refusal
  // is returned, running to its line's end or to the end of the log.
  for (size_t pos = log.find(kRefused); pos != std::string_view::npos; pos = log.find(kRefused, pos + 1)) {
    if (pos != 0 && log[pos - 1] != '\n') continue;
    size_t end = log.find('\n', pos);
    reason = std::string(log.substr(pos + kRefused.size(), end == std::string_view::npos ? end : end - pos - kRefused.size()));
  }
  return reason;
}

std::optional<int> installLogStatus(std::string_view log) {
  static const std::regex kStatus("dpkg exit status: (\\d+)");
  std::optional<int> status;
  // The pattern need not begin a line. Each match with a value from 0 to 255 replaces the status,
  // so "dpkg exit status: 1" followed by "dpkg exit status: 0" gives 0, and "dpkg exit status:
  // 300" is skipped.
  for (std::cregex_iterator it(log.data(), log.data() + log.size(), kStatus), end; it != end; ++it) {
    long long v = 0;
    if (parseInt((*it)[1].str(), v) && v >= 0 && v <= 255) status = static_cast<int>(v);
  }
  return status;
}

}  // namespace orvane
