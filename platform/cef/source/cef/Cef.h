#pragma once

// The embedded browser's programming interface as the integration calls it, our own least
// layer: reference counting, strings, rectangles, the numbers callers rely on, the UI and IO
// task threads and the external message loop. cefstandin holds what tests drive and read.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Reference counting. Objects handed to the browser are counted; Release deletes at zero.
class CefBaseRefCounted {
public:
    virtual void AddRef() const = 0;
    virtual bool Release() const = 0;
    virtual bool HasOneRef() const = 0;
    virtual bool HasAtLeastOneRef() const = 0;

protected:
    virtual ~CefBaseRefCounted() = default;
};

// The atomic 32-bit count a counted class keeps.
class CefRefCount {
public:
    void AddRef() const { mCount.fetch_add(1, std::memory_order_relaxed); }
    // True when this was the last reference.
    bool Release() const { return mCount.fetch_sub(1, std::memory_order_acq_rel) == 1; }
    bool HasOneRef() const { return mCount.load(std::memory_order_acquire) == 1; }
    bool HasAtLeastOneRef() const { return mCount.load(std::memory_order_acquire) >= 1; }

private:
    mutable std::atomic<int32_t> mCount{0};
};

// The four operations on a CefRefCount member, for a class deriving from CefBaseRefCounted.
#define IMPLEMENT_REFCOUNTING(ClassName)                                            \
public:                                                                             \
    void AddRef() const override { mRefCount.AddRef(); }                            \
    bool Release() const override {                                                 \
        if (mRefCount.Release()) {                                                  \
            delete static_cast<const ClassName*>(this);                             \
            return true;                                                            \
        }                                                                           \
        return false;                                                               \
    }                                                                               \
    bool HasOneRef() const override { return mRefCount.HasOneRef(); }               \
    bool HasAtLeastOneRef() const override { return mRefCount.HasAtLeastOneRef(); } \
                                                                                    \
private:                                                                            \
    CefRefCount mRefCount

template <class T>
class CefRefPtr {
public:
    CefRefPtr() = default;
    CefRefPtr(std::nullptr_t) {}
    CefRefPtr(T* p) : mPtr(p) {
        if (mPtr != nullptr) mPtr->AddRef();
    }
    CefRefPtr(const CefRefPtr& other) : CefRefPtr(other.mPtr) {}
    template <class U>
    CefRefPtr(const CefRefPtr<U>& other) : CefRefPtr(other.get()) {}
    CefRefPtr(CefRefPtr&& other) noexcept : mPtr(std::exchange(other.mPtr, nullptr)) {}
    ~CefRefPtr() {
        if (mPtr != nullptr) mPtr->Release();
    }
    CefRefPtr& operator=(CefRefPtr other) noexcept {
        std::swap(mPtr, other.mPtr);
        return *this;
    }

    T* get() const { return mPtr; }
    T* operator->() const { return mPtr; }
    T& operator*() const { return *mPtr; }
    explicit operator bool() const { return mPtr != nullptr; }
    friend bool operator==(const CefRefPtr& a, const CefRefPtr& b) { return a.mPtr == b.mPtr; }
    friend bool operator==(const CefRefPtr& a, std::nullptr_t) { return a.mPtr == nullptr; }

private:
    T* mPtr = nullptr;
};

// A UTF-16 string that may be null (never set) as well as empty.
class CefString {
public:
    CefString() = default;
    CefString(const std::string& utf8) { FromString(utf8); }
    CefString(const char* utf8) {
        if (utf8 != nullptr) FromString(utf8);
    }
    CefString(const std::u16string& utf16) : mText(utf16), mNull(false) {}

    // Invalid UTF-8 sequences become U+FFFD.
    void FromString(const std::string& utf8);
    std::string ToString() const;
    std::u16string ToString16() const { return mText; }
    const char16_t* c_str() const { return mText.c_str(); }
    size_t length() const { return mText.size(); }
    bool empty() const { return mText.empty(); }
    bool IsNull() const { return mNull; }
    void clear() {
        mText.clear();
        mNull = true;
    }
    friend bool operator==(const CefString& a, const CefString& b) { return a.mText == b.mText; }
    friend bool operator<(const CefString& a, const CefString& b) { return a.mText < b.mText; }

private:
    std::u16string mText;
    bool mNull = true;
};

struct CefRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    friend bool operator==(const CefRect&, const CefRect&) = default;
};

