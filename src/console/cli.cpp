/*
 * Turns the argument list into one station command: runCli consumes the global folder options,
 * then hands the remaining words through Args to a cmd* handler that reads or writes station files
 * via StationPaths and reports an Outcome as an exit code. Any handler signals a bad command line
 * by throwing Usage, which runCli alone catches to print the message and the usage text.
 * antenna-check writes a request, then polls the agent's status file for its own request id,
 * drawing progress with ProgressView and reacting to the shared interrupt counter. serve runs the
 * web console until the first interrupt.
 */
#include "console/cli.h"

#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <iostream>
#include <istream>
#include <ostream>
#include <thread>

#include <fmt/format.h>

#include "config/app_files.h"
#include "console/text_plot.h"
#include "console/web.h"
#include "console/web_auth.h"

namespace orvane::console {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUsage =
    "usage: orvane-station [--data-dir DIR] [--settings-dir DIR] [--console-dir DIR] COMMAND\n"
    "  status [--json]                       the station: registration, consent, receivers, feed, gain, "
    "updates\n"
    "  consent feed|preview|off              feed the network, or decode for this machine only (off = "
    "preview)\n"
    "  location set LAT LON [--altitude M]   the receiver's place; M = antenna height above ground in "
    "metres\n"
    "  location clear                        forget the place\n"
    "  role RECEIVER adsb|uat|vdl2|off|auto  pin a receiver (serial or USB port) to a band, or let the agent "
    "choose\n"
    "  antenna-check [--receiver RECEIVER]   check the ADS-B antenna (about a minute; Ctrl+C cancels)\n"
    "  serve [--listen ADDR] [--port N]      the web console (default 127.0.0.1:8754)\n"
    "  password                              set the web console's password (read from standard input)\n";

// Thrown for any malformed command line; runCli catches it, prints the message followed by kUsage
// and returns kExitUsage.
struct Usage {
  std::string message;
};

// The argument list after the global options.
struct Args {
  std::vector<std::string> words;
  // Index of the next unread word; next() advances it.
  size_t at = 0;
  bool more() const { return at < words.size(); }
  // Uses at(), so reading past the end throws std::out_of_range rather than Usage; every caller
  // checks more() first.
  const std::string& next() { return words.at(at++); }
};

// On success prints the done text unless it is empty, which keeps failure-only reporting silent,
// and returns 0; on failure prints the message and maps its kind through exitCodeFor.
int report(const CliEnv& env, const Outcome& o, const std::string& done) {
  if (o.ok()) {
    if (!done.empty()) *env.out << done << "\n";
    return kExitOK;
  }
  *env.err << "orvane-station: " << o.message << "\n";
  return exitCodeFor(o.kind);
}

// Empty and unreadable consent are both shown as feeding, and any value other than preview is
// echoed as feeding, so "feed" reads "feed: feeding the network".
std::string consentWords(const std::string& c) {
  if (c == "preview") return "preview: decoding for this machine only, nothing is fed";
  if (c == "unreadable") return "unreadable file (the agent feeds)";
  if (c.empty()) return "not given (the agent feeds)";
  return c + ": feeding the network";
}

std::string feedWords(const StationView& v) {
  // A null status means the agent has written nothing yet, so the mode fields are not consulted.
  if (v.feedStatus.is_null()) return "no status from the agent yet (is orvane-feed-agent running?)";
  std::string s;
  // Once a status exists, deletion wins over every other state and gets no transport or timestamp.
  if (v.mode == "deleted") return "this station was deleted; nothing is fed";
  if (v.mode == "offline")
    s = "preview (not feeding)";
  else if (v.waitingForReceiver)
    s = "waiting for a first receiver";
  else
    s = v.connected ? "feeding, connected" : "feeding, not connected";
  // Transport is added only in feeding mode, so with transport T and time X a connected feed reads
  // "feeding, connected (T), as of X".
  if (!v.transport.empty() && v.mode == "feeding") s += " (" + v.transport + ")";
  if (!v.updatedAt.empty()) s += ", as of " + v.updatedAt;
  return s;
}

// Falls back to the default decoder names when the view names none; vdl2 always maps to dumpvdl2
// and any other role to "no decoder".
std::string decoderFor(const StationView& v, const std::string& role) {
  if (role == "adsb") return v.decoder1090.empty() ? "dump1090" : v.decoder1090;
  if (role == "uat") return v.decoder978.empty() ? "dump978" : v.decoder978;
  if (role == "vdl2") return "dumpvdl2";
  return "no decoder";
}

// Prints labelled lines in a set order; the problem, note, gain and updates lines appear only when
// their fields are non-empty.
void printStatus(const CliEnv& env, const StationView& v) {
  std::ostream& o = *env.out;
  if (v.registered)
    o << "Station:   registered as " << v.deviceID;
  else
    o << "Station:   not registered yet";
  if (!v.agentVersion.empty()) o << " (agent " << v.agentVersion << ")";
  o << "\n";
  o << "Consent:   " << consentWords(v.consent) << "\n";
  if (v.located) {
    o << fmt::format("Location:  {:.6f}, {:.6f}", v.latitude, v.longitude);
    // Feet to metres at 0.3048 m per foot, so 100 ft prints "antenna 100 ft (30.5 m) above
    // ground".
    if (v.antennaFt)
      o << fmt::format(", antenna {:.0f} ft ({:.1f} m) above ground", *v.antennaFt, *v.antennaFt * 0.3048);
    o << "\n";
  } else {
    o << "Location:  not set (orvane-station location set LAT LON)\n";
  }
  o << "Feed:      " << feedWords(v) << "\n";
  if (!v.lastError.empty()) o << "           last feed error: " << v.lastError << "\n";
  o << "Receivers: " << (v.receivers.empty() ? "none listed" : std::to_string(v.receivers.size())) << "\n";
  for (const auto& r : v.receivers) {
    // One line per receiver, such as "  no serial (P, id R) port K: adsb" when the serial is
    // empty; an empty role prints as none.
    o << fmt::format("  {} ({}{}) port {}: {}", r.serial.empty() ? "no serial" : r.serial, r.product,
                     r.receiverID.empty() ? "" : ", id " + r.receiverID, r.key,
                     r.role.empty() ? "none" : r.role);
    // The decoder is named only for a receiver with an active role.
    if (r.role != "off" && !r.role.empty()) o << ", " << decoderFor(v, r.role);
    if (r.msgsPerSecond) o << fmt::format(", {:.1f} msg/s", *r.msgsPerSecond);
    if (!r.pinnedRole.empty()) o << ", pinned to " << r.pinnedRole << " by the owner";
    o << "\n";
  }
  if (!v.decoderError.empty()) o << "Problem:   " << v.decoderError << "\n";
  if (!v.receiverNote.empty()) o << "Note:      " << v.receiverNote << "\n";
  if (!v.gain1090.empty()) {
    o << "Gain:      " << v.gain1090;
    if (!v.autogainMode.empty()) o << " (autogain " << v.autogainMode << ")";
    if (v.strongPct) o << fmt::format(", {:.1f}% strong signals", *v.strongPct);
    o << "\n";
  }
  // Only an object update state gets a line; a missing status or time shows as "?".
  if (v.updateState.is_object()) {
    const Json& u = v.updateState;
    o << "Updates:   ";
    if (auto p = getString(u, "pending")) o << "installing " << *p << "; ";
    if (const Json* r = jsonField(u, "last_result"); r != nullptr && r->is_object())
      o << "last " << getString(*r, "status").value_or("?") << " " << getString(*r, "version").value_or("")
        << " at " << getString(*r, "at").value_or("?");
    else
      o << "no update installed yet";
    o << "\n";
  }
}

int cmdStatus(Args& a, const CliEnv& env, const StationPaths& paths) {
  bool json = false;
  // Only --json is accepted, any number of times.
  while (a.more()) {
    const std::string w = a.next();
    if (w == "--json")
      json = true;
    else
      throw Usage{"status takes only --json, not " + w};
  }
  const StationView v = readStation(paths);
  // Not-installed is reported on the error stream before anything is written to standard output,
  // with exit 3.
  if (!v.installed) {
    *env.err << "orvane-station: the agent's data folder " << paths.dataDir.string()
             << " does not exist: is orvane-feed-agent installed here?\n";
    return kExitNotInstalled;
  }
  if (json)
    *env.out << dumpJson(v.toJson(), 2) << "\n";
  else
    printStatus(env, v);
  return kExitOK;
}

int cmdConsent(Args& a, const CliEnv& env, const StationPaths& paths) {
  if (!a.more()) throw Usage{"consent needs feed, preview or off"};
  const std::string choice = a.next();
  if (a.more()) throw Usage{"consent takes one word"};
  // Checking the word is left to writeConsent, whose Outcome decides the exit code; on success
  // every choice but feed gets the preview message.
  const Outcome o = writeConsent(paths, choice);
  const std::string done =
      choice == "feed" ? "Consent saved: the station feeds the network (the agent restarts into feeding "
                         "within a few seconds)."
                       : "Consent saved: preview, nothing is fed; the decoders run for this machine only.";
  return report(env, o, done);
}

int cmdLocation(Args& a, const CliEnv& env, const StationPaths& paths) {
  if (!a.more()) throw Usage{"location needs set LAT LON or clear"};
  const std::string verb = a.next();
  if (verb == "clear") {
    if (a.more()) throw Usage{"location clear takes nothing more"};
    return report(env, clearLocation(paths), "Location cleared.");
  }
  if (verb != "set") throw Usage{"location needs set or clear, not " + verb};
  std::vector<std::string> pos;
  std::optional<double> height;
  // --altitude may appear anywhere after set, and the last one wins; every other word counts as a
  // position, so "set 52.1 --altitude 10 4.3" gives latitude 52.1, longitude 4.3 and height 10.
  while (a.more()) {
    const std::string w = a.next();
    if (w == "--altitude") {
      if (!a.more()) throw Usage{"--altitude needs a height in metres"};
      const std::string h = a.next();
      double m = 0;
      if (!parseDecimal(h, m)) throw Usage{"--altitude needs a height in metres, not " + h};
      height = m;
    } else {
      pos.push_back(w);
    }
  }
  // Exactly two positional words are needed; a third or a missing one is a usage error before any
  // number is parsed.
  if (pos.size() != 2) throw Usage{"location set needs a latitude and a longitude in degrees"};
  double lat = 0, lon = 0;
  if (!parseDecimal(pos[0], lat)) throw Usage{"the latitude is not a number: " + pos[0]};
  if (!parseDecimal(pos[1], lon)) throw Usage{"the longitude is not a number: " + pos[1]};
  return report(env, writeLocation(paths, lat, lon, height),
                fmt::format("Location saved: {:.6f}, {:.6f}{}.", lat, lon,
                            height ? fmt::format(", antenna {:.1f} m above ground", *height) : ""));
}

int cmdRole(Args& a, const CliEnv& env, const StationPaths& paths) {
  if (!a.more()) throw Usage{"role needs a receiver (serial or USB port) and a role"};
  const std::string receiver = a.next();
  if (!a.more()) throw Usage{"role needs a role: adsb, uat, vdl2, off or auto"};
  const std::string role = a.next();
  // Exactly two words are taken; whether the receiver and role are acceptable is judged by
  // setRoleOverride.
  if (a.more()) throw Usage{"role takes a receiver and a role"};
  const std::string done = role == "auto"
                               ? "Role pin removed: the agent chooses the band of " + receiver + "."
                               : "Receiver " + receiver + " pinned to " + role +
                                     " (the agent applies it at its next pass, within seconds).";
  return report(env, setRoleOverride(paths, receiver, role), done);
}

// Shows the run's progress as the agent writes it and its result at the end.
class ProgressView {
 public:
  explicit ProgressView(const CliEnv& env) : env_(env) {}

