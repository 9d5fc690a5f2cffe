/*
 * Checks the panel functions against a scripted runner instead of real dialogs, so no display is
 * needed. The Panels fixture installs the runner; a test pushes a step with a response and a path,
 * calls the function, then compares the result, the path handed back, the recorded panel, the log
 * and the assertions. The modal and asynchronous tests share the table kResponses. The delegate
 * and QtPanelRunner tests stand outside the fixture and call their classes directly.
 */
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/services/platformDialogs/PlatformDialogs.h>
#include <vel/services/platformDialogs/QtPanelRunner.h>

#include "ResultQueue.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace {

namespace appkit = vel::platform::appkit;
using namespace vel::services::platform;
using vel::foundation::AssertLevel;
using vel::foundation::testing::AssertRecorder;
using vel::foundation::testing::RecordingServices;

// Ends each panel with the next scripted response and path; remembers the panels it was given.
class ScriptedRunner : public appkit::IPanelRunner {
public:
    // path counts only with kModalResponseOK; for other responses the panel's urlPath is left as
    // it was.
    struct Step {
        appkit::ModalResponse response;
        std::string path;
    };

    // Used from the front, one step for each panel that ends. next() reads front() without a
    // check, so a test pushes the step before the panel ends.
    std::deque<Step> script;
    // runModal() adds here but not to parents or completions, so one index fits all three vectors
    // only in a test that starts asynchronous panels alone.
    std::vector<std::shared_ptr<appkit::SavePanel>> panels;
    // Asynchronous panels: their parent view (null for a free panel) and completion.
    std::vector<void*> parents;
    std::vector<Completion> completions;

    appkit::ModalResponse runModal(appkit::SavePanel& panel) override {
        // The caller keeps the panel and may destroy it after the call, so a copy is recorded. It
        // is taken before urlPath is set and shows the panel as it was configured.
        panels.push_back(copyOf(panel));
        const Step step = next();
        if (step.response == appkit::kModalResponseOK) panel.urlPath = step.path;
        return step.response;
    }
    void beginSheet(std::shared_ptr<appkit::SavePanel> panel, void* parentView, Completion completion) override {
        record(std::move(panel), parentView, std::move(completion));
    }
    void begin(std::shared_ptr<appkit::SavePanel> panel, Completion completion) override {
        record(std::move(panel), nullptr, std::move(completion));
    }

    // Ends the asynchronous panel i as the script says, on this thread.
    void finish(size_t i) {
        const Step step = next();
        // The path goes in before the completion runs, because the completion receives only the
        // response and has to find the path in the panel.
        if (step.response == appkit::kModalResponseOK) panels[i]->urlPath = step.path;
        completions[i](step.response);
    }

private:
    // Copying an open panel as a SavePanel would slice off canChooseFiles, canChooseDirectories
    // and allowsMultipleSelection, which the tests read back through a cast to OpenPanel.
    static std::shared_ptr<appkit::SavePanel> copyOf(const appkit::SavePanel& panel) {
        if (panel.isOpenPanel())
            return std::make_shared<appkit::OpenPanel>(static_cast<const appkit::OpenPanel&>(panel));
        return std::make_shared<appkit::SavePanel>(panel);
    }
    void record(std::shared_ptr<appkit::SavePanel> panel, void* parent, Completion completion) {
        panels.push_back(std::move(panel));
        parents.push_back(parent);
        completions.push_back(std::move(completion));
    }
    Step next() {
        // Copied out, since pop_front() destroys the element.
        const Step step = script.front();
        script.pop_front();
        return step;
    }
};

// Googletest builds a new fixture for each test, so script, recorded panels and log start empty.
// The runner is set outside the fixture, so TearDown() has to take it out again, or the next user
// of the panels would meet this test's script.
class Panels : public ::testing::Test {
protected:
    void SetUp() override { appkit::setPanelRunner(runner); }
    void TearDown() override { appkit::setPanelRunner(nullptr); }

    // Counts whole-message matches; each comparison adds 0 or 1.
    size_t logCount(const std::string& message) const {
        size_t n = 0;
        for (const auto& line : services.logger.lines()) n += line.message == message;
        return n;
    }

    AssertRecorder asserts;
    RecordingServices services;
    std::shared_ptr<ScriptedRunner> runner = std::make_shared<ScriptedRunner>();
};

// Compared as whole strings, so a change of wording in the panel functions has to be made here as
// well.
const char kAllowAll[] = "No valid allowed file types were specified. Defaulting to allow all file types.";
const char kEmptyPath[] = "OpenFolderDialog returned an empty path on success";

