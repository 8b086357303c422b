/*
 * Builds immutable error nodes linked through their cause. is() compares node identity along that
 * chain, not messages. The cancellation errors are therefore shared single objects, and both carry
 * a CanceledDetail that isCanceled() finds.
 */
#include "util/error.h"

#include <cstring>

namespace orvane {

Error Error::make(std::string message) { return make(std::move(message), Error{}, nullptr); }

Error Error::make(std::string message, Error cause, std::shared_ptr<const ErrorDetail> detail) {
  Error e;
  e.data_ = std::make_shared<const Data>(Data{std::move(message), std::move(cause), std::move(detail)});
  return e;
}

const std::string& Error::message() const {
  static const std::string nil = "<nil>";
  return data_ ? data_->message : nil;
}

Error Error::cause() const { return data_ ? data_->cause : Error{}; }

bool Error::is(const Error& target) const {
  // An empty target matches only an empty error.
  if (!target) return !data_;
  for (const Data* d = data_.get(); d != nullptr; d = d->cause.data_.get()) {
    if (d == target.data_.get()) return true;
  }
  return false;
}

// For example, a cause "denied" with prefix "open" gives "open: denied", with the cause kept for
// is() and find().
Error wrap(Error cause, std::string_view prefix) {
  std::string msg(prefix);
  msg += ": ";
  msg += cause.message();
  return Error::make(std::move(msg), std::move(cause));
}

namespace {
Error makeCanceled(bool deadline) {
  auto detail = std::make_shared<CanceledDetail>();
  detail->deadline = deadline;
  return Error::make(deadline ? "context deadline exceeded" : "context canceled", Error{}, std::move(detail));
}
}  // namespace

// Never destroyed: threads that outlive main (the process service's, a helper still stopping)
// cancel contexts while the exit handlers run, and must not copy an error already freed.
Error errCanceled() {
  // One object for the whole process, so is(errCanceled()) matches every copy.
  static const Error* const e = new Error(makeCanceled(false));
  return *e;
}

Error errDeadlineExceeded() {
  static const Error* const e = new Error(makeCanceled(true));
  return *e;
}

// True for deadline errors too, since both carry CanceledDetail.
bool isCanceled(const Error& err) { return err.find<CanceledDetail>() != nullptr; }

bool isDeadlineExceeded(const Error& err) {
  const auto* d = err.find<CanceledDetail>();
  return d != nullptr && d->deadline;
}

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  // Only an ASCII capital first letter is lowered: "No such file" becomes "no such file".
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace orvane
