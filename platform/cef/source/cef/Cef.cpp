/*
 * Runs CEF-style tasks inside the process, without a browser, and converts strings between UTF-8
 * and UTF-16. One State, guarded by one mutex, holds a queue for the UI thread and one for an IO
 * thread. UI tasks wait until CefDoMessageLoopWork() is called on the UI thread, while IO tasks
 * run on a thread that reset() starts and shutdown() ends. Call reset() before posting IO work,
 * from the thread that is to be the UI thread. Tasks and handlers are called with the mutex
 * released, so they may post again.
 */
#include <cef/Cef.h>
#include <cef/CefTestPages.h>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace {

void appendUtf16(std::u16string& out, char32_t c) {
    if (c >= 0x10000) {
        c -= 0x10000;
        // Splits the 20 bits left after the subtraction into two halves. U+1F600 leaves 0xF600,
        // which gives 0xD83D here and 0xDE00 below.
        out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(c));
    }
}

void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        // The lead byte takes the top 4 bits and the next two bytes 6 each: U+20AC becomes E2 82
        // AC.
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

constexpr char32_t kReplacement = 0xFFFD;

using TaskQueue = std::deque<CefRefPtr<CefTask>>;

struct State {
    std::mutex mutex;
    // Starts as the thread that first touches the state; reset() sets it anew.
    std::thread::id uiThread = std::this_thread::get_id();
    TaskQueue uiTasks;
    CefRefPtr<CefBrowserProcessHandler> handler;
    std::vector<cefstandin::MessageLoopCall> calls;
    int wrongThread = 0;

    // The IO thread's queue, guarded by mutex as well.
    TaskQueue ioTasks;
    std::condition_variable ioWake;
    bool ioRunning = false;
    std::thread ioThread;
};

State& state() {
    static State* const s = new State;  // threads may still post at exit
    return *s;
}

void ioLoop() {
    State& s = state();
    std::unique_lock lock(s.mutex);
    while (true) {
        s.ioWake.wait(lock, [&] { return !s.ioRunning || !s.ioTasks.empty(); });
        // Stopping comes before the queue, so tasks still waiting are not run.
        if (!s.ioRunning) return;
        CefRefPtr<CefTask> task = std::move(s.ioTasks.front());
        s.ioTasks.pop_front();
        lock.unlock();
        task->Execute();
        // Released before the lock is taken again, since a task's destructor may post and would
        // deadlock on the mutex.
        task = nullptr;
        lock.lock();
    }
}

void stopIoThread() {
    State& s = state();
    std::thread ending;
    // Declared outside the locked block so that tasks that never ran are destroyed after the mutex
    // is free.
    TaskQueue dropped;
    {
        std::lock_guard lock(s.mutex);
        s.ioRunning = false;
        ending = std::move(s.ioThread);
        dropped.swap(s.ioTasks);
    }
    s.ioWake.notify_all();
    // Joined without the mutex, which ioLoop() needs in order to see the flag and leave. A task
    // already running is waited for. The IO thread must not get here, as it would join itself.
    if (ending.joinable()) ending.join();
}

}  // namespace

void CefString::FromString(const std::string& utf8) {
    mText.clear();
    mNull = false;
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    const size_t n = utf8.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char lead = p[i];
        int extra = lead < 0x80             ? 0
                    : (lead & 0xE0) == 0xC0 ? 1
                    : (lead & 0xF0) == 0xE0 ? 2
                    : (lead & 0xF8) == 0xF0 ? 3
                                            : -1;
        // Rejects a byte that cannot lead a sequence and a sequence cut off by the end of the
        // text. With extra 0 the bound becomes n + 1, so a plain byte always passes.
        if (extra < 0 || i + static_cast<size_t>(extra) >= n + (extra == 0 ? 1 : 0)) {
            appendUtf16(mText, kReplacement);
            ++i;
            continue;
        }
        // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for 1, 2 or 3 further bytes.
        char32_t c = extra == 0 ? lead : lead & (0x3F >> extra);
        bool ok = true;
        for (int k = 1; k <= extra; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            c = (c << 6) | (p[i + k] & 0x3F);
        }
        static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        // kMin refuses overlong forms. C0 80 decodes to 0, below 0x80, and since one byte is
        // skipped per failure it yields two replacement characters.
        if (!ok || c < kMin[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            appendUtf16(mText, kReplacement);
            ++i;
            continue;
        }
        appendUtf16(mText, c);
        i += static_cast<size_t>(extra) + 1;
    }
}

std::string CefString::ToString() const {
    std::string out;
    for (size_t i = 0; i < mText.size(); ++i) {
        char32_t c = mText[i];
        // Joins a high surrogate with the low one after it: D83D DE00 gives 0x10000 + 0xF400 +
        // 0x200 = 0x1F600. A surrogate without its partner becomes U+FFFD.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < mText.size() && mText[i + 1] >= 0xDC00 && mText[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (mText[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = kReplacement;
        }
        appendUtf8(out, c);
    }
    return out;
}