  // On a terminal every call redraws the same line behind a carriage return; otherwise a new line
  // is printed only when the message or the progress tenth changes, so progress 0.31 then 0.38
  // with the same message prints once.
  void show(const Json& st) {
    const std::string state = getString(st, "state").value_or("");
    const std::string msg = getString(st, "message").value_or("");
    const double p = getNumber(st, "progress").value_or(0);
    // Truncates, so progress 0.99 is tenth 9 and only 1.0 reaches 10.
    const int tenth = static_cast<int>(p * 10);
    if (env_.tty) {
      std::string line = progressBar(p) + "  " + msg;
      // Padding to the widest line drawn so far blanks the tail of a longer earlier message.
      if (line.size() < width_) line += std::string(width_ - line.size(), ' ');
      width_ = std::max(width_, line.size());
      *env_.out << "\r" << line << std::flush;
      drawn_ = true;
      return;
    }
    if (msg == lastMsg_ && tenth == lastTenth_) return;
    lastMsg_ = msg;
    lastTenth_ = tenth;
    *env_.out << progressBar(p) << "  " << msg << "\n" << std::flush;
    (void)state;
  }
  // Closes a redrawn line with a newline so later output starts on its own line; does nothing if
  // no line was drawn since the last end.
  void end() {
    if (drawn_) *env_.out << "\n";
    drawn_ = false;
  }