// The numbers callers rely on.
enum cef_paint_element_type_t { PET_VIEW = 0, PET_POPUP = 1 };
enum cef_event_flags_t : uint32_t {
    EVENTFLAG_NONE = 0,
    EVENTFLAG_CAPS_LOCK_ON = 1 << 0,
    EVENTFLAG_SHIFT_DOWN = 1 << 1,
    EVENTFLAG_CONTROL_DOWN = 1 << 2,
    EVENTFLAG_ALT_DOWN = 1 << 3,
    EVENTFLAG_COMMAND_DOWN = 1 << 7,
};
constexpr uint32_t TT_FORWARD_BACK_FLAG = 0x01000000;
enum cef_errorcode_t { ERR_NONE = 0, ERR_ABORTED = -3 };
enum cef_runtime_style_t { CEF_RUNTIME_STYLE_DEFAULT = 0, CEF_RUNTIME_STYLE_CHROME = 1, CEF_RUNTIME_STYLE_ALLOY = 2 };
enum cef_log_severity_t {
    LOGSEVERITY_DEFAULT = 0,
    LOGSEVERITY_VERBOSE = 1,
    LOGSEVERITY_DEBUG = LOGSEVERITY_VERBOSE,
    LOGSEVERITY_INFO = 2,
    LOGSEVERITY_WARNING = 3,
    LOGSEVERITY_ERROR = 4,
    LOGSEVERITY_FATAL = 5,
    LOGSEVERITY_DISABLE = 99,
};
enum cef_cursor_type_t { CT_POINTER = 0, CT_CROSS = 1, CT_HAND = 2, CT_IBEAM = 3, CT_WAIT = 4, CT_HELP = 5 };
enum cef_termination_status_t {
    TS_ABNORMAL_TERMINATION = 0,
    TS_PROCESS_WAS_KILLED = 1,
    TS_PROCESS_CRASHED = 2,
    TS_PROCESS_OOM = 3,
    TS_LAUNCH_FAILED = 4,
    TS_INTEGRITY_FAILURE = 5,
};
enum cef_scheme_options_t : int {
    CEF_SCHEME_OPTION_NONE = 0,
    CEF_SCHEME_OPTION_STANDARD = 1 << 0,
    CEF_SCHEME_OPTION_LOCAL = 1 << 1,
    CEF_SCHEME_OPTION_DISPLAY_ISOLATED = 1 << 2,
    CEF_SCHEME_OPTION_SECURE = 1 << 3,
    CEF_SCHEME_OPTION_CORS_ENABLED = 1 << 4,
    CEF_SCHEME_OPTION_CSP_BYPASSING = 1 << 5,
    CEF_SCHEME_OPTION_FETCH_ENABLED = 1 << 6,
};
#define CEF_VERSION_MAJOR 128
#define CEF_VERSION_MINOR 4
#define CEF_VERSION_PATCH 13

// Threads and tasks.
enum cef_thread_id_t { TID_UI = 0, TID_IO = 1 };
using CefThreadId = cef_thread_id_t;

class CefTask : public virtual CefBaseRefCounted {
public:
    virtual void Execute() = 0;
};

// Queues the task on the thread; false when the thread does not run.
bool CefPostTask(CefThreadId thread, CefRefPtr<CefTask> task);
bool CefCurrentlyOn(CefThreadId thread);

class CefClient;
class CefCommandLine;
class CefPreferenceRegistrar;
class CefRequestContextHandler;
enum cef_preferences_type_t { CEF_PREFERENCES_TYPE_GLOBAL = 0, CEF_PREFERENCES_TYPE_REQUEST_CONTEXT = 1 };

// The callbacks' defaults other than the pump's are in CefApp.cpp (cef/CefApp.h).
class CefBrowserProcessHandler : public virtual CefBaseRefCounted {
public:
    virtual void OnRegisterCustomPreferences(cef_preferences_type_t type, CefPreferenceRegistrar* registrar);
    // On the UI thread, once the browser's global context exists.
    virtual void OnContextInitialized();
    // Before a renderer, GPU or utility process starts, on the launcher thread.
    virtual void OnBeforeChildProcessLaunch(CefRefPtr<CefCommandLine> commandLine);
    virtual bool OnAlreadyRunningAppRelaunch(CefRefPtr<CefCommandLine> commandLine, const CefString& currentDirectory);
    // From any thread: the browser wants CefDoMessageLoopWork in delayMs.
    virtual void OnScheduleMessagePumpWork(int64_t delayMs) { (void)delayMs; }
    virtual CefRefPtr<CefClient> GetDefaultClient();
    virtual CefRefPtr<CefRequestContextHandler> GetDefaultRequestContextHandler();
};

