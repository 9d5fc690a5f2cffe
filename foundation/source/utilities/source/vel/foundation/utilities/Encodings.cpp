#include <vel/foundation/utilities/Encodings.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/utilities/TextConversions.h>

#include <quarn/stdc/StringConvert.h>
#include <quarnstl/utf.h>

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <sys/random.h>

namespace vel::foundation {

bool isValidUtf8(const char* s, size_t length) {
    VEL_ASSERT(Fatal, (s) != nullptr);
    if (s == nullptr) return false;
    if (length == kZeroTerminated) length = std::strlen(s);
    const char* p = s;
    const char* const end = s + length;
    while (p < end) {
        if (static_cast<unsigned char>(*p) < 0x80) {
            ++p;
            continue;
        }
        uint32_t c = 0;
        if (!quarnstl::UTF8ToUCS4(p, end, c)) return false;
    }
    return true;
}

bool isValidUtf8(std::string_view s) { return isValidUtf8(s.empty() ? "" : s.data(), s.size()); }

std::string wideCharToUtf8(const wchar_t* text, bool assertOnFailure, const SourceLocation& location) {
    std::string result;
    if (text != nullptr) {
        const size_t units = std::wcslen(text);
        const int needed = Quarn::StdC::Strlcpy(static_cast<char*>(nullptr), text, 0, units);
        if (needed > 0) {
            result.resize(static_cast<size_t>(needed));
            Quarn::StdC::Strlcpy(result.data(), text, result.size() + 1, units);
        }
    }
    if (result.empty() && assertOnFailure) {
        VEL_ASSERT_UNCONDITIONAL(Fatal, "Wide char to utf8 conversion failed on mac. [{}]", location.toString());
    }
    return result;
}

std::wstring readUtf16Bytes(const uint8_t* bytes, size_t count) {
    VEL_ASSERT(Error, bytes, "Null bytes buffer");
    if (count == 0) {
        VEL_ASSERT_UNCONDITIONAL(Error, "Zero bytes qty");
        return {};
    }
    if (count % sizeof(wchar_t) != 0) {
        detail::assertFailed(
                AssertLevel::Error, "Quarn::StdC::IsAligned(bytesQty, sizeof(std::wstring::value_type))", "", __LINE__,
                __func__, 0,
                detail::assertMessage("Bytes qty must be a multiple of wide char size, bytes-qty: [{}]", count));
    }
    if (bytes == nullptr || count < sizeof(wchar_t)) return {};
    std::wstring result(count / sizeof(wchar_t), L'\0');
    std::memcpy(result.data(), bytes, result.size() * sizeof(wchar_t));
    return result;
}

std::string generateUuid() {
    uint8_t b[16];
    size_t filled = 0;
    while (filled < sizeof b) {
        const ssize_t n = getrandom(b + filled, sizeof b - filled, 0);
        if (n > 0) filled += static_cast<size_t>(n);
        else if (n < 0 && errno != EINTR) std::abort();  // the kernel's generator is gone: nothing safe to hand out
    }
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC variant
    std::string text = toHexString(b, sizeof b);
    for (size_t at : {8, 13, 18, 23}) text.insert(at, 1, '-');
    return text;
}

}  // namespace vel::foundation
