#pragma once

// Which processors a bench and the processes it starts run on.

#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace tessaray::bench {

// The machine's cores outside the ones this process may run on; none when there are none.
inline std::optional<cpu_set_t> coresOutsideOurs() {
    cpu_set_t ours;
    CPU_ZERO(&ours);
    if (::sched_getaffinity(0, sizeof ours, &ours) != 0) return std::nullopt;
    cpu_set_t others;
    CPU_ZERO(&others);
    const long configured = ::sysconf(_SC_NPROCESSORS_CONF);
    for (int cpu = 0; cpu < configured && cpu < CPU_SETSIZE; ++cpu)
        if (!CPU_ISSET(cpu, &ours)) CPU_SET(cpu, &others);
    if (CPU_COUNT(&others) == 0) return std::nullopt;
    return others;
}

inline std::string coreList(const cpu_set_t& cores) {
    std::string list;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &cores)) list += (list.empty() ? "" : ",") + std::to_string(cpu);
    return list;
}

// Moves every thread of `pid` to `cores`; the threads it starts later inherit them from their
// creators.
inline void moveToCores(pid_t pid, const cpu_set_t& cores) {
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error))
        ::sched_setaffinity(static_cast<pid_t>(std::stoi(task.path().filename().string())), sizeof cores, &cores);
}

}  // namespace tessaray::bench
