/*
 * Creates TLS material with OpenSSL at run time. It makes EC P-256 keys, a self-signed CA
 * certificate with CA:TRUE and signing key usage, and leaf certificates signed by the CA's key for
 * serverAuth with subjectAltName entries. Results move between steps as PEM text: issue returns a
 * ServerCert of PEM strings, and useIn parses them back into an SSL_CTX, while the writeFiles
 * methods put them on disk. Each public entry first clears OpenSSL's error queue, and every
 * library call goes through check or fail, which throw with the queued error text.
 */
#include "emu/test_ca.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace orvane::emu {
namespace {

using BioPtr = std::unique_ptr<BIO, OpensslDeleter<BIO_free_all>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OpensslDeleter<EVP_PKEY_CTX_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, OpensslDeleter<X509_EXTENSION_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, OpensslDeleter<GENERAL_NAMES_free>>;
using GeneralNamePtr = std::unique_ptr<GENERAL_NAME, OpensslDeleter<GENERAL_NAME_free>>;
using OctetStringPtr = std::unique_ptr<ASN1_OCTET_STRING, OpensslDeleter<ASN1_OCTET_STRING_free>>;
using Ia5StringPtr = std::unique_ptr<ASN1_IA5STRING, OpensslDeleter<ASN1_IA5STRING_free>>;

// Throws with what was being done and everything OpenSSL queued about it, draining the queue so
// that the next failure does not carry stale text.
[[noreturn]] void fail(std::string_view what) {
  // With an empty error queue the message is just "<what> failed".
  std::string msg = std::string(what) + " failed";
  const char* sep = ": ";
  // ERR_get_error removes the oldest code and returns 0 once the queue is empty. The first code is
  // joined with ": " and later ones with "; ".
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    msg += sep;
    msg += buf;
    sep = "; ";
  }
  throw std::runtime_error(msg);
}

// The OpenSSL calls checked here return 1 on success, so 0 and negative values both fail.
// X509_sign returns a size instead and is tested separately.
void check(int ok, std::string_view what) {
  if (ok != 1) fail(what);
}

// Returns the pointer, so the check can wrap a constructor argument directly.
template <typename T>
T* check(T* p, std::string_view what) {
  if (p == nullptr) fail(what);
  return p;
}

// Picks the algorithm by name in the default library context. The curve can only be set after
// keygen_init, and the generated key's ownership passes to the returned pointer.
EvpPkeyPtr generateKey() {
  PkeyCtxPtr ctx(check(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), "creating a key context"));
  check(EVP_PKEY_keygen_init(ctx.get()), "starting key generation");
  check(EVP_PKEY_CTX_set_group_name(ctx.get(), "P-256"), "choosing curve P-256");
  EVP_PKEY* raw = nullptr;
  check(EVP_PKEY_generate(ctx.get(), &raw), "generating an EC key");
  return EvpPkeyPtr(raw);
}

// A memory BIO that grows as it is written; BIO_free_all releases it.
BioPtr memBio() { return BioPtr(check(BIO_new(BIO_s_mem()), "creating a memory buffer")); }

// The data pointer points into the BIO's own buffer, so it is copied before the BIO is freed. A
// length of 0 gives an empty string.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  if (len < 0 || (len > 0 && data == nullptr)) fail("reading a memory buffer");
  return std::string(data, static_cast<size_t>(len));
}

// BIO_new_mem_buf takes an int length and creates a read-only BIO over pem's memory, so pem must
// outlive the BIO.
BioPtr readBio(std::string_view pem) {
  if (pem.size() > static_cast<size_t>(INT_MAX)) throw std::runtime_error("PEM text too large");
  return BioPtr(check(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), "wrapping PEM text"));
}

std::string certToPem(X509* cert) {
  BioPtr bio = memBio();
  check(PEM_write_bio_X509(bio.get(), cert), "encoding a certificate as PEM");
  return bioText(bio.get());
}

// No cipher and no passphrase, so the key is written unencrypted.
std::string keyToPem(EVP_PKEY* key) {
  BioPtr bio = memBio();
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr),
        "encoding a private key as PEM");
  return bioText(bio.get());
}

// The eight bytes are packed big-endian. Clearing the top bit keeps the ASN.1 INTEGER positive
// with 63 bits: bytes 0xff…ff give 0x7fff…ff.
std::uint64_t randomSerial() {
  unsigned char bytes[8];
  check(RAND_bytes(bytes, sizeof bytes), "drawing a serial number");
  std::uint64_t v = 0;
  for (unsigned char b : bytes) v = (v << 8) | b;
  // Positive and never zero: some verifiers reject a zero serial.
  v &= 0x7fffffffffffffffULL;
  return v == 0 ? 1 : v;
}

