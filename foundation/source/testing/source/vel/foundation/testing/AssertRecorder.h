/*
 * Captures assertion reports so that a test can count, copy or wait for them. The constructor
 * empties a static store and installs a plain function as the handler; that function appends from
 * whichever thread asserted and wakes waiters, while the queries read under the same mutex. The
 * store is shared by all instances, so two recorders alive together would see the same reports,
 * and creating the second empties it.
 */
#pragma once

#include <vel/foundation/assert/AssertHandler.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace vel::foundation::testing {

struct AssertReport {
    AssertLevel level;
    std::string condition;
    std::string function;
    std::string message;
};

// Installs a handler that records every report for the life of the object.
class AssertRecorder {
public:
    AssertRecorder() {
        {
            // Emptied before the handler goes in, so a report arriving right after installation is
            // kept.
            std::lock_guard lock(state().mutex);
            state().reports.clear();
        }
        detail::initAssertions(&record);
    }
    ~AssertRecorder() { detail::termAssertions(); }
    AssertRecorder(const AssertRecorder&) = delete;
    AssertRecorder& operator=(const AssertRecorder&) = delete;

    std::vector<AssertReport> reports() const {
        std::lock_guard lock(state().mutex);
        return state().reports;
    }

    size_t count(std::string_view message) const {
        std::lock_guard lock(state().mutex);
        return static_cast<size_t>(std::count_if(state().reports.begin(), state().reports.end(),
                                                 [&](const AssertReport& r) { return r.message == message; }));
    }

    // An empty text matches every report, since find() then returns 0.
    size_t countContaining(std::string_view text) const {
        std::lock_guard lock(state().mutex);
        return static_cast<size_t>(
                std::count_if(state().reports.begin(), state().reports.end(),
                              [&](const AssertReport& r) { return r.message.find(text) != std::string::npos; }));
    }

    // Waits until at least n reports were recorded.
    bool waitFor(size_t n) const {
        std::unique_lock lock(state().mutex);
        // Returns at once if n reports are already there, and false if 10 seconds pass first.
        return state().changed.wait_for(lock, std::chrono::seconds(10), [&] { return state().reports.size() >= n; });
    }

    void clear() {
        std::lock_guard lock(state().mutex);
        state().reports.clear();
    }

private:
    struct State {
        mutable std::mutex mutex;
        std::condition_variable changed;
        std::vector<AssertReport> reports;
    };

    static State& state() {
        static State s;
        return s;
    }

    static void record(AssertLevel level, const char* condition, const char*, int32_t, const char* function, uint64_t,
                       std::string_view message) {
        {
            std::lock_guard lock(state().mutex);
            // A null condition or function becomes an empty string, since std::string can't be
            // built from null.
            state().reports.push_back(
                    {level, condition ? condition : "", function ? function : "", std::string(message)});
        }
        state().changed.notify_all();
    }
};

}  // namespace vel::foundation::testing
