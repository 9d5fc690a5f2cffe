/*
 * Drives real QFileDialogs through the public panel functions. A test first arms whenPanelLists(),
 * whose timer then ticks in the event loop of the panel that opens, waits for the folder's entries
 * and lets the test's callback select something and end the dialog. The function under test then
 * returns, or answers on the result queue, and the test compares what was shown with what came
 * back. Arming has to come first, since the modal functions block until the dialog ends.
 */
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/services/platformDialogs/PlatformDialogs.h>

#include "ResultQueue.h"

#include <quarn/test/Rerun.h>
#include <quarn/test/TestKit.h>
#include <quarn/test/Xvfb.h>

#include <QApplication>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QSortFilterProxyModel>
#include <QAbstractItemView>
#include <QItemSelectionModel>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sys/stat.h>

// The Qt runner on a real display: each test runs itself again under xvfb-run.

namespace {

namespace appkit = vel::platform::appkit;
using namespace vel::services::platform;
using Quarn::Test::TempDir;

// Both flags start false, so a name looked up with [] that the panel did not show reads as not
// listed.
struct Entry {
    bool listed = false;
    bool enabled = false;
};

// What the panel's views show of its folder.
struct Listing {
    // select() finds the right view by this pointer, so it has to be the model the views use and
    // not the one beneath the proxy.
    QAbstractItemModel* model = nullptr;  // the dialog's proxy model, else its file model
    QModelIndex root;
    std::map<QString, Entry> entries;
    // Plain indexes, good only until the model changes, so they are used within the timer tick
    // that collected them.
    std::map<QString, QModelIndex> indexes;

    // Selects the entry as a click in the view would.
    void select(QFileDialog& dialog, const QString& name) const {
        // The dialog has several item views, its sidebar among them, with a model of its own.
        for (auto* view : dialog.findChildren<QAbstractItemView*>()) {
            if (view->model() == model) {
                // ClearAndSelect drops whatever the dialog had selected. at() throws for a name
                // that was not listed.
                view->selectionModel()->select(indexes.at(name),
                                               QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
                return;
            }
        }
        ADD_FAILURE() << "no view shows the panel's model";
    }
};

// Reads the dialog's current folder through the model its views use. QFileSystemModel fills a
// folder in the background, so one call may see only part of it, and whenPanelLists() asks again.
// Without a file model the listing is empty, which counts as not ready yet.
Listing listingOf(QFileDialog& dialog) {
    Listing listing;
    QAbstractProxyModel* proxy = dialog.proxyModel();
    QFileSystemModel* files = proxy != nullptr ? qobject_cast<QFileSystemModel*>(proxy->sourceModel())
                                               : dialog.findChild<QFileSystemModel*>();
    if (files == nullptr) return listing;
    const QModelIndex folder = files->index(dialog.directory().absolutePath());
    listing.model = proxy != nullptr ? static_cast<QAbstractItemModel*>(proxy) : files;
    // The proxy accepts only its own indexes, so the folder found in the file model is mapped
    // first.
    listing.root = proxy != nullptr ? proxy->mapFromSource(folder) : folder;
    for (int row = 0; row < listing.model->rowCount(listing.root); ++row) {
        const QModelIndex index = listing.model->index(row, 0, listing.root);
        const QString name = index.data().toString();
        // Asked of the proxy when there is one, so a refusal by the panel's delegate shows here as
        // a missing ItemIsEnabled.
        listing.entries[name] = {true, (listing.model->flags(index) & Qt::ItemIsEnabled) != 0};
        listing.indexes[name] = index;
    }
    return listing;
}

// Waits for the modal panel and for its folder to list the named entries, then hands the
// dialog and its listing to act, which must end the dialog.
void whenPanelLists(const std::vector<QString>& names, std::function<void(QFileDialog&, const Listing&)> act) {
    // Outlives this function, so the lambda holds copies of names, act and deadline, and the timer
    // deletes itself when done.
    auto* timer = new QTimer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    QObject::connect(timer, &QTimer::timeout, [timer, names, act, deadline] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        // No dialog means there is nothing to act on: keep polling, and after twenty seconds
        // record a failure and stop.
        if (dialog == nullptr) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "no modal panel came up";
                timer->deleteLater();
            }
            return;
        }
        const Listing listing = listingOf(*dialog);
        bool complete = true;
        for (const QString& name : names) complete = complete && listing.entries.count(name) != 0;
        // After the deadline the code goes on with an incomplete list: act still has to end the
        // dialog, or the blocked call would not return.
        if (!complete && std::chrono::steady_clock::now() < deadline) return;
        EXPECT_TRUE(complete) << "the panel did not list its folder";
        // Deferred, because this lambda runs from the timer's own signal and deleting the timer
        // here would destroy the captures in use.
        timer->deleteLater();
        act(*dialog, listing);
    });
    timer->start(20);
}

