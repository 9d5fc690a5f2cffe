// The char, 16- and 32-bit string scans and UTF-8 to UTF-16 and 32-bit text beside glibc and
// ICU in the same binary: each row runs as <row>/ours and <row>/peer (scripts/bench prints
// ours / peer).
// Inputs start on a 16-byte boundary ("aligned") or one unit after it ("unaligned").
#include <quarn/stdc/String.h>
#include <quarn/stdc/StringConvert.h>

#include <benchmark/benchmark.h>
#include <unicode/ustring.h>

#include <iconv.h>

#include <cstring>
#include <cwchar>
#include <functional>
#include <string>
#include <vector>

namespace {

template <typename T>
struct Text {
    // Two equal strings of n units at the given unit offset from 16-byte alignment.
    Text(size_t n, size_t offset) : a(n + 8), b(n + 8), pa(a.data() + offset), pb(b.data() + offset) {
        for (size_t i = 0; i < n; ++i) pa[i] = pb[i] = T('a' + i % 26);
        pa[n] = pb[n] = 0;
    }
    std::vector<T> a, b;
    T* pa;
    T* pb;
};

using Body = std::function<void(benchmark::State&, size_t n, size_t offset)>;

// The path our side of a row takes on this processor (the label scripts/bench prints).
std::string PathOf(const std::string& name) {
    if (name == "strlen" || name == "strcmp") return "glibc";
    if (name.rfind("utf", 0) == 0) return Quarn::StdC::GetUtf8BlockWidth() == 32 ? "avx2" : "sse2";
    const int width = Quarn::StdC::GetStringScanWidth();
    return width == 64 ? "avx512bw" : width == 32 ? "avx2" : width == 16 ? "sse2" : "units";
}

void Row(const std::string& name, Body ours, Body peer) {
    for (size_t n : {16, 1024})
        for (size_t offset : {0, 1}) {
            const std::string row = name + "/" + std::to_string(n) + (offset ? "/unaligned" : "/aligned");
            benchmark::RegisterBenchmark((row + "/ours").c_str(), [ours, n, offset, name](benchmark::State& s) {
                s.SetLabel(PathOf(name));
                ours(s, n, offset);
            });
            benchmark::RegisterBenchmark((row + "/peer").c_str(),
                                         [peer, n, offset](benchmark::State& s) { peer(s, n, offset); });
        }
}

// Both sides of a scan row run this one loop and differ only in the function it calls, which
// is opaque to the compiler: a loop built around each side's inlined call would differ in its
// own code and placement, and a row of glibc against glibc would not read 1.
template <typename T>
using ScanFn = long (*)(const T* a, const T* b, size_t n);

template <typename T>
Body Scan(ScanFn<T> fn, int unitBytes) {
    return [fn, unitBytes](benchmark::State& state, size_t n, size_t offset) {
        Text<T> t(n, offset);
        ScanFn<T> call = fn;
        benchmark::DoNotOptimize(call);
        for (auto _ : state) benchmark::DoNotOptimize(call(t.pa, t.pb, n));
        state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n) * unitBytes);
    };
}

std::string Utf8Text(size_t n, bool ascii) {
    std::string s;
    while (s.size() < n) s += ascii ? "Downloads/patch-" : "ab\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    s.resize(n);
    while (!s.empty() && (s.back() & 0xC0) == 0x80) s.pop_back();  // no cut sequence
    if (!s.empty() && (s.back() & 0x80)) s.pop_back();
    return s;
}

Body FromUtf8(bool ours, bool ascii) {
    return [ours, ascii](benchmark::State& state, size_t n, size_t offset) {
        std::string store(offset, 'x');
        store += Utf8Text(n, ascii);
        const char* src = store.c_str() + offset;
        const size_t len = store.size() - offset;
        std::vector<char16_t> out(len + 8);
        for (auto _ : state) {
            if (ours) {
                benchmark::DoNotOptimize(Quarn::StdC::Strlcpy(out.data(), src, out.size(), len));
            } else {
                int32_t written = 0;
                UErrorCode status = U_ZERO_ERROR;
                u_strFromUTF8(reinterpret_cast<UChar*>(out.data()), int32_t(out.size()), &written, src, int32_t(len),
                              &status);
                benchmark::DoNotOptimize(written);
            }
            benchmark::ClobberMemory();
        }
        state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(len));
    };
}

