/*
 * Turns antenna-check result JSON into fixed-width terminal text: a percentage bar, a spectrum of
 * the sweep, one bar per gain step, and the verdict with its findings. Each function takes parsed
 * JSON directly and returns "" when the input lacks what it needs, so callers can print the result
 * without checking. Values come through jsonNumbers and getNumber, with missing numbers read as
 * NaN or 0.
 */
#include "console/text_plot.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "console/station_files.h"

namespace orvane::console {

std::string progressBar(double fraction, int width) {
  // NaN or infinity shows as 0%; for example, 0.5 with width 30 fills 15 of 30 cells and prints
  // 50%.
  if (!std::isfinite(fraction)) fraction = 0;
  fraction = std::clamp(fraction, 0.0, 1.0);
  const int filled = static_cast<int>(std::lround(fraction * width));
  return fmt::format("[{}{}] {:3d}%", std::string(static_cast<size_t>(filled), '#'),
                     std::string(static_cast<size_t>(width - filled), '.'),
                     static_cast<int>(std::lround(fraction * 100)));
}

std::string sweepPlot(const Json& sweep, int columns, int rows) {
  const auto freq = jsonNumbers(sweep, "freq_mhz");
  const auto avg = jsonNumbers(sweep, "avg_db");
  const auto peak = jsonNumbers(sweep, "peak_db");
  // The three lists are used only up to the shortest one's length.
  const size_t n = std::min({freq.size(), avg.size(), peak.size()});
  if (n == 0 || columns < 8 || rows < 2) return "";
  const double lo = freq.front(), hi = freq[n - 1];
  // Needs ascending frequencies; a NaN at either end also fails here.
  if (!(hi > lo)) return "";

  // Each column holds the largest peak and the mean average of its points.
  std::vector<double> colPeak(static_cast<size_t>(columns), NAN), colAvg(static_cast<size_t>(columns), NAN);
  std::vector<int> count(static_cast<size_t>(columns), 0);
  for (size_t i = 0; i < n; ++i) {
    if (!std::isfinite(freq[i]) || !std::isfinite(avg[i]) || !std::isfinite(peak[i])) continue;
    // With 960–1216 MHz and 64 columns, each column spans 4 MHz and 1000 MHz lands in column 10;
    // the top frequency would map to 64 and is clamped to 63.
    auto c = static_cast<size_t>(std::clamp((freq[i] - lo) / (hi - lo) * columns, 0.0, columns - 1.0));
    colPeak[c] = std::isnan(colPeak[c]) ? peak[i] : std::max(colPeak[c], peak[i]);
    // colAvg holds a running sum until the loop below divides it by the count.
    colAvg[c] = std::isnan(colAvg[c]) ? avg[i] : colAvg[c] + avg[i];
    ++count[c];
  }
  // The vertical range runs from the lowest column average to the highest column peak; with no
  // filled column, top stays below bottom and nothing is drawn.
  double top = -1e9, bottom = 1e9;
  for (size_t c = 0; c < colAvg.size(); ++c) {
    if (count[c] == 0) continue;
    colAvg[c] /= count[c];
    top = std::max(top, colPeak[c]);
    bottom = std::min(bottom, colAvg[c]);
  }
  if (top < bottom) return "";
  // A span under 1 dB is widened to 1 dB so the rows keep a usable height.
  if (top - bottom < 1) top = bottom + 1;
  const double step = (top - bottom) / rows;

  std::string out;
  for (int row = rows - 1; row >= 0; --row) {
    const double level = bottom + step * row;  // the row's lower edge
    // Each row is labelled with its upper edge and drawn against its lower edge: with bottom -40,
    // top -20 and 8 rows, the top row covers -22.5 to -20.
    out += fmt::format("{:7.1f} |", bottom + step * (row + 1));
    for (size_t c = 0; c < colAvg.size(); ++c) {
      char ch = ' ';
      if (count[c] > 0) {
        // A column shows '#' up to its average and ':' above that up to its peak; columns with no
        // points stay blank.
        if (colAvg[c] >= level)
          ch = '#';
        else if (colPeak[c] >= level)
          ch = ':';
      }
      out += ch;
    }
    out += '\n';
  }
  out += fmt::format("{:>7} +{}\n", "dBFS", std::string(static_cast<size_t>(columns), '-'));
  // The axis: the ends and the ADS-B channel.
  std::string axis(static_cast<size_t>(columns), ' ');
  // Marks 1090 MHz with the same column mapping as the points, clamped into the plot.
  const auto at1090 = static_cast<size_t>(std::clamp((1090 - lo) / (hi - lo) * columns, 0.0, columns - 1.0));
  axis[at1090] = '^';
  out += fmt::format("{:>7}  {}\n", "", axis);
  const std::string left = fmt::format("{:.0f} MHz", lo), mid = "1090", right = fmt::format("{:.0f} MHz", hi);
  std::string labels(static_cast<size_t>(columns), ' ');
  labels.replace(0, left.size(), left);
  // "1090" goes one column left of the marker only when it leaves two blanks next to both end
  // labels; otherwise only the ends are labelled.
  if (at1090 >= left.size() + 2 && at1090 + mid.size() + 2 < labels.size() - right.size())
    labels.replace(at1090 - 1, mid.size(), mid);
  labels.replace(labels.size() - right.size(), right.size(), right);
  out += fmt::format("{:>7}  {}\n", "", labels);
  if (auto floor = getNumber(sweep, "floor_db"))
    out += fmt::format("'#' average, ':' peak power; noise floor {:.1f} dBFS\n", *floor);
  return out;
}

std::string ladderPlot(const Json& ladder, int width) {
  if (!ladder.is_array() || ladder.empty()) return "";
  double most = 0;
  // Bars are scaled to the largest message count; when every count is 0 or missing, every bar is
  // empty.
  for (const Json& s : ladder) most = std::max(most, getNumber(s, "msgs").value_or(0));
  std::string out;
  for (const Json& s : ladder) {
    const double msgs = getNumber(s, "msgs").value_or(0);
    // For example, 500 messages against a largest 1000 with width 32 gives a 16-character bar,
    // padded to 32 by the format.
    const int len = most > 0 ? static_cast<int>(std::lround(msgs / most * width)) : 0;
    std::string extra;
    if (auto strong = getNumber(s, "strong_pct")) extra += fmt::format(", {:.1f}% strong", *strong);
    // The clipped share appears only above zero, while the strong share appears whenever present.
    if (auto clip = getNumber(s, "clip_pct"); clip && *clip > 0)
      extra += fmt::format(", {:.2f}% clipped", *clip);
    out += fmt::format("{:5.1f} dB |{:<{}}| {:.0f} msgs ({:.1f}/s), noise {:.1f} dBFS{}\n",
                       getNumber(s, "gain_db").value_or(0), std::string(static_cast<size_t>(len), '#'), width,
                       msgs, getNumber(s, "msgs_per_s").value_or(0), getNumber(s, "noise_dbfs").value_or(0),
                       extra);
  }
  return out;
}

std::string verdictText(const Json& verdict) {
  if (!verdict.is_object()) return "";
  std::string out = fmt::format("Verdict: {}\n{}\n", getString(verdict, "title").value_or("?"),
                                getString(verdict, "text").value_or(""));
  const Json* findings = jsonField(verdict, "findings");
  const std::string headline = getString(verdict, "code").value_or("");
  if (findings != nullptr && findings->is_array()) {
    for (const Json& f : *findings) {
      // Skips the finding that repeats the headline, meaning the one with both the verdict's code
      // and its title.
      if (getString(f, "code").value_or("") == headline &&
          getString(f, "title") == getString(verdict, "title"))
        continue;  // the headline, shown above
      out += fmt::format("- {} ({}): {}\n", getString(f, "title").value_or(""),
                         getString(f, "level").value_or(""), getString(f, "advice").value_or(""));
    }
  }
  return out;
}

}  // namespace orvane::console