// Holds a folder with two subfolders, Private and Public, and the application. application is
// declared after argc and argv, which QApplication refers to while it lives, so it is destroyed
// before them.
class QtPanels : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(__SANITIZE_THREAD__)
        // Debian's Qt is not built for ThreadSanitizer, which then flags the file model's own thread.
        GTEST_SKIP() << "QtWidgets under ThreadSanitizer";
#endif
        // The outer process only starts the rerun, so there it gets no folders and application
        // stays null.
        if (!Quarn::Test::InRerun()) return;
        ASSERT_EQ(::mkdir((dir / "Private").c_str(), 0700), 0);
        ASSERT_EQ(::mkdir((dir / "Public").c_str(), 0700), 0);
        application = std::make_unique<QApplication>(argc, argv);
    }

    int argc = 1;
    char name[8] = "tests";
    char* argv[2] = {name, nullptr};
    TempDir dir{"quarn-panels"};
    vel::foundation::testing::AssertRecorder asserts;
    std::unique_ptr<QApplication> application;
};

// The file model reports paths without a trailing slash. Forbidding "<dir>/Private" therefore
// matches the entry and greys it out, while "<dir>/Private/" matches nothing and leaves it
// enabled, which is why enabled is expected to equal trailingSlash.
TEST_F(QtPanels, FolderPanelGreysOutOnlyTheEntryEqualToAForbiddenPath) {
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::Off);
    for (const bool trailingSlash : {false, true}) {
        SCOPED_TRACE(trailingSlash);
        const std::string forbidden = dir / "Private" + (trailingSlash ? "/" : "");
        std::map<QString, Entry> seen;
        whenPanelLists({"Private", "Public"}, [&](QFileDialog& dialog, const Listing& listing) {
            // Copied out, since the listing lives only during the callback and the checks come
            // after the dialog has closed.
            seen = listing.entries;
            listing.select(dialog, "Public");
            static_cast<QDialog&>(dialog).accept();  // QFileDialog::accept, which is protected there
        });
        std::string chosen;
        // Blocks in the dialog's event loop, where the timer armed above ticks and accepts.
        EXPECT_EQ(getOpenFolderDialog(dir.path(), chosen, nullptr, {forbidden}), PlatformDialogResult::Success);
        EXPECT_EQ(chosen, dir / "Public");
        EXPECT_TRUE(seen["Private"].listed);
        EXPECT_EQ(seen["Private"].enabled, trailingSlash);
        EXPECT_TRUE(seen["Public"].enabled);
    }
    EXPECT_TRUE(asserts.reports().empty());
}

TEST_F(QtPanels, RejectedPanelsAreCancelled) {
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::Off);
    // reject() ends the dialog with Rejected, which finish() turns into the cancel response.
    whenPanelLists({"Public"}, [](QFileDialog& dialog, const auto&) { dialog.reject(); });
    std::string chosen = "stale";
    EXPECT_EQ(getOpenFolderDialog(dir.path(), chosen, nullptr, {}), PlatformDialogResult::Cancelled);
    EXPECT_EQ(chosen, "");

    // The same for a file panel, and an unexpected result code is a failure.
    Quarn::Test::WriteFile(dir / "picture.png", "x");
    // 7 is neither Accepted nor Rejected, so finish() passes it on unchanged and the file function
    // reports a failure.
    whenPanelLists({"picture.png"}, [](QFileDialog& dialog, const auto&) { static_cast<QDialog&>(dialog).done(7); });
    EXPECT_EQ(getSelectOpenFileDialog(dir.path(), chosen, {"*.png"}, nullptr), PlatformDialogResult::Failed);
}