// UTF-8 to 32-bit text beside glibc's iconv (ICU has no direct form).
Body FromUtf8To32(bool ours) {
    return [ours](benchmark::State& state, size_t n, size_t offset) {
        std::string store(offset, 'x');
        store += Utf8Text(n, false);
        const char* src = store.c_str() + offset;
        const size_t len = store.size() - offset;
        std::vector<char32_t> out(len + 8);
        iconv_t cd = iconv_open("UTF-32LE", "UTF-8");
        for (auto _ : state) {
            if (ours) {
                benchmark::DoNotOptimize(Quarn::StdC::Strlcpy(out.data(), src, out.size(), len));
            } else {
                char* in = const_cast<char*>(src);
                char* o = reinterpret_cast<char*>(out.data());
                size_t inLeft = len, outLeft = out.size() * 4;
                benchmark::DoNotOptimize(iconv(cd, &in, &inLeft, &o, &outLeft));
            }
            benchmark::ClobberMemory();
        }
        iconv_close(cd);
        state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(len));
    };
}

Body ToUtf8(bool ours) {
    return [ours](benchmark::State& state, size_t n, size_t offset) {
        const std::string ascii = Utf8Text(n, true);
        std::vector<char16_t> store(offset + ascii.size() + 1);
        std::copy(ascii.begin(), ascii.end(), store.begin() + ptrdiff_t(offset));
        const char16_t* src = store.data() + offset;
        std::vector<char> out(ascii.size() + 8);
        for (auto _ : state) {
            if (ours) {
                benchmark::DoNotOptimize(Quarn::StdC::Strlcpy(out.data(), src, out.size(), ascii.size()));
            } else {
                int32_t written = 0;
                UErrorCode status = U_ZERO_ERROR;
                u_strToUTF8(out.data(), int32_t(out.size()), &written, reinterpret_cast<const UChar*>(src),
                            int32_t(ascii.size()), &status);
                benchmark::DoNotOptimize(written);
            }
            benchmark::ClobberMemory();
        }
        state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(ascii.size()) * 2);
    };
}

const int sRegistered = [] {
    using Quarn::StdC::Strcmp;
    using Quarn::StdC::Strlen;
    using Quarn::StdC::Strncmp;
    Row("strlen", Scan<char>([](const char* a, const char*, size_t) { return long(Strlen(a)); }, 1),
        Scan<char>([](const char* a, const char*, size_t) { return long(std::strlen(a)); }, 1));
    Row("strcmp", Scan<char>([](const char* a, const char* b, size_t) { return long(Strcmp(a, b)); }, 1),
        Scan<char>([](const char* a, const char* b, size_t) { return long(std::strcmp(a, b)); }, 1));
    Row("wcslen", Scan<wchar_t>([](const wchar_t* a, const wchar_t*, size_t) { return long(Strlen(a)); }, 4),
        Scan<wchar_t>([](const wchar_t* a, const wchar_t*, size_t) { return long(std::wcslen(a)); }, 4));
    Row("wcscmp", Scan<wchar_t>([](const wchar_t* a, const wchar_t* b, size_t) { return long(Strcmp(a, b)); }, 4),
        Scan<wchar_t>([](const wchar_t* a, const wchar_t* b, size_t) { return long(std::wcscmp(a, b)); }, 4));
    Row("wcsncmp",
        Scan<wchar_t>([](const wchar_t* a, const wchar_t* b, size_t n) { return long(Strncmp(a, b, n + 1)); }, 4),
        Scan<wchar_t>([](const wchar_t* a, const wchar_t* b, size_t n) { return long(std::wcsncmp(a, b, n + 1)); }, 4));
    Row("strlen16", Scan<char16_t>([](const char16_t* a, const char16_t*, size_t) { return long(Strlen(a)); }, 2),
        Scan<char16_t>([](const char16_t* a, const char16_t*,
                          size_t) { return long(u_strlen(reinterpret_cast<const UChar*>(a))); },
                       2));
    // No 16-bit strcmp in glibc: memcmp over the known length is the bar.
    Row("strcmp16", Scan<char16_t>([](const char16_t* a, const char16_t* b, size_t) { return long(Strcmp(a, b)); }, 2),
        Scan<char16_t>(
                [](const char16_t* a, const char16_t* b, size_t n) { return long(std::memcmp(a, b, 2 * n + 2)); }, 2));
    Row("utf8-to-utf16-ascii", FromUtf8(true, true), FromUtf8(false, true));
    Row("utf8-to-utf16-mixed", FromUtf8(true, false), FromUtf8(false, false));
    Row("utf8-to-utf32-mixed", FromUtf8To32(true), FromUtf8To32(false));
    Row("utf16-to-utf8-ascii", ToUtf8(true), ToUtf8(false));
    return 0;
}();

}  // namespace
