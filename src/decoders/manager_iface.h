#pragma once
// What the rest of the agent asks of the decoder manager: switch feeding on or off, ask for every
// decoder to be recycled, and read what runs and which receivers it found. The heartbeat, the
// server configuration and the autogain loop work through this, so they do not depend on how the
// manager supervises its decoders.

#include <string>
#include <vector>

#include "receivers/receiver_inventory.h"

namespace orvane {

// The running decoders, one entry each: its role and its receiver key joined by "@"
// ("adsb@1-1.2"). The heartbeat reports it as "decoders".
using DecoderStatus = std::vector<std::string>;

class DecoderManagerIface {
 public:
  virtual ~DecoderManagerIface() = default;

  // Feeding on or off; while off the manager only stops decoders and feed links.
  virtual void setEnabled(bool on) = 0;
  virtual bool isEnabled() const = 0;

  // Records a disruption and asks for every decoder and feed link to be restarted; `reason` goes
  // into the log. Never blocks: while a request is pending a new one is dropped, the pending one
  // covers it.
  virtual void requestRecycle(std::string reason) = 0;

  // Copies of what the last reconcile pass published.
  virtual DecoderStatus status() const = 0;
  virtual std::vector<ReceiverInventory> inventory() const = 0;
};

}  // namespace orvane
