/*
 * Tests Error, a chain of messages that may carry typed details and a cause, and Result, which
 * holds either a value or an Error. Wrapping prefixes the message with ": ", keeps the cause
 * reachable and lets find locate a detail anywhere down the chain. Cancellation checks go by
 * identity, not by message text.
 */
#include "util/error.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

// A detail type carried by an Error, so the test can look it up again with find<StatusDetail>()
// through two wraps.
struct StatusDetail final : ErrorDetail {
  int status = 0;
};

TEST(Error, EmptyIsSuccessAndPrintsNil) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.message(), "<nil>");
  EXPECT_EQ(fmt::format("{}", e), "<nil>");
}

TEST(Error, WrapKeepsCauseAndDetailsAlongTheChain) {
  auto detail = std::make_shared<StatusDetail>();
  detail->status = 429;
  Error root = Error::make("http 429", Error{}, detail);
  Error wrapped = wrap(wrap(root, "telemetry"), "beat");
  EXPECT_EQ(wrapped.message(), "beat: telemetry: http 429");
  ASSERT_NE(wrapped.find<StatusDetail>(), nullptr);
  EXPECT_EQ(wrapped.find<StatusDetail>()->status, 429);
  EXPECT_TRUE(wrapped.is(root));
  // is only looks down the chain: the wrapped error contains root, but root does not contain the
  // wrapper.
  EXPECT_FALSE(root.is(wrapped));
  EXPECT_EQ(wrapped.cause().cause().message(), "http 429");
}

TEST(Error, CancellationIsFoundThroughWraps) {
  EXPECT_TRUE(isCanceled(wrapf(errCanceled(), "dial: {}", errCanceled())));
  // A deadline-exceeded error also counts as canceled, but a plain cancel is not a deadline.
  EXPECT_TRUE(isCanceled(errDeadlineExceeded()));
  EXPECT_TRUE(isDeadlineExceeded(wrap(errDeadlineExceeded(), "read")));
  EXPECT_FALSE(isDeadlineExceeded(errCanceled()));
  EXPECT_FALSE(isCanceled(Error::make("context canceled")));  // same text, not the same error
}

TEST(Result, HoldsValueOrError) {
  Result<int> ok = 5;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  EXPECT_FALSE(ok.error());
  Result<int> bad = errorf("bad {}", 7);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "bad 7");
  EXPECT_EQ(bad.valueOr(3), 3);
  Result<int> empty = Error{};  // an empty error never passes for success
  EXPECT_FALSE(empty.ok());
}

}  // namespace
}  // namespace orvane
