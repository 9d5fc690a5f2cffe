/*
 * Lets a flow test decide what the monitor reports, when it does so and how the attempt ends,
 * without doing any install work. A call walks the ticks in order on the caller's thread and hands
 * each tick's values to the monitor before it waits. Copies of the pipeline share one script,
 * counter and token through a shared pointer, so a test can keep one copy and watch the run made
 * by another.
 */
#pragma once

// A pipeline for the flow's tests: it plays a table of ticks (progress, a warning, the
// downloader's decisions, a catalog refresh), each followed by a wait, and ends with the
// scripted outcome. Between ticks and during the waits it reads the control's command at least
// every 10 ms and ends paused (PAUSE) or cancelled (CANCEL) as soon as it changes from RUN.

#include <vel/components/contentInstall/flow/ModifyContentFlow.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace vel::components::contentInstall::test {

// Empty optionals and a false catalogRefresh send nothing, so a default tick only counts and
// checks the command. When both wait and gate are set, the gate is looked at once the wait has run
// out.
struct ScriptTick {
    std::optional<ModifyContentMonitor::Progress> progress = std::nullopt;
    std::optional<ModifyContentFlowError> warning = std::nullopt;
    std::optional<vel::domain::model::download::DecidedUpdateMethod> updateMethod = std::nullopt;
    std::optional<bool> kvp = std::nullopt;
    bool catalogRefresh = false;
    std::chrono::milliseconds wait{0};  // after the tick
    // Also after the tick: until the test releases it.
    std::optional<std::shared_future<void>> gate = std::nullopt;
};

struct Script {
    std::vector<ScriptTick> ticks;
    std::variant<ModifyContentFlowOutcome, ModifyContentFlowError> outcome =
            ModifyContentFlowOutcome(ModifyContentFlowFinished{});
};

class ScriptedPipeline {
public:
    explicit ScriptedPipeline(Script script) : mScript(std::make_shared<Shared>(std::move(script))) {}

    ModifyContentFlowResult operator()(const ModifyContentFlowParams&,
                                       const vel::domain::model::auth::AccessToken& token,
                                       ModifyContentControl& control, ModifyContentMonitor& monitor) const {
        mScript->lastToken = token.get();
        for (const ScriptTick& tick : mScript->script.ticks) {
            if (auto stopped = stoppedBy(control, monitor)) return std::move(*stopped);
            if (tick.progress) monitor.setProgress(*tick.progress);
            if (tick.warning) monitor.recordWarning(*tick.warning);
            if (tick.updateMethod) monitor.updateMethodDecided.notify(*tick.updateMethod);
            if (tick.kvp) monitor.kvpDecided.notify(*tick.kvp);
            if (tick.catalogRefresh) monitor.catalogRefreshRequested.notify();
            // Counted after the tick's signals and before its wait: a test that reads 1 knows the
            // first tick's notifications have returned.
            ++mScript->ticksPlayed;
            const auto until = std::chrono::steady_clock::now() + tick.wait;
            while (std::chrono::steady_clock::now() < until) {
                // Leaves only this wait. The gate loop below then ends on the same command, and
                // the next stoppedBy call builds the result.
                if (control.getCommand() != AsyncCommand::RUN) break;
                // Sleeps the shorter of 10 ms and the time left, so a 25 ms wait goes in steps of
                // roughly 10, 10 and 5.
                std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                        std::chrono::milliseconds(10), until - std::chrono::steady_clock::now()));
            }
            while (tick.gate && control.getCommand() == AsyncCommand::RUN &&
                   tick.gate->wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {}
        }
        // Catches a command that came during the last tick's wait or gate; without it the scripted
        // outcome would hide the pause or cancel.
        if (auto stopped = stoppedBy(control, monitor)) return std::move(*stopped);
        if (const auto* error = std::get_if<ModifyContentFlowError>(&mScript->script.outcome)) {
            // Hands out a copy, so the script stays whole for another attempt.
            return vel::makeError(ModifyContentFlowError(*error));
        }
        return vel::makeOk(ModifyContentFlowOutcome(std::get<ModifyContentFlowOutcome>(mScript->script.outcome)));
    }

    int ticksPlayed() const { return mScript->ticksPlayed.load(); }
    // Of the last attempt; read after it ended.
    std::string lastToken() const { return mScript->lastToken; }

private:
    struct Shared {
        explicit Shared(Script s) : script(std::move(s)) {}
        Script script;
        // Atomic, so a test may poll it while the pipeline runs on another thread. It is not reset
        // between attempts: two full runs of a two-tick script leave 4.
        std::atomic<int> ticksPlayed{0};
        std::string lastToken;
    };

    // Returns nothing while the command is RUN. Step and fraction come from the monitor, so a stop
    // before the first progress tick reports what the monitor held at the start.
    static std::optional<ModifyContentFlowResult> stoppedBy(const ModifyContentControl& control,
                                                            const ModifyContentMonitor& monitor) {
        const AsyncCommand command = control.getCommand();
        if (command == AsyncCommand::RUN) return std::nullopt;
        const auto progress = monitor.getProgress();
        if (command == AsyncCommand::PAUSE) {
            ModifyContentFlowPaused paused;
            paused.step = progress.step;
            paused.progress = static_cast<float>(progress.fraction());
            return ModifyContentFlowResult(vel::makeOk(ModifyContentFlowOutcome(paused)));
        }
        ModifyContentFlowCanceled canceled;
        canceled.step = progress.step;
        canceled.progress = static_cast<float>(progress.fraction());
        return ModifyContentFlowResult(vel::makeOk(ModifyContentFlowOutcome(canceled)));
    }

    std::shared_ptr<Shared> mScript;
};

}  // namespace vel::components::contentInstall::test
