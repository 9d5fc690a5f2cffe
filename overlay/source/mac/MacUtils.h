#pragma once

// What the overlay needs of the operating system, in one place: system-log output, a counting
// semaphore with time-outs, the home folder, the path of the running executable or of a loaded
// image, a TGA writer for texture dumps, and saving and restoring the keyboard's input source.
// None of them logs; each reports by its result.

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace Ambrel::Mac {

// The message, formatted, to the system log (syslog) at notice and at error level.
void LogMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A counting semaphore any threads may share. Timed waits run on the monotonic clock, so a
// change of the wall clock neither shortens nor stretches them.
class Semaphore {
public:
    explicit Semaphore(int32_t initialCount = 0);
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    bool IsValid() const { return mError == 0; }
    // One more count; wakes every waiter, and each one that finds the count positive takes one.
    void Signal();
    // Until the count is positive, then takes one.
    void Wait();
    // The same for at most the milliseconds: false, with the count unchanged, when they run out.
    bool Wait(uint32_t milliseconds);
    // In a forked child: the waiters are the parent's threads, and one of them may hold the lock.
    // The semaphore is left unused from then on, and never destroyed (the destruction would wait
    // for those waiters).
    void AbandonAfterFork();
    // In a forked child, for a semaphore that stays in use there: its mutex and condition are
    // made anew (a thread of the parent may have held the one or waited on the other), with the
    // count given; the old ones are never destroyed.
    void ResetAfterFork(int32_t count);

private:
    int32_t mCount;  // guarded by mMutex
    int32_t mError;  // non-zero when the mutex or the condition could not be made
    bool mHasMutex = false;
    bool mHasCondition = false;
    pthread_mutex_t mMutex;
    pthread_cond_t mCondition;
};

// The user's home folder into the buffer: HOME when it fits and names a folder (a HOME that does
// not fit fails at once), else the password database's home of the user. 0, or -1 on failure.
int GetHomeDirectory(char* buffer, size_t size);

// With a null address the running executable (/proc/self/exe), else the file of the loaded image
// that holds the address. True when found and shorter than size (then copied, terminated).
bool GetModuleFileName(const void* address, char* buffer, size_t size);

// The overlay's log folder under the home folder given ($XDG_DATA_HOME/Ambrel/Logs), its missing
// folders made, each 0700 (writing into it tells what failed).
std::string MakeLogFolder(const char* home);

// Writes an uncompressed 32-bit TGA (first row at the top) of width x height pixels, 4 bytes each,
// unchanged. With overwrite false an existing path (or one that cannot be examined) is left
// alone. The file is written beside itself and renamed into place; failures are silent.
void SaveRawRGBAToTGA(const char* path, uint32_t width, uint32_t height, const void* pixels, bool overwrite);

// The 32-bit hash of a text: 1537, then h = 2 * (h + 31 * c) for each byte as a signed 8-bit
// value, wrapping. -1 for null.
int32_t GetHashCode(const char* text);

// The keyboard's input sources are the XKB groups of the X server; one is named by the hash of
// its name (at most 255 bytes of it). -1 stands for none.
// The hash of the selected group, -1 without X or for an unnamed group.
int32_t CurrentInputSource();
// Selects the first group whose name hashes to the value. False for -1, without X, or when no
// group matches.
bool SetInputSource(int32_t hash);

}  // namespace Ambrel::Mac