TEST_F(Panels, AllowedTypesKeepTheExtensionAtTheEndOfEachEntry) {
    struct Case {
        std::vector<std::string> entries;
        std::optional<std::vector<std::string>> types;  // nullopt: every type allowed
    };
    const std::vector<Case> cases = {
            {{"*.png", ".jpg", "gif"}, std::vector<std::string>{"png", "jpg", "gif"}},
            {{".tar.gz"}, std::vector<std::string>{"gz"}},
            {{"png", "*.png"}, std::vector<std::string>{"png", "png"}},
            {{"report.csv\r", "dir\\", "c:", "a|", "x?", "ok"}, std::vector<std::string>{"ok"}},
            {{"", "*.", "a/"}, std::nullopt},
            {{}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.entries));
        // Cleared for each case, since the checks below count the lines of this call alone.
        services.logger.clear();
        appkit::SavePanel panel;
        setPanelAllowedFileTypes(&panel, c.entries);
        EXPECT_EQ(panel.allowedFileTypes, c.types);
        EXPECT_EQ(panel.allowsOtherFileTypes, !c.types.has_value());
        // A single usable entry is enough to avoid the fallback, so the case that drops five
        // entries and keeps "ok" logs nothing.
        EXPECT_EQ(logCount(kAllowAll), c.types ? 0u : 1u);
        EXPECT_EQ(services.logger.lines().size(), c.types ? 0u : 1u);
    }

    // The type list is valid here, so the one error line can come only from the null panel.
    services.logger.clear();
    setPanelAllowedFileTypes(nullptr, {"png"});
    const auto lines = services.logger.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].severity, vel::LogSeverity::ERROR);
    EXPECT_EQ(lines[0].message, "Invalid panel: NSOpenPanel pointer is null.");
}

// The proposal is split after its last slash, and the slash stays with the folder:
// "D/out/report.csv" gives "D/out/" and "report.csv". "D/out/" leaves the name empty, and
// "report.csv" leaves the folder empty.
TEST_F(Panels, SavePanelOpensInTheProposedFolderWithTheProposedName) {
    struct Case {
        std::string proposed, folder, name;
    };
    for (const Case& c : {Case{"D/out/report.csv", "D/out/", "report.csv"}, Case{"D/out/", "D/out/", ""},
                          Case{"report.csv", "", "report.csv"}}) {
        SCOPED_TRACE(c.proposed);
        runner->script.push_back({appkit::kModalResponseOK, "/chosen/" + c.name});
        // Starts with a value no step returns, so a function that forgot to write the path would
        // be noticed.
        std::string chosen = "stale";
        EXPECT_EQ(getSelectSaveFileDialog(c.proposed, chosen, {"csv"}, nullptr), PlatformDialogResult::Success);
        EXPECT_EQ(chosen, "/chosen/" + c.name);
        const auto& panel = *runner->panels.back();
        EXPECT_FALSE(panel.isOpenPanel());
        EXPECT_EQ(panel.directoryPath, c.folder);
        EXPECT_EQ(panel.nameFieldStringValue, c.name);
        EXPECT_TRUE(panel.canCreateDirectories);
        EXPECT_FALSE(panel.allowsOtherFileTypes);
        EXPECT_EQ(panel.allowedFileTypes, std::vector<std::string>{"csv"});
    }
    // The log is not cleared between the cases, so three calls make three lines; the fourth call
    // comes after this check.
    EXPECT_EQ(logCount("Attempting to display SaveFileDialog"), 3u);

    // Without usable types the save panel allows the others again.
    runner->script.push_back({appkit::kModalResponseCancel, ""});
    std::string chosen = "stale";
    // "*." has no extension after its dot, so the type list ends up unset. Cancelling also clears
    // the old path.
    EXPECT_EQ(getSelectSaveFileDialog("D/x", chosen, {"*."}, nullptr), PlatformDialogResult::Cancelled);
    EXPECT_EQ(chosen, "");
    EXPECT_TRUE(runner->panels.back()->allowsOtherFileTypes);
    EXPECT_FALSE(runner->panels.back()->allowedFileTypes.has_value());
}

// One way for a panel to end and what the folder functions make of it. result holds for folder
// panels; the file panel differs for an OK with an empty path.
struct ResponseCase {
    appkit::ModalResponse response;
    std::string path;
    PlatformDialogResult result;
    bool asserts;  // the empty-path assertion
};

