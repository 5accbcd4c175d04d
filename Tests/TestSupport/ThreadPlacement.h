#pragma once

#include <sched.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tessaray::testing {

// The calling thread on `cores` while this lives (the processes and threads it starts inherit
// them), on the processors it had before afterwards.
class ThreadPinning {
public:
    explicit ThreadPinning(const cpu_set_t& cores);
    ~ThreadPinning();
    ThreadPinning(const ThreadPinning&) = delete;
    ThreadPinning& operator=(const ThreadPinning&) = delete;

private:
    cpu_set_t before_{};
};

// Every thread of the calling process on `cores`, as a program started on them has them: a
// runtime's own thread (a sanitizer's, started again in a forked child) moves too.
void pinThisProcess(const cpu_set_t& cores);

// The first processor the calling thread may run on, alone; none when it may run on only one
// (a set that could not show a thread leaving it).
std::optional<cpu_set_t> oneOfSeveralProcessors();

// Every thread of `pid` that may run anywhere but exactly on `cores`, as "<id> <name>: <its
// processors>" (Cpus_allowed_list of /proc/<pid>/task/<id>/status); empty when all keep to them.
std::vector<std::string> threadsOffCores(pid_t pid, const cpu_set_t& cores);

// A processor list as /proc writes it ("3", "0-14", "1,4-5").
std::string coreList(const cpu_set_t& cores);

}  // namespace tessaray::testing
