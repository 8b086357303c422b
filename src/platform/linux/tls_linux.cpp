// TLS streams with OpenSSL over the Linux TCP stream. OpenSSL works on the non-blocking socket; when
// it wants to read or write, the stream waits the same cancellable way plain TCP does.

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <csignal>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "platform/linux/socket_linux.h"
#include "platform/net.h"

namespace orvane {

namespace {

using netlinux::TCPStream;

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The texts of OpenSSL's error queue (thread-local), emptied.
std::string opensslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown TLS error" : out;
}

BioPtr memBio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

Result<StorePtr> newRootStore(const TLSOptions& opts) {
  StorePtr store(X509_STORE_new());
  if (!store) return errorf("tls: {}", opensslErrors());
  if (opts.rootCAsPem.empty() && opts.rootCAsFile.empty()) {
    if (X509_STORE_set_default_paths(store.get()) != 1) return errorf("tls: loading system roots: {}", opensslErrors());
    return store;
  }
  if (!opts.rootCAsPem.empty()) {
    BioPtr bio = memBio(opts.rootCAsPem);
    int added = 0;
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      if (X509_STORE_add_cert(store.get(), cert) == 1) ++added;
      X509_free(cert);
    }
    ERR_clear_error();  // the end of the PEM text reads as an error
    if (added == 0) return Error::make("tls: no certificate in the given root CAs");
  }
  if (!opts.rootCAsFile.empty() && X509_STORE_load_file(store.get(), opts.rootCAsFile.c_str()) != 1) {
    return errorf("tls: loading root CAs from {}: {}", opts.rootCAsFile, opensslErrors());
  }
  return store;
}

