#pragma once

// The streams the binary archives read and write through. The archives touch a
// stream only through its buffer, so each thread keeps one reading and one
// writing stream and points them at the bytes of each use: making a stream
// costs more than reading or writing the few hundred bytes of most records.

#include <cstddef>
#include <istream>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

namespace vel::serialization::detail {

// Reads a string in place, with no copy.
class StringViewBuf : public std::streambuf {
public:
    explicit StringViewBuf(std::string_view bytes = {}) { reset(bytes); }
    void reset(std::string_view bytes) {
        char* begin = const_cast<char*>(bytes.data());
        setg(begin, begin, begin + bytes.size());
    }
};

// Appends what is written to a string.
class StringAppendBuf : public std::streambuf {
public:
    void reset(std::string* text) { mText = text; }

protected:
    std::streamsize xsputn(const char* bytes, std::streamsize count) override {
        mText->append(bytes, static_cast<std::size_t>(count));
        return count;
    }
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        mText->push_back(traits_type::to_char_type(c));
        return c;
    }

private:
    std::string* mText = nullptr;
};

// Set once the thread's streams are destroyed at its exit (a flag with no destructor stays readable).
inline bool& threadStreamsGone() {
    thread_local bool gone = false;
    return gone;
}

struct ThreadStreams {
    StringViewBuf inBuffer;
    std::istream in{&inBuffer};
    bool inBusy = false;
    StringAppendBuf outBuffer;
    std::ostream out{&outBuffer};
    bool outBusy = false;
    ThreadStreams() = default;
    ThreadStreams(const ThreadStreams&) = delete;
    ThreadStreams& operator=(const ThreadStreams&) = delete;
    ~ThreadStreams() { threadStreamsGone() = true; }
};

// The thread's streams; null once they are gone.
inline ThreadStreams* threadStreams() {
    if (threadStreamsGone()) return nullptr;
    thread_local ThreadStreams streams;
    return &streams;
}

// body(std::istream&) reads bytes in place. A read nested in another on the same thread, or one
// after the thread's streams are gone, makes a stream of its own.
template <class Body>
void readFrom(std::string_view bytes, Body&& body) {
    ThreadStreams* const streams = threadStreams();
    if (streams == nullptr || streams->inBusy) {
        StringViewBuf buffer(bytes);
        std::istream in(&buffer);
        body(in);
        return;
    }
    struct Release {
        ThreadStreams& held;
        ~Release() {
            held.inBuffer.reset({});
            held.inBusy = false;
        }
    } release{*streams};
    streams->inBusy = true;
    streams->inBuffer.reset(bytes);
    streams->in.clear();
    body(streams->in);
}

// body(std::ostream&) appends to text; nested writes as nested reads.
template <class Body>
void writeTo(std::string& text, Body&& body) {
    ThreadStreams* const streams = threadStreams();
    if (streams == nullptr || streams->outBusy) {
        StringAppendBuf buffer;
        buffer.reset(&text);
        std::ostream out(&buffer);
        body(out);
        return;
    }
    struct Release {
        ThreadStreams& held;
        ~Release() {
            held.outBuffer.reset(nullptr);
            held.outBusy = false;
        }
    } release{*streams};
    streams->outBusy = true;
    streams->outBuffer.reset(&text);
    streams->out.clear();
    body(streams->out);
}

}  // namespace vel::serialization::detail
