/*
 * Looks names up in environ and, while a recorder exists, notes those asked for by threads of the
 * chosen name. The flag switches the noting on; the mutex guards the thread name and the list.
 */
#include "GetenvRecorder.h"

#include <pthread.h>

#include <atomic>
#include <cassert>
#include <cstring>
#include <mutex>

extern char** environ;

namespace {

std::atomic<bool> recording{false};
std::mutex recordMutex;
std::string recordedThread;
std::vector<std::string> recordedNames;

void record(const char* name) {
    // Linux thread names have at most 15 characters and a terminator; a longer recorder name would
    // match no thread.
    char thread[16] = {};
    pthread_getname_np(pthread_self(), thread, sizeof thread);
    std::lock_guard lock(recordMutex);
    if (recordedThread == thread) recordedNames.emplace_back(name);
}

}  // namespace

// Replaces libc's getenv for the whole process; it may run before main, so it only reads environ.
extern "C" char* getenv(const char* name) noexcept {
    if (recording.load()) record(name);
    const std::size_t length = std::strlen(name);
    // The test for '=' rejects longer names: looking for A, the entry AB=1 has B there.
    for (char** entry = environ; entry && *entry; ++entry)
        if (std::strncmp(*entry, name, length) == 0 && (*entry)[length] == '=') return *entry + length + 1;
    return nullptr;
}

namespace tessaray::testing {

GetenvRecorder::GetenvRecorder(std::string threadName) {
    std::lock_guard lock(recordMutex);
    assert(!recording.load() && "one getenv recorder at a time");
    recordedThread = std::move(threadName);
    recordedNames.clear();
    recording.store(true);
}

GetenvRecorder::~GetenvRecorder() { recording.store(false); }

std::vector<std::string> GetenvRecorder::names() const {
    std::lock_guard lock(recordMutex);
    return recordedNames;
}

}  // namespace tessaray::testing
