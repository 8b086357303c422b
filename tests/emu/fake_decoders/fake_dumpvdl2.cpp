// A stand-in for dumpvdl2 in tests: takes dumpvdl2's command line as the agent gives it and
// sends a recorded list of decoded messages, each as one JSON document in one UDP datagram
// ("decoded:json:udp:address=A,port=P"), or prints them as text on standard output
// ("decoded:text:file:path=-"). How each run behaves comes from the control file beside it (see
// emu/decoder_world.h).

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "emu/fake_decoders/fake_common.h"
#include "emu/fake_decoders/fake_runtime.h"

namespace {

using orvane::emu::fake::Runtime;
using nlohmann::json;

// One destination for decoded messages; a default-built Output is the text-on-standard-output
// sink, with address and port left empty.
struct Output {
  bool udp = false;  // else text on standard output
  std::string address, port;
};

// device is optional so parseArgs can tell a missing --rtlsdr apart from device 0; freqs keeps
// every bare numeric argument in order.
struct Options {
  std::optional<uint32_t> device;
  std::string gain;
  std::vector<Output> outputs;
  std::vector<uint64_t> freqs;
};

// Accepts only non-empty runs of up to 10 ASCII digits, with no sign, space or point: "136975000"
// passes, "-1" and "" fail.
bool allDigits(const std::string& s) {
  return !s.empty() && s.size() <= 10 && s.find_first_not_of("0123456789") == std::string::npos;
}

// "decoded:json:udp:address=A,port=P" or "decoded:text:file:path=-".
std::optional<Output> parseOutput(const std::string& spec) {
  // The text sink must be exactly this string; any other path or format is refused below.
  if (spec == "decoded:text:file:path=-") return Output{};
  const std::string prefix = "decoded:json:udp:";
  // rfind from position 0 is a starts-with test.
  if (spec.rfind(prefix, 0) != 0) return std::nullopt;
  Output o;
  o.udp = true;
  std::string rest = spec.substr(prefix.size());
  size_t pos = 0;
  // Splits the rest on commas into key=value pairs; the <= condition means an empty rest is still
  // checked once, and that empty pair has no '=' so it is refused.
  while (pos <= rest.size()) {
    size_t comma = rest.find(',', pos);
    std::string kv = rest.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    size_t eq = kv.find('=');
    if (eq == std::string::npos) return std::nullopt;
    std::string k = kv.substr(0, eq), v = kv.substr(eq + 1);
    // A repeated key keeps its later value; any key other than address or port refuses the whole
    // spec.
    if (k == "address") o.address = v;
    else if (k == "port") o.port = v;
    else return std::nullopt;
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  // Both keys are required, and the port must be digits, so a service name is refused here even
  // though getaddrinfo could resolve it.
  if (o.address.empty() || !allDigits(o.port)) return std::nullopt;
  return o;
}

// Skips argv[0], stops at the first problem with a message on standard error, and returns nullopt.
std::optional<Options> parseArgs(const std::vector<std::string>& argv) {
  Options o;
  // Reports the error and yields the nullopt that the caller returns directly.
  auto fail = [](const std::string& msg) {
    Runtime::line(2, "dumpvdl2: " + msg);
    return std::nullopt;
  };
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    // These three take the next argument as their value; a missing value fails instead of
    // consuming nothing.
    if (a == "--rtlsdr" || a == "--gain" || a == "--output") {
      if (i + 1 >= argv.size()) return fail("option '" + a + "' requires an argument");
      const std::string& v = argv[++i];
      if (a == "--rtlsdr") {
        if (!allDigits(v)) return fail("invalid device '" + v + "'");
        o.device = static_cast<uint32_t>(std::stoul(v));
      } else if (a == "--gain") {
        o.gain = v;
      } else {
        auto out = parseOutput(v);
        if (!out) return fail("invalid output '" + v + "'");
        o.outputs.push_back(*out);
      }
    } else if (a.rfind("--", 0) == 0) {
      return fail("unrecognized option '" + a + "'");
    } else if (allDigits(a)) {
      o.freqs.push_back(std::stoull(a));
    } else {
      return fail("invalid frequency '" + a + "'");
    }
  }
  // A missing device is reported before missing frequencies.
  if (!o.device) return fail("no input selected");
  if (o.freqs.empty()) return fail("at least one frequency is required");
  if (o.outputs.empty()) o.outputs.push_back(Output{});  // dumpvdl2 prints to standard output by default
  return o;
}

// The text form of a message: a header line with time and frequency, then the message.
std::string textForm(const json& msg) {
  // Fields are read from a nested "vdl2" object when there is one, else from the message itself.
  const json& v = msg.contains("vdl2") && msg["vdl2"].is_object() ? msg["vdl2"] : msg;
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char when[40];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &tm);
  // freq is in Hz; the default 136975000 prints as 136.975.
  double mhz = v.value("freq", 136975000) / 1e6;
  char head[96];
  std::snprintf(head, sizeof head, "[%s] [%.3f] [%.1f/%.1f dBFS]", when, mhz, v.value("sig_level", -20.0),
                v.value("noise_level", -44.0));
  std::string text = head;
  text += '\n';
  const json avlc = v.value("avlc", json::object());
  // Only messages with avlc.src get the address line and ACARS block; others print as raw JSON
  // after the header.
  if (avlc.is_object() && avlc.contains("src")) {
    // A missing destination address or cr is filled with the placeholders "000000" and "Command".
    text += avlc["src"].value("addr", "000000") + " -> " + avlc.value("dst", json::object()).value("addr", "000000") +
            ": " + avlc.value("cr", "Command") + "\n";
    const json acars = avlc.value("acars", json::object());
    if (acars.is_object() && !acars.empty()) {
      text += "ACARS:\n Reg: " + acars.value("reg", "") + " Label: " + acars.value("label", "") + "\n Message:\n " +
              acars.value("msg_text", "") + "\n";
    }
  } else {
    text += msg.dump() + "\n";
  }
  return text;  // dumpvdl2 ends every message with a blank line
}

