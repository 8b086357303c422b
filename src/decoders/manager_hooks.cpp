/*
 * Keeps the process-wide ManagerHooks set behind a mutex: readers get a shared copy of the current
 * set, and installers swap in a new set and get the old one back.
 */
#include "decoders/manager_hooks.h"

#include <mutex>

namespace orvane {

namespace {
std::mutex& hooksMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::shared_ptr<const ManagerHooks>& hooksSlot() {
  static auto* slot = new std::shared_ptr<const ManagerHooks>(std::make_shared<const ManagerHooks>());
  return *slot;
}
}  // namespace

std::shared_ptr<const ManagerHooks> managerHooks() {
  std::lock_guard lk(hooksMu());
  return hooksSlot();
}

std::shared_ptr<const ManagerHooks> installManagerHooks(std::shared_ptr<const ManagerHooks> hooks) {
  // A null set is replaced by an empty one, so managerHooks() never returns null.
  if (!hooks) hooks = std::make_shared<const ManagerHooks>();
  std::lock_guard lk(hooksMu());
  auto prev = hooksSlot();
  hooksSlot() = std::move(hooks);
  return prev;
}

}  // namespace orvane
