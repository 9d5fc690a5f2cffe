#include <quarn/trace/MarkedText.h>

namespace Quarn::Trace {

namespace {

template <typename T>
std::basic_string<T> Unwrap(const std::basic_string<T>& text) {
    if (text.size() < 2 * kMarkerLength) return text;
    static constexpr char kStart[] = "**OB_START**";
    bool marked = true;
    for (size_t i = 0; i < kMarkerLength; ++i)
        if (text[i] != static_cast<T>(kStart[i])) {
            marked = false;
            break;
        }
    std::basic_string<T> inner = text.substr(kMarkerLength, text.size() - 2 * kMarkerLength);
    if (marked) return inner;
    T key = text[0];
    for (T& c : inner) {
        if (c != 0) c = static_cast<T>(c ^ key);
        key = AdvanceMarkedTextKey(key);
    }
    return inner;
}

}  // namespace

std::string UnwrapMarkedText(const std::string& text) { return Unwrap(text); }
std::u16string UnwrapMarkedText(const std::u16string& text) { return Unwrap(text); }
std::wstring UnwrapMarkedText(const std::wstring& text) { return Unwrap(text); }

}  // namespace Quarn::Trace