// The handlers of one browser; the integration's client derives from it.
class CefLifeSpanHandler;
class CefKeyboardHandler;
class CefRenderHandler;
class CefBrowser;
class CefFrame;
class CefProcessMessage;
enum cef_process_id_t : int;
class CefContextMenuHandler;
class CefDisplayHandler;
class CefFocusHandler;
class CefLoadHandler;
class CefRequestHandler;

// Handlers the stand-in never calls; a client hands none of them out.
class CefAudioHandler : public virtual CefBaseRefCounted {};
class CefCommandHandler : public virtual CefBaseRefCounted {};
class CefDialogHandler : public virtual CefBaseRefCounted {};
class CefDownloadHandler : public virtual CefBaseRefCounted {};
class CefDragHandler : public virtual CefBaseRefCounted {};
class CefFindHandler : public virtual CefBaseRefCounted {};
class CefFrameHandler : public virtual CefBaseRefCounted {};
class CefPermissionHandler : public virtual CefBaseRefCounted {};
class CefJSDialogHandler : public virtual CefBaseRefCounted {};
class CefPrintHandler : public virtual CefBaseRefCounted {};

// Every getter gives null by default: no such handler.
class CefClient : public virtual CefBaseRefCounted {
public:
    virtual CefRefPtr<CefAudioHandler> GetAudioHandler();
    virtual CefRefPtr<CefCommandHandler> GetCommandHandler();
    // cef/CefContextMenu.h
    virtual CefRefPtr<CefContextMenuHandler> GetContextMenuHandler();
    virtual CefRefPtr<CefDialogHandler> GetDialogHandler();
    // The page-event handlers (cef/CefPageHandlers.h).
    virtual CefRefPtr<CefDisplayHandler> GetDisplayHandler();
    virtual CefRefPtr<CefDownloadHandler> GetDownloadHandler();
    virtual CefRefPtr<CefDragHandler> GetDragHandler();
    virtual CefRefPtr<CefFindHandler> GetFindHandler();
    virtual CefRefPtr<CefFocusHandler> GetFocusHandler();
    virtual CefRefPtr<CefFrameHandler> GetFrameHandler();
    virtual CefRefPtr<CefPermissionHandler> GetPermissionHandler();
    virtual CefRefPtr<CefJSDialogHandler> GetJSDialogHandler();
    // The key and off-screen render handlers (cef/CefKeyboard.h, cef/CefPageHandlers.h).
    virtual CefRefPtr<CefKeyboardHandler> GetKeyboardHandler();
    // The handler of the browser's creation, popups and close.
    virtual CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler();
    virtual CefRefPtr<CefLoadHandler> GetLoadHandler();
    virtual CefRefPtr<CefPrintHandler> GetPrintHandler();
    virtual CefRefPtr<CefRenderHandler> GetRenderHandler();
    // cef/CefRequestHandler.h
    virtual CefRefPtr<CefRequestHandler> GetRequestHandler();
    // A message from a page's renderer (cef/CefProcessMessage.h), on the UI thread; true when it
    // was handled. The default handles none.
    virtual bool OnProcessMessageReceived(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                          cef_process_id_t sourceProcess, CefRefPtr<CefProcessMessage> message);
};

// One slice of the browser's UI work: runs the UI tasks queued before the call. UI thread only.
void CefDoMessageLoopWork();

namespace cefstandin {

// The current thread becomes the UI thread; queued tasks, the call log, the counts and the test
// pages (cef/CefTestPages.h) are dropped, and the IO thread is started afresh.
void reset();
// Ends the IO thread; queued tasks are dropped.
void shutdown();
// Queues body as a UI task, run at the next loop work.
void postUiTask(std::function<void()> body);
// Told of every UI enqueue, on the enqueuing thread. Null: nobody.
void setBrowserProcessHandler(CefRefPtr<CefBrowserProcessHandler> handler);

struct MessageLoopCall {
    std::thread::id thread;
    std::chrono::steady_clock::time_point time;
};
std::vector<MessageLoopCall> messageLoopCalls();
size_t messageLoopCallCount();
// UI-thread calls made on another thread (counted and refused).
int wrongThreadCalls();

}  // namespace cefstandin