// Resolves address and port, opens a datagram socket for the first result and copies that result's
// address into to/toLen for sendto; returns -1 when resolution fails.
int udpSocket(const Output& o, sockaddr_storage& to, socklen_t& toLen) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(o.address.c_str(), o.port.c_str(), &hints, &res) != 0 || res == nullptr) {
    Runtime::line(2, "dumpvdl2: could not resolve " + o.address + ":" + o.port);
    return -1;
  }
  int fd = ::socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::memcpy(&to, res->ai_addr, res->ai_addrlen);
  toLen = res->ai_addrlen;
  freeaddrinfo(res);
  return fd;
}

}  // namespace

// Order matters: --version ends the run before argument checks. start() then launches the runtime
// threads, and the receiver and sinks are opened before any message is sent.
int main(int argc, char** argv) {
  Runtime rt("dumpvdl2", argc, argv);
  if (rt.version()) rt.runVersion("dumpvdl2 2.3.0 (fake)");
  auto opts = parseArgs(rt.argv());
  if (!opts) rt.exit(1);
  rt.start();
  // opts->device is always set here because parseArgs refuses a command line without --rtlsdr.
  rt.openReceiverIfAsked(*opts->device, "Failed to open rtlsdr device #" + std::to_string(*opts->device));

  struct Sink {
    Output out;
    int fd = -1;
    sockaddr_storage to{};
    socklen_t toLen = 0;
  };
  std::vector<Sink> sinks;
  for (const Output& o : opts->outputs) {
    Sink s{o};
    // A UDP output whose socket cannot be set up ends the run with code 1 before anything is sent.
    if (o.udp && (s.fd = udpSocket(o, s.to, s.toLen)) < 0) rt.exit(1);
    sinks.push_back(s);
  }

  std::vector<json> messages;
  // vdl2_messages from the control file replaces the built-in list; a non-array or empty list
  // falls back to it.
  json given = rt.behaviour().value("vdl2_messages", json::array());
  if (given.is_array())
    for (const json& m : given) messages.push_back(m);
  if (messages.empty()) messages = orvane::emu::fake::builtinVdl2Messages();
  // The interval is floored at 1 ms; the default is 100 ms.
  const auto every = std::chrono::milliseconds(std::max<int64_t>(1, rt.ms("vdl2_interval_ms", 100)));
  const bool repeat = rt.behaviour().value("vdl2_repeat", true);

  const auto startedAt = std::chrono::steady_clock::now();
  const auto silentAfter = rt.silentAfter();
  auto next = startedAt + every;
  // Sends message i mod count; with vdl2_repeat false, 3 messages give exactly 3 sends. A hung run
  // sends nothing at all.
  for (size_t i = 0; !rt.hang() && (repeat || i < messages.size()); ++i) {
    // next advances by a fixed step, so sends stay on start+100, +200, ... ms however long each
    // send takes.
    std::this_thread::sleep_until(next);
    // Once silentAfter has passed, sending stops for good but the process stays alive.
    if (silentAfter && std::chrono::steady_clock::now() >= startedAt + *silentAfter) break;
    next += every;
    const json& m = messages[i % messages.size()];
    for (Sink& s : sinks) {
      if (s.out.udp) {
        // One compact JSON document per datagram; datagrams_sent counts only sends that succeeded.
        std::string d = m.dump();
        if (::sendto(s.fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&s.to), s.toLen) >= 0)
          rt.add("datagrams_sent");
      } else {
        std::string text = textForm(m);
        std::fwrite(text.data(), 1, text.size(), stdout);
        // The extra newline leaves a blank line after each message.
        std::fputc('\n', stdout);
        std::fflush(stdout);
        rt.add("datagrams_sent");
      }
    }
  }
  // Only a signal handled by the runtime or a timed exit ends the process from here.
  Runtime::sleepForever();
}