// An OK without a path counts as cancelled and raises an assertion. A code that is neither OK nor
// cancel, such as 5, is a failure, just like an abort.
const std::vector<ResponseCase> kResponses = {
        {appkit::kModalResponseCancel, "", PlatformDialogResult::Cancelled, false},
        {appkit::kModalResponseOK, "/home/u/Games", PlatformDialogResult::Success, false},
        {appkit::kModalResponseOK, "", PlatformDialogResult::Cancelled, true},
        {5, "", PlatformDialogResult::Failed, false},
        {appkit::kModalResponseAbort, "", PlatformDialogResult::Failed, false},
};

// Runs kResponses through the folder function, then through the file function. Both overwrite the
// path on every outcome: with the chosen one on success, with an empty string otherwise. The
// recorded panel shows how each function sets up its flags, types and delegate.
TEST_F(Panels, ModalPanelsMapTheirResponses) {
    for (const ResponseCase& c : kResponses) {
        SCOPED_TRACE(c.response);
        // Each row expects its own count of reports, so those of the row before have to go.
        asserts.clear();
        runner->script.push_back({c.response, c.path});
        std::string chosen = "stale";
        EXPECT_EQ(getOpenFolderDialog("/home/u", chosen, nullptr, {"/home/u/Private"}), c.result);
        EXPECT_EQ(chosen, c.result == PlatformDialogResult::Success ? c.path : "");
        const auto reports = asserts.reports();
        ASSERT_EQ(reports.size(), c.asserts ? 1u : 0u);
        if (c.asserts) {
            EXPECT_EQ(reports[0].level, AssertLevel::Error);
            EXPECT_EQ(reports[0].function, "getOpenFolderDialog");
            EXPECT_EQ(reports[0].message, kEmptyPath);
        }
        const auto& panel = static_cast<const appkit::OpenPanel&>(*runner->panels.back());
        ASSERT_TRUE(panel.isOpenPanel());
        EXPECT_TRUE(panel.canChooseDirectories);
        EXPECT_FALSE(panel.canChooseFiles);
        EXPECT_FALSE(panel.allowsMultipleSelection);
        EXPECT_EQ(panel.directoryPath, "/home/u");
        // ASSERT rather than EXPECT, because the next line calls through the delegate.
        ASSERT_TRUE(panel.delegate);
        EXPECT_FALSE(panel.delegate->shouldEnableURL(panel, "/home/u/Private"));
    }
    // One line for each call whatever the response, so the count equals the number of rows.
    EXPECT_EQ(logCount("Attempting to display OpenFolderDialog"), kResponses.size());

    // The file panel: files only, the kept types, no delegate; an OK path is taken as it is.
    for (const ResponseCase& c : kResponses) {
        SCOPED_TRACE(c.response);
        runner->script.push_back({c.response, c.path});
        std::string chosen = "stale";
        // Only the OK row with an empty path differs from the table: the folder function gives
        // Cancelled, this one Success with an empty path.
        const PlatformDialogResult expected =
                c.response == appkit::kModalResponseOK ? PlatformDialogResult::Success : c.result;
        EXPECT_EQ(getSelectOpenFileDialog("/home/u", chosen, {"*.png"}, nullptr), expected);
        EXPECT_EQ(chosen, expected == PlatformDialogResult::Success ? c.path : "");
        const auto& panel = static_cast<const appkit::OpenPanel&>(*runner->panels.back());
        EXPECT_TRUE(panel.canChooseFiles);
        EXPECT_FALSE(panel.canChooseDirectories);
        EXPECT_EQ(panel.allowedFileTypes, std::vector<std::string>{"png"});
        EXPECT_FALSE(panel.delegate);
    }
    EXPECT_EQ(logCount("Attempting to display OpenFileDialog"), kResponses.size());
}

// Paths are compared as plain text. A different case, a "./", a trailing slash, a child or a
// shorter prefix all leave the entry enabled. A forbidden path written with a slash works the same
// way: "/Users/b/Old/" disables "/Users/b/Old/" but not "/Users/b/Old".
TEST(OpenSavePanelDelegate, DisablesOnlyAnEntryEqualToAForbiddenPath) {
    OpenSavePanelDelegate delegate;
    delegate.setForbiddenPaths({"/Users/a/Private", "/Users/b/Old/"});
    const appkit::OpenPanel panel;
    struct Case {
        const char* path;
        bool enabled;
    };
    for (const Case& c : {Case{"/Users/a/Private", false}, Case{"/Users/a/Private/", true},
                          Case{"/users/a/private", true}, Case{"/Users/a/Private/x", true}, Case{"/Users/a/Priv", true},
                          Case{"/Users/a/./Private", true}, Case{"/Users/b/Old", true}, Case{"/Users/b/Old/", false}}) {
        EXPECT_EQ(delegate.shouldEnableURL(panel, c.path), c.enabled) << c.path;
    }
}

