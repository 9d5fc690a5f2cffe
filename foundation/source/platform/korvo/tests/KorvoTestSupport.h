#pragma once

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace korvotest {

using ScopedEnv = Quarn::Test::ScopedEnv;

// An Info.plist written by python's plistlib, binary or XML.
inline void makeBundle(const std::string& path, const std::string& id, const char* format = "binary") {
    std::filesystem::create_directories(path + "/Contents");
    const auto result = Quarn::Test::RunPython(R"(
import plistlib, sys
fmt = plistlib.FMT_XML if sys.argv[3] == "xml" else plistlib.FMT_BINARY
with open(sys.argv[1], "wb") as f:
    plistlib.dump({"CFBundleIdentifier": sys.argv[2], "CFBundleVersion": "1.0"}, f, fmt=fmt)
)",
                                               {path + "/Contents/Info.plist", id, format});
    ASSERT_TRUE(result.ok()) << result.err;
}

inline bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

inline bool existsAtAll(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

inline std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

}  // namespace korvotest
