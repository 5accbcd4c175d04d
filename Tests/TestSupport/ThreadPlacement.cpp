/*
 * Sets the processors that threads may run on and checks them through /proc. ThreadPinning changes
 * the calling thread and later restores it, while pinThisProcess goes through the threads that
 * exist and restores nothing. threadsOffCores compares text, not sets, so coreList has to write
 * ranges just as the kernel does.
 */
#include "TestSupport/ThreadPlacement.h"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace tessaray::testing {

// The old set is read before the new one is applied. Id 0 means the calling thread, so the object
// must be destroyed on the thread that made it.
ThreadPinning::ThreadPinning(const cpu_set_t& cores) {
    CPU_ZERO(&before_);
    ::sched_getaffinity(0, sizeof before_, &before_);
    ::sched_setaffinity(0, sizeof cores, &cores);
}

ThreadPinning::~ThreadPinning() { ::sched_setaffinity(0, sizeof before_, &before_); }

std::optional<cpu_set_t> oneOfSeveralProcessors() {
    cpu_set_t ours;
    CPU_ZERO(&ours);
    if (::sched_getaffinity(0, sizeof ours, &ours) != 0 || CPU_COUNT(&ours) < 2) return std::nullopt;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &ours)) continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        return one;
    }
    return std::nullopt;
}

// For processors 0, 1, 2 and 5, `last` runs from 0 to 2 and "0-2" is written; the loop goes on at
// 3 and adds ",5".
std::string coreList(const cpu_set_t& cores) {
    std::string list;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &cores)) continue;
        int last = cpu;
        while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &cores)) ++last;
        list += (list.empty() ? "" : ",") + std::to_string(cpu) + (last > cpu ? "-" + std::to_string(last) : "");
        cpu = last;
    }
    return list;
}

void pinThisProcess(const cpu_set_t& cores) {
    std::error_code error;
    // sched_setaffinity acts on one thread, hence the walk over the task folder, whose entries are
    // named by thread id.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        const pid_t thread = static_cast<pid_t>(std::stol(task.path().filename().string()));
        ::sched_setaffinity(thread, sizeof cores, &cores);
    }
}

std::vector<std::string> threadsOffCores(pid_t pid, const cpu_set_t& cores) {
    const std::string expected = coreList(cores);
    std::vector<std::string> off;
    std::error_code error;
    // A process that is gone also gives an empty list, so an empty result does not show that it is
    // running.
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream status(task.path() / "status");
        std::string name;
        std::string allowed;
        for (std::string line; std::getline(status, line);) {
            // 5 and 18 are the lengths of the two labels; the value starts at the first character
            // after them that is not blank.
            if (line.starts_with("Name:")) name = line.substr(line.find_first_not_of(" \t", 5));
            if (line.starts_with("Cpus_allowed_list:")) allowed = line.substr(line.find_first_not_of(" \t", 18));
        }
        // A thread that ended while it was read has no status left.
        if (!allowed.empty() && allowed != expected)
            off.push_back(task.path().filename().string() + " " + name + ": " + allowed);
    }
    return off;
}

}  // namespace tessaray::testing