// Follows each row of kResponses from the start of the panel to the callback. Nothing may arrive
// while the panel is open; once finish(i) ends it on this thread, the result has to come on the
// queue's worker thread.
TEST_F(Panels, TheAsynchronousFolderPanelAnswersOnTheResultQueue) {
    panelstest::ResultQueue queue;
    struct Delivered {
        std::thread::id thread;
        OpenFolderDialogResult result;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Delivered> delivered;
    auto callback = [&](OpenFolderDialogResult&& result) {
        // The callback runs on the worker while the test reads delivered, so both sides take the
        // mutex.
        std::lock_guard lock(mutex);
        delivered.push_back({std::this_thread::get_id(), std::move(result)});
        changed.notify_all();
    };

    // Only its address is used, as a mark to compare; the scripted runner does not look behind it.
    // Even rows pass it as the parent, odd rows start a free panel.
    int parentView = 0;
    for (size_t i = 0; i < kResponses.size(); ++i) {
        const ResponseCase& c = kResponses[i];
        SCOPED_TRACE(c.response);
        asserts.clear();
        runner->script.push_back({c.response, c.path});
        void* parent = i % 2 == 0 ? &parentView : nullptr;
        startOpenFolderDialog(queue.handle(), "/home/u", parent, callback, {"/home/u/Private"});
        // Has to hold before finish(i) below, which uses i as an index into completions.
        ASSERT_EQ(runner->completions.size(), i + 1);
        EXPECT_EQ(runner->parents[i], parent);
        {
            // The inner scope releases the lock, because the same thread locks this non-recursive
            // mutex again further down.
            std::lock_guard lock(mutex);
            EXPECT_EQ(delivered.size(), i);  // nothing before the panel ends
        }
        runner->finish(i);

        std::unique_lock lock(mutex);
        // The predicate also covers a result that came before the wait began; ten seconds bound a
        // result that never comes.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return delivered.size() == i + 1; }));
        const Delivered& d = delivered.back();
        EXPECT_EQ(d.thread, queue.workerId());
        EXPECT_NE(d.thread, std::this_thread::get_id());
        if (c.result == PlatformDialogResult::Success) {
            ASSERT_TRUE(d.result.isOk());
            EXPECT_EQ(d.result.peekUnchecked(), c.path);
        } else {
            ASSERT_FALSE(d.result.isOk());
            EXPECT_EQ(d.result.peekErrorUnchecked(), c.result);
        }
        const auto reports = asserts.reports();
        ASSERT_EQ(reports.size(), c.asserts ? 1u : 0u);
        if (c.asserts) {
            EXPECT_EQ(reports[0].level, AssertLevel::Error);
            // The assertion is raised inside a lambda here, so the recorded function name is the
            // call operator's.
            EXPECT_EQ(reports[0].function, "operator()");
            EXPECT_EQ(reports[0].message, kEmptyPath);
        }
    }
}

// Widgets need a QApplication and its thread; without them a panel ends at once instead of
// taking the process down.
TEST(QtPanelRunner, WithoutAWidgetApplicationPanelsEndAtOnce) {
    QtPanelRunner runner;
    appkit::OpenPanel modal;
    // No application object exists yet; further down a QCoreApplication does, which is still not
    // enough for widgets.
    EXPECT_EQ(runner.runModal(modal), appkit::kModalResponseAbort);

    // Declared before the application, which keeps references to argc and argv for as long as it
    // lives.
    int argc = 1;
    char name[8] = "tests";
    char* argv[2] = {name, nullptr};
    QCoreApplication core(argc, argv);
    EXPECT_EQ(runner.runModal(modal), appkit::kModalResponseAbort);
    std::vector<appkit::ModalResponse> responses;
    runner.begin(std::make_shared<appkit::OpenPanel>(), [&](appkit::ModalResponse r) { responses.push_back(r); });
    // Not a QWidget at all: beginSheet() has to refuse before it casts the pointer.
    int parentView = 0;
    runner.beginSheet(std::make_shared<appkit::SavePanel>(), &parentView,
                      [&](appkit::ModalResponse r) { responses.push_back(r); });
    // No event loop runs in this test, so both completions must have been called before begin()
    // and beginSheet() returned.
    EXPECT_EQ(responses,
              (std::vector<appkit::ModalResponse>{appkit::kModalResponseAbort, appkit::kModalResponseAbort}));
}

}  // namespace
