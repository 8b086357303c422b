#include "emu/test_ca.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "emu/emu_dirs.h"
#include "util/context.h"
#include "util/thread.h"

namespace orvane::emu {
namespace {

using namespace std::chrono_literals;

using X509StorePtr = std::unique_ptr<X509_STORE, OpensslDeleter<X509_STORE_free>>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, OpensslDeleter<X509_STORE_CTX_free>>;

const std::string kFeedHost = "feed.orvane.example";

// Verifies a leaf the way a TLS client checks a server (strict X.509 rules, serverAuth purpose)
// against a store that trusts only the given CA. Returns the verification error (X509_V_OK when
// it verifies).
int verifyAgainst(const TestCA& trusted, const std::string& leafPem) {
  X509StorePtr store(X509_STORE_new());
  EXPECT_EQ(X509_STORE_add_cert(store.get(), certFromPem(trusted.caCertPem()).get()), 1);
  X509_STORE_set_flags(store.get(), X509_V_FLAG_X509_STRICT);
  X509Ptr leaf = certFromPem(leafPem);
  X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  EXPECT_EQ(X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), nullptr), 1);
  EXPECT_EQ(X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER), 1);
  int ok = X509_verify_cert(ctx.get());
  int err = X509_STORE_CTX_get_error(ctx.get());
  EXPECT_EQ(ok == 1, err == X509_V_OK) << X509_verify_cert_error_string(err);
  ERR_clear_error();
  return err;
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TestCaTest : public ::testing::Test {
 protected:
  TestCA ca = TestCA::create();
};

TEST_F(TestCaTest, VerificationOutcomes) {
  TestCA otherCa = TestCA::create();  // same name as ca: only the key tells them apart
  IssueOptions notYetValid;
  notYetValid.notBefore = 1h;
  notYetValid.notAfter = 48h;
  struct Case {
    const char* label;
    const TestCA* issuer;
    IssueOptions opts;
    int want;
  } cases[] = {
      {"valid", &ca, {}, X509_V_OK},
      {"expired", &ca, IssueOptions::expired(), X509_V_ERR_CERT_HAS_EXPIRED},
      {"not yet valid", &ca, notYetValid, X509_V_ERR_CERT_NOT_YET_VALID},
      {"issued by another CA", &otherCa, {}, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ServerCert leaf = c.issuer->issue({kFeedHost}, c.opts);
    int got = verifyAgainst(ca, leaf.certPem);
    EXPECT_EQ(got, c.want) << X509_verify_cert_error_string(got);
  }
}

TEST_F(TestCaTest, SubjectAltNamesMatchExactlyTheIssuedNames) {
  X509Ptr leaf = certFromPem(ca.issue({kFeedHost, "127.0.0.1", "::1"}).certPem);
  struct Case {
    std::string name;
    bool ip;
    bool want;
  } cases[] = {
      {kFeedHost, false, true},
      {"other.orvane.example", false, false},
      {"orvane.example", false, false},
      {"x.feed.orvane.example", false, false},
      {"127.0.0.1", true, true},
      {"::1", true, true},
      {"127.0.0.2", true, false},
      // Addresses must be IP entries, not DNS names that happen to look like addresses.
      {"127.0.0.1", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (c.ip ? " (ip)" : " (dns)"));
    int got = c.ip ? X509_check_ip_asc(leaf.get(), c.name.c_str(), 0)
                   : X509_check_host(leaf.get(), c.name.c_str(), c.name.size(), 0, nullptr);
    EXPECT_EQ(got == 1, c.want) << "got " << got;
  }
}

TEST_F(TestCaTest, CommonNameAloneDoesNotMakeARightName) {
  IssueOptions opts;
  opts.commonName = kFeedHost;
  X509Ptr leaf = certFromPem(ca.issue({"other.orvane.example"}, opts).certPem);
  EXPECT_EQ(X509_check_host(leaf.get(), kFeedHost.c_str(), kFeedHost.size(), 0, nullptr), 0);
  // Still a perfectly valid certificate, just for another name.
  EXPECT_EQ(verifyAgainst(ca, ca.issue({"other.orvane.example"}, opts).certPem), X509_V_OK);
}

TEST_F(TestCaTest, CertificateShape) {
  IssueOptions opts;
  opts.serial = 0x1234abcdULL;
  ServerCert sc = ca.issue({kFeedHost}, opts);

  std::vector<X509Ptr> chain = certsFromPem(sc.chainPem());
  ASSERT_EQ(chain.size(), 2u);
  X509Ptr leaf = certFromPem(sc.certPem);
  X509Ptr caCert = certFromPem(ca.caCertPem());
  EXPECT_EQ(X509_cmp(chain[0].get(), leaf.get()), 0) << "leaf first";
  EXPECT_EQ(X509_cmp(chain[1].get(), caCert.get()), 0) << "then the CA";

  std::uint64_t serial = 0;
  ASSERT_EQ(ASN1_INTEGER_get_uint64(&serial, X509_get0_serialNumber(leaf.get())), 1);
  EXPECT_EQ(serial, 0x1234abcdULL);
  // Two certificates from one CA must not share a serial when none was chosen.
  X509Ptr a = certFromPem(ca.issue({kFeedHost}).certPem);
  X509Ptr b = certFromPem(ca.issue({kFeedHost}).certPem);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(a.get()), X509_get0_serialNumber(b.get())), 0);

  EXPECT_EQ(X509_check_private_key(leaf.get(), keyFromPem(sc.keyPem).get()), 1);
  EXPECT_EQ(X509_check_ca(caCert.get()), 1);
  EXPECT_EQ(X509_check_ca(leaf.get()), 0);
  EXPECT_EQ(X509_check_issued(caCert.get(), leaf.get()), X509_V_OK);
  EXPECT_EQ(X509_check_issued(caCert.get(), caCert.get()), X509_V_OK) << "CA is self-signed";
  EXPECT_NE(X509_get_key_usage(caCert.get()) & KU_KEY_CERT_SIGN, 0u);
  EXPECT_NE(X509_get_extended_key_usage(leaf.get()) & XKU_SSL_SERVER, 0u);
}