// Location -1 appends the entry and set 0 starts a new RDN; the text is taken as UTF-8.
void setName(X509_NAME* name, const std::string& commonName) {
  if (commonName.size() > static_cast<size_t>(INT_MAX)) throw std::runtime_error("common name too long");
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(commonName.data()),
                                   static_cast<int>(commonName.size()), -1, 0),
        "setting common name " + commonName);
}

// Serial, validity, subject and key: the parts every certificate here shares.
X509Ptr newCert(std::uint64_t serial, std::chrono::seconds notBefore, std::chrono::seconds notAfter,
                const std::string& commonName, EVP_PKEY* subjectKey) {
  // Version 3 is required for the extensions added later. X509_gmtime_adj sets each time to now
  // plus the offset, so the default -1 h backdates notBefore by an hour.
  X509Ptr cert(check(X509_new(), "allocating a certificate"));
  check(X509_set_version(cert.get(), X509_VERSION_3), "setting the certificate version");
  check(ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial), "setting the serial number");
  check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(notBefore.count())), "setting notBefore");
  check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(notAfter.count())), "setting notAfter");
  setName(X509_get_subject_name(cert.get()), commonName);
  check(X509_set_pubkey(cert.get(), subjectKey), "setting the public key");
  return cert;
}

// Parses config-style text such as "critical,CA:TRUE". The v3 context provides the issuer and
// subject certificates that "hash" and "keyid:always" read from. Without a config database, values
// cannot refer to config sections.
void addExt(X509* cert, X509V3_CTX* v3, int nid, const char* value) {
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, v3, nid, value));
  if (!ext) fail(std::string("building extension ") + OBJ_nid2sn(nid) + "=" + value);
  check(X509_add_ext(cert, ext.get(), -1), std::string("adding extension ") + OBJ_nid2sn(nid));
}

void addSubjectAltNames(X509* cert, const std::vector<std::string>& hostNames) {
  GeneralNamesPtr names(check(sk_GENERAL_NAME_new_null(), "allocating subjectAltName"));
  for (const std::string& host : hostNames) {
    if (host.empty() || host.size() > static_cast<size_t>(INT_MAX))
      throw std::runtime_error("invalid host name for a certificate: \"" + host + "\"");
    GeneralNamePtr gn(check(GENERAL_NAME_new(), "allocating a subjectAltName entry"));
    if (OctetStringPtr ip{a2i_IPADDRESS(host.c_str())}) {
      GENERAL_NAME_set0_value(gn.get(), GEN_IPADD, ip.release());
    } else {
      Ia5StringPtr dns(check(ASN1_IA5STRING_new(), "allocating a DNS name"));
      check(ASN1_STRING_set(dns.get(), host.data(), static_cast<int>(host.size())), "setting a DNS name");
      GENERAL_NAME_set0_value(gn.get(), GEN_DNS, dns.release());
    }
    if (sk_GENERAL_NAME_push(names.get(), gn.get()) <= 0) fail("adding a subjectAltName entry");
    gn.release();
  }
  // A text that is not an address leaves a parse error behind; it is not a failure.
  ERR_clear_error();
  check(X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT),
        "adding subjectAltName");
}

// The mode given to open applies only when the file is created and is reduced by the umask, while
// fchmod sets it exactly. The loop resumes after short writes and EINTR. closeAndThrow saves errno
// before close, because close can change it.
void writeFile(const std::filesystem::path& path, const std::string& text, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path.string());
  auto closeAndThrow = [&](const char* op) {
    int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), std::string(op) + " " + path.string());
  };
  // The file may have existed with wider permissions than a key should have.
  if (::fchmod(fd, mode) != 0) closeAndThrow("chmod");
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      closeAndThrow("write");
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "close " + path.string());
}

}  // namespace

// The read loop ends when PEM_read_bio_X509 returns null. At the end of the text that happens with
// a PEM "no start line" error, so only that reason is cleared. Empty text or text without
// certificates throws.
std::vector<X509Ptr> certsFromPem(std::string_view pem) {
  ERR_clear_error();
  BioPtr bio = readBio(pem);
  std::vector<X509Ptr> certs;
  while (X509* raw = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) certs.emplace_back(raw);
  // Running out of input shows up as "no start line"; anything else is a malformed certificate.
  unsigned long last = ERR_peek_last_error();
  if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE) ERR_clear_error();
  if (ERR_peek_error() != 0) fail("parsing PEM certificates");
  if (certs.empty()) throw std::runtime_error("parsing PEM certificates failed: no certificate found");
  return certs;
}

// certsFromPem throws on an empty result, so front() always exists; any later certificates are
// discarded.
X509Ptr certFromPem(std::string_view pem) { return std::move(certsFromPem(pem).front()); }

