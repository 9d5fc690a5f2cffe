/*
 * Reads and edits INI text through mpStream, which is either a caller's stream or the object's own
 * mFile. Entry calls build an index from lowercased section names to the byte offsets of their
 * header lines, opening the file where needed, then seek to a header and scan line by line.
 * mEncoding, set in Open, selects how ReadLine decodes and EncodeText encodes. A write appends at
 * the end of the file or rewrites it around one line; a rewrite moves offsets, so it drops the
 * index. Calls finish with CloseUnlessKeepOpen, which drops the file and the index together unless
 * KeepOpen is set.
 */
#include <quarn/io/FileOperations.h>
#include <quarn/io/FormattedAppend.h>
#include <quarn/io/IniFile.h>
#include <quarn/stdc/Printf.h>
#include <quarn/stdc/Scanf.h>
#include <quarn/stdc/String.h>
#include <quarn/stdc/StringConvert.h>
#include <quarn/thread/ThreadTime.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Quarn::IO {
namespace {

using WString = quarnstl::basic_string<wchar_t>;

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

// Lowers characters up to 255 only, the range tolower accepts here; names with higher characters
// must therefore agree exactly in those. Section and key lookups compare names in this form.
std::wstring Lower(const wchar_t* s, size_t n) {
    std::wstring out(s, n);
    for (auto& c : out)
        if (static_cast<uint32_t>(c) <= 255) c = static_cast<wchar_t>(std::tolower(static_cast<int>(c)));
    return out;
}

std::wstring Lower(const wchar_t* s) { return Lower(s, std::wcslen(s)); }

// Leading blanks removed; returns the offset of the first other character.
size_t SkipBlanks(const WString& line) {
    size_t i = 0;
    while (i < line.size() && IsBlank(line.data()[i])) ++i;
    return i;
}

// Splits an entry line (from offset start) into key and value; false when the line is no entry.
bool SplitEntry(const WString& line, size_t start, std::wstring& key, std::wstring& value) {
    const wchar_t* s = line.c_str();
    size_t n = line.size();
    // The first '=' splits the line, so a value may hold more of them: "name = a = b" gives the
    // key "name" and the value "a = b". A line such as "=x" passes with an empty key, which
    // callers have to expect.
    size_t eq = start;
    while (eq < n && s[eq] != L'=') ++eq;
    if (eq == n) return false;
    size_t keyEnd = eq;
    while (keyEnd > start && IsBlank(s[keyEnd - 1])) --keyEnd;
    size_t vb = eq + 1, ve = n;
    while (vb < ve && IsBlank(s[vb])) ++vb;
    while (ve > vb && IsBlank(s[ve - 1])) --ve;
    key.assign(s + start, keyEnd - start);
    value.assign(s + vb, ve - vb);
    return true;
}

uint32_t Swap32(uint32_t v) { return __builtin_bswap32(v); }
uint16_t Swap16(uint16_t v) { return __builtin_bswap16(v); }

// The plain UTF16 and UTF32 values are handled like their LE forms, as bytes are swapped for the
// BE forms alone; this fits a little-endian host.
bool IsUtf16(int32_t e) { return e == IniFile::UTF16 || e == IniFile::UTF16LE || e == IniFile::UTF16BE; }
bool IsUtf32(int32_t e) { return e == IniFile::UTF32 || e == IniFile::UTF32LE || e == IniFile::UTF32BE; }

// Converts in two passes: the first, without a buffer, yields the length or a negative number for
// text that does not convert, and the second fills the string. Null, empty and inconvertible text
// all come back empty, so a caller that must tell them apart has to look at the source.
template <typename T>
std::wstring ToWide(const T* s) {
    if (!s) return {};
    int n = StdC::Strlcpy(static_cast<wchar_t*>(nullptr), s, 0);
    if (n < 0) return {};
    std::wstring out(static_cast<size_t>(n) + 1, L'\0');
    StdC::Strlcpy(out.data(), s, out.size());
    out.resize(static_cast<size_t>(n));
    return out;
}

template <typename T>
void FromWide(const WString& wide, quarnstl::basic_string<T>& out) {
    out.clear();
    int n = StdC::Strlcpy(static_cast<T*>(nullptr), wide.c_str(), 0, wide.size());
    if (n < 0) return;
    out.resize(static_cast<size_t>(n));
    // The capacity counts the terminator, which lands in the slot the string keeps for its own
    // one.
    StdC::Strlcpy(out.data(), wide.c_str(), static_cast<size_t>(n) + 1, wide.size());
}

bool HasAny(const wchar_t* s, const wchar_t* chars) { return std::wcspbrk(s, chars) != nullptr; }

// True when the names and the value cannot change the file's structure.
bool SafeEntry(const wchar_t* section, const wchar_t* key, const wchar_t* value) {
    // A line break would start a new line in the file, a ']' would end the section name early, and
    // an '=' would end the key early.
    if (HasAny(section, L"\r\n]") || HasAny(key, L"\r\n=")) return false;
    if (value && HasAny(value, L"\r\n")) return false;
    // Leading blanks are skipped when the line is read back, so "  ;x" would come back as a
    // comment and "  [x" as a header. A key of nothing but blanks would read back as empty.
    const wchar_t* k = key;
    while (IsBlank(*k)) ++k;
    return *k != L'[' && *k != L';' && *k != L'\0';
}

// False when a string conversion (%s, %S, %[) has no width.
template <typename T>
bool FormatHasWidths(const T* format) {
    for (const T* p = format; *p; ++p) {
        if (*p != '%') continue;
        ++p;
        if (*p == '%') continue;
        // Digits count as an argument position only when a '$' follows; otherwise the scan returns
        // to read them as the width. In "%2$5s" the 2 is the position and the 5 the width, in
        // "%5s" the 5 is the width.
        const T* digits = p;
        while (*p >= '0' && *p <= '9') ++p;
        if (*p == '$' && p != digits) ++p;
        else p = digits;
        // A suppressed conversion stores nothing, so it needs no width.
        bool suppressed = false;
        if (*p == '*') {
            suppressed = true;
            ++p;
        }
        bool width = false;
        while (*p >= '0' && *p <= '9') {
            width = true;
            ++p;
        }
        // Skips length modifiers. The test for zero comes first because strchr also finds the
        // terminator, and characters from 128 up are replaced so that the narrowing cast cannot
        // turn them into one of the letters.
        while (*p && std::strchr("hljztLqI", static_cast<int>(*p) < 128 ? static_cast<char>(*p) : 'x') &&
               static_cast<uint32_t>(*p) < 128)
            ++p;
        if ((*p == 's' || *p == 'S' || *p == '[') && !width && !suppressed) return false;
        if (*p == '[') {
            ++p;
            // A ']' directly after "[" or "[^" is a member of the set, not its end.
            if (*p == '^') ++p;
            if (*p == ']') ++p;
            while (*p && *p != ']') ++p;
        }
        // The format ended inside a conversion; the loop's own increment would step past the
        // terminator.
        if (!*p) break;
    }
    return true;
}

// A single write may take fewer bytes than offered, so the rest is offered again. An interrupted
// call is repeated, while a result of zero counts as failure and so cannot loop for ever.
bool WriteAll(int fd, const char* data, size_t size) {
    while (size) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

IniFile::IniFile(const char* path, bool keepOpen, Allocator::ICoreAllocator* allocator) {
    Init(keepOpen, allocator);
    SetPath(path);
}

IniFile::IniFile(const char16_t* path, bool keepOpen, Allocator::ICoreAllocator* allocator) {
    Init(keepOpen, allocator);
    SetPath(path);
}

IniFile::IniFile(const wchar_t* path, bool keepOpen, Allocator::ICoreAllocator* allocator) {
    Init(keepOpen, allocator);
    SetPath(path);
}

IniFile::IniFile(IStream* stream, Allocator::ICoreAllocator* allocator) {
    // A caller's stream keeps its index between calls; Close drops that index but leaves the
    // stream itself open.
    Init(true, allocator);
    mpStream = stream;
    if (stream) mWritable = (stream->GetAccessFlags() & kAccessWrite) != 0;
}

void IniFile::Init(bool keepOpen, Allocator::ICoreAllocator* allocator) {
    mKeepOpen = keepOpen;
    mpAllocator = allocator;
}

IniFile::~IniFile() = default;

void IniFile::SetAllocator(Allocator::ICoreAllocator* allocator) { mpAllocator = allocator; }

int IniFile::GetOption(int option) const { return option == KeepOpen ? (mKeepOpen ? 1 : 0) : 0; }

void IniFile::SetOption(int option, int value) {
    if (option == KeepOpen) {
        bool was = mKeepOpen;
        mKeepOpen = value != 0;
        // Turning the option off closes at once what earlier calls left open, instead of waiting
        // for the next call.
        if (was && !mKeepOpen) Close();
    } else if (option == LockTimeout) {
        mLockTimeout = static_cast<uint32_t>(value);
    }
}

const wchar_t* IniFile::GetPath() const { return mPath; }

bool IniFile::SetPath(const wchar_t* path) {
    if (!path || !*path) return false;
    // Cut to fit, the path would name another file.
    const size_t length = std::wcslen(path);
    // The path has to fit twice, as wide characters in mPath and as UTF-8 within the limit of
    // FileStream. A length equal to the capacity is refused too, as the terminator needs a place.
    const int utf8 = StdC::Strlcpy(static_cast<char*>(nullptr), path, 0);
    if (length >= kPathCapacity || utf8 < 0 || static_cast<size_t>(utf8) >= FileStream::kPathCapacity)
        return RefusePath();
    // The index holds offsets into the current file, so the path stays fixed while it is valid.
    // Close lifts this.
    if (mIndexValid && mpStream) return false;
    mpStream = nullptr;
    std::wmemcpy(mPath, path, length + 1);
    if (mFile.GetAccessFlags() == 0) mFile.SetPath(mPath);
    mpStream = &mFile;
    return true;
}

bool IniFile::SetPath(const char16_t* path) {
    if (!path) return false;
    std::wstring wide = ToWide(path);
    // An empty result from a path that is not empty means it did not convert, and the object lets
    // go of its old path. A path that is really empty is refused with the old one kept.
    return wide.empty() && *path ? RefusePath() : SetPath(wide.c_str());
}

bool IniFile::SetPath(const char* path) {
    if (!path) return false;
    std::wstring wide = ToWide(path);
    return wide.empty() && *path ? RefusePath() : SetPath(wide.c_str());
}

// Detaches the stream, so that later calls fail instead of working on the file of an earlier path.
// With a valid index nothing changes. The result is false in both cases, which lets callers return
// it directly.
bool IniFile::RefusePath() {
    if (mIndexValid && mpStream) return false;
    mpStream = nullptr;
    mPath[0] = L'\0';
    return false;
}

IStream* IniFile::GetStream() const { return mpStream; }

bool IniFile::SetStream(IStream* stream) {
    // A new stream takes the place of the old one only while no index is valid. Passing null does
    // not detach an attached stream: it falls through to the refusal below.
    if (stream && !mIndexValid && mpStream) {
        // A caller's stream is never ours to close.
        if (mpStream == &mFile) CloseOwnFile();
        mpStream = nullptr;
    }
    if (mpStream) return false;
    mpStream = stream;
    mPath[0] = L'\0';
    return true;
}

uint32_t IniFile::GrantedAccess() const {
    uint32_t flags = mpStream->GetAccessFlags();
    // Behind a link the handle is open for reading, yet writing is possible because it goes
    // through RewriteOwnFile and not through this handle. A closed file has no flags and is
    // granted nothing.
    if (flags && mpStream == &mFile && mThroughLink) flags |= kAccessWrite;
    return flags;
}

void IniFile::CloseOwnFile() {
    mFile.Close();
    // Belongs to the handle just closed; the next open finds out anew whether a link is at the
    // path.
    mThroughLink = false;
}

bool IniFile::OpenOwnFile(uint32_t access, uint32_t creationDisposition) {
    // Without blocking, so a FIFO or a device at the path is refused instead of waited on.
    if (!(access & kAccessWrite)) return mFile.Open(access, creationDisposition, 0, FileStream::kUsageHintRegularOnly);
    if (mFile.Open(access, creationDisposition, 0, FileStream::kUsageHintRegularOnly | FileStream::kUsageHintNoFollow))
        return true;
    // ELOOP is the error of an open that refuses to follow a link. Other errors are real failures
    // and go back to the retry loop in Open.
    if (mFile.GetState() != ELOOP) return false;
    // A link at the path: what it names is read, and writes replace the link (RewriteOwnFile).
    if (!mFile.Open(kAccessRead, FileStream::kCDOpenExisting, 0, FileStream::kUsageHintRegularOnly)) return false;
    mThroughLink = true;
    return true;
}

// Makes sure the stream has the wanted access and detects the encoding again each time it
// succeeds. A stream that already grants enough is kept as it is.
bool IniFile::Open(int access) {
    if (!mpStream) return false;
    uint32_t needed = static_cast<uint32_t>(access);
    // Writing an entry needs the sections and the old text, so the file has to be readable as
    // well.
    if (needed & kAccessWrite) needed |= kAccessRead;
    uint32_t flags = GrantedAccess();
    if ((flags & needed) == needed) {
        mWritable = (flags & kAccessWrite) != 0;
        mEncoding = DetectEncoding();
        return true;
    }
    // A caller's stream cannot be reopened here with more access.
    if (mpStream != &mFile) return false;
    // Open with less access than asked: reopen with what is needed.
    if (flags) CloseOwnFile();
    uint32_t cd = (needed & kAccessWrite) ? FileStream::kCDOpenAlways : FileStream::kCDOpenExisting;
    // Times are in milliseconds and the pause grows by 20 each round. With mLockTimeout at 100, a
    // file that stays unavailable is tried twice, with a pause of 40 and then one of 60, before
    // the call fails.
    uint32_t waited = 0, wait = 40;
    while (!OpenOwnFile(needed, cd)) {
        // Waiting helps against a file that is in use, not against one that is absent, so this
        // ends at once.
        if (!File::Exists(mPath)) return false;
        Thread::ThreadSleep(Thread::ThreadTime(wait / 1000, static_cast<int64_t>(wait % 1000) * 1000000));
        waited += wait;
        wait += 20;
        if (waited >= mLockTimeout) return false;
    }
    mWritable = (needed & kAccessWrite) != 0;
    mEncoding = DetectEncoding();
    return true;
}

bool IniFile::Close() {
    if (!mpStream) return true;
    // A caller's stream stays open and loses just its index.
    if (mpStream == &mFile && mFile.GetAccessFlags() != 0) CloseOwnFile();
    mSectionIndex.clear();
    mIndexValid = false;
    return true;
}

void IniFile::CloseUnlessKeepOpen() {
    if (!mKeepOpen) Close();
}

// Guesses the encoding from up to 128 bytes at the current position, first by byte order mark,
// then by where zero bytes fall. Less than two bytes, or a failed read, counts as UTF8.
int IniFile::DetectEncoding() {
    if (!mpStream) return UTF8;
    int64_t position = mpStream->GetPosition();
    uint8_t b[128];
    size_type got = mpStream->Read(b, sizeof b);
    // Callers go on reading from where the stream stood, so the sample must not move it.
    mpStream->SetPosition(position);
    if (got == kSizeError || got < 2) return UTF8;
    size_t n = static_cast<size_t>(got);
    if (b[0] == 0xFF && b[1] == 0xFE) return UTF16LE;
    if (b[0] == 0xFE && b[1] == 0xFF) return UTF16BE;
    if (n >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) return UTF8;
    size_t a = 0, z = 0, ze = 0, zo = 0, l = 0;
    for (size_t i = 0; i < n; ++i) {
        if (b[i] >= 1 && b[i] <= 0x7F) ++a;
        if (b[i] == 0) {
            ++z;
            ++((i & 1) ? zo : ze);
        }
        if (b[i] >= 0xC2 && b[i] <= 0xEF) ++l;
    }
    if (a == n) return UTF8;
    // ASCII text in 128 bytes shows the pattern. UTF-16LE has 64 zeros, all at odd offsets, so zo
    // wins. UTF-32LE has 96, of which 32 are at even and 64 at odd offsets; both exceed 16, and a
    // first byte that is not zero means little-endian.
    if (z > n / 4) {
        if (ze > n / 8 && zo > n / 8) return b[0] == 0 ? UTF32BE : UTF32LE;
        return ze > zo ? UTF16BE : UTF16LE;
    }
    return (l < n / 4 && z >= 21) ? UTF16LE : UTF8;
}

// Reads one line as raw units and leaves the stream at the start of the next. Data comes in
// chunks, so the stream usually runs past the break and is set back to it. The whole run of CR and
// LF units is then consumed, which means blank lines between two lines of text are not reported.
// False means end of data, a failed read or a line that is too long.
template <class Units>
bool IniFile::ReadUnits(unsigned unit, size_t chunk, bool swap, Units& units) {
    using Unit = typename Units::value_type;
    units.clear();
    mLineTooLong = false;
    if (!mpStream) return false;
    // chunk must not exceed this buffer and must be a multiple of unit, or the next chunk would
    // begin in the middle of a character.
    uint8_t buffer[1024];
    auto unitAt = [&](const uint8_t* p) -> uint32_t {
        if (unit == 1) return p[0];
        if (unit == 2) {
            uint16_t v;
            std::memcpy(&v, p, 2);
            return swap ? Swap16(v) : v;
        }
        uint32_t v;
        std::memcpy(&v, p, 4);
        return swap ? Swap32(v) : v;
    };
    auto append = [&](size_t count) {
        // mLineTooLong lets callers tell this failure from the end of the file, where it stays
        // false.
        if (units.size() + count > kMaxLineBytes / unit) {
            units.clear();
            mLineTooLong = true;
            return false;
        }
        if constexpr (sizeof(Unit) == 1) {
            const auto* bytes = reinterpret_cast<const Unit*>(buffer);
            units.append(bytes, bytes + count);
        } else {
            for (size_t j = 0; j < count; ++j) units.push_back(static_cast<Unit>(unitAt(buffer + j * unit)));
        }
        return true;
    };
    int64_t p = mpStream->GetPosition();
    size_type got = mpStream->Read(buffer, chunk);
    // A trailing partial unit is no character.
    if (got == kSizeError || got < unit) return false;
    for (;;) {
        size_t count = static_cast<size_t>(got) / unit;
        for (size_t i = 0; i < count; ++i) {
            uint32_t u = unitAt(buffer + i * unit);
            if (u != 13 && u != 10) continue;
            // With two-byte units, a chunk that began at 100 and a break at index 5 put the stream
            // at 110.
            mpStream->SetPosition(p + static_cast<int64_t>(i * unit));
            uint8_t one[4];
            for (;;) {
                size_type r = mpStream->Read(one, unit);
                if (r == kSizeError || r < unit) break;
                uint32_t v = unitAt(one);
                if (v != 13 && v != 10) {
                    // The unit just read belongs to the next line, so it is given back.
                    mpStream->SetPosition(-static_cast<int64_t>(unit), kPositionCurrent);
                    break;
                }
            }
            return append(i);
        }
        if (!append(count)) return false;
        // The offset of a break is computed from the start of its chunk, so p has to move along
        // with each read.
        p = mpStream->GetPosition();
        got = mpStream->Read(buffer, chunk);
        // The last line counts even when no break ends it.
        if (got == kSizeError || got < unit) return true;
    }
}

bool IniFile::ReadLineUTF8(quarnstl::basic_string<char>& line) {
    line.clear();
    return ReadUnits(1, 64, false, line);
}

bool IniFile::ReadLineUTF16(quarnstl::basic_string<wchar_t>& line) {
    line.clear();
    std::u16string units;
    if (!ReadUnits(2, 256, mEncoding == UTF16BE, units)) return false;
    for (size_t i = 0; i < units.size(); ++i) {
        char32_t u = units[i];
        if (u >= 0xD800 && u < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
            // Joins a surrogate pair: D83D and DE00 give 10000 + F400 + 200 = 1F600, all in hex. A
            // surrogate without its partner is kept as a character of its own.
            u = 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        }
        line.push_back(static_cast<wchar_t>(u));
    }
    return true;
}

bool IniFile::ReadLineUTF32(quarnstl::basic_string<wchar_t>& line) {
    line.clear();
    return ReadUnits(4, 1024, mEncoding == UTF32BE, line);
}

bool IniFile::ReadLine(quarnstl::basic_string<wchar_t>& line) {
    line.clear();
    if (IsUtf16(mEncoding)) return ReadLineUTF16(line);
    if (IsUtf32(mEncoding)) return ReadLineUTF32(line);
    quarnstl::basic_string<char> bytes;
    if (!ReadLineUTF8(bytes)) return false;
    int n = StdC::Strlcpy(static_cast<wchar_t*>(nullptr), bytes.c_str(), 0, bytes.size());
    // A line that does not decode reads as an empty one, so scans go on behind it.
    if (n <= 0) return true;
    line.resize(static_cast<size_t>(n));
    StdC::Strlcpy(line.data(), bytes.c_str(), static_cast<size_t>(n) + 1, bytes.size());
    return true;
}

// Scans the whole file for header lines and records where each section starts. The index becomes
// valid only after a complete scan, so a failure on the way leaves it invalid.
bool IniFile::BuildSectionIndex(int access) {
    mSectionIndex.clear();
    mIndexValid = false;
    if (!mpStream) return false;
    uint32_t flags = GrantedAccess();
    if ((flags & static_cast<uint32_t>(access)) != static_cast<uint32_t>(access) && !Open(access)) return false;
    if (!mpStream->SetPosition(0)) return false;
    WString line;
    for (;;) {
        // Taken before the line is read, so that a later seek lands on the header line itself.
        int64_t p = mpStream->GetPosition();
        if (!ReadLine(line)) break;
        // A byte order mark in front of the first line would hide a header there, because the '['
        // would no longer come first.
        if (p == 0 && line.size() && (line.data()[0] == 0xFEFF || line.data()[0] == 0xFFFE)) line.erase(0, 1);
        size_t s = SkipBlanks(line);
        const wchar_t* t = line.c_str() + s;
        size_t n = line.size() - s;
        if (n < 2 || t[0] != L'[') continue;
        const wchar_t* close = std::wmemchr(t + 1, L']', n - 1);
        // The name needs at least one character: "[a]" has its ']' at distance 2 and passes, "[]"
        // has it at 1 and is skipped. Text behind the ']' is ignored.
        if (!close || close - t < 2) continue;
        std::wstring name(t + 1, close);
        std::wstring lowered = Lower(name.c_str(), name.size());
        // emplace keeps an entry that is already there, so of several headers with the same name
        // the first one counts.
        mSectionIndex.emplace(lowered, p);
        mSectionNames.emplace(lowered, name);
    }
    // The scan stopped before the end of the file; an index of just the sections seen so far would
    // make the others look absent.
    if (mLineTooLong) {
        mSectionIndex.clear();
        return false;
    }
    mIndexValid = true;
    return true;
}

// The lookup behind all ReadEntry forms. Returns the length of the value, with 0 for an entry that
// is present but empty, or -1 when the section or key is not found or the file cannot be read. Of
// duplicate keys the first one wins.
int IniFile::ReadWideNamed(const wchar_t* section, const wchar_t* key, quarnstl::basic_string<wchar_t>& value) {
    if (!mpStream || !section || !*section || !key || !*key) return -1;
    if (!mIndexValid && !BuildSectionIndex(1)) {
        CloseUnlessKeepOpen();
        return -1;
    }
    auto found = mSectionIndex.find(Lower(section));
    std::wstring lowKey = Lower(key);
    WString line;
    // Reading the header line here moves the stream to the first line of the section, since the
    // loop below would take the header as the section's end.
    if (found == mSectionIndex.end() || !mpStream->SetPosition(found->second) || !ReadLine(line)) {
        CloseUnlessKeepOpen();
        return -1;
    }
    std::wstring k, v;
    while (ReadLine(line)) {
        size_t s = SkipBlanks(line);
        if (s == line.size() || line.data()[s] == L';') continue;
        if (line.data()[s] == L'[') break;
        if (!SplitEntry(line, s, k, v)) continue;
        if (Lower(k.c_str(), k.size()) == lowKey) {
            value.assign(v.c_str(), v.c_str() + v.size());
            CloseUnlessKeepOpen();
            return static_cast<int>(v.size());
        }
    }
    CloseUnlessKeepOpen();
    return -1;
}

int IniFile::ReadEntry(const wchar_t* section, const wchar_t* key, quarnstl::basic_string<wchar_t>& value) {
    return ReadWideNamed(section, key, value);
}

int IniFile::ReadEntry(const char16_t* section, const char16_t* key, quarnstl::basic_string<char16_t>& value) {
    WString wide;
    // Null names turn into empty ones, which ReadWideNamed refuses with -1.
    int r = ReadWideNamed(ToWide(section).c_str(), ToWide(key).c_str(), wide);
    if (r < 0) return -1;
    FromWide(wide, value);
    return static_cast<int>(value.size());
}

int IniFile::ReadEntry(const char* section, const char* key, quarnstl::basic_string<char>& value) {
    WString wide;
    int r = ReadWideNamed(ToWide(section).c_str(), ToWide(key).c_str(), wide);
    if (r < 0) return -1;
    FromWide(wide, value);
    return static_cast<int>(value.size());
}

int IniFile::ReadEntry(const wchar_t* section, const wchar_t* key, wchar_t* buffer, size_t capacity) {
    WString value;
    int r = ReadWideNamed(section, key, value);
    // The result is the full length of the value even if the buffer holds less, so a caller can
    // detect a cut value. A null buffer just asks for the length.
    if (r >= 0 && buffer) StdC::Strlcpy(buffer, value.c_str(), capacity);
    return r;
}

int IniFile::ReadEntryFormatted(const wchar_t* section, const wchar_t* key, const wchar_t* format, ...) {
    // Without a width, a string conversion could store more than the caller's buffer holds,
    // whatever the file contains, so such a format is refused before the file is read.
    if (!format || !FormatHasWidths(format)) return -1;
    WString value;
    int r = ReadEntry(section, key, value);
    // An empty value gives 0 at once, while a missing entry is scanned as empty text and returns
    // what the scanner reports for that. The narrower forms below return 0 for a missing entry.
    if (r == 0) return 0;
    va_list args;
    va_start(args, format);
    int result = StdC::Vsscanf(r < 0 ? L"" : value.c_str(), format, args);
    va_end(args);
    return result;
}

int IniFile::ReadEntryFormatted(const char16_t* section, const char16_t* key, const char16_t* format, ...) {
    if (!format || !FormatHasWidths(format)) return -1;
    quarnstl::basic_string<char16_t> value;
    if (ReadEntry(section, key, value) < 0) return 0;
    va_list args;
    va_start(args, format);
    int result = StdC::Vsscanf(value.c_str(), format, args);
    va_end(args);
    return result;
}

int IniFile::ReadEntryFormatted(const char* section, const char* key, const char* format, ...) {
    if (!format || !FormatHasWidths(format)) return -1;
    quarnstl::basic_string<char> value;
    if (ReadEntry(section, key, value) < 0) return 0;
    va_list args;
    va_start(args, format);
    int result = StdC::Vsscanf(value.c_str(), format, args);
    va_end(args);
    return result;
}

// Converts to the encoding of the file without touching the stream, which lets callers find out
// that text does not convert before they change anything.
bool IniFile::EncodeText(const wchar_t* text, size_t count, std::string& bytes) const {
    bytes.clear();
    if (mEncoding == UTF8) {
        // Room for six bytes per wide character and the terminator.
        std::string out(6 * count + 1, '\0');
        int n = StdC::Strlcpy(out.data(), text, out.size(), count);
        if (n < 0) return false;
        bytes.assign(out.data(), static_cast<size_t>(n));
        return true;
    }
    if (IsUtf16(mEncoding)) {
        // A character above FFFF hex takes two units, hence twice the count.
        std::u16string out(2 * count + 1, u'\0');
        int n = StdC::Strlcpy(out.data(), text, out.size(), count);
        if (n < 0) return false;
        for (int i = 0; i < n; ++i) {
            uint16_t u = static_cast<uint16_t>(out[static_cast<size_t>(i)]);
            if (mEncoding == UTF16BE) u = Swap16(u);
            bytes.append(reinterpret_cast<const char*>(&u), 2);
        }
        return true;
    }
    if (IsUtf32(mEncoding)) {
        for (size_t i = 0; i < count; ++i) {
            uint32_t u = static_cast<uint32_t>(text[i]);
            if (mEncoding == UTF32BE) u = Swap32(u);
            bytes.append(reinterpret_cast<const char*>(&u), 4);
        }
        return true;
    }
    return false;
}

bool IniFile::WriteText(const wchar_t* text, size_t count) {
    if (!mpStream || !text) return false;
    std::string bytes;
    if (!EncodeText(text, count, bytes)) return false;
    return mpStream->Write(bytes.data(), bytes.size());
}

// Reads the bytes from offset from up to, but not including, to. Short reads are continued, and
// data that ends early is a failure, because a rewrite based on it would lose text.
bool IniFile::ReadRange(int64_t from, int64_t to, std::string& bytes) {
    bytes.clear();
    if (to < from || !mpStream->SetPosition(from)) return false;
    bytes.resize(static_cast<size_t>(to - from));
    size_t have = 0;
    while (have < bytes.size()) {
        size_type got = mpStream->Read(bytes.data() + have, bytes.size() - have);
        if (got == kSizeError || got == 0) return false;
        have += static_cast<size_t>(got);
    }
    return true;
}

bool IniFile::AppendText(const std::wstring& text) {
    if (!mpStream->SetPosition(0, kPositionEnd)) return false;
    const int64_t before = mpStream->GetPosition();
    if (before < 0) return false;
    // The handle behind a link is open for reading only. The file is rebuilt instead, with the new
    // text at its end and an empty rest.
    if (mpStream == &mFile && mThroughLink) {
        std::string encoded;
        return EncodeText(text.c_str(), text.size(), encoded) && RewriteOwnFile(before, before, encoded);
    }
    if (WriteText(text.c_str(), text.size())) return true;
    // A cut line would read as a value: nothing of a failed append stays.
    mpStream->SetSize(static_cast<size_type>(before));
    return false;
}

// Builds a new file from the bytes before at, the new text and the bytes from restFrom on, then
// renames it over the path. Until the rename the old file is untouched, so a failure on the way
// costs no entry. On success the own file is closed and the index dropped.
bool IniFile::RewriteOwnFile(int64_t at, int64_t restFrom, const std::string& text) {
    int64_t end = static_cast<int64_t>(mpStream->GetSize());
    std::string head, rest;
    if (end < 0 || !ReadRange(0, at, head) || !ReadRange(restFrom, end, rest)) return false;
    char path[kPathCapacity];
    const int length = mFile.GetPath(path, sizeof path);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof path) return false;
    const std::string target(path);
    const size_t slash = target.rfind('/');
    // A short name, so that it fits beside a name of any legal length.
    std::string temp = (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) + ".ini.XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(mFile.GetFileDescriptor(), &st) == 0;
    // The owner and group where this writer may give them (root may; an owner may give a group
    // it is in), then the mode, which a change of owner may have cut.
    if (ok && ::fchown(fd, st.st_uid, st.st_gid) != 0) {
        const int groupOnly = ::fchown(fd, static_cast<uid_t>(-1), st.st_gid);
        (void)groupOnly;
    }
    ok = ok && ::fchmod(fd, st.st_mode & 07777) == 0 && WriteAll(fd, head.data(), head.size()) &&
         WriteAll(fd, text.data(), text.size()) && WriteAll(fd, rest.data(), rest.size()) && ::fsync(fd) == 0;
    // The close comes first in the condition so that the descriptor is released after a failure
    // too; its own error also stops the rename.
    ok = ::close(fd) == 0 && ok;
    // The rename replaces a link at the path, never what it names.
    if (ok) ok = ::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    // The stream still reads the replaced file; reopen lazily on the next call.
    CloseOwnFile();
    mSectionIndex.clear();
    mIndexValid = false;
    return true;
}

// Edits a caller's stream, which has no path to rename over. With size 100, at 40, restFrom 55 and
// 20 new bytes, the tail holds 60 bytes, its first 15 are skipped, and the stream ends at 40 + 20
// + 45 = 105.
bool IniFile::RewriteInPlace(int64_t at, int64_t restFrom, int64_t size, const std::string& text) {
    std::string tail;
    // The tail starts at at, not at restFrom, so that it includes the replaced bytes and can
    // restore them after a failed write.
    if (restFrom < at || restFrom > size || !ReadRange(at, size, tail)) return false;
    const size_t skipped = static_cast<size_t>(restFrom - at);
    if (mpStream->SetPosition(at) && mpStream->Write(text.data(), text.size()) &&
        mpStream->Write(tail.data() + skipped, tail.size() - skipped) &&
        mpStream->SetSize(static_cast<size_type>(mpStream->GetPosition())))
        return true;
    // The old tail fits where it was.
    if (mpStream->SetPosition(at) && mpStream->Write(tail.data(), tail.size()))
        mpStream->SetSize(static_cast<size_type>(size));
    return false;
}

// Finds the place for the entry in four cases: a new file, a new section at the end, a section
// that runs to the end of the file, or a spot inside it, where an old line is replaced or the
// entry goes in before the next header. A null value is written as an empty one.
bool IniFile::WriteEntry(const wchar_t* section, const wchar_t* key, const wchar_t* value) {
    if (!mpStream || !section || !*section || !key || !*key) return false;
    if (!value) value = L"";
    if (!SafeEntry(section, key, value)) return false;
    std::wstring headerText = std::wstring(L"[") + section + L"]\n";
    std::wstring entryText = std::wstring(key) + L" = " + value + L"\n";
    if (!(GrantedAccess() & kAccessWrite)) {
        if (mpStream != &mFile) return false;
        // Nothing to index yet: opening for writing creates the file, and header and entry become
        // its whole content.
        if (!File::Exists(mPath)) {
            mIndexValid = false;
            if (!Open(3)) return false;
            bool ok = AppendText(headerText + entryText);
            CloseUnlessKeepOpen();
            return ok;
        }
    }
    // The second half covers an index that earlier reads built on a handle without write access;
    // the file is then reopened and the index stays in use.
    if ((!mIndexValid && !BuildSectionIndex(3)) || (!(GrantedAccess() & kAccessWrite) && !Open(3))) {
        CloseUnlessKeepOpen();
        return false;
    }
    std::wstring lowered = Lower(section);
    auto found = mSectionIndex.find(lowered);
    unsigned unit = IsUtf16(mEncoding) ? 2 : IsUtf32(mEncoding) ? 4 : 1;
    // With the position at the end: whether the file is empty or its last unit is CR or LF.
    auto endsWithBreak = [&]() -> bool {
        int64_t size = mpStream->GetPosition();
        if (size < static_cast<int64_t>(unit)) return true;
        uint8_t b[4] = {};
        // This moves the stream, which does no harm because AppendText seeks to the end by itself.
        if (!mpStream->SetPosition(-static_cast<int64_t>(unit), kPositionEnd) || mpStream->Read(b, unit) != unit)
            return false;
        uint32_t u = b[0];
        if (unit == 2) {
            uint16_t v;
            std::memcpy(&v, b, 2);
            u = mEncoding == UTF16BE ? Swap16(v) : v;
        } else if (unit == 4) {
            std::memcpy(&u, b, 4);
            if (mEncoding == UTF32BE) u = Swap32(u);
        }
        return u == 13 || u == 10;
    };
    if (found == mSectionIndex.end()) {
        bool ok = mpStream->SetPosition(0, kPositionEnd);
        // The offset of the old end, taken before the append, is where the new header will start.
        const int64_t size = ok ? mpStream->GetPosition() : -1;
        const bool needBreak = size >= 0 && !endsWithBreak();
        ok = size >= 0 && AppendText((needBreak ? L"\n" : L"") + headerText + entryText);
        // An added line break shifts the header by one unit: in a two-byte encoding, a file of 200
        // bytes without a final break gets its header at 202.
        if (ok) {
            // A rewrite (through a link) has dropped the index.
            if (mIndexValid) mSectionIndex.emplace(lowered, size + (needBreak ? unit : 0));
            mSectionNames.emplace(lowered, section);
        } else {
            mIndexValid = false;
        }
        CloseUnlessKeepOpen();
        return ok;
    }
    int64_t size = static_cast<int64_t>(mpStream->GetSize());
    WString line;
    // An offset at or past the end means the file has shrunk since it was indexed. The read moves
    // past the header line.
    if (found->second >= size || !mpStream->SetPosition(found->second) || !ReadLine(line)) {
        CloseUnlessKeepOpen();
        return false;
    }
    std::wstring lowKey = Lower(key);
    std::wstring k, v;
    for (;;) {
        // Start of the line about to be read: the insertion point if it is a header, the start of
        // the replaced bytes if it holds the key.
        int64_t q = mpStream->GetPosition();
        if (!ReadLine(line)) {
            // The section runs to the end of the file, so the entry can be appended, and the index
            // stays valid because no header moves. A line that is too long also ends the reading,
            // but not at the end of the file, so nothing is appended then.
            bool ok = !mLineTooLong && mpStream->SetPosition(0, kPositionEnd);
            const bool needBreak = ok && !endsWithBreak();
            ok = ok && AppendText((needBreak ? L"\n" : L"") + entryText);
            if (!ok) mIndexValid = false;
            CloseUnlessKeepOpen();
            return ok;
        }
        size_t s = SkipBlanks(line);
        if (s == line.size() || line.data()[s] == L';') continue;
        bool insert = line.data()[s] == L'[';
        bool replace = false;
        if (!insert) {
            if (!SplitEntry(line, s, k, v)) continue;
            replace = Lower(k.c_str(), k.size()) == lowKey;
        }
        if (!insert && !replace) continue;
        // An insertion keeps the header line, while a replacement goes on behind the old line and
        // the breaks ReadLine consumed with it.
        int64_t restFrom = insert ? q : mpStream->GetPosition();
        // The extra break stands in for the consumed run: in "a=1", a blank line and "b=2",
        // setting a to 5 gives "a = 5", a blank line and "b=2".
        std::wstring text = replace ? entryText + L"\n" : entryText;
        std::string encoded;
        bool ok = q >= 0 && restFrom >= 0 && EncodeText(text.c_str(), text.size(), encoded);
        if (ok)
            ok = mpStream == &mFile ? RewriteOwnFile(q, restFrom, encoded) : RewriteInPlace(q, restFrom, size, encoded);
        // Headers behind the change have moved, so their offsets no longer hold.
        mIndexValid = false;
        CloseUnlessKeepOpen();
        return ok;
    }
}

bool IniFile::WriteEntry(const char16_t* section, const char16_t* key, const char16_t* value) {
    return WriteEntry(ToWide(section).c_str(), ToWide(key).c_str(), ToWide(value).c_str());
}

bool IniFile::WriteEntry(const char* section, const char* key, const char* value) {
    return WriteEntry(ToWide(section).c_str(), ToWide(key).c_str(), ToWide(value).c_str());
}

bool IniFile::WriteEntryFormatted(const wchar_t* section, const wchar_t* key, const wchar_t* format, ...) {
    if (!format) return false;
    FormattedString<wchar_t> text;
    va_list args;
    va_start(args, format);
    // The cast picks the AppendFormattedText overload for this unit type. The text is complete
    // before WriteEntry sees it, so a line break that came in through an argument is refused like
    // any other.
    StdC::VwriterPrintf(static_cast<StdC::PrintfWriter<wchar_t>>(AppendFormattedText), &text, format, args);
    va_end(args);
    return WriteEntry(section, key, text.c_str());
}

bool IniFile::WriteEntryFormatted(const char16_t* section, const char16_t* key, const char16_t* format, ...) {
    if (!format) return false;
    FormattedString<char16_t> text;
    va_list args;
    va_start(args, format);
    StdC::VwriterPrintf(static_cast<StdC::PrintfWriter<char16_t>>(AppendFormattedText), &text, format, args);
    va_end(args);
    return WriteEntry(section, key, text.c_str());
}

bool IniFile::WriteEntryFormatted(const char* section, const char* key, const char* format, ...) {
    if (!format) return false;
    FormattedString<char> text;
    va_list args;
    va_start(args, format);
    StdC::VwriterPrintf(static_cast<StdC::PrintfWriter<char>>(AppendFormattedText), &text, format, args);
    va_end(args);
    return WriteEntry(section, key, text.c_str());
}

// Decodes pairs of hex digits. The result is the number of bytes the value holds, even when size
// is smaller or buffer is null, so a first call can ask for the size.
int IniFile::ReadBinary(const wchar_t* section, const wchar_t* key, void* buffer, size_t size) {
    WString text;
    int r = ReadWideNamed(section, key, text);
    if (r < 0) return r;
    // An odd last digit is dropped: "1AF" gives one byte, 16 * 1 + 10 = 26. Characters that are no
    // hex digits count as 0.
    size_t n = text.size() / 2;
    auto digit = [](wchar_t c) -> unsigned {
        if (c >= L'0' && c <= L'9') return static_cast<unsigned>(c - L'0');
        if (c >= L'A' && c <= L'F') return static_cast<unsigned>(c - L'A' + 10);
        if (c >= L'a' && c <= L'f') return static_cast<unsigned>(c - L'a' + 10);
        return 0;
    };
    if (buffer) {
        auto* out = static_cast<uint8_t*>(buffer);
        const wchar_t* t = text.c_str();
        for (size_t i = 0; i < n && i < size; ++i)
            out[i] = static_cast<uint8_t>(16 * digit(t[2 * i]) + digit(t[2 * i + 1]));
    }
    return static_cast<int>(n);
}

int IniFile::ReadBinary(const char16_t* section, const char16_t* key, void* buffer, size_t size) {
    return ReadBinary(ToWide(section).c_str(), ToWide(key).c_str(), buffer, size);
}

bool IniFile::WriteBinary(const wchar_t* section, const wchar_t* key, const uint8_t* data, size_t size) {
    static const wchar_t kDigits[] = L"0123456789ABCDEF";
    std::wstring text;
    text.reserve(2 * size);
    // Null data writes an empty value, whatever size says.
    for (size_t i = 0; i < size && data; ++i) {
        text.push_back(kDigits[data[i] >> 4]);
        text.push_back(kDigits[data[i] & 15]);
    }
    return WriteEntry(section, key, text.c_str());
}

bool IniFile::WriteBinary(const char16_t* section, const char16_t* key, const uint8_t* data, size_t size) {
    return WriteBinary(ToWide(section).c_str(), ToWide(key).c_str(), data, size);
}

int IniFile::EnumSections(EnumCallback callback, void* context) {
    if (!mIndexValid && !BuildSectionIndex(1)) {
        CloseUnlessKeepOpen();
        return -1;
    }
    // Copied before the first callback, because a callback that uses this object may clear or
    // rebuild the index.
    std::vector<std::wstring> names;
    for (const auto& entry : mSectionIndex) {
        auto spelled = mSectionNames.find(entry.first);
        names.push_back(spelled == mSectionNames.end() ? entry.first : spelled->second);
    }
    for (const auto& name : names)
        if (callback && !callback(name.c_str(), L"", context)) break;
    CloseUnlessKeepOpen();
    // Counts all sections, even if the callback stopped early.
    return static_cast<int>(names.size());
}

int IniFile::EnumEntries(const wchar_t* section, EnumCallback callback, void* context) {
    if (!mpStream || !section) return -1;
    if (!mIndexValid && !BuildSectionIndex(1)) {
        CloseUnlessKeepOpen();
        return -1;
    }
    auto found = mSectionIndex.find(Lower(section));
    WString line;
    if (found == mSectionIndex.end() || !mpStream->SetPosition(found->second) || !ReadLine(line)) {
        CloseUnlessKeepOpen();
        // A section that is not there counts as having no entries, while -1 is kept for a file
        // that cannot be read.
        return 0;
    }
    // Collected first, since a callback that uses this object would move the stream. Duplicate
    // keys are all reported, unlike in ReadWideNamed, which takes the first.
    std::vector<std::pair<std::wstring, std::wstring>> pairs;
    pairs.reserve(32);
    std::wstring k, v;
    while (ReadLine(line)) {
        size_t s = SkipBlanks(line);
        if (s == line.size() || line.data()[s] == L';') continue;
        if (line.data()[s] == L'[') break;
        if (!SplitEntry(line, s, k, v) || k.empty()) continue;
        pairs.emplace_back(k, v);
    }
    // Fails before any callback has run, so no caller sees a partial list.
    if (mLineTooLong) {
        CloseUnlessKeepOpen();
        return -1;
    }
    for (const auto& pair : pairs)
        if (callback && !callback(pair.first.c_str(), pair.second.c_str(), context)) break;
    CloseUnlessKeepOpen();
    return static_cast<int>(pairs.size());
}

bool IniFile::SectionExists(const wchar_t* section) {
    if (!mpStream || !section) return false;
    if (!mIndexValid && !BuildSectionIndex(1)) {
        CloseUnlessKeepOpen();
        return false;
    }
    // Looked up before the close, which may empty the index.
    bool found = mSectionIndex.count(Lower(section)) != 0;
    CloseUnlessKeepOpen();
    return found;
}

}  // namespace Quarn::IO
