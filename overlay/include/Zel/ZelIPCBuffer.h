#pragma once

// A named region of POSIX shared memory that the game and the overlay host both map, with a
// lock. Never throws for system failures: the buffer is then not valid.

#include <cstdint>

class ZelIPCBufferImpl;

class ZelIPCBuffer {
public:
    enum OpenOptions {
        CreateOrOpen = 0,  // create exclusively; open the name when it exists (not created then)
        CreateNew = 1,     // create exclusively; fail when the name exists
        OpenExisting = 2,  // open an existing object; its size is not changed
    };
    enum BufferOptions {
        // Lock with an in-process semaphore only; without it a named semaphore "<name>@LOCK"
        // serves every process.
        LocalLock = 1,
    };

    // name: the shared-memory object's name ("/" is put before it when it has none); size: the
    // bytes to map, aligned up to whole pages. An existing object is mapped at most at its own
    // length, so touching the mapping never reaches past the object.
    ZelIPCBuffer(const char* name, int64_t size, OpenOptions openOptions, int bufferOptions);
    // Unmaps; the creator removes the names.
    ~ZelIPCBuffer();
    ZelIPCBuffer(const ZelIPCBuffer&) = delete;
    ZelIPCBuffer& operator=(const ZelIPCBuffer&) = delete;

    bool IsValid() const;
    bool WasCreated() const;
    int64_t GetSize() const;
    void* GetBaseAddr() const;

    // False, doing nothing, on a buffer that is not valid.
    bool Lock();
    bool Unlock();
    // With LocalLock at most milliseconds; the named semaphore waits without a time-out.
    bool TryLock(int64_t milliseconds);

    // Removes the object's name while it still names the object this buffer mapped; every mapping
    // stays. False when the name is gone or names another object now.
    bool RemoveName();

private:
    ZelIPCBufferImpl* mImpl;
};
