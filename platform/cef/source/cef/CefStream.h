#pragma once

// Streams the browser reads: a reader over a handler the application supplies.

#include <cef/Cef.h>

#include <cstddef>
#include <cstdint>

// Supplied by the application; called on the thread that reads the stream.
class CefReadHandler : public virtual CefBaseRefCounted {
public:
    // Reads up to size * n bytes; the number of whole items read.
    virtual size_t Read(void* ptr, size_t size, size_t n) = 0;
    // whence: SEEK_SET, SEEK_CUR or SEEK_END. 0 on success.
    virtual int Seek(int64_t offset, int whence) = 0;
    virtual int64_t Tell() = 0;
    // Non-zero at the end.
    virtual int Eof() = 0;
    // True when reads may block, so the browser keeps them off its UI and IO threads.
    virtual bool MayBlock() = 0;
};

class CefStreamReader : public virtual CefBaseRefCounted {
public:
    // Null for a null handler.
    static CefRefPtr<CefStreamReader> CreateForHandler(CefRefPtr<CefReadHandler> handler);

    virtual size_t Read(void* ptr, size_t size, size_t n) = 0;
    virtual int Seek(int64_t offset, int whence) = 0;
    virtual int64_t Tell() = 0;
    virtual int Eof() = 0;
    virtual bool MayBlock() = 0;
};
