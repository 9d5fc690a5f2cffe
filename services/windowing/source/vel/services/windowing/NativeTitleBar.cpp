/*
 * Gives the native window behind a view handle its colour and full-screen behaviour; the colour
 * text is first reduced to six hexadecimal digits, which the channel parsing relies on.
 */
#include <vel/services/windowing/NativeTitleBar.h>

#include <vel/platform/NativeWindows.h>

#include <regex>

namespace vel::services::windowing {

namespace {

namespace appkit = vel::platform::appkit;

// Needs two hexadecimal digits at the given position: "FF8000" at 2 reads "80", which is 128, and
// gives about 0.502.
double channel(const std::string& hex, std::size_t at) { return std::stoi(hex.substr(at, 2), nullptr, 16) / 255.0; }

}  // namespace

std::string extractHexColor(const std::string& colour) {
    static const std::regex pattern("(?:#?)([A-Fa-f0-9]{6})(?:.*)", std::regex::ECMAScript);
    std::smatch match;
    if (std::regex_match(colour, match, pattern)) return match[1].str();
    return "000000";
}

void setTitlebarColor(WId view, const std::string& colour) {
    const appkit::NativeWindow window = appkit::windowOfView(view);
    const std::string hex = extractHexColor(colour);
    appkit::setTitlebarAppearsTransparent(window, true);
    appkit::setBackgroundColor(window, {channel(hex, 0), channel(hex, 2), channel(hex, 4), 1.0});
}

void setFullScreenAuxiliary(WId view) {
    appkit::setCollectionBehavior(appkit::windowOfView(view), appkit::kNSWindowCollectionBehaviorFullScreenAuxiliary);
}

}  // namespace vel::services::windowing
