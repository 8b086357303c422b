// The port guard over a scripted view of the system's sockets, on a manual clock: which checks run
// when, what counts as another program on a decoder's port, the moves to the reserved range with
// what the owner and the heartbeat are told, and the hourly limit.

#include "decoders/port_guard.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "diagnostics/issue_table.h"
#include "receivers/receiver_inventory.h"
#include "util/clock.h"
#include "util/log.h"

namespace orvane {
namespace {

constexpr int kSelf = 100;
constexpr int kOther = 4242;

// For each asked port in order, the first one with a wildcard or IPv4-loopback listener owned by
// neither the agent nor the decoder clashes, and its lowest owner pid is reported. For {30005,
// 30003} with no decoder, 30005 has 4242 twice and 4243 once, so the owner is 4242 and the count
// is 2. With 4242 as the decoder, 4243 is reported and the count is still 2, so the count is of
// distinct owners, the decoder included.
TEST(PortOwners, OnlyWildcardAndLoopbackListenersOfOtherProcessesClash) {
  const std::vector<LocalListener> listeners = {
      {"0.0.0.0", 30005, kOther},  {"127.0.0.1", 30005, 4243},  {"0.0.0.0", 30005, kOther},
      {"192.168.1.5", 30003, 5000}, {"::", 30003, kSelf},        {"::ffff:127.0.0.1", 30002, 77},
      {"::1", 30001, 88},           {"0.0.0.0", 30010, 0},
  };
  struct Case {
    const char* name;
    std::vector<int> ports;
    int decoderPID;
    std::optional<PortClash> want;
  };
  const Case cases[] = {
      {"the first port's lowest owner", {30005, 30003}, 0, PortClash{"", 30005, kOther, "", 2, ""}},
      {"the decoder's own pid is skipped", {30005}, kOther, PortClash{"", 30005, 4243, "", 2, ""}},
      {"a LAN address and the agent itself do not clash", {30003}, 0, std::nullopt},
      {"ports of zero and below are skipped", {0, -1, 30002}, 0, PortClash{"", 30002, 77, "", 1, ""}},
      {"IPv6 loopback does not stand in the way of 127.0.0.1", {30001}, 0, std::nullopt},
      {"a holder nobody can name still holds the port", {30010}, 0, PortClash{"", 30010, 0, "", 1, ""}},
      {"a free port", {30099}, 0, std::nullopt},
  };
  // The arguments are the table, the ports in the order asked, the decoder's pid (0 before it
  // runs) and the agent's pid.
  for (const Case& c : cases) EXPECT_EQ(findClash(listeners, c.ports, c.decoderPID, kSelf), c.want) << c.name;
  // Each owner comes back once, in the order first seen, so the second 4242 listener adds nothing.
  EXPECT_EQ(portOwners(listeners, 30005), (std::vector<int>{kOther, 4243}));
}

// The text is matched without regard to case, and the Windows wording counts too; an empty Error
// is never in use.
TEST(PortOwners, AddressInUseIsToldByItsText) {
  struct Case {
    Error err;
    bool want;
  };
  const Case cases[] = {
      {Error::make("listen udp 127.0.0.1:5553: bind: Address already in use"), true},
      {Error::make("bind: ADDRESS ALREADY IN USE"), true},
      {Error::make("Only one usage of each socket address (protocol/network address/port) is normally permitted."),
       true},
      {Error::make("listen udp 127.0.0.1:5553: bind: Permission denied"), false},
      {Error{}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(isAddrInUse(c.err), c.want) << c.err.message();
}

// Fakes every system view the guard uses with tables the tests change between calls. Each callback
// takes mu_ because the check after a decoder's start runs on the guard's own worker thread.
class PortGuardTest : public ::testing::Test {
 protected:
  PortGuardEnv env() {
    PortGuardEnv e;
    // The tests take the number of reads as the number of checks run; tcpFails_ makes every read
    // an error.
    e.tcpListeners = [this](const ListenerQuery&) -> Result<std::vector<LocalListener>> {
      std::lock_guard lk(mu_);
      ++tcpReads_;
      if (tcpFails_) return Error::make("tcp table: unreadable");
      return tcp_;
    };
    e.udpListeners = [this](const ListenerQuery&) -> Result<std::vector<LocalListener>> {
      std::lock_guard lk(mu_);
      return udp_;
    };
    // An unknown pid yields an empty name.
    e.processName = [this](int pid) {
      std::lock_guard lk(mu_);
      auto it = names_.find(pid);
      return it == names_.end() ? std::string() : it->second;
    };
    // Ports in unbindable_ report as not bindable; the second argument is ignored.
    e.canListen = [this](int port, bool) {
      std::lock_guard lk(mu_);
      return unbindable_.count(port) == 0;
    };
    e.selfPID = kSelf;
    e.clock = &clock_;
    // The tests expect one nudge for each call that finds a clash it may move, and none on a
    // refusal.
    e.nudge = [this] {
      std::lock_guard lk(mu_);
      ++nudges_;
    };
    return e;
  }

  void setTCP(std::vector<LocalListener> l) {
    std::lock_guard lk(mu_);
    tcp_ = std::move(l);
  }
  int nudges() {
    std::lock_guard lk(mu_);
    return nudges_;
  }
  int tcpReads() {
    std::lock_guard lk(mu_);
    return tcpReads_;
  }
  // Joins the current decoder issue's source, code and message, or gives "none", so a whole issue
  // compares as one string.
  std::string issue() {
    auto i = currentDecoderIssue();
    return i ? i->Source + " " + i->Code + " " + i->Message : "none";
  }
  std::string note() {
    auto n = currentReceiverNote(clock_.now());
    return n ? n->text : "none";
  }
  // Oldest move first, as the heartbeat test shows.
  std::vector<std::string> whys() {
    std::vector<std::string> out;
    for (const PortMove& m : guard_->telemetry()) out.push_back(m.Why);
    return out;
  }

  // Declared before issues_ and guard_, which both take it: members are built in declaration
  // order.
  ManualClock clock_;
  IssueTableTestScope issues_{clock_};
  std::mutex mu_;
  std::vector<LocalListener> tcp_, udp_;
  bool tcpFails_ = false;
  int tcpReads_ = 0;
  std::set<int> unbindable_;
  std::map<int, std::string> names_{{kOther, "dump1090-fa"}, {900, "acarsdec"}};
  int nudges_ = 0;
  ReceiverPorts ports_;
  // Declared last, so it is built after the tables its callbacks read and destroyed before them;
  // env() captures this.
  std::unique_ptr<PortGuard> guard_ = std::make_unique<PortGuard>(env());
};

// Another program on 0.0.0.0:30005 before the first ADS-B decoder starts.
TEST_F(PortGuardTest, APortTakenBeforeTheFirstStartMovesTheReceiverToTheReservedRange) {
  // The first ADS-B receiver gets Beast 30005 and SBS 30003, with no VDL2 port.
  ASSERT_EQ(ports_.forReceiver("1-3", "adsb"), (ReceiverPortSet{30005, 30003, 0}));
  setTCP({{"0.0.0.0", 30005, kOther}});
  LogCapture log;

  // true means a move is queued for the manager's next pass; the ports stay as they are until
  // applyMoves.
  EXPECT_TRUE(guard_->preStart("1-3", "adsb", {30005, 30003}));
  EXPECT_EQ(nudges(), 1);
  // The count in the log is the number of distinct owners on the port, here only 4242.
  EXPECT_EQ(log.count("port guard: adsb port 30005 for 1-3 is used by another program (pid 4242, dump1090-fa; 1 "
                      "listener(s) on it; found before the decoder started); moving it"),
            1u);
  EXPECT_EQ(issue(), "port@1-3 port_in_use Port 30005 is used by another program (pid 4242, dump1090-fa); Orvane is "
                     "moving to another port.");
  // Asked again before the manager's pass: still a move, said once.
  EXPECT_TRUE(guard_->preStart("1-3", "adsb", {30005, 30003}));
  // The nudge repeats on each call, while the log line and the issue appear only once.
  EXPECT_EQ(nudges(), 2);
  EXPECT_EQ(log.count("moving it"), 1u);

  // The 2 s shows up as the move's time stamp in the JSON below.
  clock_.advance(2s);
  guard_->applyMoves(ports_);
  // The first reserved pair: Beast 39150, with SBS one above it.
  EXPECT_EQ(ports_.find("1-3", "adsb"), (ReceiverPortSet{39150, 39151, 0}));
  ASSERT_EQ(guard_->telemetry().size(), 1u);
  EXPECT_EQ(guard_->telemetry()[0].toJson().dump(),
            R"({"receiver":"1-3","role":"adsb","from":30005,"to":39150,"to_sbs":39151,"owner_pid":4242,)"
            R"("owner":"dump1090-fa","owners":1,"why":"before the decoder started","at":"2026-01-01T00:00:02Z"})");
  // Applying the move clears the issue, and the note carries the outcome.
  EXPECT_EQ(issue(), "none");
  EXPECT_EQ(note(), "Port 30005 is used by another program (pid 4242, dump1090-fa); Orvane moved to port 39150");
  EXPECT_TRUE(log.contains("port guard: Port 30005 is used by another program (pid 4242, dump1090-fa); Orvane moved to "
                           "port 39150 (receiver 1-3; beast 39150 sbs 39151 vdl2 0)"));

  // Taken once: the next pass moves nothing.
  guard_->applyMoves(ports_);
  EXPECT_EQ(guard_->telemetry().size(), 1u);
  EXPECT_EQ(ports_.find("1-3", "adsb"), (ReceiverPortSet{39150, 39151, 0}));
}

// Which pair a move takes, and what the owner is told when none is left.
TEST_F(PortGuardTest, AMoveTakesTheFirstPairThatIsFreeEverywhere) {
  // Each case starts from a clash on SBS port 30003 and varies what else holds or blocks the
  // reserved pairs.
  struct Case {
    const char* name;
    std::vector<LocalListener> extra;  // beside the other program on 30003
    std::set<int> unbindable;
    bool tableFailsOnApply;
    std::optional<ReceiverPortSet> want;  // nothing: no move
    std::string failure;
  };
  // Every reserved Beast port: kRelocPairs of them, spaced 10 apart from kRelocBeastBase. Making
  // all of them unbindable leaves no pair.
  std::set<int> all;
  for (int i = 0; i < kRelocPairs; ++i) all.insert(kRelocBeastBase + 10 * i);
  // In the first case, 39150 is handed to 1-4, 39160 has a loopback owner on its SBS port 39161,
  // and 39170 cannot bind, so 1-3 gets 39180/39181.
  const Case cases[] = {
      {"skips a pair handed out, owned or not bindable",
       {{"127.0.0.1", 39161, 7}},
       {39170},
       false,
       ReceiverPortSet{39180, 39181, 0},
       ""},
      {"a listener on a LAN address leaves the pair free", {{"10.0.0.2", 39161, 7}}, {}, false,
       ReceiverPortSet{39160, 39161, 0}, ""},
      {"range full", {}, all, false, std::nullopt, "relocation range full"},
      {"table unreadable", {}, {}, true, std::nullopt, "tcp table: unreadable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh guard and port table for each case keep moves, telemetry and hourly counts from
    // carrying over.
    guard_ = std::make_unique<PortGuard>(env());
    ReceiverPorts ports;
    ASSERT_EQ(ports.forReceiver("1-3", "adsb"), (ReceiverPortSet{30005, 30003, 0}));
    // Makes 39150/39151 a pair already handed out.
    ports.move("1-4", "adsb", {39150, 39151, 0});  // moved earlier
    std::vector<LocalListener> tcp = {{"127.0.0.1", 30003, kOther}};
    tcp.insert(tcp.end(), c.extra.begin(), c.extra.end());
    setTCP(tcp);
    {
      std::lock_guard lk(mu_);
      unbindable_ = c.unbindable;
      tcpFails_ = false;
    }
    // The clash is on the SBS port.
    ASSERT_TRUE(guard_->preStart("1-3", "adsb", {30005, 30003}));
    {
      std::lock_guard lk(mu_);
      // Switched on only after preStart, so the failure hits the table read that applyMoves makes
      // itself.
      tcpFails_ = c.tableFailsOnApply;
    }
    guard_->applyMoves(ports);
    if (c.want) {
      EXPECT_EQ(ports.find("1-3", "adsb"), c.want);
      ASSERT_EQ(guard_->telemetry().size(), 1u);
      EXPECT_EQ(guard_->telemetry()[0].From, 30003);
      // To is the new port of the role that clashed, here SBS, e.g. 39181 in the first case.
      EXPECT_EQ(guard_->telemetry()[0].To, c.want->sbs) << "the port in conflict was the SBS port";
      EXPECT_EQ(guard_->telemetry()[0].ToSBS, c.want->sbs);
      EXPECT_EQ(issue(), "none");
    } else {
      EXPECT_EQ(ports.find("1-3", "adsb"), (ReceiverPortSet{30005, 30003, 0}));
      EXPECT_TRUE(guard_->telemetry().empty());
      // The reason in parentheses is the failure's own text.
      EXPECT_EQ(issue(), "port@1-3 port_in_use Port 30003 is used by another program (pid 4242, dump1090-fa) and "
                         "Orvane found no free port (" +
                             c.failure + "). Close the other ADS-B software or restart the PC.");
      // The move was dropped: the next pass does not try it again.
      {
        // With both faults gone, an empty second pass shows the failed move was dropped, not kept
        // for a retry.
        std::lock_guard lk(mu_);
        unbindable_.clear();
        tcpFails_ = false;
      }
      guard_->applyMoves(ports);
      EXPECT_TRUE(guard_->telemetry().empty());
    }
    // Clears the issue so the next case starts with none.
    clearDecoderIssue("port@1-3");
  }
}

// Moves at 0, 10, 20 and 30 minutes use up the allowance, and the clock then stands at 40 minutes.
TEST_F(PortGuardTest, AtMostFourMovesPerReceiverWithinAnHour) {
  ports_.forReceiver("1-3", "adsb");
  for (int i = 0; i < 4; ++i) {
    const ReceiverPortSet now = *ports_.find("1-3", "adsb");
    // The other program follows the receiver to its current Beast port, so each round forces one
    // more move.
    setTCP({{"0.0.0.0", now.beast, kOther}});
    ASSERT_TRUE(guard_->preStart("1-3", "adsb", {now.beast, now.sbs})) << "move " << i + 1;
    guard_->applyMoves(ports_);
    clock_.advance(10min);
  }
  ASSERT_EQ(guard_->telemetry().size(), 4u);
  const ReceiverPortSet fourth = *ports_.find("1-3", "adsb");
  setTCP({{"0.0.0.0", fourth.beast, kOther}});

  // 40 minutes after the first move: refused, and the owner is asked to close the other program.
  const int nudged = nudges();
  EXPECT_FALSE(guard_->preStart("1-3", "adsb", {fourth.beast, fourth.sbs}));
  // A refusal raises the issue but does not nudge.
  EXPECT_EQ(nudges(), nudged);
  EXPECT_EQ(issue(), fmt::format("port@1-3 port_in_use Port {} is used by another program (pid 4242, dump1090-fa). "
                                 "Orvane already moved this receiver 4 times this hour; close the other ADS-B "
                                 "software or restart the PC.",
                                 fourth.beast));
  guard_->applyMoves(ports_);
  EXPECT_EQ(ports_.find("1-3", "adsb"), fourth);
  // Another receiver has its own allowance.
  ports_.forReceiver("1-4", "adsb");
  // 1-4's default pair is 30105/30103, and its move counts only against 1-4.
  setTCP({{"0.0.0.0", 30105, kOther}});
  EXPECT_TRUE(guard_->preStart("1-4", "adsb", {30105, 30103}));
  guard_->applyMoves(ports_);

  // An hour after the first move, one more is allowed.
  setTCP({{"0.0.0.0", fourth.beast, kOther}});
  // The clock now stands 1 ns short of an hour after the first move, so the move is still refused.
  // At exactly one hour that move no longer counts.
  clock_.advance(20min - 1ns);
  EXPECT_FALSE(guard_->preStart("1-3", "adsb", {fourth.beast, fourth.sbs}));
  clock_.advance(1ns);
  EXPECT_TRUE(guard_->preStart("1-3", "adsb", {fourth.beast, fourth.sbs}));
}

// Eleven receivers, 1-1 to 1-11, are each moved once; 1-1's move is dropped and the other ten are
// kept, oldest first.
TEST_F(PortGuardTest, TheHeartbeatKeepsTheLastTenMoves) {
  for (int i = 0; i < 11; ++i) {
    const std::string key = "1-" + std::to_string(i + 1);
    const ReceiverPortSet p = ports_.forReceiver(key, "adsb");
    setTCP({{"0.0.0.0", p.beast, kOther}});
    ASSERT_TRUE(guard_->preStart(key, "adsb", {p.beast, p.sbs}));
    guard_->applyMoves(ports_);
  }
  const std::vector<PortMove> moves = guard_->telemetry();
  ASSERT_EQ(moves.size(), 10u);
  EXPECT_EQ(moves.front().Receiver, "1-2");
  EXPECT_EQ(moves.back().Receiver, "1-11");
}

// The checks of a running decoder: 4 s after its start (forced), after every third empty feed
// link (at most every 10 s), and on the manager's pass (at most every 30 s); its own listeners
// never count.
TEST_F(PortGuardTest, ARunningDecoderIsCheckedAfterItsStartOnEmptyLinksAndPeriodically) {
  // applyMoves carries out a move only for a receiver that has ports, as the last test shows.
  ports_.forReceiver("1-3", "adsb");
  // How many times `step` read the listener table, i.e. ran a check.
  auto checks = [&](const std::function<void()>& step) {
    const int before = tcpReads();
    step();
    return tcpReads() - before;
  };
  constexpr int kDecoder = 555;
  setTCP({{"127.0.0.1", 30005, kDecoder}});
  guard_->decoderStarted("1-3", "adsb", kDecoder, {30005, 30003});
  // The check after a start runs on the guard's worker: settle() waits for it.
  EXPECT_EQ(checks([&] {
              // The check falls due 4 s after the start, so 1 ns short of that nothing is read.
              clock_.advance(4s - 1ns);
              guard_->settle();
            }),
            0);
  EXPECT_EQ(checks([&] {
              clock_.advance(1ns);
              guard_->settle();
            }),
            1);
  EXPECT_EQ(nudges(), 0) << "the decoder's own port";

  // Another program takes the SBS port; the decoder lives on.
  setTCP({{"127.0.0.1", 30005, kDecoder}, {"0.0.0.0", 30003, kOther}});
  // Registering the start again forces a check 4 s later, although a check ran only 4 s before.
  guard_->decoderStarted("1-3", "adsb", kDecoder, {30005, 30003});
  EXPECT_EQ(checks([&] {
              clock_.advance(4s);
              guard_->settle();
            }),
            1)
      << "forced, though the last check was 4 s ago";
  EXPECT_EQ(nudges(), 1);
  guard_->applyMoves(ports_);

  clock_.advance(10s);
  EXPECT_EQ(checks([&] {
              // Only every third empty link in a row checks, so counts 1, 2, 4 and 5 read nothing,
              // while 3 does.
              for (int n : {1, 2, 4, 5}) guard_->emptyLinks("1-3", n);
            }),
            0);
  EXPECT_EQ(checks([&] { guard_->emptyLinks("1-3", 3); }), 1);
  guard_->applyMoves(ports_);
  clock_.advance(9s);
  // The count 6 is due, but it comes 9 s after the check at 3, inside the 10 s spacing.
  EXPECT_EQ(checks([&] { guard_->emptyLinks("1-3", 6); }), 0) << "checked less than 10 s ago";
  clock_.advance(1s);
  EXPECT_EQ(checks([&] { guard_->emptyLinks("1-3", 6); }), 1);
  guard_->applyMoves(ports_);

  // checkAll checks at once although a check has just run; the next one waits 30 s, as the calls
  // below show.
  EXPECT_EQ(checks([&] { guard_->checkAll(); }), 1) << "the periodic check is forced";
  guard_->applyMoves(ports_);
  EXPECT_EQ(whys(), (std::vector<std::string>{"decoder start", "3 empty decoder links in a row",
                                              "6 empty decoder links in a row", "periodic check"}));
  clock_.advance(29s);
  EXPECT_EQ(checks([&] { guard_->checkAll(); }), 0);

  // Only the decoder registered under the key is forgotten when it exits.
  guard_->decoderExited("1-3", 556);
  clock_.advance(1s);
  EXPECT_EQ(checks([&] { guard_->checkAll(); }), 1);
  // The registered pid ends the registration, so neither the periodic pass nor empty links check
  // 1-3 any more.
  guard_->decoderExited("1-3", kDecoder);
  clock_.advance(30s);
  EXPECT_EQ(checks([&] {
              guard_->checkAll();
              guard_->emptyLinks("1-3", 9);
            }),
            0);
}

// The check 4 s after a start reads the system's tables, which takes a while on a busy machine: not
// on the thread that runs the timers (here the test's own, which advances the clock).
TEST_F(PortGuardTest, TheCheckAfterAStartRunsOffTheTimerThread) {
  // readers and queries are filled from the guard's worker, so they have a mutex of their own.
  std::mutex threadsMu;
  std::vector<std::thread::id> readers;
  std::vector<ListenerQuery> queries;
  PortGuardEnv e = env();
  e.tcpListeners = [&](const ListenerQuery& q) -> Result<std::vector<LocalListener>> {
    std::lock_guard lk(threadsMu);
    readers.push_back(std::this_thread::get_id());
    queries.push_back(q);
    return std::vector<LocalListener>{{"0.0.0.0", 30005, kOther}};
  };
  // A local guard over the recording table; it shares the fixture's nudge counter and clock.
  PortGuard guard(e);
  guard.decoderStarted("1-3", "adsb", 555, {30005, 30003});
  clock_.advance(4s);
  guard.settle();
  std::lock_guard lk(threadsMu);
  ASSERT_EQ(readers.size(), 1u);
  // The read ran on a thread other than the one advancing the clock.
  EXPECT_NE(readers[0], std::this_thread::get_id());
  EXPECT_EQ(nudges(), 1) << "the check found the clash";
  // Only the decoder's ports are asked about, with the agent and the decoder looked at first.
  EXPECT_EQ(queries[0].ports, (std::vector<int>{30005, 30003}));
  // The agent comes first, then the decoder.
  EXPECT_EQ(queries[0].firstLook, (std::vector<int>{kSelf, 555}));
}

TEST_F(PortGuardTest, UnreadableListenerTablesRaiseNoAlarm) {
  {
    std::lock_guard lk(mu_);
    tcpFails_ = true;
    tcp_ = {{"0.0.0.0", 30005, kOther}};
  }
  // Every read fails although the table holds a clash, so nothing counts as a clash: preStart
  // refuses, and neither the start check nor the periodic pass raises anything.
  EXPECT_FALSE(guard_->preStart("1-3", "adsb", {30005, 30003}));
  guard_->decoderStarted("1-3", "adsb", 555, {30005, 30003});
  clock_.advance(4s);
  guard_->settle();
  guard_->checkAll();
  EXPECT_EQ(nudges(), 0);
  EXPECT_EQ(issue(), "none");
}

// A VDL2 receiver gets UDP port 5553 and no ADS-B ports.
TEST_F(PortGuardTest, AVDL2RelayThatCannotBindMovesToTheVDL2Range) {
  ASSERT_EQ(ports_.forReceiver("1-5", "vdl2"), (ReceiverPortSet{0, 0, 5553}));
  // A bind failure other than address-in-use returns false and gives no nudge and no issue.
  EXPECT_FALSE(guard_->udpBindFailed("1-5", 5553, Error::make("listen udp 127.0.0.1:5553: bind: Permission denied")));
  EXPECT_EQ(nudges(), 0);
  EXPECT_EQ(issue(), "none");

  // 5553 has two owners, 901 on loopback and 900 on the wildcard. The lowest, 900, is reported as
  // acarsdec, and 902 on 39650 sends the move on to 39651.
  udp_ = {{"127.0.0.1", 5553, 901}, {"0.0.0.0", 5553, 900}, {"127.0.0.1", 39650, 902}};
  LogCapture log;
  const Error inUse = Error::make("listen udp 127.0.0.1:5553: bind: Address already in use");
  EXPECT_TRUE(guard_->udpBindFailed("1-5", 5553, inUse));
  EXPECT_EQ(nudges(), 1);
  EXPECT_TRUE(log.contains("port guard: vdl2 port 5553 for 1-5 is used by another program (pid 900, acarsdec; 2 "
                           "listener(s) on it; found VDL2 relay bind: listen udp 127.0.0.1:5553: bind: Address already "
                           "in use); moving it"));
  EXPECT_EQ(issue(),
            "port@1-5 port_in_use Port 5553 is used by another program (pid 900, acarsdec); Orvane is moving to another "
            "port.");
  guard_->applyMoves(ports_);
  // Only the VDL2 port moves.
  EXPECT_EQ(ports_.find("1-5", "vdl2"), (ReceiverPortSet{0, 0, 39651}));
  ASSERT_EQ(guard_->telemetry().size(), 1u);
  const OrderedJson move = guard_->telemetry()[0].toJson();
  EXPECT_EQ(move["to"], 39651);
  // A VDL2 move has no SBS port in its JSON.
  EXPECT_FALSE(move.contains("to_sbs"));
  EXPECT_EQ(note(), "Port 5553 is used by another program (pid 900, acarsdec); Orvane moved to port 39651");
}

TEST_F(PortGuardTest, AMoveForAReceiverThatLeftOrChangedRoleIsDropped) {
  ports_.forReceiver("1-3", "adsb");
  setTCP({{"0.0.0.0", 30005, kOther}, {"0.0.0.0", 30105, kOther}});
  // Gone before the manager's pass: forgotten with its issue.
  ASSERT_TRUE(guard_->preStart("1-3", "adsb", {30005, 30003}));
  // forget drops the queued move and clears its issue at once.
  guard_->forget("1-3");
  EXPECT_EQ(issue(), "none");
  guard_->applyMoves(ports_);
  EXPECT_EQ(ports_.find("1-3", "adsb"), (ReceiverPortSet{30005, 30003, 0}));
  // No ports for its role any more: the move is dropped the same way.
  ASSERT_TRUE(guard_->preStart("1-4", "adsb", {30105, 30103}));
  guard_->applyMoves(ports_);
  EXPECT_EQ(issue(), "none");
  // 1-4 never got ports, so the pass drops its move and clears its issue without adding telemetry.
  EXPECT_FALSE(ports_.find("1-4", "adsb"));
  EXPECT_TRUE(guard_->telemetry().empty());
}

}  // namespace
}  // namespace orvane
