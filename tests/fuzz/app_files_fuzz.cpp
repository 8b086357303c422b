// Files the owner's companion app writes for the agent to read.

#include "config/app_files.h"
#include "control/deleted.h"
#include "fuzz_support.h"
#include "receivers/role_memory.h"
#include "station/consent.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane;
  const auto& dir = fuzz::scratch();
  const std::string_view bytes = fuzz::asText(data, size);

  const auto consent = dir / appfiles::kConsent;
  fuzz::writeBytes(consent, bytes);
  (void)readConsentChoice(consent);
  (void)readConsentDoc(consent);

  const auto startFresh = dir / appfiles::kStartFresh;
  fuzz::writeBytes(startFresh, bytes);
  (void)startFreshRequested(startFresh, kZeroTime);

  // The role overrides lie beside the configuration file.
  fuzz::writeBytes(dir / appfiles::kRoleOverrides, bytes);
  (void)readReceiverRoleOverrides(dir / "agent.json");
  return 0;
}
