/*
 * Checks the two texts made from a caught failure. The message is that of the innermost exception,
 * and the report lists the steps nested around it, outermost first, before a last line with the
 * failure's type.
 */
#include <gtest/gtest.h>

#include <system_error>

#include "failure_trace.h"

namespace tessaray_engine {
namespace {

TEST(FailureTrace, StepsOutermostFirstThenTheFailureWithItsType) {
  std::exception_ptr failure;
  try {
    try {
      try {
        throw std::system_error(std::make_error_code(std::errc::address_in_use), "bind");
      } catch (...) {
        std::throw_with_nested(StepFailure("starting the input socket at /tmp/x.sock"));
      }
    } catch (...) {
      std::throw_with_nested(StepFailure("starting the engine"));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // The expected text comes from the same library call, because the wording of what() differs
  // between standard libraries.
  const std::string message = std::system_error(std::make_error_code(std::errc::address_in_use), "bind").what();
  EXPECT_EQ(failureMessage(failure), message);
  EXPECT_EQ(failureReport(failure), "engine failed: " + message +
                                        "\nTrace (outermost step first):"
                                        "\n  while starting the engine"
                                        "\n  while starting the input socket at /tmp/x.sock"
                                        "\n  std::system_error: " + message);
}

TEST(FailureTrace, AFailureOutsideAnyStepAndOneThatIsNoException) {
  EXPECT_EQ(failureReport(std::make_exception_ptr(std::runtime_error("boom"))),
            "engine failed: boom\nTrace (outermost step first):\n  std::runtime_error: boom");
  // An int has no what(), so its type name serves as the message and stands alone on the last
  // line, without a colon.
  EXPECT_EQ(failureReport(std::make_exception_ptr(42)), "engine failed: int\nTrace (outermost step first):\n  int");
}

}  // namespace
}  // namespace tessaray_engine
