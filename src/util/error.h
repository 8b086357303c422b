#pragma once
// Errors are values. An Error is a cheap, immutable handle: empty means success. It carries a
// message, an optional cause (the error it wraps) and an optional typed detail that callers can
// look for anywhere along the cause chain.

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace orvane {

// Base of typed error details (an HTTP status, a back-off refusal, cancellation...).
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  Error() = default;

  // An error with a message and nothing else.
  static Error make(std::string message);
  // An error with a message, an optional cause and an optional detail.
  static Error make(std::string message, Error cause, std::shared_ptr<const ErrorDetail> detail = {});

  explicit operator bool() const noexcept { return static_cast<bool>(data_); }
  bool ok() const noexcept { return !data_; }

  // The message; "<nil>" for no error, as a plain %v would print it.
  const std::string& message() const;
  Error cause() const;
  const ErrorDetail* detail() const noexcept;

  // The first detail of type T on this error or any of its causes.
  template <class T>
  const T* find() const;

  // True when this error or one of its causes is the same error object as `target`.
  bool is(const Error& target) const;

 private:
  struct Data;
  std::shared_ptr<const Data> data_;
};

struct Error::Data {
  std::string message;
  Error cause;
  std::shared_ptr<const ErrorDetail> detail;
};

inline const ErrorDetail* Error::detail() const noexcept { return data_ ? data_->detail.get() : nullptr; }

template <class T>
const T* Error::find() const {
  for (const Data* d = data_.get(); d != nullptr; d = d->cause.data_.get()) {
    if (auto* t = dynamic_cast<const T*>(d->detail.get())) return t;
  }
  return nullptr;
}

// An error whose message is formatted; arguments that are Errors print their message.
template <class... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::make(fmt::format(f, std::forward<Args>(args)...));
}

// "%w": the message is formatted by the caller (it normally includes the cause's message) and the
// cause is kept.
template <class... Args>
Error wrapf(Error cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::make(fmt::format(f, std::forward<Args>(args)...), std::move(cause));
}

// The common "prefix: cause" form.
Error wrap(Error cause, std::string_view prefix);

// The text of a system error number in lower case, the way the agent's messages print it
// ("no such file or directory").
std::string errnoText(int err);

// Cancellation and deadlines, as reported by Context::err().
struct CanceledDetail final : ErrorDetail {
  bool deadline = false;
};
Error errCanceled();          // "context canceled"
Error errDeadlineExceeded();  // "context deadline exceeded"
bool isCanceled(const Error& err);          // canceled or deadline exceeded, anywhere in the chain
bool isDeadlineExceeded(const Error& err);  // deadline exceeded, anywhere in the chain

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {   // NOLINT: implicit on purpose
    if (!std::get<1>(v_)) std::get<1>(v_) = Error::make("unknown error");
  }

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // The error; empty when ok.
  Error error() const { return ok() ? Error{} : std::get<1>(v_); }

  T valueOr(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace orvane

template <>
struct fmt::formatter<orvane::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const orvane::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
