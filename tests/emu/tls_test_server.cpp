/*
 * Runs a loopback test server on its own thread, handling one accepted connection at a time. Each
 * connection optionally completes a TLS handshake with the issued chain and key and then gets the
 * configured behaviour. Atomic counters let tests read progress from another thread.
 */
#include "emu/tls_test_server.h"

#include <array>
#include <stdexcept>

namespace orvane::emu {

TestStreamServer::TestStreamServer(Options opts) : opts_(std::move(opts)) {
  // Port 0 lets the system choose a free port, which is then read back from the listener.
  auto l = listenTCP("127.0.0.1:0");
  if (!l) throw std::runtime_error(l.error().message());
  listener_ = std::move(*l);
  addr_ = listener_->addr();
  port_ = listener_->port();
  thread_ = Thread("test-server", Context::background(), [this](const Context& ctx) { serve(ctx); });
}

TestStreamServer::~TestStreamServer() { thread_.stop(); }

// Each connection is handled fully before the next accept, so an echo client delays the clients
// after it. A failed accept or handshake skips to the next one.
void TestStreamServer::serve(const Context& ctx) {
  std::array<std::byte, 16384> buf;
  while (!ctx.done()) {
    auto c = listener_->accept(ctx);
    if (!c) continue;
    ++accepted_;
    StreamPtr s = std::move(*c);
    if (opts_.tls) {
      auto t = acceptTLS(ctx, std::move(s), {opts_.tls->chainPem(), opts_.tls->keyPem}, std::chrono::seconds(5));
      if (!t) continue;  // a client that rejects the certificate ends up here
      s = std::move(*t);
    }
    ++established_;
    switch (opts_.behaviour) {
      case Behaviour::kClose:
        s->close();
        break;
      case Behaviour::kHold:
        held_.push_back(std::move(s));
        break;
      case Behaviour::kEcho:
        for (;;) {
          auto r = s->read(ctx, buf);
          if (r.err) break;
          received_ += r.bytes;
          if (s->write(ctx, std::span<const std::byte>(buf.data(), r.bytes)).err) break;
        }
        (void)s->closeWrite();
        break;
    }
  }
  // Drops held connections when the loop ends.
  held_.clear();
}

}  // namespace orvane::emu
