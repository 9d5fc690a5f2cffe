#pragma once

#include <string_view>

namespace vel::foundation::utils {

// The readable qualified name of T ("vel::domain::model::content::InstallStore").
template <class T>
constexpr std::string_view qualifiedTypeName() {
    constexpr std::string_view text = __PRETTY_FUNCTION__;
    constexpr std::string_view marker = "T = ";
    constexpr size_t begin = text.find(marker) + marker.size();
    constexpr size_t end = text.find_first_of(";]", begin);
    return text.substr(begin, end - begin);
}

}  // namespace vel::foundation::utils
