// What the destager's tests share: client trees in a temporary folder, the update package made by
// zip, the python decoding of the error records, and a file system and a process launcher that
// fail or end the process on request.
#pragma once

#include <vel/foundation/process/ProcessUtils.h>
#include <vel/fs/Filesystem.h>

#include <quarn/test/TestKit.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace destager_test {

using vel::fs::Path;

// The trees of one update under a temporary folder, laid out as the stager leaves them: the
// installed client, the staged one (flat, the destager's folder) in the staging parent and the
// package beside it, and a file outside both that a link points to.
struct Trees {
    Quarn::Test::TempDir dir{"quarn-destage"};
    std::string install = dir / "opt/Quarn app";
    std::string staged = dir / "temp/StagedQuarnDesktop";
    std::string package = dir / "temp/StagedQuarnDesktop.zip";
    std::string outside = dir / "outside.txt";

    Trees() {
        ::chmod(dir.path().c_str(), 0755);
        Quarn::Test::WriteFile(outside, "not ours\n");
        ::chmod(outside.c_str(), 0600);
        // Someone else's: the swap's owner change must not reach it through the link.
        (void)::chown(outside.c_str(), 65534, 65534);
        writeClient(install, "old");
        writeClient(staged, "new");
    }

    // A client: programs, nested resources, an empty file and a link out of the tree.
    void writeClient(const std::string& root, const std::string& tag) const {
        EXPECT_TRUE(Quarn::Test::RunCommand({"mkdir", "-p", root + "/Resources/lang", root + "/lib"}).ok());
        Quarn::Test::WriteFile(root + "/QuarnDesktop", "desktop " + tag + "\n");
        Quarn::Test::WriteFile(root + "/QuarnLaunchHelper", "helper " + tag + "\n");
        Quarn::Test::WriteFile(root + "/Resources/lang/en.txt", "english " + tag + "\n");
        Quarn::Test::WriteFile(root + "/Resources/a&b=c.txt", "odd name " + tag + "\n");
        Quarn::Test::WriteFile(root + "/lib/libcore.so", std::string(4096, tag[0]));
        Quarn::Test::WriteFile(root + "/empty.dat", "");
        ::chmod((root + "/lib/libcore.so").c_str(), 0600);
        ::symlink(outside.c_str(), (root + "/outside-link").c_str());
    }

    // The package as the stager keeps it: zip of the staged client's content, links as links;
    // made anew each time.
    void zipStaged() const {
        ASSERT_TRUE(
                Quarn::Test::RunShell("rm -f '" + package + "' && cd '" + staged + "' && zip -qry '" + package + "' .")
                        .ok());
    }

    // "sha256  ./name" of every regular file below root, sorted.
    static std::string digests(const std::string& root) {
        return Quarn::Test::RunShell("cd '" + root + "' && find . -type f -print0 | sort -z | xargs -0 sha256sum").out;
    }
};

// machine.destageErrors decoded by python: records split at '&', each unquoted once, then read as
// a query string (which unquotes its keys and values).
inline nlohmann::json decodeRecords(const std::string& value) {
    const auto run = Quarn::Test::RunPython(R"(
import json, sys
from urllib.parse import unquote, parse_qsl
text = sys.stdin.read()
print(json.dumps([dict(parse_qsl(unquote(part), keep_blank_values=True, strict_parsing=True))
                  for part in text.split('&')] if text else []))
)",
                                            {}, value);
    EXPECT_TRUE(run.ok()) << run.err;
    return run.ok() ? nlohmann::json::parse(run.out) : nlohmann::json::array();
}

// The built-in file system with a hook before every call: the hook may answer an error number
// for the call (the call is then not made) or end the process.
class HookedFilesystem : public vel::fs::Filesystem {
public:
    using Hook = std::function<std::optional<int32_t>(const char* operation, const Path& path)>;
    using BoolResult = vel::Result<bool, int32_t>;
    using SizeResult = vel::Result<uint64_t, int32_t>;
    using StatusResult = vel::Result<vel::fs::FileStatus, int32_t>;
    using VoidResult = vel::Result<void, int32_t>;
    using PathResult = vel::Result<Path, int32_t>;

    explicit HookedFilesystem(Hook hook) : mHook(std::move(hook)) { vel::fs::setFilesystem(this); }
    ~HookedFilesystem() override { vel::fs::setFilesystem(nullptr); }

#define HOOKED(Type, name, params, path, args)                              \
    Type name params override {                                             \
        if (auto error = mHook(#name, path)) return vel::makeError(*error); \
        return Filesystem::name args;                                       \
    }
    HOOKED(BoolResult, exists, (const Path& p), p, (p))
    HOOKED(BoolResult, equivalent, (const Path& a, const Path& b), a, (a, b))
    HOOKED(BoolResult, createDirectories, (const Path& p), p, (p))
    HOOKED(SizeResult, fileSize, (const Path& p), p, (p))
    HOOKED(StatusResult, status, (const Path& p), p, (p))
    HOOKED(StatusResult, symlinkStatus, (const Path& p), p, (p))
    HOOKED(BoolResult, remove, (const Path& p), p, (p))
    HOOKED(BoolResult, removeAll, (const Path& p, bool r), p, (p, r))
    HOOKED(VoidResult, rename, (const Path& a, const Path& b), a, (a, b))
    HOOKED(VoidResult, exchange, (const Path& a, const Path& b), a, (a, b))
    HOOKED(PathResult, weaklyCanonical, (const Path& p), p, (p))
    HOOKED(PathResult, canonical, (const Path& p), p, (p))
    HOOKED(BoolResult, copyFile, (const Path& a, const Path& b, vel::fs::CopyOptions o, vel::fs::CopyOptions m), a,
           (a, b, o, m))
    HOOKED(VoidResult, copyDirectory,
           (const Path& a, const Path& b, vel::fs::CopyOptions o, vel::fs::CopyOptions m, vel::fs::CopyOptions e), a,
           (a, b, o, m, e))
#undef HOOKED

    vel::Result<std::unique_ptr<vel::fs::IFileStream>, int32_t> openFile(const Path& path, vel::fs::Access access,
                                                                         vel::fs::CreateDisposition disposition,
                                                                         vel::fs::Sharing sharing) override {
        if (auto error = mHook("openFile", path)) return vel::makeError(*error);
        return Filesystem::openFile(path, access, disposition, sharing);
    }

private:
    Hook mHook;
};

// The platform launcher with a hook before every launch: the hook may answer a failure for it.
class HookedLauncher : public vel::foundation::process::ProcessUtilsOsxImpl {
public:
    using Hook = std::function<std::optional<std::string>(const std::string& path)>;
    explicit HookedLauncher(Hook hook) : mHook(std::move(hook)) {}

    std::vector<std::string> launched;

    vel::Result<int32_t, vel::foundation::process::LaunchError> launchProcess(
            const std::string& path, const std::vector<std::string>& arguments,
            const std::vector<std::string>& environment, bool startSuspended, bool newProcessGroup) override {
        launched.push_back(path);
        if (auto failure = mHook(path))
            return vel::makeError(vel::foundation::process::LaunchError{*failure, std::nullopt});
        return ProcessUtilsOsxImpl::launchProcess(path, arguments, environment, startSuspended, newProcessGroup);
    }

private:
    Hook mHook;
};

}  // namespace destager_test
