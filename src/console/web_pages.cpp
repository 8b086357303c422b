/*
 * Builds the web console's HTML as strings: a shared frame with navigation, a body for each tab,
 * the login form, the error page, and inline SVG plots drawn from the agent's JSON results.
 * Strings from the JSON or the station view are passed through htmlEscape, either directly,
 * through text(), or as row()'s key. The forms in the tab bodies embed the session's CSRF token
 * through csrfField. Elements carry stable ids and data- attributes (data-state, data-points,
 * data-gain) beside the visible text, so the page state can be read without parsing prose.
 */
#include "console/web_pages.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "console/station_files.h"
#include "util/time.h"

namespace orvane::console {

namespace {

// page() inlines this into the head of each framed page, and errorPage does not use it. Its class
// names (on, quiet, notice, warn, inline) are the ones the builders below emit.
constexpr const char* kStyle = R"(
body{font-family:system-ui,sans-serif;margin:0;background:#f4f6f8;color:#1b2631}
header{background:#1b4f72;color:#fff;padding:.6em 1em}
header h1{font-size:1.2em;margin:0}
nav{display:flex;flex-wrap:wrap;gap:.3em;padding:.4em 1em;background:#d6eaf8}
nav a{color:#1b4f72;text-decoration:none;padding:.3em .6em;border-radius:.3em}
nav a.on{background:#1b4f72;color:#fff}
main{padding:1em;max-width:60em}
section{background:#fff;border-radius:.4em;padding:.8em 1em;margin-bottom:1em;box-shadow:0 1px 2px #0002}
h2{font-size:1.05em;margin:.2em 0 .6em}
table{border-collapse:collapse;width:100%}
td,th{text-align:left;padding:.25em .4em;border-bottom:1px solid #e5e8e8;vertical-align:top}
input,select,button{font-size:1em;padding:.35em;margin:.2em 0}
button{background:#1b4f72;color:#fff;border:0;border-radius:.3em;padding:.45em 1em}
button.quiet{background:#7f8c8d}
.notice{background:#d5f5e3;padding:.5em;border-radius:.3em}
.warn{color:#a04000}
progress{width:100%;height:1.4em}
svg{width:100%;height:auto;background:#fbfcfc;border:1px solid #e5e8e8}
form.inline{display:inline}
)";

// Uses fmt's nested precision: num(3.14159) gives "3.1", and num(2.0, 0) gives "2".
std::string num(double v, int decimals = 1) {
  return fmt::format("{:.{}f}", v, decimals);
}

// When getString yields nothing for the key, the result is an empty string rather than a
// placeholder.
std::string text(const Json& j, std::string_view key) {
  return htmlEscape(getString(j, key).value_or(""));
}

// A posted form sends the token back under the name csrf. The token is escaped like any other
// value.
std::string csrfField(const std::string& csrf) {
  return "<input type=\"hidden\" name=\"csrf\" value=\"" + htmlEscape(csrf) + "\">";
}

// An empty notice adds no element, so a page without a message has no notice paragraph.
std::string noticeBlock(std::string_view notice) {
  if (notice.empty()) return "";
  return "<p class=\"notice\" id=\"notice\">" + htmlEscape(notice) + "</p>";
}

// An empty consent and "unreadable" both describe the agent as feeding. Any other value besides
// "preview" is shown by name as feeding. The result is plain text, and callers escape it.
std::string consentText(const std::string& c) {
  if (c == "preview") return "preview: decoding for this machine only, nothing is fed";
  if (c.empty()) return "not given (the agent feeds)";
  if (c == "unreadable") return "unreadable file (the agent feeds)";
  return c + ": feeding the network";
}

// The key is escaped here but the value goes in as is, so callers must pass markup that is already
// escaped. This is what lets values carry spans such as the warn class.
std::string row(std::string_view k, const std::string& v) {
  return fmt::format("<tr><th>{}</th><td>{}</td></tr>", htmlEscape(k), v);
}

// A polyline over (x, y) pairs already in picture coordinates.
std::string polyline(const std::vector<std::pair<double, double>>& pts, std::string_view cls,
                     std::string_view colour) {
  // Points are written with one decimal and separated by spaces. data-points records the count of
  // points, not the coordinates.
  std::string p;
  for (const auto& [x, y] : pts) p += fmt::format("{:.1f},{:.1f} ", x, y);
  return fmt::format(
      "<polyline class=\"{}\" data-points=\"{}\" fill=\"none\" stroke=\"{}\" stroke-width=\"1\" "
      "points=\"{}\"/>",
      cls, pts.size(), colour, p);
}

}  // namespace

// Escapes the five characters that matter in text and in quoted attributes, with the single quote
// as &#39;. Other bytes, including non-ASCII UTF-8, pass through. Example: a<b & "c" becomes
// a&lt;b &amp; &quot;c&quot;.
std::string htmlEscape(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (char c : in) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// active is compared with each nav href to mark the current tab. A refreshSeconds above zero adds
// a meta refresh. The title is escaped, but body goes in unescaped and must be markup from the
// builders here.
std::string page(std::string_view title, std::string_view active, const std::string& body, int refreshSeconds,
                 bool loggedInBeyondLoopback) {
  static const std::vector<std::pair<std::string, std::string>> nav = {{"/", "Station"},
                                                                       {"/settings", "Consent & location"},
                                                                       {"/receivers", "Receivers"},
                                                                       {"/antenna", "Antenna check"},
                                                                       {"/gain", "Gain"},
                                                                       {"/update", "Updates"}};
  std::string n;
  for (const auto& [href, name] : nav)
    n += fmt::format("<a href=\"{}\"{}>{}</a>", href, href == active ? " class=\"on\"" : "", name);
  // The logout button appears only for a session logged in from another machine. Local peers need
  // no login, so they get no button.
  if (loggedInBeyondLoopback)
    n += "<form class=\"inline\" method=\"post\" action=\"/logout\"><button class=\"quiet\">Log "
         "out</button></form>";
  return fmt::format(
      "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">{}"
      "<title>{} - Orvane station</title><style>{}</style></head><body>"
      "<header><h1>Orvane station</h1></header><nav>{}</nav><main><h2 "
      "id=\"title\">{}</h2>{}</main></body></html>",
      refreshSeconds > 0 ? fmt::format("<meta http-equiv=\"refresh\" content=\"{}\">", refreshSeconds) : "",
      htmlEscape(title), kStyle, n, htmlEscape(title), body);
}

// A bare page with no style or navigation. Title and body are both escaped, so the message may
// quote request data.
std::string errorPage(std::string_view title, std::string_view body) {
  return fmt::format(
      "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>{}</title></head>"
      "<body><h1>{}</h1><p>{}</p><p><a href=\"/\">Back to the station</a></p></body></html>",
      htmlEscape(title), htmlEscape(title), htmlEscape(body));
}

// Uses only as many points as the shortest of the three arrays, and fewer than two gives no plot.
std::string sweepSvg(const Json& sweep) {
  const auto freq = jsonNumbers(sweep, "freq_mhz");
  const auto avg = jsonNumbers(sweep, "avg_db");
  const auto peak = jsonNumbers(sweep, "peak_db");
  const size_t n = std::min({freq.size(), avg.size(), peak.size()});
  if (n < 2) return "";
  // lo and hi are the first and last frequency, which takes the array as rising. top is the
  // highest finite peak and bottom the lowest finite average. With no finite values, top stays at
  // -1e9, below bottom, and no plot is drawn.
  double lo = freq.front(), hi = freq[n - 1], top = -1e9, bottom = 1e9;
  for (size_t i = 0; i < n; ++i) {
    if (std::isfinite(peak[i])) top = std::max(top, peak[i]);
    if (std::isfinite(avg[i])) bottom = std::min(bottom, avg[i]);
  }
  if (!(hi > lo) || top < bottom) return "";
  // Both ends are rounded out to 5 dB and padded by 5. A highest peak of -12.3 gives
  // ceil(-2.46)*5+5 = -5, and a lowest average of -41 gives floor(-8.2)*5-5 = -50.
  top = std::ceil(top / 5) * 5 + 5;
  bottom = std::floor(bottom / 5) * 5 - 5;
  // The picture is 640x220, with 40 units on the left for dB labels and 24 at the bottom for MHz
  // labels. x maps lo..hi to 40..636, and y maps top..bottom to 4..196.
  const double W = 640, H = 220, L = 40, B = 24;
  auto x = [&](double f) { return L + (f - lo) / (hi - lo) * (W - L - 4); };
  auto y = [&](double db) { return 4 + (top - db) / (top - bottom) * (H - B - 4); };
  std::string s = fmt::format(
      "<svg id=\"sweep-plot\" data-points=\"{}\" viewBox=\"0 0 {} {}\" role=\"img\" "
      "aria-label=\"Spectrum of the sweep\">",
      n, W, H);
  // The band marks of the result, then the ADS-B channel.
  if (const Json* marks = jsonField(sweep, "marks"); marks != nullptr && marks->is_array()) {
    for (const Json& m : *marks) {
      const double a = getNumber(m, "lo_mhz").value_or(0), b = getNumber(m, "hi_mhz").value_or(0);
      // Empty or inverted bands are skipped, including a mark with both edges missing. A band
      // containing 1090 MHz is drawn green and more opaque, and others amber. Each rect is clipped
      // to lo..hi and is at least one unit wide.
      if (b <= a) continue;
      const bool adsb = a <= 1090 && b >= 1090;
      s += fmt::format(
          "<rect x=\"{:.1f}\" y=\"4\" width=\"{:.1f}\" height=\"{:.1f}\" fill=\"{}\" "
          "opacity=\"{}\"><title>{}</title></rect>",
          x(std::max(a, lo)), std::max(1.0, x(std::min(b, hi)) - x(std::max(a, lo))), H - B - 4,
          adsb ? "#27ae60" : "#f5b041", adsb ? "0.35" : "0.12", text(m, "name"));
    }
  }
  // Grid lines run every 10 dB upward from bottom. For bottom -50 and top -5, that gives -50, -40,
  // -30, -20 and -10.
  for (double db = bottom; db <= top; db += 10)
    s += fmt::format(
        "<text x=\"2\" y=\"{:.1f}\" font-size=\"10\">{:.0f}</text><line x1=\"{}\" x2=\"{}\" y1=\"{:.1f}\" "
        "y2=\"{:.1f}\" stroke=\"#ddd\"/>",
        y(db) + 3, db, L, W - 4, y(db), y(db));
  // A label goes at each multiple of 50 MHz in the range, so 960..1216 gives 1000, 1050 and so on
  // up to 1200.
  for (double f = std::ceil(lo / 50) * 50; f <= hi; f += 50)
    s += fmt::format("<text x=\"{:.1f}\" y=\"{}\" font-size=\"10\" text-anchor=\"middle\">{:.0f}</text>",
                     x(f), H - 8, f);
  std::vector<std::pair<double, double>> pa, pp;
  for (size_t i = 0; i < n; ++i) {
    // A non-finite frequency drops the point from both lines. A non-finite level is drawn at the
    // padded bottom instead, so the line stays unbroken.
    if (!std::isfinite(freq[i])) continue;
    pa.emplace_back(x(freq[i]), y(std::isfinite(avg[i]) ? avg[i] : bottom));
    pp.emplace_back(x(freq[i]), y(std::isfinite(peak[i]) ? peak[i] : bottom));
  }
  // The peak is drawn first, so the average line lies over it.
  s += polyline(pp, "sweep-peak", "#e67e22") + polyline(pa, "sweep-avg", "#1b4f72");
  s += fmt::format(
      "<text x=\"{}\" y=\"14\" font-size=\"11\">MHz / dBFS: blue average, orange peak</text></svg>", L + 6);
  return s;
}

// Draws one bar per ladder step, in array order. most starts at 1, so an all-zero ladder divides
// by 1 and draws bars of zero height.
std::string ladderSvg(const Json& ladder) {
  if (!ladder.is_array() || ladder.empty()) return "";
  double most = 1;
  for (const Json& st : ladder) most = std::max(most, getNumber(st, "msgs").value_or(0));
  const double W = 640, H = 220, L = 40, B = 24;
  // Each step gets an equal share of the 596-unit width. The bar fills 70% of its slot, offset by
  // 15%, and its label sits at the bar's centre. With 4 steps a slot is 149 wide and a bar 104.3.
  const double slot = (W - L - 4) / static_cast<double>(ladder.size());
  std::string s = fmt::format(
      "<svg id=\"ladder-plot\" data-points=\"{}\" viewBox=\"0 0 {} {}\" role=\"img\" "
      "aria-label=\"Messages per gain\">",
      ladder.size(), W, H);
  // The top of the scale shows the largest count and the bottom shows 0.
  s += fmt::format(
      "<text x=\"2\" y=\"12\" font-size=\"10\">{:.0f}</text><text x=\"2\" y=\"{}\" font-size=\"10\">0</text>",
      most, H - B);
  size_t i = 0;
  for (const Json& st : ladder) {
    const double msgs = getNumber(st, "msgs").value_or(0), gain = getNumber(st, "gain_db").value_or(0);
    // Heights reach up to 188 units (220-24-8), so the largest step's bar starts at y=8.
    const double h = msgs / most * (H - B - 8);
    const double x = L + slot * static_cast<double>(i) + slot * 0.15;
    s += fmt::format(
        "<rect class=\"ladder-step\" data-gain=\"{}\" data-msgs=\"{:.0f}\" x=\"{:.1f}\" y=\"{:.1f}\" "
        "width=\"{:.1f}\" "
        "height=\"{:.1f}\" fill=\"#2e86c1\"><title>{} dB: {:.0f} messages</title></rect>"
        "<text x=\"{:.1f}\" y=\"{}\" font-size=\"11\" text-anchor=\"middle\">{} dB</text>",
        num(gain), msgs, x, H - B - h, slot * 0.7, h, num(gain), msgs, x + slot * 0.35, H - 8, num(gain));
    ++i;
  }
  s += "</svg>";
  return s;
}

// Rows whose ts does not parse are dropped. The rest keep their array order, so t0 and t1 are the
// first and last rows kept, not the earliest and latest times.
std::string autogainSvg(const Json& history) {
  if (!history.is_array() || history.empty()) return "";
  std::vector<std::tuple<SysTime, double, double>> pts;  // time, gain, strong %
  for (const Json& r : history) {
    auto ts = parseRFC3339(getString(r, "ts").value_or(""));
    if (!ts) continue;
    pts.emplace_back(*ts, getNumber(r, "to").value_or(0), getNumber(r, "strong_pct").value_or(0));
  }
  if (pts.empty()) return "";
  const auto t0 = std::get<0>(pts.front()), t1 = std::get<0>(pts.back());
  // The span is at least one second, so a single point or equal times land at the left edge with
  // no division by zero.
  const double span = std::max(1.0, std::chrono::duration<double>(t1 - t0).count());
  const double W = 640, H = 200, L = 40, B = 20;
  auto x = [&](SysTime t) { return L + std::chrono::duration<double>(t - t0).count() / span * (W - L - 8); };
  // strongMax is at least 10% and rises to the largest strong_pct. Gain uses a fixed 0-50 dB
  // scale, so gain 25 sits at y = 4 + 0.5*176 = 92.
  double strongMax = 10;
  for (const auto& p : pts) strongMax = std::max(strongMax, std::get<2>(p));
  std::vector<std::pair<double, double>> g, st;
  for (const auto& [t, gain, strong] : pts) {
    g.emplace_back(x(t), 4 + (50 - gain) / 50 * (H - B - 4));
    st.emplace_back(x(t), 4 + (strongMax - strong) / strongMax * (H - B - 4));
  }
  return fmt::format(
      "<svg class=\"autogain-plot\" data-points=\"{}\" viewBox=\"0 0 {} {}\" role=\"img\" "
      "aria-label=\"Autogain history\">"
      "{}{}<text x=\"{}\" y=\"14\" font-size=\"11\">blue: gain (0-50 dB), orange: strong signals (0-{:.0f} "
      "%)</text>"
      "<text x=\"{}\" y=\"{}\" font-size=\"10\">{}</text><text x=\"{}\" y=\"{}\" font-size=\"10\" "
      "text-anchor=\"end\">{}</text></svg>",
      pts.size(), W, H, polyline(g, "autogain-gain", "#1b4f72"), polyline(st, "autogain-strong", "#e67e22"),
      L + 6, strongMax, L, H - 4, formatRFC3339(t0), W - 8, H - 4, formatRFC3339(t1));
}

// Values passed to row are escaped here. The receivers' message rate is formatted by num.
std::string stationBody(const StationView& v) {
  std::string t = "<section><table id=\"facts\">";
  t += row("Registration", v.registered ? "registered as " + htmlEscape(v.deviceID) : "not registered yet");
  t += row("Agent", htmlEscape(v.agentVersion.empty() ? "unknown" : v.agentVersion));
  t += row("Consent", htmlEscape(consentText(v.consent)));
  t += row("Location",
           v.located
               ? fmt::format("{:.6f}, {:.6f}{}", v.latitude, v.longitude,
                             v.antennaFt ? fmt::format(", antenna {:.0f} ft above ground", *v.antennaFt) : "")
               : "not set");
  std::string feed;
  // The cases are tried in order: no agent status, a deleted station, offline mode, then feeding.
  // Any other mode with connected false and transport "tcp" reads "feeding, not connected (tcp)".
  if (v.feedStatus.is_null())
    feed = "no status from the agent yet (is it running?)";
  else if (v.mode == "deleted")
    feed = "this station was deleted; nothing is fed";
  else if (v.mode == "offline")
    feed = "preview (not feeding)";
  else
    feed = std::string(v.connected ? "feeding, connected" : "feeding, not connected") +
           (v.transport.empty() ? "" : " (" + v.transport + ")");
  t += row("Feed", htmlEscape(feed));
  if (!v.lastError.empty())
    t += row("Last feed error", "<span class=\"warn\">" + htmlEscape(v.lastError) + "</span>");
  if (!v.decoderError.empty())
    t += row("Problem", "<span class=\"warn\">" + htmlEscape(v.decoderError) + "</span>");
  if (!v.receiverNote.empty()) t += row("Note", htmlEscape(v.receiverNote));
  // gain stays empty only when there is no gain, no autogain mode and no strong share, and it is
  // then shown as unknown.
  std::string gain = htmlEscape(v.gain1090);
  if (!v.autogainMode.empty()) gain += " (autogain " + htmlEscape(v.autogainMode) + ")";
  if (v.strongPct) gain += fmt::format(", {:.1f}% strong signals", *v.strongPct);
  t += row("Gain (1090 MHz)", gain.empty() ? "unknown" : gain);
  t += row("Status written", htmlEscape(v.updatedAt.empty() ? "never" : v.updatedAt));
  t += "</table></section><section><h2>Receivers</h2><table id=\"receivers\"><tr><th>Serial</th><th>Port</th>"
       "<th>Role</th><th>Messages/s</th></tr>";
  for (const auto& r : v.receivers) {
    t += fmt::format("<tr><td>{}</td><td>{}</td><td>{}{}</td><td>{}</td></tr>", htmlEscape(r.serial),
                     htmlEscape(r.key), htmlEscape(r.role), r.pinnedRole.empty() ? "" : " (pinned)",
                     r.msgsPerSecond ? num(*r.msgsPerSecond) : "-");
  }
  if (v.receivers.empty()) t += "<tr><td colspan=\"4\">none listed</td></tr>";
  t += "</table></section>";
  return t;
}

std::string settingsBody(const StationView& v, const std::string& csrf, std::string_view notice) {
  std::string t = noticeBlock(notice);
  // An empty consent preselects feed, like an explicit "feed", and "preview" preselects preview.
  // Any other value leaves both radios unchecked.
  const std::string c = v.consent == "feed" || v.consent.empty() ? "feed" : v.consent;
  t += fmt::format(
      "<section><h2>Feeding consent</h2><p>Now: {}</p><form id=\"consent-form\" method=\"post\" "
      "action=\"/consent\">{}"
      "<label><input type=\"radio\" name=\"choice\" value=\"feed\"{}> Feed the Orvane network</label><br>"
      "<label><input type=\"radio\" name=\"choice\" value=\"preview\"{}> Preview only: decode for this "
      "machine, "
      "send nothing</label><br><button type=\"submit\" id=\"consent-save\">Save "
      "consent</button></form></section>",
      htmlEscape(consentText(v.consent)), csrfField(csrf), c == "feed" ? " checked" : "",
      c == "preview" ? " checked" : "");
  // The fields start empty when no location is set. The stored height is in feet and is shown in
  // metres, so 30 ft shows as 9.1. Clearing is a separate form with its own CSRF field.
  t += fmt::format(
      "<section><h2>Receiver location</h2><form id=\"location-form\" method=\"post\" action=\"/location\">{}"
      "<label>Latitude (degrees, -90 to 90)<br><input name=\"latitude\" id=\"latitude\" "
      "inputmode=\"decimal\" "
      "value=\"{}\"></label><br>"
      "<label>Longitude (degrees, -180 to 180)<br><input name=\"longitude\" id=\"longitude\" "
      "inputmode=\"decimal\" "
      "value=\"{}\"></label><br>"
      "<label>Antenna height above ground (metres, optional)<br><input name=\"height\" id=\"height\" "
      "inputmode=\"decimal\" value=\"{}\"></label><br>"
      "<button type=\"submit\" id=\"location-save\">Save location</button></form>"
      "<form method=\"post\" action=\"/location/clear\">{}<button class=\"quiet\" "
      "id=\"location-clear\">Clear the "
      "location</button></form></section>",
      csrfField(csrf), v.located ? fmt::format("{:.6f}", v.latitude) : "",
      v.located ? fmt::format("{:.6f}", v.longitude) : "",
      v.antennaFt ? fmt::format("{:.1f}", *v.antennaFt * 0.3048) : "", csrfField(csrf));
  return t;
}

std::string receiversBody(const StationView& v, const std::string& csrf, std::string_view notice) {
  std::string t =
      noticeBlock(notice) +
      "<section><p>The agent picks each receiver's band by itself. Pin one here to keep it on a band "
      "(or off); \"auto\" gives the choice back to the agent.</p><table><tr><th>Receiver</th><th>Role now"
      "</th><th>Pin</th></tr>";
  for (const auto& r : v.receivers) {
    std::string opts;
    // An unset pin shows as auto. A pinned role outside the five options selects none, so the
    // browser shows the first one, auto. Each form posts the receiver's key as receiver.
    const std::string pinned = r.pinnedRole.empty() ? "auto" : r.pinnedRole;
    for (const char* role : {"auto", "adsb", "uat", "vdl2", "off"})
      opts +=
          fmt::format("<option value=\"{}\"{}>{}</option>", role, pinned == role ? " selected" : "", role);
    t += fmt::format(
        "<tr><td>{} ({})<br><small>{}</small></td><td>{}</td><td><form method=\"post\" action=\"/role\">{}"
        "<input type=\"hidden\" name=\"receiver\" value=\"{}\"><select name=\"role\" "
        "id=\"role-{}\">{}</select> "
        "<button type=\"submit\" id=\"role-save-{}\">Save</button></form></td></tr>",
        htmlEscape(r.serial), htmlEscape(r.key), htmlEscape(r.product), htmlEscape(r.role), csrfField(csrf),
        htmlEscape(r.key), htmlEscape(r.key), opts, htmlEscape(r.key));
  }
  if (v.receivers.empty()) t += "<tr><td colspan=\"3\">The agent lists no receivers yet.</td></tr>";
  return t + "</table></section>";
}

namespace {

// Anything but an object yields nothing, so a missing result just omits the section.
std::string resultSection(const Json& res, std::string_view heading, bool plots) {
  if (!res.is_object()) return "";
  std::string t = fmt::format("<section class=\"result\"><h2>{}</h2><p>{} &middot; {} &middot; status {}</p>",
                              htmlEscape(heading), text(res, "finished_at"), text(res, "request_id"),
                              text(res, "status"));
  if (auto err = getString(res, "error"); err && !err->empty())
    t += "<p class=\"warn\">" + htmlEscape(*err) + "</p>";
  if (const Json* v = jsonField(res, "verdict"); v != nullptr && v->is_object()) {
    t += fmt::format("<div id=\"verdict\"><h3>{}</h3><p>{}</p><ul>", text(*v, "title"), text(*v, "text"));
    if (const Json* f = jsonField(*v, "findings"); f != nullptr && f->is_array())
      for (const Json& x : *f)
        t +=
            fmt::format("<li><b>{}</b> ({}): {}</li>", text(x, "title"), text(x, "level"), text(x, "advice"));
    t += "</ul></div>";
  }
  // A sweep or ladder that cannot be plotted still gets its heading, followed by an empty plot.
  if (plots) {
    if (const Json* s = jsonField(res, "sweep")) t += "<h3>Spectrum 960-1216 MHz</h3>" + sweepSvg(*s);
    if (const Json* l = jsonField(res, "ladder")) t += "<h3>Mode S messages per gain</h3>" + ladderSvg(*l);
  }
  return t + "</section>";
}

// Sums msgs over the ladder steps, giving 0 without a ladder array. It fills the Messages column
// for earlier checks.
double ladderTotal(const Json& res) {
  double n = 0;
  if (const Json* l = jsonField(res, "ladder"); l != nullptr && l->is_array())
    for (const Json& s : *l) n += getNumber(s, "msgs").value_or(0);
  return n;
}

}  // namespace

std::string antennaBody(const StationView& v, const Json& status, const Json& result, const Json& baseline,
                        const Json& earlier, bool pending, const std::string& csrf, std::string_view notice) {
  std::string t = noticeBlock(notice);
  const std::string state = getString(status, "state").value_or("");
  // A check is running when the status object has a non-empty state that antennaStateFinal does
  // not call final. pending with nothing running shows the waiting text instead.
  const bool running = status.is_object() && !state.empty() && !antennaStateFinal(state);
  t += "<section><h2>Run</h2>";
  if (pending && !running) {
    t += "<p id=\"run-state\" data-state=\"requested\">Waiting for the agent to take the request (within a "
         "second or two while it runs)...</p>";
  } else if (running) {
    // Progress is clamped to 0..1, and the fallback text is a percentage: 0.4567 gives value 0.457
    // and 46%. The cancel form posts the running check's requestId.
    const double p = std::clamp(getNumber(status, "progress").value_or(0), 0.0, 1.0);
    t += fmt::format(
        "<p id=\"run-state\" data-state=\"{}\">{}</p><progress id=\"progress\" max=\"1\" "
        "value=\"{:.3f}\">{:.0f}%"
        "</progress><form method=\"post\" action=\"/antenna/cancel\">{}<input type=\"hidden\" "
        "name=\"request\" "
        "value=\"{}\"><button class=\"quiet\" id=\"cancel\">Cancel the check</button></form>",
        htmlEscape(state), text(status, "message"), p, p * 100, csrfField(csrf), text(status, "requestId"));
  } else {
    if (status.is_object())
      t += fmt::format("<p id=\"run-state\" data-state=\"{}\">Last run: {}</p>", htmlEscape(state),
                       text(status, "message"));
    std::string opts;
    // Only receivers whose current role is adsb can be picked. With none, a message replaces the
    // start form.
    for (const auto& r : v.receivers)
      if (r.role == "adsb")
        opts += fmt::format("<option value=\"{}\">{} ({})</option>", htmlEscape(r.key), htmlEscape(r.serial),
                            htmlEscape(r.key));
    if (opts.empty()) {
      t += "<p>The station has no ADS-B receiver to check.</p>";
    } else {
      t += fmt::format(
          "<p>The check pauses the receiver's decoder for about a minute, scans 960-1216 MHz and listens at "
          "several "
          "gains.</p><form id=\"antenna-form\" method=\"post\" action=\"/antenna/start\">{}<select "
          "name=\"receiver\">{}"
          "</select> <button type=\"submit\" id=\"antenna-start\">Start the antenna check</button></form>",
          csrfField(csrf), opts);
    }
  }
  t += "</section>";
  // While a check runs, its last result is hidden. The baseline, drawn without plots, and the
  // earlier checks show either way.
  if (!running) t += resultSection(result, "Last check", true);
  if (baseline.is_object()) t += resultSection(baseline, "Baseline with the antenna disconnected", false);
  if (earlier.is_array() && !earlier.empty()) {
    t += "<section><h2>Earlier checks</h2><table id=\"earlier\"><tr><th>Finished</th><th>Verdict</th>"
         "<th>Messages</th><th>Noise floor</th></tr>";
    for (const Json& e : earlier) {
      const Json* s = jsonField(e, "sweep");
      // A missing verdict or sweep floor shows a dash. The floor is shown with one decimal.
      t += fmt::format(
          "<tr><td>{}</td><td>{}</td><td>{:.0f}</td><td>{}</td></tr>", text(e, "finished_at"),
          e.contains("verdict") ? text(e["verdict"], "title") : "-", ladderTotal(e),
          s != nullptr && getNumber(*s, "floor_db") ? num(*getNumber(*s, "floor_db")) + " dBFS" : "-");
    }
    t += "</table></section>";
  }
  return t;
}

// Adds one section per key of autogain.dongles. With no such object, or an empty one, only the
// current gain and a note are shown.
std::string gainBody(const StationView& v, const Json& autogain) {
  std::string t = fmt::format("<section><p>Gain now: {}{}</p></section>",
                              htmlEscape(v.gain1090.empty() ? "unknown" : v.gain1090),
                              v.autogainMode.empty() ? "" : " (autogain " + htmlEscape(v.autogainMode) + ")");
  const Json* dongles = jsonField(autogain, "dongles");
  if (dongles == nullptr || !dongles->is_object() || dongles->empty())
    return t + "<section><p>No autogain history yet.</p></section>";
  for (const auto& [key, st] : dongles->items()) {
    t += fmt::format("<section><h2>Receiver {}</h2><p>mode {}, gain {} dB, since {}</p>", htmlEscape(key),
                     text(st, "mode"), num(getNumber(st, "gain").value_or(0)), text(st, "since"));
    const Json* hist = jsonField(st, "history");
    if (hist != nullptr && hist->is_array() && !hist->empty()) {
      t += autogainSvg(*hist);
      t += "<table><tr><th>When</th><th>Change</th><th>Why</th><th>Strong</th></tr>";
      // The table lists the last history entry first, while the plot above keeps the stored order.
      for (auto it = hist->rbegin(); it != hist->rend(); ++it)
        t += fmt::format("<tr><td>{}</td><td>{} &rarr; {} dB</td><td>{}</td><td>{}%</td></tr>",
                         text(*it, "ts"), num(getNumber(*it, "from").value_or(0)),
                         num(getNumber(*it, "to").value_or(0)), text(*it, "reason"),
                         num(getNumber(*it, "strong_pct").value_or(0)));
      t += "</table>";
    } else {
      t += "<p>No gain changes yet.</p>";
    }
    t += "</section>";
  }
  return t;
}

// Without an update state object, only the agent version and a note are shown.
std::string updateBody(const StationView& v) {
  std::string t = "<section><table>";
  t += row("Agent version", htmlEscape(v.agentVersion.empty() ? "unknown" : v.agentVersion));
  const Json& u = v.updateState;
  if (!u.is_object()) return t + row("Updates", "no update state yet") + "</table></section>";
  if (auto p = getString(u, "pending")) t += row("Installing", htmlEscape(*p));
  if (const Json* r = jsonField(u, "last_result"); r != nullptr && r->is_object())
    t += row("Last update",
             fmt::format("{} {} at {}{}", text(*r, "status"), text(*r, "version"), text(*r, "at"),
                         getString(*r, "detail") ? " (" + text(*r, "detail") + ")" : ""));
  // Each count is printed as its JSON text. max_failures defaults to 3, so two failures read "2 of
  // 3".
  if (const Json* f = jsonField(u, "failures"); f != nullptr && f->is_object())
    for (const auto& [ver, n] : f->items())
      t += row("Failures of " + ver,
               fmt::format("{} of {}", n.dump(), getInt<int>(u, "max_failures").value_or(3)));
  return t + "</table></section>";
}

// The form carries the CSRF token of the session that is not yet logged in, and autocomplete lets
// the browser offer a saved password.
std::string loginBody(const std::string& csrf, std::string_view notice) {
  return noticeBlock(notice) +
         fmt::format(
             "<section><form id=\"login-form\" method=\"post\" action=\"/login\">{}<label>Password<br>"
             "<input type=\"password\" name=\"password\" id=\"password\" autocomplete=\"current-password\">"
             "</label><br><button type=\"submit\" id=\"login\">Log in</button></form></section>",
             csrfField(csrf));
}

}  // namespace orvane::console
