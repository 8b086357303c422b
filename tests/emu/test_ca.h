#pragma once
// A certificate authority made at test time, so that the simulated servers can speak TLS to the
// agent with verification on and no private key ever sits in the repository. Each TestCA has a
// fresh EC P-256 key; it issues server certificates for the host names (and IP addresses) a test
// asks for. Failures throw std::runtime_error carrying OpenSSL's error text.

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::emu {

template <auto FreeFn>
struct OpensslDeleter {
  template <typename T>
  void operator()(T* p) const {
    FreeFn(p);
  }
};

using X509Ptr = std::unique_ptr<X509, OpensslDeleter<X509_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, OpensslDeleter<EVP_PKEY_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, OpensslDeleter<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, OpensslDeleter<SSL_free>>;

// Every certificate in a PEM text, in order; throws when there is none or one is malformed.
std::vector<X509Ptr> certsFromPem(std::string_view pem);
// The first certificate in a PEM text.
X509Ptr certFromPem(std::string_view pem);
EvpPkeyPtr keyFromPem(std::string_view pem);

struct IssueOptions {
  // Validity, relative to the moment of issue. Certificates are checked against the real time,
  // so these are offsets from the system clock, not from a test's manual clock.
  std::chrono::seconds notBefore{-std::chrono::hours(1)};
  std::chrono::seconds notAfter{std::chrono::days(30)};
  // Serial number; a random 63-bit one when unset.
  std::optional<std::uint64_t> serial;
  // Subject common name; the first host name when unset. Verifiers ignore it once the
  // certificate has subjectAltName entries, so setting it to the expected host while the host
  // names say otherwise makes a certificate that only looks right.
  std::optional<std::string> commonName;

  // Valid from two days ago until an hour ago.
  static IssueOptions expired();
};

struct ServerFiles {
  std::filesystem::path certFile;
  std::filesystem::path keyFile;
};

struct ServerCert {
  std::string certPem;  // the leaf alone
  std::string keyPem;   // PKCS#8, unencrypted
  std::string caPem;    // the issuing CA

  // Leaf then CA, as a server sends it.
  std::string chainPem() const { return certPem + caPem; }
  // Writes cert.pem (the leaf) and key.pem (mode 0600) into dir, creating dir as needed.
  ServerFiles writeFiles(const std::filesystem::path& dir) const;
  // Loads the chain and key into a server context and checks that they match.
  void useIn(SSL_CTX* ctx) const;
};

class TestCA {
 public:
  static TestCA create(std::string commonName = "Orvane Test CA");

  // A leaf for the given names: texts that parse as IPv4 or IPv6 addresses become IP entries,
  // the rest DNS entries. An empty list makes a certificate without subjectAltName.
  ServerCert issue(std::vector<std::string> hostNames, IssueOptions opts = {}) const;

  const std::string& caCertPem() const { return caPem_; }
  // Writes ca.pem into dir (creating dir as needed) and returns its path.
  std::filesystem::path writeFiles(const std::filesystem::path& dir) const;
  // Adds the CA to the context's trust store (for the verifying side).
  void trustIn(SSL_CTX* ctx) const;

 private:
  TestCA(EvpPkeyPtr key, X509Ptr cert, std::string pem);

  EvpPkeyPtr key_;
  X509Ptr cert_;
  std::string caPem_;
};

}  // namespace orvane::emu
