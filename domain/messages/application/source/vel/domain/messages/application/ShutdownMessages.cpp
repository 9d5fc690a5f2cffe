#include <vel/domain/messages/application/ShutdownMessages.h>
#include <vel/foundation/assert/Assert.h>

#include <array>

namespace vel::domain::messages::application {

namespace {

// Compared unsigned, so a negative value is outside the table too.
template <size_t N>
bool inTable(int32_t value, const std::array<std::string_view, N>&) {
    return static_cast<uint32_t>(value) < N;
}

}  // namespace

std::string_view toString(ShutdownAppSuite::RequestSource source) {
    static constexpr std::array<std::string_view, 4> kNames = {"AppRecovery", "ClientUpdateDestaging",
                                                               "LocalHostService", "TamberMigration"};
    const auto value = static_cast<int32_t>(source);
    if (inTable(value, kNames)) return kNames[static_cast<uint32_t>(value)];
    VEL_ASSERT_UNCONDITIONAL(Error, "Invalid `ShutdownAppSuite::RequestSource` value[{}]", value);
    return "Invalid";
}

std::string_view toString(ShutdownOption option) {
    static constexpr std::array<std::string_view, 7> kNames = {
            "Shutdown",  "RestartClient",     "RestartClientAndBgs", "RestartAndApplyUpdate", "LaunchBackupUpdater",
            "GoOffline", "ShutdownAndOpenUri"};
    const auto value = static_cast<int32_t>(option);
    if (inTable(value, kNames)) return kNames[static_cast<uint32_t>(value)];
    VEL_ASSERT_UNCONDITIONAL(Error, "Invalid or unhandled ShutdownOption value[{}]", value);
    return "Unknown";
}

}  // namespace vel::domain::messages::application
