/*
 * Chooses and remembers how the agent reaches the feed server: direct TCP or TLS on 443.
 * FeedTransport keeps the mode under mu_ and counts the consecutive failures reported through
 * result(). When the count reaches kFailuresToSwitch it flips the mode, and it saves the mode and
 * its times to a JSON state file. While the mode is TLS, a probe loop dials the direct address and
 * switches back once that dial connects. Every switch fires the Signal that current() handed out,
 * so links dialed earlier learn of it. runFeedTest exercises the whole path for a fixed time.
 */
#include "feed/feed_transport.h"

#include <array>

#include "config/build_settings.h"
#include "config/config.h"
#include "config/switches.h"
#include "feed/feed_errors.h"
#include "util/format.h"
#include "util/json.h"
#include "util/log.h"
#include "util/state_file.h"
#include "util/strings.h"
#include "util/thread.h"
#include "util/ticker.h"
#include "util/waiter.h"

namespace orvane {

namespace {

// Keep-alive period for feed links; the probe dial uses default options instead.
constexpr Duration kFeedKeepAlive = std::chrono::seconds(30);
constexpr Duration kProbeDialTimeout = std::chrono::seconds(10);
constexpr Duration kFeedTestRetry = std::chrono::seconds(3);

}  // namespace

// The built-in TLS address: the build's fallback host on port 443. A non-empty fallback_hosts
// switch list overrides it.
std::string defaultTLSFallbackAddr() { return std::string(build::kTLSFallbackHost) + ":443"; }

// Wraps the platform dialTCP/dialTLS; setDialer can replace these functions.
FeedDialer FeedDialer::platform() {
  FeedDialer d;
  d.tcp = [](const Context& ctx, std::string_view addr, Duration timeout, TCPOptions opts) {
    return dialTCP(ctx, addr, timeout, opts);
  };
  d.tls = [](const Context& ctx, std::string_view addr, std::string_view serverName, Duration timeout,
             const TLSOptions& opts) { return dialTLS(ctx, addr, serverName, timeout, opts); };
  return d;
}

// load() may then replace the mode and both times with remembered ones.
FeedTransport::FeedTransport(std::filesystem::path statePath, Clock& clock)
    : clock_(clock),
      path_(std::move(statePath)),
      since_(clock.now()),
      tlsAddr_(defaultTLSFallbackAddr()),
      dialer_(FeedDialer::platform()) {
  load();
}

void FeedTransport::load() {
  // An empty path, as used by the process-wide default and the feed test, means no file: nothing
  // is loaded or saved.
  if (path_.empty()) return;
  auto text = readStateFile(path_, 1 << 20);
  if (!text) return;
  auto doc = parseJson(*text);
  if (!doc) return;
  auto mode = getString(*doc, "mode");
  // A missing, unreadable or unknown mode leaves every default in place. A bad or missing time
  // only falls back: since_ to now, and lastDirectTry_ to kZeroTime, which makes a probe due at
  // once.
  if (!mode || (*mode != kModeTCP30004 && *mode != kModeTLS443)) return;
  std::optional<SysTime> since, lastTry;
  if (auto s = getString(*doc, "since")) since = parseRFC3339(*s);
  if (auto s = getString(*doc, "last_direct_try")) lastTry = parseRFC3339(*s);
  std::lock_guard lk(mu_);
  mode_ = *mode;
  // Failure counts are never carried across a restart.
  fails_ = 0;
  since_ = since && !isZero(*since) ? *since : clock_.now();
  lastDirectTry_ = lastTry ? *lastTry : kZeroTime;
}

bool FeedTransport::setTLSAddr(const std::string& addr) {
  auto checked = checkedFeed(addr);
  if (!checked) return false;
  std::lock_guard lk(mu_);
  // Returns true only for an accepted address that differs from the current one.
  if (*checked == tlsAddr_) return false;
  tlsAddr_ = std::move(*checked);
  return true;
}

// Called with mu_ held; the caller fires the returned signal once it has let go of mu_.
void FeedTransport::switchLocked(std::string_view to, std::string_view reason) {
  const std::string from = mode_;
  const SysTime now = clock_.now();
  mode_ = std::string(to);
  fails_ = 0;
  since_ = now;
  // Every switch resets the failure count and since_. Only a TLS-to-TCP switch stamps
  // lastDirectTry_, so if TCP then fails back to TLS, the next probe waits a full retryEvery_.
  if (from == kModeTLS443 && to == kModeTCP30004) lastDirectTry_ = now;
  saveLocked();
  logf("feed transport: {} -> {} ({})", from, to, reason);
}

FeedTransport::Current FeedTransport::current(const std::string& directAddr) {
  Signal fired;
  bool switched = false;
  Current out;
  {
    std::lock_guard lk(mu_);
    // A server that turns feed_tls_fallback off moves a TLS transport back to direct at the next
    // call, without waiting for failures.
    if (mode_ == kModeTLS443 && !swBool("feed_tls_fallback")) {
      // The old signal is swapped for a fresh one. Links holding the old signal see it fire, while
      // later callers get the new, unfired one. Firing waits until mu_ is released, so callbacks
      // run without the lock.
      fired = std::exchange(switched_, Signal());
      switched = true;
      switchLocked(kModeTCP30004, "TLS 443 fallback disabled by server switch feed_tls_fallback");
    }
    if (mode_ == kModeTLS443) {
      auto hosts = swList("fallback_hosts");
      // The first entry of the server's list wins; for example, hosts ["a:443","b:443"] dial
      // a:443.
      out.addr = hosts.empty() ? tlsAddr_ : hosts.front();
    } else {
      auto hosts = swList("feed_hosts");
      out.addr = hosts.empty() ? directAddr : hosts.front();
    }
    out.mode = mode_;
    // The signal that fires at the next switch away from this mode.
    out.switched = switched_;
  }
  if (switched) fired.fire();
  return out;
}

FeedTransport::Status FeedTransport::status() const {
  std::lock_guard lk(mu_);
  return {mode_, since_};
}

void FeedTransport::result(std::string_view mode, bool success) {
  Signal fired;
  {
    std::lock_guard lk(mu_);
    // A result for a mode that is no longer current, such as a link dialed before a switch, is
    // ignored.
    if (mode != mode_) return;
    if (success) {
      fails_ = 0;
      return;
    }
    // Each failure adds one and a success resets the count to 0, so only kFailuresToSwitch
    // failures in a row flip the mode.
    if (++fails_ < kFailuresToSwitch) return;
    // On TCP with the fallback switched off, the count starts again from zero and never switches.
    // Failures on TLS always go back to TCP.
    if (mode_ == kModeTCP30004 && !swBool("feed_tls_fallback")) {
      fails_ = 0;
      return;
    }
    fired = std::exchange(switched_, Signal());
    if (mode_ == kModeTCP30004) {
      switchLocked(kModeTLS443, "direct port 30004 failed 3 times");
    } else {
      switchLocked(kModeTCP30004, "TLS 443 failed 3 times");
    }
  }
  fired.fire();
}

bool FeedTransport::probeDue() const {
  std::lock_guard lk(mu_);
  if (mode_ != kModeTLS443) return false;
  if (isZero(lastDirectTry_)) return true;
  // For example, with retryEvery_ of 15 min and a last try 10 min ago, the probe is due 5 min
  // later.
  return clock_.now() - lastDirectTry_ >= retryEvery_;
}

void FeedTransport::probeResult(bool success) {
  Signal fired;
  bool switched = false;
  {
    std::lock_guard lk(mu_);
    // The try time is stamped even when the mode has already left TLS, but then it is not saved
    // until the next save.
    lastDirectTry_ = clock_.now();
    if (mode_ != kModeTLS443) return;
    if (success) {
      fired = std::exchange(switched_, Signal());
      switched = true;
      switchLocked(kModeTCP30004, "direct port 30004 reachable again");
    } else {
      saveLocked();  // keeps the probe time across a restart
    }
  }
  if (switched) fired.fire();
}

Duration FeedTransport::retryEvery() const {
  std::lock_guard lk(mu_);
  return retryEvery_;
}

void FeedTransport::setRetryEvery(Duration d) {
  std::lock_guard lk(mu_);
  retryEvery_ = d;
}

void FeedTransport::setRootCAs(std::string pem) {
  std::lock_guard lk(mu_);
  rootCAs_ = std::move(pem);
}

std::string FeedTransport::rootCAs() const {
  std::lock_guard lk(mu_);
  return rootCAs_;
}

void FeedTransport::setDialer(FeedDialer d) {
  std::lock_guard lk(mu_);
  dialer_ = std::move(d);
}

FeedDialer FeedTransport::dialer() const {
  std::lock_guard lk(mu_);
  return dialer_;
}

void FeedTransport::saveLocked() const {
  if (path_.empty()) return;
  OrderedJson doc;
  doc["mode"] = mode_;
  doc["since"] = formatRFC3339Nano(since_);
  // Times are written as RFC 3339 with nanoseconds; load() treats a zero since as absent.
  doc["last_direct_try"] = formatRFC3339Nano(lastDirectTry_);
  // A lost save only costs the memory of the mode; it is told, once per cause.
  reportStateFileSave(path_, writeJsonStateFile(path_, doc));
}

std::shared_ptr<FeedTransport> newFeedTransport(const std::filesystem::path& statePath, Clock& clock) {
  return std::make_shared<FeedTransport>(statePath, clock);
}

namespace {

struct Global {
  std::mutex mu;
  std::shared_ptr<FeedTransport> t;
};

// The process-wide transport starts without a file and is never destroyed. A holder of an older
// shared_ptr keeps its own object after a replacement.
Global& global() {
  static auto* g = [] {
    auto* p = new Global;
    p->t = newFeedTransport({});
    return p;
  }();
  return *g;
}

}  // namespace

std::shared_ptr<FeedTransport> feedTransport() {
  Global& g = global();
  std::lock_guard lk(g.mu);
  return g.t;
}

void replaceFeedTransport(std::shared_ptr<FeedTransport> t) {
  Global& g = global();
  std::lock_guard lk(g.mu);
  g.t = std::move(t);
}

std::shared_ptr<FeedTransport> useFeedTransportFile(const std::filesystem::path& statePath) {
  auto t = newFeedTransport(statePath);
  replaceFeedTransport(t);
  // A start on TCP is not logged; only a remembered TLS mode is announced.
  if (t->status().mode == kModeTLS443) {
    logf("feed transport: starting on {} (remembered; direct port retried every {})", kModeTLS443,
         formatDuration(t->retryEvery()));
  }
  return t;
}

// Reports nothing to result(); the caller decides what counts as success.
FeedDial dialFeed(const Context& stop, FeedTransport& t, const std::string& directAddr, Duration timeout) {
  auto cur = t.current(directAddr);
  FeedDial out;
  out.mode = cur.mode;
  out.addr = cur.addr;
  out.switched = cur.switched;
  const FeedDialer dialer = t.dialer();
  const TCPOptions tcp{kFeedKeepAlive};
  Result<StreamPtr> conn = Error::make("no dial");
  if (cur.mode == kModeTLS443) {
    std::string_view host, port;
    // The TLS server name is the host part of the address, for example "host:443" gives "host". A
    // missing port fails before any dial.
    if (!splitHostPort(cur.addr, host, port)) {
      out.err = errorf("address {}: missing port in address", cur.addr);
      return out;
    }
    conn = dialer.tls(stop, cur.addr, host, timeout, TLSOptions{t.rootCAs(), "", tcp});
  } else {
    conn = dialer.tcp(stop, cur.addr, timeout, tcp);
  }
  if (!conn) {
    out.err = conn.error();
    return out;
  }
  out.conn = std::move(*conn);
  return out;
}

FeedDial dialFeedLoopWith(const Context& stop, FeedTransport& t, std::string_view label, const std::string& directAddr,
                          Duration timeout, Duration retry) {
  for (;;) {
    // An error is returned only when stop ends; otherwise the loop keeps dialing.
    if (stop.done()) return {nullptr, "", "", stop.err(), {}};
    FeedDial d = dialFeed(stop, t, directAddr, timeout);
    if (!d.err) {
      // Not yet a success for the transport: the caller reports one once the link has stayed up
      // past the quick-failure time, so a server that accepts and resets counts as failing.
      logf("{}: connected {} ({})", label, d.addr, d.mode);
      return d;
    }
    // A dial that failed because stop fired is not counted against the transport.
    if (stop.done()) return {nullptr, d.mode, d.addr, stop.err(), {}};
    // Each failed dial counts against the mode it used, so after enough failures the next dial
    // goes over the other mode.
    t.result(d.mode, false);
    logf("{}: dial {} ({}) failed: {} (retry {})", label, d.addr, d.mode, d.err, formatDuration(retry));
    // Recorded under a label other than "vdl2", so it becomes the feed error together with its
    // time.
    noteFeedError("orvane", d.err, t.clock());
    if (!sleepCtx(stop, retry)) return {nullptr, d.mode, d.addr, stop.err(), {}};
  }
}

void transportProbeLoopEvery(const Context& stop, FeedTransport& t, const std::function<std::string()>& directAddr,
                             Duration period) {
  // The probe check runs once before the first tick and then once each period.
  Ticker ticker(stop, period);
  for (;;) {
    if (t.probeDue()) {
      auto hosts = swList("feed_hosts");
      const std::string addr = hosts.empty() ? directAddr() : hosts.front();
      // Dials the same address that direct mode would use, without keep-alive, and closes the
      // connection at once on success.
      auto conn = t.dialer().tcp(stop, addr, kProbeDialTimeout, TCPOptions{});
      // Stopping during the dial returns without recording a probe result.
      if (stop.done()) return;
      if (!conn) {
        logf("feed transport: direct port still unreachable ({}); staying on {}", conn.error(), kModeTLS443);
      } else {
        (*conn)->close();
      }
      t.probeResult(conn.ok());
    }
    if (!ticker.next()) return;
  }
}

namespace {

enum class HeldLink { stayedUp, closedByServer, switched, testEnded };

// Holds a feed-test link without sending anything for up to `hold`, reading so that the server's
// close or reset is seen when it comes.
HeldLink holdLink(const Context& ctx, FeedDial& d, Duration hold, Duration& upFor, Error& why) {
  Clock& clock = ctx.clock();
  auto [link, cancelLink] = withCancel(ctx);
  ScopedCancel endLink(cancelLink);
  // The switch signal cancels the child context, which ends the pending read early.
  Registration watcher = d.switched.onFire([cancel = cancelLink] { cancel(); });
  const MonoTime upAt = clock.monoNow();
  const MonoTime until = upAt + hold;
  std::array<std::byte, 512> buf{};
  for (;;) {
    // Received data is discarded and reading goes on, so only an error or the deadline ends the
    // hold.
    const IOResult r = d.conn->read(link, buf, until);
    if (!r.err) continue;  // whatever the server says is not looked at
    upFor = clock.monoNow() - upAt;
    // The switch is checked first so that a read cancelled by the switch is not taken for the end
    // of the test. If the test has ended too, testEnded wins.
    if (d.switched.fired() && !ctx.done()) return HeldLink::switched;
    if (ctx.done()) return HeldLink::testEnded;
    // Reaching the deadline means the link stayed up for the whole hold.
    if (isTimeout(r.err)) return HeldLink::stayedUp;
    why = r.err;
    return HeldLink::closedByServer;
  }
}

}  // namespace

// A probe thread checks every 5 s whether the direct port is back. The test returns 0 when any
// link stayed up for the hold or until the test ended, and 1 otherwise.
int runFeedTest(const Context& stop, FeedTransport& t, const std::string& directAddr, Duration duration) {
  auto [ctx, cancel] = withTimeout(stop, duration);
  ScopedCancel endTest(cancel);
  bool connected = false;
  {
    Thread probe("feed-test-probe", ctx, [&t, &directAddr](const Context& c) {
      transportProbeLoopEvery(c, t, [&directAddr] { return directAddr; }, std::chrono::seconds(5));
    });
    while (!ctx.done()) {
      FeedDial d = dialFeedLoopWith(ctx, t, "feed-test", directAddr, std::chrono::seconds(10), kFeedTestRetry);
      // The dial loop returns an error only once the test's context has ended.
      if (d.err) break;
      logf("feed-test: link up over {}", d.mode);
      // A link counts once it has stayed up past the quick-failure time (or until the test ended
      // without the server breaking it); one the server closes or resets sooner counts as failed.
      Duration upFor{};
      Error why;
      switch (holdLink(ctx, d, kFeedTestHold, upFor, why)) {
        case HeldLink::stayedUp:
          // Only a link that stayed up for the whole hold counts as a success for the transport;
          // testEnded sets connected without telling the transport.
          t.result(d.mode, true);
          connected = true;
          break;
        case HeldLink::testEnded:
          connected = true;
          break;
        case HeldLink::switched:
          logf("feed-test: transport changed; closing the {} link", d.mode);
          break;
        case HeldLink::closedByServer:
          logf("feed-test: the server ended the {} link after {} ({}); counted as a failure", d.mode,
               formatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(upFor)), why);
          // A link the server breaks early counts as one failure, the same as a failed dial.
          t.result(d.mode, false);
          noteFeedError("orvane", why, t.clock());
          d.conn->close();
          (void)sleepCtx(ctx, kFeedTestRetry);  // the loop ends when the test does
          // The link is already closed, so the close below is skipped.
          continue;
      }
      // A link that stayed up is closed and a new one is dialed, so the test keeps cycling links
      // until it ends.
      d.conn->close();
    }
    // Stops the probe thread before the test reads the final status.
    probe.stop();
  }
  auto st = t.status();
  logf("feed-test: done, transport={} since {}, connected={}", st.mode, formatRFC3339(st.since), plain(connected));
  return connected ? 0 : 1;
}

int feedTestCommand(const std::string& directAddr, Duration duration, Duration directRetry) {
  // Has no state file, so the test neither reads nor changes the agent's remembered mode.
  auto t = newFeedTransport({});
  // A zero or negative directRetry keeps the default probe interval.
  if (directRetry > Duration::zero()) t->setRetryEvery(directRetry);
  return runFeedTest(rootContext(), *t, directAddr, duration);
}

}  // namespace orvane
