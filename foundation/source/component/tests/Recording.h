/*
 * Gives tests a component that writes its lifecycle hooks and each Note it handles into a shared
 * log, which the test then queries or waits on. Entries go from RecordingComponent, on whatever
 * thread runs the hook, into Trace::add, which stamps them with thread and time and wakes the
 * waiters. The component holds the trace by reference, so the trace must outlive it.
 */
#pragma once

#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/foundation/component/AppComponentBase.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vel::domain::messages::test {
struct Note {
    int value = 0;
};
}  // namespace vel::domain::messages::test

namespace vel::foundation::core::test {

using domain::messages::test::Note;
using NoteMessage = messaging::detail::ConcreteMessage<Note>;
inline constexpr messaging::MessageId kNoteId = NoteMessage::kPayloadTypeHash;

inline messaging::MessagePtr note(int value) { return std::make_shared<const NoteMessage>(Note{value}); }

struct TraceEntry {
    std::string hook;
    std::string who;
    std::thread::id thread;
    std::chrono::steady_clock::time_point time;
};

// What the recording components did, in order, from every thread.
class Trace {
public:
    void add(std::string hook, std::string who) {
        {
            std::lock_guard lock(mMutex);
            // Thread id and time are taken under the lock, so the order of the entries agrees with
            // the order of their times.
            mEntries.push_back(
                    {std::move(hook), std::move(who), std::this_thread::get_id(), std::chrono::steady_clock::now()});
        }
        // The entry is already stored and the lock released, so a woken waiter sees it and does
        // not block on this call's lock.
        mChanged.notify_all();
    }

    // A copy made under the lock, so callers can walk it while other threads keep adding.
    std::vector<TraceEntry> entries() const {
        std::lock_guard lock(mMutex);
        return mEntries;
    }

    std::vector<TraceEntry> of(const std::string& hook) const {
        std::vector<TraceEntry> out;
        for (const auto& e : entries()) {
            if (e.hook == hook) out.push_back(e);
        }
        return out;
    }

    std::vector<std::string> whoOf(const std::string& hook) const {
        std::vector<std::string> out;
        for (const auto& e : of(hook)) out.push_back(e.who);
        return out;
    }

    // All hooks in order, as "hook who".
    std::vector<std::string> sequence() const {
        std::vector<std::string> out;
        for (const auto& e : entries()) out.push_back(e.hook + " " + e.who);
        return out;
    }

    size_t count(const std::string& hook) const { return of(hook).size(); }

    // Waits until hook was recorded at least n times.
    bool waitFor(const std::string& hook, size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mMutex);
        // An entry of any hook wakes this wait, so the predicate recounts the whole log each time.
        // With onInit, onUpdate, onInit recorded and n = 2, c reaches 2 and the call returns true
        // at once; false means the timeout passed with fewer than n.
        return mChanged.wait_for(lock, timeout, [&] {
            size_t c = 0;
            for (const auto& e : mEntries) c += e.hook == hook;
            return c >= n;
        });
    }

private:
    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<TraceEntry> mEntries;
};

// Records every hook and every Note it handles ("handle" with the value).
class RecordingComponent : public AppComponentBase {
public:
    RecordingComponent(WorkQueueHandle queue, const char* name, Trace& trace)
        : AppComponentBase(name, queue), mTrace(trace) {
        mMailbox.subscribe(kNoteId,
                           messaging::MessageHandler(
                                   [this](const messaging::MessagePtr& m) {
                                       // Here who holds the value, not the component's name:
                                       // Note{7} reads "handle 7" in sequence(), so components
                                       // sharing a trace cannot be told apart by these entries.
                                       mTrace.add("handle", std::to_string(m->get<Note>()->value));
                                   },
                                   VEL_SOURCE_LOCATION),
                           messaging::SubscriptionType::Shared);
    }

    void onPreInit() override { mTrace.add("onPreInit", mName); }
    void onInit() override { mTrace.add("onInit", mName); }
    void onUpdate() override { mTrace.add("onUpdate", mName); }
    void onSuspend() override { mTrace.add("onSuspend", mName); }
    void onResume() override { mTrace.add("onResume", mName); }
    void onPreTerm() override {
        mTrace.add("onPreTerm", mName);
        // Runs after the hook is recorded, so anything the action adds to the trace comes behind
        // the hook's own entry.
        if (preTermAction) preTermAction(*this);
    }
    void onTerm() override {
        mTrace.add("onTerm", mName);
        if (termAction) termAction(*this);
    }
    void onPostTerm() override {
        mTrace.add("onPostTerm", mName);
        if (postTermAction) postTermAction(*this);
    }

    WorkQueueHandle queue() const { return mWorkQueue; }
    const std::string& mailboxName() const { return mMailbox.getName(); }
    Trace& trace() { return mTrace; }

    // Optional test code run inside the matching hook, on that hook's thread; an empty one is
    // skipped. Assign them before the hook can run, since no lock covers them.
    std::function<void(RecordingComponent&)> preTermAction;
    std::function<void(RecordingComponent&)> termAction;
    std::function<void(RecordingComponent&)> postTermAction;

private:
    Trace& mTrace;
};

}  // namespace vel::foundation::core::test