// Gives one path, "<dir>/report.csv", and expects it to arrive split, the folder as the dialog's
// directory and the name as its selection, and to come back whole once accepted. The file does not
// exist, so the dialog has no overwrite question to ask.
TEST_F(QtPanels, SavePanelStartsInTheProposedFolderWithTheProposedName) {
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::Off);
    std::string shownFolder, shownName;
    whenPanelLists({"Public"}, [&](QFileDialog& dialog, const auto&) {
        shownFolder = dialog.directory().absolutePath().toStdString();
        // selectedFiles() gives full paths, so the name shown is compared with folder and name
        // together.
        const QStringList selected = dialog.selectedFiles();
        shownName = selected.isEmpty() ? "" : selected.front().toStdString();
        static_cast<QDialog&>(dialog).accept();  // QFileDialog::accept, which is protected there
    });
    std::string chosen;
    EXPECT_EQ(getSelectSaveFileDialog(dir / "report.csv", chosen, {"csv"}, nullptr), PlatformDialogResult::Success);
    EXPECT_EQ(shownFolder, dir.path());
    EXPECT_EQ(shownName, dir / "report.csv");
    EXPECT_EQ(chosen, dir / "report.csv");
}

// Pumps the event loop until done() holds, for at most twenty seconds.
bool pumpUntil(const std::function<bool()>& done) {
    // A sheet does not block its caller, so this loop has to run the timer and the dialog. done()
    // is tested before the clock, so a condition that holds in time gives true.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Opens two sheets in turn, one accepted and one lost with its window. Each has to add exactly one
// result to delivered, and the first is also checked for its thread and path.
TEST_F(QtPanels, SheetOnAParentViewAnswersOnTheResultQueueOnce) {
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::Off);
    panelstest::ResultQueue queue;
    std::mutex mutex;
    std::vector<std::pair<std::thread::id, OpenFolderDialogResult>> delivered;
    auto callback = [&](OpenFolderDialogResult&& result) {
        // Runs on the queue's thread, while count() and the checks below read on this one.
        std::lock_guard lock(mutex);
        delivered.emplace_back(std::this_thread::get_id(), std::move(result));
    };
    // Takes the lock itself, so it must not be called while this thread already holds it.
    auto count = [&] {
        std::lock_guard lock(mutex);
        return delivered.size();
    };

    auto window = std::make_unique<QWidget>();
    // A child rather than the window itself, to show that the sheet attaches to view->window().
    auto* view = new QWidget(window.get());
    window->show();
    bool windowModal = false;
    whenPanelLists({"Private", "Public"}, [&](QFileDialog& dialog, const Listing& listing) {
        // Read while the sheet is open, since the dialog is gone when the result is checked.
        windowModal = dialog.windowModality() == Qt::WindowModal && dialog.parentWidget() == window.get();
        EXPECT_FALSE(listing.entries.at("Private").enabled);
        listing.select(dialog, "Public");
        static_cast<QDialog&>(dialog).accept();
    });
    startOpenFolderDialog(queue.handle(), dir.path(), view, callback, {dir / "Private"});
    ASSERT_TRUE(pumpUntil([&] { return count() == 1; }));
    EXPECT_TRUE(windowModal);
    {
        // The scope ends the lock before the second round, which calls count() again.
        std::lock_guard lock(mutex);
        EXPECT_EQ(delivered[0].first, queue.workerId());
        ASSERT_TRUE(delivered[0].second.isOk());
        EXPECT_EQ(delivered[0].second.peekUnchecked(), dir / "Public");
    }

    // A sheet that goes with its window before it ends is a cancel, answered once.
    whenPanelLists({"Public"}, [&](QFileDialog&, const Listing&) { window.reset(); });
    // The callback armed above holds window by reference, so it destroys this new window. The
    // sheet goes as its child, and the destroyed handler in start() gives the cancel.
    window = std::make_unique<QWidget>();
    window->show();
    startOpenFolderDialog(queue.handle(), dir.path(), window.get(), callback, {});
    ASSERT_TRUE(pumpUntil([&] { return count() == 2; }));
    // The result is not checked: this only runs further events, so that a second answer for the
    // same sheet could still show up as a third entry below.
    pumpUntil([] { return QApplication::topLevelWidgets().isEmpty(); });
    std::lock_guard lock(mutex);
    ASSERT_EQ(delivered.size(), 2u);
    ASSERT_FALSE(delivered[1].second.isOk());
    EXPECT_EQ(delivered[1].second.peekErrorUnchecked(), PlatformDialogResult::Cancelled);
}

}  // namespace
