// What decoder programs print: output taken in as the process pipes deliver it (lines, statistics
// blocks, problem lines), and the driver-repair report the agent reads back.

#include <memory>

#include "diagnostics/decoder_output.h"
#include "diagnostics/dump1090_stats.h"
#include "diagnostics/issue_table.h"
#include "fuzz_support.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/strings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane;
  static ManualClock clock;
  const std::string_view text = fuzz::asText(data, size);

  auto out = std::make_shared<DecoderOutput>("adsb@1-1", std::filesystem::path(), "00000001", clock);
  out->beginRun("adsb decoder");
  // Pipes deliver output in arbitrary pieces.
  const std::size_t half = text.size() / 2;
  out->Write(text.substr(0, half));
  out->Write(text.substr(half));
  const std::string code = out->endRun("adsb decoder", Error::make("exit status 1"));
  (void)out->issueMessage(code);
  (void)out->tail(kDecoderRingLines);

  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    (void)classifyDecoderLine(line);
    (void)parseDump1090Stat(trimSpace(line));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  (void)driverRepairBlockedFile(text);
  return 0;
}