 private:
  const CliEnv& env_;
  std::string lastMsg_;
  // -1 matches no real tenth, so the first status always prints.
  int lastTenth_ = -1;
  size_t width_ = 0;
  bool drawn_ = false;
};

// Verdict, sweep and ladder are each printed only when present, and the plots only when they
// render non-empty.
void printResult(const CliEnv& env, const Json& res) {
  std::ostream& o = *env.out;
  if (!res.is_object()) return;
  if (const Json* v = jsonField(res, "verdict")) o << "\n" << verdictText(*v);
  if (const Json* s = jsonField(res, "sweep"); s != nullptr && s->is_object()) {
    const std::string plot = sweepPlot(*s);
    if (!plot.empty())
      o << "\nSpectrum 960-1216 MHz at " << getNumber(*s, "gain_db").value_or(0) << " dB gain:\n" << plot;
  }
  if (const Json* l = jsonField(res, "ladder")) {
    const std::string plot = ladderPlot(*l);
    if (!plot.empty()) o << "\nMode S messages per gain (1090 MHz):\n" << plot;
  }
}

// Validates options and the data folder, picks the receiver, writes a request under a fresh id,
// then polls until the agent's status for that id is final, a limit runs out or the owner
// interrupts.
int cmdAntennaCheck(Args& a, const CliEnv& env, const StationPaths& paths) {
  std::string named;
  while (a.more()) {
    const std::string w = a.next();
    if (w == "--receiver") {
      if (!a.more()) throw Usage{"--receiver needs a serial or USB port"};
      named = a.next();
    } else {
      throw Usage{"antenna-check takes only --receiver RECEIVER, not " + w};
    }
  }
  if (!fs::is_directory(paths.dataDir)) {
    *env.err << "orvane-station: the agent's data folder " << paths.dataDir.string()
             << " does not exist: is orvane-feed-agent installed here?\n";
    return kExitNotInstalled;
  }
  auto receiver = antennaReceiver(paths, named);
  if (!receiver.ok()) {
    *env.err << "orvane-station: " << receiver.error().message() << "\n";
    // A failed lookup of a named receiver is the owner's mistake (exit 2); with no name it is a
    // plain failure (exit 1).
    return named.empty() ? kExitFailed : kExitUsage;
  }
  const std::string id = newRequestID();
  if (Outcome o = writeAntennaRequest(paths, id, receiver->receiverID, std::chrono::system_clock::now());
      !o.ok())
    return report(env, o, "");
  *env.out << "Antenna check of receiver " << receiver->serial << " (port " << receiver->key
           << ") requested. Its decoder pauses for about a minute; Ctrl+C cancels.\n"
           << std::flush;

  ProgressView view(env);
  const auto start = std::chrono::steady_clock::now();
  auto cancelledAt = start;
  // seen means a status with this id has appeared; cancelSent means the first interrupt was
  // handled; cancelSeen means the cancel file was written while or after the run was visible.
  bool seen = false, cancelSent = false, cancelSeen = false;
  Json last;
  for (;;) {
    const int interrupts = env.interrupts != nullptr ? env.interrupts->load() : 0;
    if (interrupts > 0 && !cancelSent) {
      view.end();
      // Not picked up yet: the request is taken back. The agent may have taken it this very
      // moment (it drops cancel files when it picks a request up), so the cancel file is written
      // again once the run shows up.
      std::error_code ec;
      fs::remove(paths.requestFile(appfiles::kAntennaCheckRequest), ec);
      if (Outcome o = writeAntennaCancel(paths, id); !o.ok()) return report(env, o, "");
      *env.out << "Cancelling the check (Ctrl+C again leaves without waiting)...\n" << std::flush;
      cancelSent = true;
      cancelSeen = seen;
      cancelledAt = std::chrono::steady_clock::now();
    }
    // A second interrupt leaves at once, even before the first one's cancel has taken effect.
    if (interrupts > 1) {
      *env.err
          << "orvane-station: left without waiting; the agent cancels the check and restarts the decoder\n";
      return kExitFailed;
    }
    const Json st = readAntennaStatus(paths);
    // Status files from other requests are ignored, so an older check's state cannot end this
    // loop.
    if (getString(st, "requestId").value_or("") == id) {
      seen = true;
      last = st;
      const std::string state = getString(st, "state").value_or("");
      // A final state leaves the loop before show, so its line is printed after the loop together
      // with the closing message.
      if (antennaStateFinal(state)) break;
      if (cancelSent && !cancelSeen) {
        if (Outcome o = writeAntennaCancel(paths, id); !o.ok()) return report(env, o, "");
        cancelSeen = true;
      }
      view.show(st);
    }
    const auto now = std::chrono::steady_clock::now();
    // If no run with this id appears within 3 s of cancelling, the request counts as withdrawn and
    // its cancel file is removed.
    if (cancelSent && !seen && now - cancelledAt > std::chrono::seconds(3)) {
      std::error_code ec;
      fs::remove(paths.requestFile(appfiles::kAntennaCheckCancel), ec);
      *env.out << "The check was cancelled before it started.\n";
      return kExitFailed;
    }
    // The pickup limit applies only while no status for this id has been seen and nothing was
    // cancelled.
    if (!seen && !cancelSent && now - start > env.pickupLimit) {
      std::error_code ec;
      fs::remove(paths.requestFile(appfiles::kAntennaCheckRequest), ec);
      *env.err << fmt::format(
          "orvane-station: the agent did not take the request within {} s: is orvane-feed-agent running, "
          "with its "
          "consent file in {}?\n",
          std::chrono::duration_cast<std::chrono::seconds>(env.pickupLimit).count(),
          paths.settingsDir.string());
      return kExitFailed;
    }
    // runLimit counts from the request, so it also bounds the wait after a cancel.
    if (now - start > env.runLimit) {
      view.end();
      *env.err << "orvane-station: the check has not finished in time; see orvane-station status\n";
      return kExitFailed;
    }
    std::this_thread::sleep_for(env.poll);
  }
  view.end();

  const std::string state = getString(last, "state").value_or("");
  const std::string message = getString(last, "message").value_or("");
  if (state == "refused") {
    *env.err << "orvane-station: the agent refused the check: " << message << "\n";
    return kExitFailed;
  }
  *env.out << progressBar(getNumber(last, "progress").value_or(1)) << "  " << message << "\n";
  const std::string resultFile = getString(last, "resultFile").value_or("");
  // The result is read only when the status names the check's result file, and shown only if its
  // request_id matches, so a result from an earlier check is not printed; a missing progress draws
  // a full bar above it.
  if (!resultFile.empty() && resultFile == appfiles::antennaCheckResultName("check")) {
    const Json res = readAntennaResult(paths, "check");
    if (getString(res, "request_id").value_or("") == id) printResult(env, res);
  }
  // Any final state other than done exits 1.
  return state == "done" ? kExitOK : kExitFailed;
}

int cmdServe(Args& a, const CliEnv& env, const StationPaths& paths, const fs::path& consoleDir) {
  // The console's saved settings are defaults that --listen and --port override, in argument
  // order.
  const ConsoleSettings settings = readConsoleSettings(consoleDir);
  ServeOptions o;
  o.paths = paths;
  o.consoleDir = consoleDir;
  o.listen = settings.listen;
  o.port = settings.port;
  o.hostNames = settings.hostNames;
  while (a.more()) {
    const std::string w = a.next();
    if (w == "--listen") {
      if (!a.more()) throw Usage{"--listen needs an address"};
      o.listen = a.next();
    } else if (w == "--port") {
      if (!a.more()) throw Usage{"--port needs a number"};
      const std::string p = a.next();
      double n = 0;
      // The port must be a whole number from 0 to 65535, so "8080" passes while "80.5" or "70000"
      // is a usage error.
      if (!parseDecimal(p, n) || n < 0 || n > 65535 || n != std::floor(n))
        throw Usage{"--port needs a number 0..65535, not " + p};
      o.port = static_cast<int>(n);
    } else {
      throw Usage{"serve takes --listen ADDR and --port N, not " + w};
    }
  }
  if (!fs::is_directory(paths.dataDir)) {
    *env.err << "orvane-station: the agent's data folder " << paths.dataDir.string()
             << " does not exist: is orvane-feed-agent installed here?\n";
    return kExitNotInstalled;
  }
  WebConsole web(o);
  // A failed start is reported with exit 2.
  if (Error err = web.start(); err) {
    *env.err << "orvane-station: " << err.message() << "\n";
    return kExitUsage;
  }
  const std::string host = o.listen.find(':') != std::string::npos ? "[" + o.listen + "]" : o.listen;
  const std::string url = fmt::format("http://{}:{}/", host, web.port());
  *env.out << "orvane-station: the web console listens on " << url << "\n" << std::flush;
  if (env.onListening) env.onListening(url);
  // Checks the interrupt counter every 100 ms; the first interrupt stops the console and exits 0.
  while (env.interrupts == nullptr || env.interrupts->load() == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  web.stop();
  return kExitOK;
}

// One line of standard input, without echo on a terminal.
std::string readSecretLine(const CliEnv& env, const char* prompt) {
  // Echo is switched off only when reading the process's own standard input and it is a terminal;
  // the prompt goes to the error stream so standard output stays clean.
  const bool tty = env.in == &std::cin && isatty(STDIN_FILENO) == 1;
  termios old{};
  if (tty) {
    *env.err << prompt << std::flush;
    tcgetattr(STDIN_FILENO, &old);
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::string line;
  std::getline(*env.in, line);
  if (tty) {
    // The saved terminal mode is restored right after the read, and the newline the owner typed
    // unseen is echoed on the error stream.
    tcsetattr(STDIN_FILENO, TCSANOW, &old);
    *env.err << "\n";
  }
  // Drops a trailing carriage return left by CRLF input.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

int cmdPassword(Args& a, const CliEnv& env, const fs::path& consoleDir) {
  if (a.more()) throw Usage{"password takes no arguments; it reads the password from standard input"};
  if (env.in == nullptr) throw Usage{"no standard input to read the password from"};
  if (!fs::is_directory(consoleDir)) {
    *env.err << "orvane-station: the console's folder " << consoleDir.string()
             << " does not exist: is orvane-station installed here?\n";
    return kExitNotInstalled;
  }
  const std::string pw = readSecretLine(env, "New password for the web console: ");
  const bool tty = env.in == &std::cin && isatty(STDIN_FILENO) == 1;
  // A terminal asks twice and compares; piped input is read once.
  if (tty && readSecretLine(env, "Once more: ") != pw) {
    *env.err << "orvane-station: the two passwords differ; nothing was changed\n";
    return kExitUsage;
  }
  // Length is counted in bytes, so a multibyte password reaches 8 with fewer characters.
  if (pw.size() < 8) {
    *env.err << "orvane-station: the password needs at least 8 characters; nothing was changed\n";
    return kExitUsage;
  }
  if (Error err = setPassword(consoleDir, pw); err) {
    *env.err << "orvane-station: cannot save the password: " << err.message() << "\n";
    return kExitNotWritable;
  }
  *env.out << "Password saved. Set \"listen\" in " << (consoleDir / "console.json").string()
           << " to reach the console from your network, then restart orvane-station.\n";
  return kExitOK;
}

}  // namespace

// Maps each Failure to its exit code; a value outside the listed cases falls through to 1.
int exitCodeFor(Failure f) {
  switch (f) {
    case Failure::none:
      return kExitOK;
    case Failure::usage:
      return kExitUsage;
    case Failure::notInstalled:
      return kExitNotInstalled;
    case Failure::notWritable:
      return kExitNotWritable;
    case Failure::failed:
      return kExitFailed;
  }
  return kExitFailed;
}

// Consumes global folder options up to the first word without a leading dash, which is the
// command; help words are recognised only in this prefix, and folder options are applied over
// env.defaults in argument order.
int runCli(const std::vector<std::string>& argv, const CliEnv& env) {
  StationPaths paths = env.defaults;
  fs::path consoleDir = env.consoleDir;
  Args a;
  try {
    size_t i = 0;
    for (; i < argv.size(); ++i) {
      const std::string& w = argv[i];
      if (w == "--console-dir") {
        if (i + 1 >= argv.size()) throw Usage{w + " needs a folder"};
        consoleDir = argv[++i];
      } else if (w == "--data-dir" || w == "--settings-dir") {
        if (i + 1 >= argv.size()) throw Usage{w + " needs a folder"};
        (w == "--data-dir" ? paths.dataDir : paths.settingsDir) = argv[++i];
        // --data-dir also moves liveDir so the live files follow the data folder; --settings-dir
        // leaves both alone.
        if (w == "--data-dir") paths.liveDir = paths.dataDir;
      } else if (w == "-h" || w == "--help" || w == "help") {
        *env.out << kUsage;
        return kExitOK;
      } else if (w.starts_with("-")) {
        throw Usage{"unknown option " + w};
      } else {
        break;
      }
    }
    // The command and its own arguments go to Args; options after the command belong to the
    // handler.
    a.words.assign(argv.begin() + static_cast<std::ptrdiff_t>(i), argv.end());
    if (!a.more()) throw Usage{"no command given"};
    const std::string cmd = a.next();
    if (cmd == "status") return cmdStatus(a, env, paths);
    if (cmd == "consent") return cmdConsent(a, env, paths);
    if (cmd == "location") return cmdLocation(a, env, paths);
    if (cmd == "role") return cmdRole(a, env, paths);
    if (cmd == "antenna-check") return cmdAntennaCheck(a, env, paths);
    if (cmd == "serve") return cmdServe(a, env, paths, consoleDir);
    if (cmd == "password") return cmdPassword(a, env, consoleDir);
    throw Usage{"unknown command " + cmd};
  } catch (const Usage& u) {
    *env.err << "orvane-station: " << u.message << "\n" << kUsage;
    return kExitUsage;
  }
}

}  // namespace orvane::console
