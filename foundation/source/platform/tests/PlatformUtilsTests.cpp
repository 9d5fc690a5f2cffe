#include <vel/foundation/platform/PlatformUtils.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <pthread.h>

#include <string>
#include <thread>

namespace {

std::string systemName() {
    char buffer[64] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof(buffer));
    return buffer;
}

TEST(PlatformUtils, ThreadNameKeepsFirst15BytesForTheSystem) {
    std::string shortName;
    std::string longName;
    std::thread([&] {
        vel::PlatformUtils::setCurrentThreadName("kernel0");
        shortName = systemName();
        vel::PlatformUtils::setCurrentThreadName(std::string(100, 'x') + "tail");
        longName = systemName();
    }).join();
    EXPECT_EQ(shortName, "kernel0");
    EXPECT_EQ(longName, std::string(15, 'x'));
}

}  // namespace
