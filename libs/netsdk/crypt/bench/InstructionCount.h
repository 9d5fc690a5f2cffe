#pragma once
// Instructions (and, where the processor's counters can be read, cycles) of one call of a
// step, user mode only. The hardware counters come first; where the system gives none (most
// virtual machines) one call runs in a forked child that is single-stepped, which counts
// exactly what the processor retires there, a rep-prefixed instruction once. Either way the
// cost of the harness itself (an empty step) is taken off.
#include <linux/perf_event.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>

namespace bench {

struct CallCost {
    double instructions = 0;
    double cycles = 0;  // 0 where only the single-step count was possible
};

namespace detail {

inline int OpenCounter(uint64_t config, int group) {
    perf_event_attr attr{};
    attr.size = sizeof(attr);
    attr.type = PERF_TYPE_HARDWARE;
    attr.config = config;
    attr.disabled = group < 0 ? 1 : 0;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    return int(syscall(SYS_perf_event_open, &attr, 0, -1, group, 0));
}

// Per call over `calls` calls of fn, read from the hardware counters; nothing where the
// system has none.
inline std::optional<CallCost> Counted(const std::function<void()>& fn, int calls) {
    const int insns = OpenCounter(PERF_COUNT_HW_INSTRUCTIONS, -1);
    if (insns < 0) return std::nullopt;
    const int cycles = OpenCounter(PERF_COUNT_HW_CPU_CYCLES, insns);
    ioctl(insns, PERF_EVENT_IOC_RESET, PERF_IOC_FLAG_GROUP);
    ioctl(insns, PERF_EVENT_IOC_ENABLE, PERF_IOC_FLAG_GROUP);
    for (int i = 0; i < calls; ++i) fn();
    ioctl(insns, PERF_EVENT_IOC_DISABLE, PERF_IOC_FLAG_GROUP);
    uint64_t i = 0, c = 0;
    const bool ok = read(insns, &i, sizeof(i)) == sizeof(i);
    if (cycles >= 0 && read(cycles, &c, sizeof(c)) != sizeof(c)) c = 0;
    if (cycles >= 0) close(cycles);
    close(insns);
    if (!ok) return std::nullopt;
    return CallCost{double(i) / calls, double(c) / calls};
}

// Instructions of one call of fn, single-stepped in a forked child; nothing where the child
// cannot be traced.
inline std::optional<double> Stepped(const std::function<void()>& fn) {
    const pid_t pid = fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        raise(SIGSTOP);
        fn();
        raise(SIGSTOP);
        _exit(0);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return std::nullopt;
    }
    // Steps that leave the instruction pointer in place are further rounds of one rep
    // instruction.
    uint64_t count = 0, last = 0;
    bool traced = true;
    for (;;) {
        if (ptrace(PTRACE_SINGLESTEP, pid, nullptr, nullptr) != 0) {
            traced = false;
            break;
        }
        if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status) || WSTOPSIG(status) != SIGTRAP) break;
        user_regs_struct regs{};
        ptrace(PTRACE_GETREGS, pid, nullptr, &regs);
        if (regs.rip != last) ++count;
        last = regs.rip;
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    if (!traced || count == 0) return std::nullopt;
    return double(count);
}

}  // namespace detail

// The cost of one call of fn (already warmed up by the caller), or nothing where neither way
// of counting works here.
inline std::optional<CallCost> CostOfOneCall(const std::function<void()>& fn) {
    constexpr int kCalls = 1000;
    const std::function<void()> empty = [] {};
    if (auto cost = detail::Counted(fn, kCalls)) {
        if (const auto base = detail::Counted(empty, kCalls)) {
            cost->instructions -= base->instructions;
            cost->cycles -= base->cycles;
        }
        return cost;
    }
    const auto steps = detail::Stepped(fn);
    const auto base = detail::Stepped(empty);
    if (!steps || !base) return std::nullopt;
    return CallCost{*steps - *base, 0};
}

}  // namespace bench
