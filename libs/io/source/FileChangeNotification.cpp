#include <quarn/io/FileChangeNotification.h>

#include <quarn/io/DirectoryIterator.h>
#include <quarn/io/DirectoryOperations.h>
#include <quarn/io/FileOperations.h>
#include <quarn/io/IOSetup.h>
#include <quarn/stdc/StringConvert.h>
#include <quarn/thread/ThreadTime.h>

#include <ctime>
#include <cwchar>

namespace Quarn::IO {
namespace {

constexpr uint64_t kMaxListed = 1048576;
constexpr uint32_t kThreadBudgetMs = 100;
constexpr size_t kThreadStackSize = 32768;

// Processor time of the process in milliseconds, as a 32-bit number that wraps.
uint32_t ProcessorMilliseconds() {
    return static_cast<uint32_t>(static_cast<uint64_t>(clock()) * 1000u / CLOCKS_PER_SEC);
}

bool DeadlineReached(uint32_t deadline) { return static_cast<int32_t>(ProcessorMilliseconds() - deadline) >= 0; }

// Modification time and size; 0 for both when the file cannot be examined.
void ReadTimeAndSize(const wchar_t* path, int64_t& time, uint64_t& size) {
    FileInfo info;
    if (File::GetInfo(path, info)) {
        time = info.mModificationTime;
        size = info.mSize;
    } else {
        time = 0;
        size = 0;
    }
}

// Adds a reference to the entry when the set takes it.
bool InsertReference(FSEntrySet& set, FSEntry* entry) {
    if (!set.insert(entry).second) return false;
    entry->AddRef();
    return true;
}

size_t WithoutTrailingSeparator(const wchar_t* name, size_t length) {
    return length && name[length - 1] == L'/' ? length - 1 : length;
}

}  // namespace

FileChangeNotification::FileChangeNotification(Allocator::ICoreAllocator* allocator)
    : mpAllocator(allocator ? allocator : IO::GetAllocator()),
      mRoot(mpAllocator),
      mChanged(FSEntryAllocator(mpAllocator)) {
    mRoot.mbIsDirectory = true;
}

FileChangeNotification::~FileChangeNotification() {
    if (IsStarted()) Stop();
    StopThread();
    ReleaseEntries(mChanged);
    mRoot.ReleaseChildren();
}

void FileChangeNotification::SetAllocator(Allocator::ICoreAllocator* allocator) {
    if (IsStarted()) return;  // the snapshot may be in a poll
    if (!allocator) allocator = IO::GetAllocator();
    ReleaseEntries(mChanged);
    mChanged.reset();
    mChanged.get_allocator().set(allocator);
    mRoot.SetAllocator(allocator);
    mpWalkPosition = nullptr;
    mpAllocator = allocator;
}

bool FileChangeNotification::Init() {
    mbInitialised = true;
    return true;
}

bool FileChangeNotification::Shutdown() {
    const bool was = mbInitialised;
    mbInitialised = false;
    if (was) Stop();
    return was;
}

bool FileChangeNotification::SetDirectory(const wchar_t* path) {
    if (IsStarted() || !path) return false;
    // Cut, the path would name another directory.
    const size_t n = std::wcslen(path);
    if (n >= kMaxPathLength) return false;
    std::wmemcpy(mDirectory, path, n);
    mDirectory[n] = 0;
    return true;
}

bool FileChangeNotification::SetDirectory(const char* path) {
    if (IsStarted() || !path) return false;
    wchar_t wide[kMaxPathLength];
    const int n = Quarn::StdC::Strlcpy(wide, path, kMaxPathLength);
    // A path that does not convert or fit would name another directory.
    if (n < 0 || static_cast<size_t>(n) >= kMaxPathLength) return false;
    return SetDirectory(wide);
}

void FileChangeNotification::SetCallback(ChangeCallback callback, uint64_t context) {
    mpCallback = callback;
    mnCallbackContext = context;
}

bool FileChangeNotification::SetChangeFilter(uint32_t filter) {
    if (IsStarted()) return false;
    mnChangeFilter = filter;
    return true;
}

bool FileChangeNotification::SetOptions(uint32_t options) {
    if (IsStarted()) return false;
    mnOptions = options;
    return true;
}

bool FileChangeNotification::Start() {
    if (IsStarted()) return true;
    if (!mpAllocator) SetAllocator(IO::GetAllocator());
    if (!Directory::Exists(mDirectory)) return false;

    // A poll still running on another thread keeps its snapshot until it ends.
    int32_t idle = 0;
    while (!mnPollFlag.compare_exchange_weak(idle, 1, std::memory_order_acquire)) {
        idle = 0;
        Thread::ThreadSleep(Thread::kTimeoutYield);
    }
    ReleaseEntries(mChanged);
    mRoot.ReleaseChildren();
    const size_t n = std::wcslen(mDirectory);
    mRoot.SetName(mDirectory, mDirectory + WithoutTrailingSeparator(mDirectory, n));
    mRoot.mbIsDirectory = true;
    Snapshot(&mRoot);
    mpWalkPosition = nullptr;
    mnPollFlag.store(0, std::memory_order_release);
    mbStarted.store(true, std::memory_order_release);

    if (mnOptions & kOptionThread) {
        mbRunning.store(true, std::memory_order_release);
        Thread::ThreadParameters parameters;
        parameters.mnStackSize = kThreadStackSize;
        mbThreadBegun = mThread.Begin(static_cast<Thread::IRunnable*>(this), nullptr, &parameters,
                                      Thread::Thread::GetGlobalRunnableClassUserWrapper()) != Thread::kThreadIdInvalid;
        if (!mbThreadBegun) mbRunning.store(false, std::memory_order_release);
    }
    return true;
}

void FileChangeNotification::StopThread() {
    // Also a thread that has not yet begun to run: it would otherwise poll on after Stop.
    if (!mbThreadBegun) return;
    mbRunning.store(false, std::memory_order_release);
    mThread.WaitForEnd(Thread::kTimeoutNone);
    mbThreadBegun = false;
}

bool FileChangeNotification::Stop() {
    if (IsStarted()) {
        mbStarted.store(false, std::memory_order_release);
        StopThread();
    }
    return true;
}

intptr_t FileChangeNotification::Run(void*) {
    while (mbRunning.load(std::memory_order_acquire)) {
        Poll(kThreadBudgetMs);
        if (!mbRunning.load(std::memory_order_acquire)) break;
        Thread::ThreadSleep(Thread::ThreadTime(3, 0));
    }
    return 0;
}

int FileChangeNotification::DepthOf(const FSEntry* entry) {
    int depth = 0;
    for (const FSEntry* e = entry->mpParent; e; e = e->mpParent) ++depth;
    return depth;
}

bool FileChangeNotification::FormPath(const FSEntry* entry) {
    const FSEntry* chain[kMaxLevels];
    int levels = 0;
    for (const FSEntry* e = entry; e; e = e->mpParent) {
        if (levels == kMaxLevels) return false;
        chain[levels++] = e;
    }
    size_t length = 0;
    for (int i = levels - 1; i >= 0; --i) {
        const FSEntry* e = chain[i];
        const size_t n = e->mName.size();
        const size_t separator = e->mbIsDirectory ? 1 : 0;
        if (length + n + separator >= kMaxPathLength) return false;  // never cut: that names another file
        std::wmemcpy(mPath + length, e->mName.c_str(), n);
        length += n;
        if (separator) mPath[length++] = L'/';
    }
    mPath[length] = 0;
    return true;
}

FSEntry* FileChangeNotification::NewChild(FSEntry* directory, const wchar_t* name, size_t nameLength,
                                          bool isDirectory) {
    if (DepthOf(directory) + 1 >= kMaxLevels) return nullptr;
    FSEntry* child = FSEntry::Create(mpAllocator);
    child->SetName(name, name + nameLength);
    child->mbIsDirectory = isDirectory;
    child->mpParent = directory;
    if (!FormPath(child)) {
        child->Release();
        return nullptr;
    }
    return child;
}

void FileChangeNotification::Snapshot(FSEntry* entry) {
    entry->mnFlags = 0;
    if (!entry->mbIsDirectory) {
        if (FormPath(entry)) ReadTimeAndSize(mPath, entry->mModificationTime, entry->mSize);
        return;
    }
    entry->mModificationTime = 0;
    entry->mSize = 0;
    if (!FormPath(entry)) return;
    DirectoryIterator iterator;
    DirectoryIterator::EntryList list(mpAllocator);
    const int filter = kEntryKindFile | ((mnOptions & kOptionRecursive) ? int(kEntryKindDirectory) : 0);
    iterator.Read(mPath, list, nullptr, filter, kMaxListed, true);
    for (DirectoryIterator::Entry& listed : list) {
        const bool isDirectory = listed.mType == kEntryKindDirectory;
        const size_t n =
                isDirectory ? WithoutTrailingSeparator(listed.mName.c_str(), listed.mName.size()) : listed.mName.size();
        FSEntry* child = NewChild(entry, listed.mName.c_str(), n, isDirectory);
        if (!child) continue;  // its path would not fit
        Snapshot(child);
        if (!entry->InsertChild(child)) child->Release();
    }
    entry->mPosition = entry->mChildren.begin();
}

void FileChangeNotification::MarkChanged(FSEntry* entry, uint16_t flags) {
    entry->mnFlags = static_cast<uint16_t>(entry->mnFlags | flags);
    InsertReference(mChanged, entry);
}

bool FileChangeNotification::Scan(FSEntry* directory, uint32_t deadline, bool resumed) {
    // The directory's files as they are now; each found child takes its name out again.
    FSEntrySet listed{FSEntryAllocator(mpAllocator)};
    if (FormPath(directory)) {
        DirectoryIterator iterator;
        DirectoryIterator::EntryList list(mpAllocator);
        iterator.Read(mPath, list, nullptr, kEntryKindFile, kMaxListed, true);
        for (DirectoryIterator::Entry& e : list) {
            FSEntry* file = FSEntry::Create(mpAllocator);
            file->SetName(e.mName.begin(), e.mName.end());
            file->mpParent = directory;
            file->mModificationTime = e.mModificationTime;
            file->mSize = e.mSize;
            if (!InsertReference(listed, file)) file->Release();
        }
    }

    bool deadlineReached = false;
    FSEntrySet& children = directory->mChildren;
    while (!(directory->mPosition == children.end())) {
        FSEntry* child = *directory->mPosition;
        bool stoppedBelow = false;
        if (child->mbIsDirectory) {
            if (FormPath(child) && Directory::Exists(mPath)) {
                mpWalkPosition = child;
                child->mPosition = child->mChildren.begin();
                // A finished scan moves this directory's position past the child.
                stoppedBelow = Scan(child, deadline, false);
            } else {
                ++directory->mPosition;  // gone: passed over, kept in the snapshot
            }
        } else {
            FSEntrySet::iterator found = listed.find(child);
            if (found == listed.end()) {
                MarkChanged(child, kFSEntryAddedOrRemoved);
                directory->mPosition = directory->EraseChild(directory->mPosition);
            } else {
                uint16_t changes = 0;
                int64_t time = 0;
                uint64_t size = 0;
                if (FormPath(child)) ReadTimeAndSize(mPath, time, size);
                if (time != child->mModificationTime) {
                    changes |= kFSEntryTimeChanged;
                    child->mModificationTime = time;
                }
                if (size != child->mSize) {
                    changes |= kFSEntrySizeChanged;
                    child->mSize = size;
                }
                if (changes) MarkChanged(child, changes);
                FSEntry* entry = *found;
                listed.erase(found);
                entry->Release();
                ++directory->mPosition;
            }
        }
        if (stoppedBelow || DeadlineReached(deadline)) {
            if (!(directory->mPosition == children.end())) {
                // Resumed here by the next poll; new files wait for the end of the directory.
                ReleaseEntries(listed);
                return true;
            }
            deadlineReached = true;
            break;
        }
    }

    for (FSEntry* file : listed) {
        if (!(children.find(file) == children.end())) continue;
        if (DepthOf(directory) + 1 >= kMaxLevels || !FormPath(file)) continue;  // left out, as at the start
        MarkChanged(file, kFSEntryAddedOrRemoved);
        directory->InsertChild(file);
    }
    ReleaseEntries(listed);

    directory->mPosition = children.begin();
    mpWalkPosition = directory->mpParent;
    // A directory resumed by this poll and finished within the budget stays the parent's position,
    // so the next poll scans it once more from its start.
    if (directory->mpParent && (deadlineReached || !resumed)) ++directory->mpParent->mPosition;
    return deadlineReached;
}

void FileChangeNotification::Poll(uint32_t budgetMilliseconds) {
    if (!IsStarted()) return;
    int32_t idle = 0;
    if (!mnPollFlag.compare_exchange_strong(idle, 1, std::memory_order_acquire)) return;
    const uint32_t deadline = ProcessorMilliseconds() + budgetMilliseconds;
    bool resumed = true;
    if (!mpWalkPosition) {
        mpWalkPosition = &mRoot;
        mRoot.mPosition = mRoot.mChildren.begin();
        resumed = false;
    }
    ReleaseEntries(mChanged);
    Scan(mpWalkPosition, deadline, resumed);
    ReportChanges();
    mnPollFlag.store(0, std::memory_order_release);
}

void FileChangeNotification::ReportChanges() {
    for (FSEntry* entry : mChanged) {
        if (!entry->mpParent || !FormPath(entry->mpParent)) continue;
        Notify(mPath, entry->mName.c_str(), entry->mnFlags);
    }
}

void FileChangeNotification::Notify(const wchar_t* parentPath, const wchar_t* name, uint32_t flags) {
    if (mpCallback) mpCallback(this, parentPath, name, flags, mnCallbackContext);
}

}  // namespace Quarn::IO