CefRefPtr<CefAudioHandler> CefClient::GetAudioHandler() { return nullptr; }
CefRefPtr<CefCommandHandler> CefClient::GetCommandHandler() { return nullptr; }
CefRefPtr<CefDialogHandler> CefClient::GetDialogHandler() { return nullptr; }
CefRefPtr<CefDownloadHandler> CefClient::GetDownloadHandler() { return nullptr; }
CefRefPtr<CefDragHandler> CefClient::GetDragHandler() { return nullptr; }
CefRefPtr<CefFindHandler> CefClient::GetFindHandler() { return nullptr; }
CefRefPtr<CefFrameHandler> CefClient::GetFrameHandler() { return nullptr; }
CefRefPtr<CefPermissionHandler> CefClient::GetPermissionHandler() { return nullptr; }
CefRefPtr<CefJSDialogHandler> CefClient::GetJSDialogHandler() { return nullptr; }
CefRefPtr<CefPrintHandler> CefClient::GetPrintHandler() { return nullptr; }

bool CefCurrentlyOn(CefThreadId thread) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (thread == TID_UI) return std::this_thread::get_id() == s.uiThread;
    // Every id other than TID_UI is taken as the IO thread. While stopIoThread() joins, the handle
    // has been moved out, so a task finishing there gets false.
    return s.ioThread.joinable() && std::this_thread::get_id() == s.ioThread.get_id();
}

bool CefPostTask(CefThreadId thread, CefRefPtr<CefTask> task) {
    if (!task) return false;
    State& s = state();
    if (thread == TID_IO) {
        {
            std::lock_guard lock(s.mutex);
            // IO work is refused before the first reset() and after shutdown(); UI work is always
            // queued.
            if (!s.ioRunning) return false;
            s.ioTasks.push_back(std::move(task));
        }
        s.ioWake.notify_one();
        return true;
    }
    CefRefPtr<CefBrowserProcessHandler> handler;
    {
        std::lock_guard lock(s.mutex);
        s.uiTasks.push_back(std::move(task));
        // Copied under the lock and called after it, so the handler may itself post a task and
        // stays alive if it is replaced meanwhile.
        handler = s.handler;
    }
    // As the browser does: each UI enqueue asks for a pump call, on the enqueuing thread.
    if (handler) handler->OnScheduleMessagePumpWork(0);
    return true;
}

void CefDoMessageLoopWork() {
    State& s = state();
    TaskQueue tasks;
    {
        std::lock_guard lock(s.mutex);
        if (std::this_thread::get_id() != s.uiThread) {
            // A call from another thread is counted and runs nothing; the tasks stay queued for
            // the UI thread.
            ++s.wrongThread;
            return;
        }
        s.calls.push_back({std::this_thread::get_id(), std::chrono::steady_clock::now()});
        // Takes only what is queued now. A task posted by a running task waits for the next call,
        // so one that reposts itself cannot keep this loop going.
        tasks.swap(s.uiTasks);
    }
    for (auto& task : tasks) {
        task->Execute();
        task = nullptr;
    }
}

namespace cefstandin {

void reset() {
    // Must come first: assigning a new thread over one still joinable ends the program.
    stopIoThread();
    State& s = state();
    TaskQueue dropped;
    CefRefPtr<CefBrowserProcessHandler> handler;
    {
        std::lock_guard lock(s.mutex);
        s.uiThread = std::this_thread::get_id();
        dropped.swap(s.uiTasks);
        // Moved to a local so that the handler, like the dropped tasks, is released after the
        // mutex.
        handler = std::move(s.handler);
        s.handler = nullptr;
        s.calls.clear();
        s.wrongThread = 0;
        s.ioRunning = true;
        // The new thread blocks on the mutex until this block ends, so it sees the state fully
        // reset.
        s.ioThread = std::thread(ioLoop);
    }
    clearTestPages();
}

// Leaves the UI queue, the handler and the recorded calls in place.
void shutdown() { stopIoThread(); }

namespace {
class FunctionTask : public CefTask {
public:
    explicit FunctionTask(std::function<void()> body) : mBody(std::move(body)) {}
    void Execute() override { mBody(); }

private:
    std::function<void()> mBody;
    IMPLEMENT_REFCOUNTING(FunctionTask);
};
}  // namespace

void postUiTask(std::function<void()> body) { CefPostTask(TID_UI, new FunctionTask(std::move(body))); }

void setBrowserProcessHandler(CefRefPtr<CefBrowserProcessHandler> handler) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // The old handler ends up in the parameter, which is destroyed after the lock guard.
    std::swap(s.handler, handler);
}

std::vector<MessageLoopCall> messageLoopCalls() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.calls;
}

size_t messageLoopCallCount() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.calls.size();
}

int wrongThreadCalls() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.wrongThread;
}

}  // namespace cefstandin
