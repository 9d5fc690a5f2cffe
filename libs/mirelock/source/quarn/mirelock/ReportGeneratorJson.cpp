// The JSON event's envelope: "{", the top-level members and the opening of the one
// event, its "core" member, then (after the kind's members) "}]", "}" and CR LF.
#include <quarn/mirelock/JsonText.h>
#include <quarn/mirelock/ReportGenerator.h>

#include <netsdk/core/Tolm.h>
#include <netsdk/core/TolmDate.h>
#include <netsdk/core/TolmFormat.h>

#include <cstring>

namespace Quarn::Mirelock {

namespace {

constexpr const char* kTitleIdTypeSku = "mlsku";

// The host's custom text as one JSON object: its members, or none when the text is
// empty or not an object (then it counts as empty).
struct CustomMembers {
    bool valid = false;
    const char* members = nullptr;
    size_t length = 0;
};

CustomMembers ReadCustom(const MirelockConfig& config) {
    CustomMembers custom;
    const char* text = config.mCustom.Get();
    size_t begin = 0;
    size_t end = 0;
    if (FindJsonObjectMembers(text, config.mCustom.kCapacity, &begin, &end)) {
        custom.valid = true;
        custom.members = text + begin;
        custom.length = end - begin;
    }
    return custom;
}

// The current seconds as UTC, "YYYY-MM-DDTHH:MM:SSZ". Broken down without the local
// zone, so a change of daylight-saving time or of TZ never shifts it.
void FormatTimestamp(char* buffer, int32_t size) { TolmSecondsToText(TolmTimeSeconds(), 0, 0, buffer, size); }

}  // namespace

bool ReportGenerator::WriteEscaped(const char* text, size_t maxLength) {
    return ForEachJsonRun(text, maxLength, [this](const char* run, size_t length) { return Write(run, length); });
}

bool ReportGenerator::WriteJsonMember(const char* key, const char* value, size_t maxLength) {
    return value != nullptr && WriteText(",\"") && WriteText(key) && WriteText("\":\"") &&
           WriteEscaped(value, maxLength) && WriteText("\"");
}

bool ReportGenerator::WriteJsonRawMember(const char* key, const char* raw, size_t maxLength) {
    return WriteText(",\"") && WriteText(key) && WriteText("\":") && WriteText(raw, maxLength);
}

bool ReportGenerator::WriteJsonBegin() { return WriteText("{"); }

bool ReportGenerator::WriteJsonEventsEnd() { return WriteText("}]"); }

bool ReportGenerator::WriteJsonEnd() { return WriteText("}") && WriteText("\r\n"); }

bool ReportGenerator::WriteJsonHeader(const MirelockConfig& config) {
    // A null sku or build signature fails at its member.
    if (mpWriter == nullptr || mpRecord == nullptr) return false;
    char version[32];
    TolmSnprintf(version, sizeof version, "%d.%d.%d.%d.%d", 20, 4, 1, 1, 0);
    char timestamp[32];
    FormatTimestamp(timestamp, sizeof timestamp);
    const char* plat = TolmStrnlen(config.mPlat.Get(), config.mPlat.kCapacity) > 0 ? config.mPlat.Get() : "mac";

    // "taxv" comes first, with no comma before it.
    if (!WriteText("\"taxv\":\"2.0\"")) return false;
    if (!WriteJsonMember("tidt", config.mTitleIdType ? config.mTitleIdType : kTitleIdTypeSku) ||
        !WriteJsonMember("tid", config.mSku) || !WriteJsonMember("rel", config.mRel.Get(), config.mRel.kCapacity) ||
        !WriteJsonMember("v", config.mBuildSignature) || !WriteJsonMember("sdkv", version) ||
        !WriteJsonMember("sdkt", "mirelock") || !WriteJsonMember("ts_post", timestamp) ||
        !WriteJsonMember("sid", mpRecord->mSessionId.Get()) || !WriteText(",\"entity_type\":\"player\"") ||
        !WriteJsonMember("plat", plat, config.mPlat.kCapacity))
        return false;
    if (!WriteText(",\"et\":\"") || !WriteEscaped(config.mEtPrefix.Get(), config.mEtPrefix.kCapacity) ||
        !WriteText("_mirelock\""))
        return false;
    if (!WriteJsonCustom(config)) return false;
    if (!config.mMac.Empty() && !WriteJsonMember("mac", config.mMac.Get(), config.mMac.kCapacity)) return false;
    if (!config.mDidm.Empty() && !WriteJsonRawMember("didm", config.mDidm.Get(), config.mDidm.kCapacity)) return false;
    if (!config.mLoc.Empty() && !WriteJsonMember("loc", config.mLoc.Get(), config.mLoc.kCapacity)) return false;
    if (!config.mMid.Empty() || !config.mGoid.Empty()) {
        if (!WriteText(",\"custom\":{\"game_attr\":{")) return false;
        if (!config.mMid.Empty() &&
            (!WriteText("\"mid\":\"") || !WriteEscaped(config.mMid.Get(), config.mMid.kCapacity) || !WriteText("\"")))
            return false;
        if (!config.mGoid.Empty() && ((!config.mMid.Empty() && !WriteText(",")) || !WriteText("\"goid\":\"") ||
                                      !WriteEscaped(config.mGoid.Get(), config.mGoid.kCapacity) || !WriteText("\"")))
            return false;
        if (!WriteText("}}")) return false;
    }
    return WriteText(",\"events\":[{");
}

// The title-id type, then the host's custom members behind a comma:
// {"mlsku": "<type>" ,<members>} or, with no members, {"mlsku": "<type>"}.
bool ReportGenerator::WriteJsonCustom(const MirelockConfig& config) {
    if (config.mTitleIdType == nullptr) return true;
    if (mpWriter == nullptr) return false;
    const CustomMembers custom = ReadCustom(config);
    if (!WriteText(",\"custom\":{\"") || !WriteText(kTitleIdTypeSku) || !WriteText("\": \"") ||
        !WriteEscaped(config.mTitleIdType, SIZE_MAX) || !WriteText("\""))
        return false;
    if (custom.length > 0 && (!WriteText(" ,") || !Write(custom.members, custom.length))) return false;
    return WriteText("}");
}

bool ReportGenerator::WriteJsonCore(const MirelockConfig& config, const char* eventName) {
    if (mpWriter == nullptr || mpRecord == nullptr || eventName == nullptr) return false;
    char sequence[32];
    TolmSnprintf(sequence, sizeof sequence, "%d", mpRecord->mSequenceNumber);
    char gid[64];
    TolmSnprintf(gid, sizeof gid, "%lld", static_cast<long long>(config.mGid));
    char timestamp[32];
    FormatTimestamp(timestamp, sizeof timestamp);
    const bool optIn = config.GetOptIn();
    const bool pidtSet = optIn && TolmStrnlen(config.mPidt.Get(), config.mPidt.kCapacity) > 0;
    const bool pidSet = optIn && TolmStrnlen(config.mPid.Get(), config.mPid.kCapacity) > 0;

    if (!WriteText("\"core\":{\"en\":\"") || !WriteEscaped(eventName, SIZE_MAX) || !WriteText("\"")) return false;
    if (!WriteJsonMember("s", sequence) || !WriteJsonMember("gid", gid) ||
        !WriteJsonMember("pidt", pidtSet ? config.mPidt.Get() : "unknown", config.mPidt.kCapacity) ||
        !WriteJsonMember("pid", pidSet ? config.mPid.Get() : "unknown", config.mPid.kCapacity) ||
        !WriteJsonMember("ts_event", timestamp) || !WriteJsonMember("lev", config.mLev.Get(), config.mLev.kCapacity) ||
        !WriteJsonMember("lev_name", config.mLevName.Get(), config.mLevName.kCapacity))
        return false;
    const bool dobSet = !config.mDob.Empty();
    if (dobSet && !WriteJsonMember("dob", config.mDob.Get(), config.mDob.kCapacity)) return false;
    if (optIn && !config.mPidm.Empty() && !WriteJsonRawMember("pidm", config.mPidm.Get(), config.mPidm.kCapacity))
        return false;
    if (!config.mExpInfo.Empty() && !WriteJsonRawMember("exp_info", config.mExpInfo.Get(), config.mExpInfo.kCapacity))
        return false;
    if (!config.mSubs.Empty() && !WriteJsonRawMember("subs", config.mSubs.Get(), config.mSubs.kCapacity)) return false;
    struct Optional {
        const char* key;
        const char* text;
        size_t capacity;
    };
    const Optional optional[] = {
            {"game_mode", config.mGameMode.Get(), config.mGameMode.kCapacity},
            {"mode_type", config.mModeType.Get(), config.mModeType.kCapacity},
            {"game_type", config.mGameType.Get(), config.mGameType.kCapacity},
            {"map", config.mMap.Get(), config.mMap.kCapacity},
    };
    for (const Optional& member : optional)
        if (member.text[0] != '\0' && !WriteJsonMember(member.key, member.text, member.capacity)) return false;
    if (!WriteText(config.mIsSess ? ",\"is_sess\":true" : ",\"is_sess\":false") ||
        !WriteText(config.mIsPlayer ? ",\"is_player\":true" : ",\"is_player\":false") ||
        !WriteText(config.mIsMlu ? ",\"is_mlu\":true" : ",\"is_mlu\":false"))
        return false;

    // Without dob the custom object carries "underage_flag" first and the host's members
    // after it (unless it names the flag itself); with dob it is the host's object.
    const CustomMembers custom = ReadCustom(config);
    if (!WriteText(",\"custom\":")) return false;
    if (dobSet) return (custom.valid ? WriteText(config.mCustom.Get()) : WriteText("{}")) && WriteText("}");
    if (!WriteText("{\"underage_flag\": \"null\"")) return false;
    const bool namesFlag = custom.valid && std::strstr(config.mCustom.Get(), "underage_flag") != nullptr;
    if (custom.length > 0 && !namesFlag && (!WriteText(",") || !Write(custom.members, custom.length))) return false;
    return WriteText("}") && WriteText("}");
}

bool ReportGenerator::WriteJsonStart(const MirelockConfig& config, const char* eventName) {
    return WriteJsonBegin() && WriteJsonHeader(config) && WriteJsonCore(config, eventName);
}

bool ReportGenerator::WriteJsonFinish() { return WriteJsonEventsEnd() && WriteJsonEnd(); }

}  // namespace Quarn::Mirelock