TEST_F(TestCaTest, WritesFilesWithKeyPrivate) {
  TempDir tmp("orvane-test-ca");
  std::filesystem::path dir = tmp / "nested" / "tls";
  ServerCert sc = ca.issue({kFeedHost});

  // A key file left with wider permissions must be narrowed, not just rewritten.
  std::filesystem::create_directories(dir);
  { std::ofstream(dir / "key.pem") << "stale"; }
  ::chmod((dir / "key.pem").c_str(), 0644);

  std::filesystem::path caFile = ca.writeFiles(dir);
  ServerFiles files = sc.writeFiles(dir);
  EXPECT_EQ(caFile, dir / "ca.pem");
  EXPECT_EQ(files.certFile, dir / "cert.pem");
  EXPECT_EQ(files.keyFile, dir / "key.pem");
  EXPECT_EQ(readFile(caFile), ca.caCertPem());
  EXPECT_EQ(readFile(files.certFile), sc.certPem);
  EXPECT_EQ(readFile(files.keyFile), sc.keyPem);

  struct stat st {};
  ASSERT_EQ(::stat(files.keyFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(TestCaPem, MalformedInputThrowsWithOpensslText) {
  EXPECT_THROW(certFromPem(""), std::runtime_error);
  EXPECT_THROW(keyFromPem("not a key"), std::runtime_error);
  std::string broken = TestCA::create().caCertPem();
  broken[broken.size() / 2] = '!';
  try {
    certsFromPem(broken);
    ADD_FAILURE() << "expected a throw";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("failed: error:"), std::string::npos) << e.what();
  }
}

// --- A real handshake over a socket pair ---------------------------------------------------

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct HandshakeResult {
  bool clientOk = false;
  long verifyResult = -1;
  bool serverOk = false;
  std::string serverSawName;  // SNI as the server received it
  std::string echoed;         // what came back over the channel after the handshake
};

// Client and server each on their own thread of control; every read and write is bounded by a
// socket timeout, so a handshake that stalls fails the test instead of hanging it.
HandshakeResult handshake(const ServerCert& server, const TestCA& clientTrusts, const std::string& host) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
  Fd serverFd{fds[0]}, clientFd{fds[1]};
  timeval tv{10, 0};
  for (int fd : fds) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }

  SslCtxPtr sctx(SSL_CTX_new(TLS_server_method()));
  SslCtxPtr cctx(SSL_CTX_new(TLS_client_method()));
  if (!sctx || !cctx) throw std::runtime_error("SSL_CTX_new");
  server.useIn(sctx.get());
  clientTrusts.trustIn(cctx.get());
  SSL_CTX_set_verify(cctx.get(), SSL_VERIFY_PEER, nullptr);

  SslPtr s(SSL_new(sctx.get()));
  SslPtr c(SSL_new(cctx.get()));
  if (!s || !c) throw std::runtime_error("SSL_new");
  SSL_set_fd(s.get(), serverFd.fd);
  SSL_set_fd(c.get(), clientFd.fd);
  // SNI (SSL_set_tlsext_host_name, spelled out: the macro casts old-style).
  if (SSL_ctrl(c.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(host.c_str())) != 1 ||
      SSL_set1_host(c.get(), host.c_str()) != 1)
    throw std::runtime_error("setting the client's host name");

  HandshakeResult r;
  {
    Thread serverThread("tls-server", Context::background(), [&](const Context&) {
      r.serverOk = SSL_accept(s.get()) == 1;
      if (const char* sni = SSL_get_servername(s.get(), TLSEXT_NAMETYPE_host_name)) r.serverSawName = sni;
      char buf[16];
      int n = r.serverOk ? SSL_read(s.get(), buf, sizeof buf) : 0;
      if (n > 0) SSL_write(s.get(), buf, n);
      ERR_clear_error();
    });
    r.clientOk = SSL_connect(c.get()) == 1;
    r.verifyResult = SSL_get_verify_result(c.get());
    if (r.clientOk && SSL_write(c.get(), "ping", 4) == 4) {
      char buf[16];
      int n = SSL_read(c.get(), buf, sizeof buf);
      if (n > 0) r.echoed.assign(buf, static_cast<size_t>(n));
    }
    ERR_clear_error();
    // End of input for a server still waiting, so it returns at once rather than at the timeout.
    ::shutdown(clientFd.fd, SHUT_WR);
    serverThread.join();
  }
  return r;
}

TEST_F(TestCaTest, TlsHandshakeVerifiesTheServer) {
  ServerCert server = ca.issue({kFeedHost});
  TestCA stranger = TestCA::create();
  struct Case {
    const char* label;
    const TestCA* clientTrusts;
    std::string host;
    long wantVerify;
  } cases[] = {
      {"right name", &ca, kFeedHost, X509_V_OK},
      {"wrong name", &ca, "control.orvane.example", X509_V_ERR_HOSTNAME_MISMATCH},
      // The server sends its CA along, so an untrusted CA shows up as a self-signed one in the chain.
      {"untrusted CA", &stranger, kFeedHost, X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HandshakeResult r = handshake(server, *c.clientTrusts, c.host);
    bool wantOk = c.wantVerify == X509_V_OK;
    EXPECT_EQ(r.verifyResult, c.wantVerify) << X509_verify_cert_error_string(r.verifyResult);
    EXPECT_EQ(r.clientOk, wantOk);
    EXPECT_EQ(r.serverOk, wantOk);
    EXPECT_EQ(r.serverSawName, c.host);
    EXPECT_EQ(r.echoed, wantOk ? "ping" : "");
  }
}

}  // namespace
}  // namespace orvane::emu
