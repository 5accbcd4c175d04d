/*
 * Turns a caught failure into one short text by rethrowing it and looking at what arrives: the
 * message, else the type's name, else a fixed phrase.
 */
#include "failure_detail.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "unicode_text.h"

namespace tessaray_engine {
namespace {

// The type's name without its namespaces ("system_error", "DeviceServicesError").
std::string typeName(const std::type_info& type) {
  int status = 0;
  // The demangler allocates its result with malloc, so it must go back through free, not delete.
  const std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                         std::free);
  std::string name = status == 0 && demangled ? demangled.get() : type.name();
  const std::size_t scope = name.rfind("::");
  return scope == std::string::npos ? name : name.substr(scope + 2);
}

}  // namespace

std::string failureDetail(const std::exception_ptr& failure, std::size_t limit) {
  std::string detail;
  try {
    // The pointer must hold an exception; rethrowing a null one is undefined.
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    detail = trimmedText(error.what());
    // typeid on the reference gives the type actually thrown, not std::exception.
    if (detail.empty()) detail = typeName(typeid(error));
  } catch (...) {
    detail = "unknown failure";
  }
  return characterPrefix(detail, limit);
}

}  // namespace tessaray_engine
