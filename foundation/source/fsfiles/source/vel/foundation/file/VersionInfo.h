#pragma once

// The four-part version number: lenient and strict parsers of the dotted text, the client's long
// build name, the version of an application bundle, and ordering.

#include <vel/foundation/result/Result.h>
#include <vel/fs/Path.h>

#include <cstdint>
#include <memory>
#include <string>

namespace vel::foundation::file {

class VersionInfo {
public:
    // The platform part behind the bundle readers; replaceable through setImpl.
    class Impl {
    public:
        virtual VersionInfo fromBinary(const std::string& path);
        // The "CFBundleVersion" of <bundle>/Contents/Info.plist.
        virtual VersionInfo fromFile(const std::string& bundlePath);
        virtual ~Impl() = default;
    };

    VersionInfo() = default;
    VersionInfo(int32_t major, int32_t minor, int32_t build, int32_t rev)
        : major(major), minor(minor), build(build), rev(rev) {}

    // Up to four '.'-separated numbers, each read from its start ('3abc' is 3); 0.0.0.0, logged
    // unless the text is empty, when a part holds no number or one beyond 32 bits.
    static VersionInfo fromString(const std::string& text);
    // One to four numbers joined by '.' and nothing else: "Version string is empty" or
    // "Invalid version[<text>]".
    static Result<VersionInfo, std::string> parse(const std::string& text);
    // "<major>.<minor>.<build>-<rev>-<hex>": "Invalid long version name[<text>]" otherwise.
    static Result<VersionInfo, std::string> fromLongVersionName(const std::string& text);
    // 0.0.0.0 when the bundle has no version.
    static VersionInfo fromFile(const std::string& bundlePath);
    static VersionInfo fromFile(const fs::Path& bundlePath);
    static VersionInfo fromFile(const char* bundlePath) { return fromFile(std::string(bundlePath)); }
    // Always 0.0.0.0 on this platform.
    static VersionInfo fromBinary(const std::string& path);
    // Later bundle reads use the Impl while it lives; the default one otherwise. Any thread.
    static void setImpl(const std::shared_ptr<Impl>& impl);

    bool operator==(const VersionInfo&) const = default;

    int32_t major = 0;
    int32_t minor = 0;
    int32_t build = 0;
    int32_t rev = 0;
};

// Field by field; the revision decides only when the first three are equal.
bool operator>=(const VersionInfo& a, const VersionInfo& b);

}  // namespace vel::foundation::file
