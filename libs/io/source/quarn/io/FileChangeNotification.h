// A directory watcher that polls: a snapshot of names, modification times and sizes is compared
// with the disk a little at a time, and files that appeared, disappeared or changed are reported.
#pragma once

#include <quarn/io/FSEntry.h>
#include <quarn/io/PathString.h>
#include <quarn/thread/Runnable.h>
#include <quarn/thread/Thread.h>

#include <atomic>
#include <cstdint>

namespace Quarn::IO {

class FileChangeNotification : public Thread::IRunnable {
public:
    enum Options : uint32_t {
        kOptionRecursive = 1,  // subdirectories are taken into the snapshot
        kOptionThread = 4,     // a thread of its own polls
    };

    // parentPath ends in '/'; flags are those of FSEntryChange, every bit set so far.
    using ChangeCallback = void (*)(FileChangeNotification* watcher, const wchar_t* parentPath, const wchar_t* name,
                                    uint32_t flags, uint64_t context);

    // A null allocator means the library allocator.
    explicit FileChangeNotification(Allocator::ICoreAllocator* allocator = nullptr);
    ~FileChangeNotification() override;
    FileChangeNotification(const FileChangeNotification&) = delete;
    FileChangeNotification& operator=(const FileChangeNotification&) = delete;

    // The polling thread's body: polls of 100 ms every 3 seconds while running.
    intptr_t Run(void* context = nullptr) override;
    // Ignored while started; the snapshot is dropped (Start builds it again).
    virtual void SetAllocator(Allocator::ICoreAllocator* allocator);

    bool Init();
    bool Shutdown();

    const wchar_t* GetDirectory() const { return mDirectory; }
    // false while started, or for a path that does not fit or convert.
    bool SetDirectory(const wchar_t* path);
    bool SetDirectory(const char* path);
    // Not synchronised with a running poll: set it before Start.
    void SetCallback(ChangeCallback callback, uint64_t context);
    // The filter is kept for callers only.
    uint32_t GetChangeFilter() const { return mnChangeFilter; }
    bool SetChangeFilter(uint32_t filter);
    uint32_t GetOptions() const { return mnOptions; }
    bool SetOptions(uint32_t options);

    // Takes the snapshot (and starts the thread with kOptionThread); false when the directory does
    // not exist.
    bool Start();
    // Ends the thread, waiting for it; the snapshot is kept.
    bool Stop();
    bool IsStarted() const { return mbStarted.load(std::memory_order_acquire); }

    // Compares part of the snapshot with the disk within a budget of processor time (ms), goes on
    // where the previous poll stopped and reports what changed. Does nothing while another poll
    // runs. The callback must not poll.
    void Poll(uint32_t budgetMilliseconds);
    void Notify(const wchar_t* parentPath, const wchar_t* name, uint32_t flags);

protected:
    // Levels a path is assembled from: the watched directory and 31 below it.
    static constexpr int kMaxLevels = 32;

    void Snapshot(FSEntry* entry);
    // true when the deadline stopped the walk.
    bool Scan(FSEntry* directory, uint32_t deadline, bool resumed);
    // The entry's path into mPath (a directory's ends in '/'); false when it does not fit.
    bool FormPath(const FSEntry* entry);
    // Depth below the root (the root is 0).
    static int DepthOf(const FSEntry* entry);
    // A new entry named name in directory, or null when its path would not fit or lie too deep.
    FSEntry* NewChild(FSEntry* directory, const wchar_t* name, size_t nameLength, bool isDirectory);
    void MarkChanged(FSEntry* entry, uint16_t flags);
    void ReportChanges();
    void StopThread();

    bool mbInitialised = false;
    Allocator::ICoreAllocator* mpAllocator;
    wchar_t mDirectory[kMaxPathLength] = {};
    uint32_t mnChangeFilter = 0;
    uint32_t mnOptions = kOptionThread;
    ChangeCallback mpCallback = nullptr;
    uint64_t mnCallbackContext = 0;
    std::atomic<int32_t> mnPollFlag{0};
    Thread::Thread mThread;
    std::atomic<bool> mbRunning{false};
    std::atomic<bool> mbStarted{false};
    bool mbThreadBegun = false;  // a thread was begun and not yet waited for
    FSEntry mRoot;
    FSEntry* mpWalkPosition = nullptr;  // the poll flag's holder only
    FSEntrySet mChanged;                // the poll flag's holder only
    // Paths are assembled here, not on the polling thread's small stack.
    wchar_t mPath[kMaxPathLength] = {};
};

}  // namespace Quarn::IO