// What identifies a file's contents as loaded: its inode, size and change time ("" when absent).
std::string fileStamp(const char* path) {
  struct stat st {};
  if (path == nullptr || ::stat(path, &st) != 0) return "";
  return fmt::format("{}:{}:{}.{}", st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// The trusted roots of a client context. Loading them is most of what a context costs (close to a
// megabyte for the system's bundle), so the last set loaded is kept and shared by every dial that
// asks for the same roots, as long as the file they came from is unchanged.
Error loadRoots(SSL_CTX* ctx, const TLSOptions& opts) {
  struct Cached {
    std::string pem, file, stamp;
    StorePtr store;
  };
  static std::mutex mu;
  static Cached cached;
  const bool system = opts.rootCAsPem.empty() && opts.rootCAsFile.empty();
  const std::string stamp =
      fileStamp(system ? X509_get_default_cert_file() : opts.rootCAsFile.empty() ? nullptr : opts.rootCAsFile.c_str());
  std::lock_guard lk(mu);
  if (!cached.store || cached.pem != opts.rootCAsPem || cached.file != opts.rootCAsFile || cached.stamp != stamp) {
    auto store = newRootStore(opts);
    if (!store) return store.error();
    cached = Cached{opts.rootCAsPem, opts.rootCAsFile, stamp, std::move(*store)};
  }
  SSL_CTX_set1_cert_store(ctx, cached.store.get());
  return {};
}

bool isIPAddress(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

class TLSStream final : public Stream {
 public:
  TLSStream(std::unique_ptr<TCPStream> tcp, SslCtxPtr ctx, SslPtr ssl)
      : tcp_(std::move(tcp)), ctx_(std::move(ctx)), ssl_(std::move(ssl)) {}

  ~TLSStream() override { close(); }

  // Runs one TLS step (handshake, read, write) until it completes or fails, waiting on the socket
  // when OpenSSL asks for it. `reading` chooses the reading or writing side's wake-up and hook.
  // `op` names the step in errors; the message is only built on failure, so a read or write that
  // succeeds allocates nothing.
  template <class Step>
  Error drive(const Context& ctx, std::optional<MonoTime> deadline, bool reading, const char* op, Step step, bool& eof) {
    auto what = [&] { return std::string_view(op).starts_with("tls:") ? std::string(op) : tcp_->opPrefix(op, "tls"); };
    eof = false;
    for (;;) {
      if (ctx.done()) return ctx.err();
      int rc, err;
      std::string queue;
      {
        std::lock_guard lk(mu_);
        if (!ssl_) return errorf("{}: use of closed network connection", what());
        ERR_clear_error();
        errno = 0;
        rc = step(ssl_.get());
        if (rc > 0) return {};
        err = SSL_get_error(ssl_.get(), rc);
        if (err == SSL_ERROR_SSL) queue = opensslErrors();
      }
      short events;
      switch (err) {
        case SSL_ERROR_WANT_READ:
          events = POLLIN;
          break;
        case SSL_ERROR_WANT_WRITE:
          events = POLLOUT;
          break;
        case SSL_ERROR_ZERO_RETURN:
          eof = true;
          return errEOF();
        case SSL_ERROR_SYSCALL:
          if (errno == 0) {
            eof = true;
            return errEOF();
          }
          return netlinux::errnoError(what(), errno);
        default:
          return errorf("{}: {}", what(), queue.empty() ? "TLS failure" : queue);
      }
      if (Error e = netlinux::waitReady(tcp_->fd(), events, reading ? tcp_->readWake() : tcp_->writeWake(), ctx,
                                        deadline, reading ? &tcp_->readHook() : &tcp_->writeHook())) {
        return wrap(e, what());
      }
    }
  }

  Error handshake(const Context& ctx, std::optional<MonoTime> deadline, bool client, const std::string& serverName) {
    bool eof = false;
    const char* prefix = client ? "tls: handshake" : "tls: server handshake";
    Error e = drive(ctx, deadline, true, prefix,
                    [client](SSL* s) { return client ? SSL_connect(s) : SSL_accept(s); }, eof);
    if (!e) return {};
    if (client) {
      std::lock_guard lk(mu_);
      long v = SSL_get_verify_result(ssl_.get());
      if (v != X509_V_OK) {
        return errorf("tls: failed to verify certificate for {}: {}", serverName, X509_verify_cert_error_string(v));
      }
    }
    if (eof) return errorf("{}: connection closed by peer", prefix);
    return e;
  }

  IOResult read(const Context& ctx, std::span<std::byte> buf, std::optional<MonoTime> deadline) override {
    if (buf.empty()) return {};
    size_t got = 0;
    bool eof = false;
    Error e = drive(ctx, deadline, true, "read",
                    [&](SSL* s) { return SSL_read_ex(s, buf.data(), buf.size(), &got); }, eof);
    if (e) return {0, e};
    return {got, {}};
  }

  IOResult write(const Context& ctx, std::span<const std::byte> data, std::optional<MonoTime> deadline) override {
    size_t done = 0;
    while (done < data.size()) {
      size_t n = 0;
      bool eof = false;
      Error e = drive(ctx, deadline, false, "write",
                      [&](SSL* s) { return SSL_write_ex(s, data.data() + done, data.size() - done, &n); }, eof);
      if (e) return {done, eof ? Error::make(tcp_->opPrefix("write", "tls") + ": connection closed by peer") : e};
      done += n;
    }
    return {done, {}};
  }

  Error closeWrite() override {
    {
      std::lock_guard lk(mu_);
      if (!ssl_) return Error::make("close: use of closed network connection");
      ERR_clear_error();
      // Sends close-notify; the peer's own close-notify is not awaited.
      (void)SSL_shutdown(ssl_.get());
      ERR_clear_error();
    }
    return tcp_->closeWrite();
  }

  void close() override {
    std::lock_guard lk(mu_);
    ssl_.reset();
    tcp_->close();
  }

  bool linger(const Context& ctx, Duration d) override {
    return netlinux::lingerOn(tcp_->readWake(), tcp_->readHook(), ctx, d);
  }
  std::string_view transport() const override { return "tls"; }
  const std::string& remoteAddr() const override { return tcp_->remoteAddr(); }
  const std::string& localAddr() const override { return tcp_->localAddr(); }

 private:
  std::unique_ptr<TCPStream> tcp_;
  SslCtxPtr ctx_;
  std::mutex mu_;  // OpenSSL calls, never held while waiting
  SslPtr ssl_;
};

void commonOptions(SSL_CTX* ctx) {
  // OpenSSL writes to the socket itself and cannot ask for MSG_NOSIGNAL; the agent ignores SIGPIPE
  // from the start, and any other program using these streams must too.
  static std::once_flag ignorePipe;
  std::call_once(ignorePipe, [] { std::signal(SIGPIPE, SIG_IGN); });
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // A peer that drops the connection without close-notify ends the stream like an orderly close.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

}  // namespace

Result<StreamPtr> dialTLS(const Context& ctx, std::string_view addr, std::string_view serverName, Duration timeout,
                          const TLSOptions& opts) {
  std::optional<MonoTime> deadline;
  if (timeout > Duration::zero()) deadline = ctx.clock().monoNow() + timeout;
  const std::string name(serverName);
  if (name.empty()) return errorf("dial tls {}: no server name", addr);

  SslCtxPtr sctx(SSL_CTX_new(TLS_client_method()));
  if (!sctx) return errorf("dial tls {}: {}", addr, opensslErrors());
  commonOptions(sctx.get());
  SSL_CTX_set_verify(sctx.get(), SSL_VERIFY_PEER, nullptr);
  if (Error e = loadRoots(sctx.get(), opts)) return wrap(e, fmt::format("dial tls {}", addr));

  auto tcp = netlinux::dialTCPStream(ctx, addr, deadline, opts.tcp, "tcp");
  if (!tcp) return tcp.error();

  SslPtr ssl(SSL_new(sctx.get()));
  if (!ssl) return errorf("dial tls {}: {}", addr, opensslErrors());
  if (SSL_set_fd(ssl.get(), (*tcp)->fd()) != 1) return errorf("dial tls {}: {}", addr, opensslErrors());
  if (isIPAddress(name)) {
    // Addresses are checked against the certificate's IP entries and are never sent as SNI.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), name.c_str()) != 1) {
      return errorf("dial tls {}: {}", addr, opensslErrors());
    }
  } else {
    // SSL_set_tlsext_host_name is a macro with an old-style cast; this is what it expands to.
    if (SSL_ctrl(ssl.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                 const_cast<char*>(name.c_str())) != 1 ||
        SSL_set1_host(ssl.get(), name.c_str()) != 1) {
      return errorf("dial tls {}: {}", addr, opensslErrors());
    }
  }
  auto stream = std::make_unique<TLSStream>(std::move(*tcp), std::move(sctx), std::move(ssl));
  if (Error e = stream->handshake(ctx, deadline, true, name)) {
    return wrap(e, fmt::format("dial tls {}", addr));
  }
  return StreamPtr(std::move(stream));
}

Result<StreamPtr> acceptTLS(const Context& ctx, StreamPtr conn, const TLSServerOptions& opts, Duration timeout) {
  auto* raw = dynamic_cast<TCPStream*>(conn.get());
  if (raw == nullptr) return Error::make("tls: server side needs a TCP connection");
  std::unique_ptr<TCPStream> tcp(raw);
  (void)conn.release();
  std::optional<MonoTime> deadline;
  if (timeout > Duration::zero()) deadline = ctx.clock().monoNow() + timeout;

  SslCtxPtr sctx(SSL_CTX_new(TLS_server_method()));
  if (!sctx) return errorf("tls: {}", opensslErrors());
  commonOptions(sctx.get());
  {
    BioPtr bio = memBio(opts.certChainPem);
    X509* leaf = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (leaf == nullptr || SSL_CTX_use_certificate(sctx.get(), leaf) != 1) {
      X509_free(leaf);
      return errorf("tls: server certificate: {}", opensslErrors());
    }
    X509_free(leaf);
    while (X509* extra = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      // add_extra_chain_cert takes ownership.
      if (SSL_CTX_ctrl(sctx.get(), SSL_CTRL_EXTRA_CHAIN_CERT, 0, extra) != 1) X509_free(extra);
    }
    ERR_clear_error();
    BioPtr kbio = memBio(opts.keyPem);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr);
    if (key == nullptr || SSL_CTX_use_PrivateKey(sctx.get(), key) != 1) {
      EVP_PKEY_free(key);
      return errorf("tls: server key: {}", opensslErrors());
    }
    EVP_PKEY_free(key);
  }
  SslPtr ssl(SSL_new(sctx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), tcp->fd()) != 1) return errorf("tls: {}", opensslErrors());
  auto stream = std::make_unique<TLSStream>(std::move(tcp), std::move(sctx), std::move(ssl));
  if (Error e = stream->handshake(ctx, deadline, false, "")) return e;
  return StreamPtr(std::move(stream));
}

}  // namespace orvane
