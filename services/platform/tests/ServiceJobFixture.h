#pragma once

#include "ServiceStubs.h"

#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/platform/AuthRaiser.h>
#include <vel/services/platform/ServiceControlManager.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

// The service's system job file is installed as root's own (install -o root): only root may.
#define QUARN_REQUIRE_ROOT_FOR_THE_SYSTEM_JOB()                                                                   \
    do {                                                                                                          \
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the service's system job file is installed as root's"; \
    } while (0)

namespace quarn_platform_test {

// A temporary machine: the user's and the machine's Library and Temp below one folder, the tools
// stubbed, the process's AuthRaiser, and a sleep copy as the job's program.
struct JobFixture {
    Quarn::Test::TempDir root;
    vel::foundation::testing::RecordingServices services;
    ToolStubs stubs{root.path()};
    SleepCopy program = makeSleepCopy(root.path());

    JobFixture() {
        for (const char* folder : {"lib", "local", "local/systemd", "local/systemd/system", "tmp"})
            EXPECT_EQ(::mkdir((root / folder).c_str(), 0755), 0) << folder;
        vel::PlatformUtils::setSpecialPathOverrides({{vel::foundation::SpecialDirectory::Library, root / "lib"},
                                                     {vel::foundation::SpecialDirectory::LocalLibrary, root / "local"},
                                                     {vel::foundation::SpecialDirectory::Temp, root / "tmp"}});
        vel::foundation::utils::Singleton<vel::services::platform::AuthRaiser>::create();
        stubs.setProgram(program.path);
    }
    ~JobFixture() {
        vel::foundation::utils::Singleton<vel::services::platform::AuthRaiser>::destroy();
        vel::PlatformUtils::setSpecialPathOverrides({});
    }

    std::vector<std::string> events() const {
        std::vector<std::string> names;
        for (const auto& event : services.telemetry.events()) names.push_back(event.getTaxonomy());
        return names;
    }
};

}  // namespace quarn_platform_test
