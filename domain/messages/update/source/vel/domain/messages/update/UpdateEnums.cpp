#include <vel/domain/messages/update/UpdateEnums.h>

#include <vel/ExpandFormatToStr.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/utilities/StringUtils.h>

#include <array>
#include <unordered_map>

namespace vel::domain::messages::update {

namespace {

constexpr std::array<std::string_view, 6> kStateTexts = {"Unknown", "None",     "Available",
                                                         "Staged",  "Required", "Blocking"};
constexpr std::array<std::string_view, 5> kSourceTexts = {"Unknown", "Disabled", "Cache", "Network", "Offline"};
constexpr std::array<std::string_view, 13> kStatusTexts = {"UpdateError",
                                                           "UpdateCancelled",
                                                           "UpdatePaused",
                                                           "UpdateIdle",
                                                           "UpdateChecking",
                                                           "UpdateDownloading",
                                                           "UpdateDownloaded",
                                                           "UpdateStaging",
                                                           "UpdateStaged",
                                                           "UpdateDestaging",
                                                           "UpdateRestarting",
                                                           "UpdateComplete",
                                                           "UpdateInsufficientDiskSpace"};
constexpr std::array<std::string_view, 4> kStepTexts = {"UpdateCheck", "Download", "Stage", "Destage"};
constexpr std::array<std::string_view, 4> kUpdateTypeTexts = {"none", "recommended", "minimum", "unknown"};
constexpr std::array<std::string_view, 3> kUpdaterErrorTexts = {"vededuziv.upgrade", "vededuziv.version",
                                                                "updater.signature"};

// Compared unsigned, so a negative value is out of range like one that is too large.
template <class E, size_t N>
const std::string_view* lookUp(const std::array<std::string_view, N>& texts, E value) {
    const auto index = static_cast<uint32_t>(static_cast<int32_t>(value));
    return index < N ? &texts[index] : nullptr;
}

}  // namespace

std::string_view toString(State value) {
    if (const auto* text = lookUp(kStateTexts, value)) return *text;
    VEL_ASSERT_UNCONDITIONAL(Error, "Invalid `State` value[{}]", static_cast<int32_t>(value));
    return "Invalid";
}

std::string_view toString(UpdateInfoSource value) {
    if (const auto* text = lookUp(kSourceTexts, value)) return *text;
    VEL_ASSERT_UNCONDITIONAL(Error, "Invalid `UpdateInfoSource` value[{}]", static_cast<int32_t>(value));
    return "Invalid";
}

std::string_view toString(Status value) {
    if (const auto* text = lookUp(kStatusTexts, value)) return *text;
    VEL_ASSERT_UNCONDITIONAL(Error, "Invalid `Status` value[{}]", static_cast<int32_t>(value));
    return "Invalid";
}

std::string_view toString(Step value) {
    if (const auto* text = lookUp(kStepTexts, value)) return *text;
    VEL_ASSERT_UNCONDITIONAL(Error, "Invalid `Step` value[{}]", static_cast<int32_t>(value));
    return "Invalid";
}

std::string_view toString(UpdateType value) {
    if (const auto* text = lookUp(kUpdateTypeTexts, value)) return *text;
    return "unknown";
}

std::string_view toString(PersistentUpdaterError value) {
    if (const auto* text = lookUp(kUpdaterErrorTexts, value)) return *text;
    VEL_ASSERT_UNCONDITIONAL(Error, "Unknown value[{}]", static_cast<int32_t>(value));
    return "unknown";
}

vel::Result<UpdateType, std::string> parseUpdateType(const std::string& text) {
    using Names = std::unordered_map<std::string, UpdateType, foundation::CaseInsensitiveHash,
                                     foundation::CaseInsensitiveEqual>;
    // Built once under the guard of function-local statics; only read afterwards.
    static const Names names = [] {
        Names built;
        built.max_load_factor(1.0f);
        built.emplace("none", UpdateType::None);
        built.emplace("recommended", UpdateType::Recommended);
        built.emplace("minimum", UpdateType::Minimum);
        return built;
    }();
    const auto found = names.find(text);
    if (found == names.end()) return vel::makeError(vel::expandFormatToStr("Unknown update type value [{}]", text));
    return vel::makeOk(found->second);
}

}  // namespace vel::domain::messages::update
