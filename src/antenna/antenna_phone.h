#pragma once
// The live meter of an antenna check: once a second, noise, clipping and decoded Mode S messages at
// the current gain, which the user may change while it runs; optionally mirrored to a phone through
// a short-lived meter session on the control plane.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "antenna/antenna_check.h"
#include "util/context.h"
#include "util/json.h"
#include "util/secret.h"
#include "util/thread.h"

namespace orvane {

struct meterReading {
  int64_t Seq = 0;
  std::string T;
  double GainDB = 0, NoiseDBFS = 0, ClipPct = 0, MsgsPerS = 0;
  std::optional<double> StrongPct, MaxSigDB;
};
OrderedJson toJson(const meterReading& r);

// The phone view's checks on the server's answer.
bool phoneURLOK(const std::string& url, const std::string& session, const std::string& controlHost);
bool qrOK(const std::vector<std::string>& rows);

// One meter session on the control plane: readings queue here and a task pushes them once a second.
class meterPhone {
 public:
  meterPhone(std::string base, std::string session, std::string url, std::vector<std::string> qr,
             std::string devID, Secret token, std::string controlHost);
  ~meterPhone();

  void push(const OrderedJson& reading);
  void loop(const Context& ctx);
  // Ends the push task, then tells the server the session is over.
  void stop();
  std::string state() const;
  const std::string& url() const { return url_; }
  const std::vector<std::string>& qr() const { return qr_; }
  void startLoop(const Context& ctx);

 private:
  std::string base_, session_, url_;
  std::vector<std::string> qr_;
  std::string devID_;
  Secret token_;
  std::string controlHost_;
  mutable std::mutex mu_;
  std::vector<OrderedJson> queue_;
  int failures_ = 0;
  std::string st_;
  Context ctx_ = Context::background();  // the run's; bounds the session's stop request
  CancelFunc done_;
  Thread task_;
  bool stopped_ = false;
};

// Opens the phone view for a meter request, or sets the status's phone state to why not.
std::unique_ptr<meterPhone> startPhone(const Context& ctx, antennaChecker& ac, const acRequest& req);

// Runs the meter for the request's seconds on the open device; `result` gets the summary.
Error runMeter(const Context& ctx, antennaChecker& ac, sdrDevice& dev, OrderedJson& result, int startGain,
               const acRequest& req);

}  // namespace orvane
