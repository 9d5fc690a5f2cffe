#pragma once

#include <quarn/test/TestKit.h>

#include <dirent.h>
#include <sys/stat.h>

#include <memory>
#include <string>

namespace PortTest {

inline int OpenFdCount() {
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.') ++count;
        ::closedir(dir);
    }
    return count - 1;  // the listing's own
}

// A private runtime folder and the services this process may claim.
class ServiceEnvironment {
public:
    explicit ServiceEnvironment(const std::string& declared = "quarn.test.a quarn.test.b quarn.ambrel.zel")
        : mDir("ports"), mRuntime(mDir / "run") {
        ::mkdir(mRuntime.c_str(), 0700);
        ::chmod(mRuntime.c_str(), 0700);
        mRuntimeEnv = std::make_unique<Quarn::Test::ScopedEnv>("XDG_RUNTIME_DIR", mRuntime);
        mServices = std::make_unique<Quarn::Test::ScopedEnv>("QUARN_MACH_SERVICES", declared);
    }
    std::string socketPath(const std::string& name) const { return mRuntime + "/quarn/" + name; }
    const std::string& runtime() const { return mRuntime; }
    const Quarn::Test::TempDir& dir() const { return mDir; }

private:
    Quarn::Test::TempDir mDir;
    std::string mRuntime;
    std::unique_ptr<Quarn::Test::ScopedEnv> mRuntimeEnv;
    std::unique_ptr<Quarn::Test::ScopedEnv> mServices;
};

}  // namespace PortTest
