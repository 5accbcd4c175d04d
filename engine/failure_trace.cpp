/*
 * Unwinds a failure into its nested layers by rethrowing it level by level, and builds both public
 * texts from that list. The last layer is the original failure, so its message heads the report,
 * while the trace prints the layers in the order found.
 */
#include "failure_trace.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>
#include <vector>

namespace tessaray_engine {
namespace {

std::string readableName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                   &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

struct Layer {
  std::string line;     // as the trace shows it
  std::string message;  // the failure's own text
};

// The layers of failure, outermost first: each failure, then the one nested in it.
std::vector<Layer> layers(std::exception_ptr failure) {
  std::vector<Layer> found;
  while (failure) {
    // Stays null when the failure carries nothing nested, which ends the loop.
    std::exception_ptr inner;
    try {
      std::rethrow_exception(failure);
    } catch (const StepFailure& step) {
      // Caught ahead of std::exception so that a step shows only its "while ..." text.
      // std::throw_with_nested throws a type of its own derived from StepFailure, whose name would
      // only clutter the trace.
      found.push_back({step.what(), step.what()});
      try {
        std::rethrow_if_nested(step);
      } catch (...) {
        inner = std::current_exception();
      }
    } catch (const std::exception& error) {
      found.push_back({readableName(typeid(error)) + ": " + error.what(), error.what()});
      try {
        std::rethrow_if_nested(error);
      } catch (...) {
        inner = std::current_exception();
      }
    } catch (...) {
      // A thrown value outside std::exception has no message, so its type's name serves as both
      // line and message: throwing an int gives "int".
      const std::type_info* type = abi::__cxa_current_exception_type();
      const std::string name = type ? readableName(*type) : std::string("unknown failure");
      found.push_back({name, name});
    }
    failure = inner;
  }
  return found;
}

}  // namespace

std::string failureMessage(const std::exception_ptr& failure) {
  const std::vector<Layer> found = layers(failure);
  // A null failure has no layers and gives an empty text.
  return found.empty() ? std::string() : found.back().message;
}

std::string failureReport(const std::exception_ptr& failure) {
  const std::vector<Layer> found = layers(failure);
  std::string report = "engine failed: " + (found.empty() ? std::string() : found.back().message) +
                       "\nTrace (outermost step first):";
  for (const Layer& layer : found) report += "\n  " + layer.line;
  return report;
}

}  // namespace tessaray_engine
