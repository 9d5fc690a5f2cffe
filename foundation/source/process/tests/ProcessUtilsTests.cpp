#include <vel/foundation/process/ProcessUtils.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

namespace {

TEST(ProcessUtils, ThreadIdIsTheSystemsAndDiffersPerThread) {
    const uint32_t mainId = vel::foundation::process::getCurrentThreadId();
    EXPECT_EQ(mainId, static_cast<uint32_t>(getpid()));
    uint32_t otherId = 0;
    std::thread([&] { otherId = vel::foundation::process::getCurrentThreadId(); }).join();
    EXPECT_NE(otherId, 0u);
    EXPECT_NE(otherId, mainId);
}

}  // namespace
