#include <vel/foundation/utilities/StringUtils.h>

#include <quarn/stdc/String.h>

#include <cctype>
#include <cstring>

namespace vel::foundation {

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && std::strncmp(text.data(), prefix.data(), prefix.size()) == 0;
}

bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && Quarn::StdC::Strnicmp(text.data(), prefix.data(), prefix.size()) == 0;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string toLower(const char* data, size_t length) {
    std::string result(data, length);
    for (char& c : result) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return result;
}

std::string trim(const std::string& text) {
    constexpr const char* kBlanks = " \t\r\n";
    const size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string::npos) {
        return {};
    }
    const size_t last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

}  // namespace vel::foundation