EvpPkeyPtr keyFromPem(std::string_view pem) {
  ERR_clear_error();
  BioPtr bio = readBio(pem);
  return EvpPkeyPtr(check(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), "parsing a PEM private key"));
}

// Two days back to one hour back, so the certificate has already expired when it is issued.
IssueOptions IssueOptions::expired() {
  IssueOptions o;
  o.notBefore = -std::chrono::days(2);
  o.notAfter = -std::chrono::hours(1);
  return o;
}

// The certificate is world-readable, while the key is readable only by its owner.
ServerFiles ServerCert::writeFiles(const std::filesystem::path& dir) const {
  std::filesystem::create_directories(dir);
  ServerFiles files{dir / "cert.pem", dir / "key.pem"};
  writeFile(files.certFile, certPem, 0644);
  writeFile(files.keyFile, keyPem, 0600);
  return files;
}

// The use and add1 calls take their own references, so the local pointers can be freed afterwards.
// Every certificate in caPem is added to the chain. The certificate must be loaded before the key
// so that check_private_key can compare them.
void ServerCert::useIn(SSL_CTX* ctx) const {
  ERR_clear_error();
  X509Ptr leaf = certFromPem(certPem);
  check(SSL_CTX_use_certificate(ctx, leaf.get()), "loading the server certificate");
  for (X509Ptr& ca : certsFromPem(caPem))
    check(static_cast<int>(SSL_CTX_add1_chain_cert(ctx, ca.get())), "adding the CA to the chain");
  EvpPkeyPtr key = keyFromPem(keyPem);
  check(SSL_CTX_use_PrivateKey(ctx, key.get()), "loading the server key");
  check(SSL_CTX_check_private_key(ctx), "matching the server key to its certificate");
}

// Private: instances come only from create, which supplies a matching key, certificate and PEM.
TestCA::TestCA(EvpPkeyPtr key, X509Ptr cert, std::string pem)
    : key_(std::move(key)), cert_(std::move(cert)), caPem_(std::move(pem)) {}

// Self-signed: the issuer name is the subject name, and the v3 context names the certificate as
// both issuer and subject, so "hash" derives the subject key identifier from its own key. It is
// valid from an hour ago for 30 days.
TestCA TestCA::create(std::string commonName) {
  ERR_clear_error();
  EvpPkeyPtr key = generateKey();
  X509Ptr cert = newCert(randomSerial(), -std::chrono::hours(1), std::chrono::days(30), commonName, key.get());
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())), "setting the issuer");

  X509V3_CTX v3;
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  addExt(cert.get(), &v3, NID_basic_constraints, "critical,CA:TRUE");
  addExt(cert.get(), &v3, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExt(cert.get(), &v3, NID_subject_key_identifier, "hash");

  // X509_sign returns the signature length, so any value above 0 is success.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) fail("signing the CA certificate");
  std::string pem = certToPem(cert.get());
  return TestCA(std::move(key), std::move(cert), std::move(pem));
}

ServerCert TestCA::issue(std::vector<std::string> hostNames, IssueOptions opts) const {
  ERR_clear_error();
  EvpPkeyPtr key = generateKey();
  std::string cn = opts.commonName ? *opts.commonName
                   : hostNames.empty() ? std::string("Orvane Test Server")
                                       : hostNames.front();
  X509Ptr cert = newCert(opts.serial ? *opts.serial : randomSerial(), opts.notBefore, opts.notAfter, cn, key.get());
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(cert_.get())), "setting the issuer");

  X509V3_CTX v3;
  X509V3_set_ctx(&v3, cert_.get(), cert.get(), nullptr, nullptr, 0);
  addExt(cert.get(), &v3, NID_basic_constraints, "critical,CA:FALSE");
  addExt(cert.get(), &v3, NID_key_usage, "critical,digitalSignature");
  addExt(cert.get(), &v3, NID_ext_key_usage, "serverAuth");
  addExt(cert.get(), &v3, NID_subject_key_identifier, "hash");
  addExt(cert.get(), &v3, NID_authority_key_identifier, "keyid:always");
  if (!hostNames.empty()) addSubjectAltNames(cert.get(), hostNames);

  if (X509_sign(cert.get(), key_.get(), EVP_sha256()) <= 0) fail("signing a server certificate");
  return ServerCert{certToPem(cert.get()), keyToPem(key.get()), caPem_};
}

std::filesystem::path TestCA::writeFiles(const std::filesystem::path& dir) const {
  std::filesystem::create_directories(dir);
  std::filesystem::path file = dir / "ca.pem";
  writeFile(file, caPem_, 0644);
  return file;
}

// Adds only the CA certificate, so peers that present a leaf issued by this CA verify.
void TestCA::trustIn(SSL_CTX* ctx) const {
  ERR_clear_error();
  check(X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), cert_.get()), "adding the test CA to a trust store");
}

}  // namespace orvane::emu
