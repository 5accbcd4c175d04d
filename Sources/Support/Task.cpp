/*
 * Turns the exception that ended a detached task into a single line on standard error.
 */
#include "Task.h"

#include "StderrLine.h"

#include <string>

namespace tessaray {

void reportDetachedFailure(std::exception_ptr error) {
    // Kept when the thrown object is not a std::exception.
    std::string what = "unknown error";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        what = caught.what();
    } catch (...) {
    }
    // One line, whatever the text holds.
    for (char& c : what)
        if (c == '\n' || c == '\r') c = ' ';
    writeStderrLine("Task: detached task failed: " + what);
}

}  // namespace tessaray
