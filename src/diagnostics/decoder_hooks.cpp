/*
 * Keeps the process-wide hook set in a mutex-guarded heap slot. Readers get a shared pointer, so a
 * set already handed out stays alive after it is replaced.
 */
#include "diagnostics/decoder_hooks.h"

#include <mutex>

namespace orvane {

namespace {
std::mutex& hooksMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::shared_ptr<const DecoderHooks>& hooksSlot() {
  static auto* slot = new std::shared_ptr<const DecoderHooks>(std::make_shared<const DecoderHooks>());
  return *slot;
}
}  // namespace

std::shared_ptr<const DecoderHooks> decoderHooks() {
  std::lock_guard lk(hooksMu());
  return hooksSlot();
}

std::shared_ptr<const DecoderHooks> installDecoderHooks(std::shared_ptr<const DecoderHooks> hooks) {
  // A null install becomes an empty set, so decoderHooks never returns null.
  if (!hooks) hooks = std::make_shared<const DecoderHooks>();
  std::lock_guard lk(hooksMu());
  auto prev = hooksSlot();
  hooksSlot() = std::move(hooks);
  return prev;
}

}  // namespace orvane
