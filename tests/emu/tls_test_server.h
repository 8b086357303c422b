#pragma once
// A small local stream server for tests of the network layer and the feed transport: plain TCP or
// TLS (with a certificate from the test CA) on 127.0.0.1, one connection at a time, doing one
// simple thing with each.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "emu/test_ca.h"
#include "platform/net.h"
#include "util/thread.h"

namespace orvane::emu {

class TestStreamServer {
 public:
  enum class Behaviour {
    kEcho,   // writes back what it reads until the client finishes
    kHold,   // keeps the connection open and never reads
    kClose,  // closes at once (after the TLS handshake, when there is one)
  };
  struct Options {
    Behaviour behaviour = Behaviour::kEcho;
    std::optional<ServerCert> tls;  // TLS with this certificate; plain TCP when absent
  };

  explicit TestStreamServer(Options opts);
  ~TestStreamServer();
  TestStreamServer(const TestStreamServer&) = delete;
  TestStreamServer& operator=(const TestStreamServer&) = delete;

  // "127.0.0.1:port"
  const std::string& addr() const { return addr_; }
  uint16_t port() const { return port_; }
  // Connections accepted, and of those the ones whose TLS handshake (if any) completed.
  int accepted() const { return accepted_.load(); }
  int established() const { return established_.load(); }
  // Bytes read from all clients.
  size_t bytesReceived() const { return received_.load(); }

 private:
  void serve(const Context& ctx);

  Options opts_;
  ListenerPtr listener_;
  std::string addr_;
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<int> established_{0};
  std::atomic<size_t> received_{0};
  std::vector<StreamPtr> held_;  // only touched by the server thread
  Thread thread_;
};

}  // namespace orvane::emu
