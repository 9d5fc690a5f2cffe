#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messages/update/UpdateMessages.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vel::domain::messages::update {
namespace {

namespace messaging = vel::foundation::messaging;

const std::string kAssertion = "rapidjson internal assertion failure: ";
const std::string kNs = "vel::domain::messages::update::";
const std::string kDefaultInfoJson =
        R"({"type":3,"activationTime":{"time_since_epoch":{"count":0}},"status":0,"state":0,"source":0})";

// The error text of a member that failed inside the named records, innermost first.
std::string inside(const std::string& underlying, const std::vector<std::string>& records) {
    std::string text = "[][" + underlying + "]\nWhile processing <" + kNs + records[0] + ">";
    for (size_t i = 1; i < records.size(); ++i) text += " in <" + kNs + records[i] + "()>";
    return text;
}

std::string notFound(const std::string& member) {
    return "JSON Parsing failed - provided NVP (" + member + ") not found";
}
std::string shortInput(int wanted, int left) {
    return "Binary input declares " + std::to_string(wanted) + " bytes with only " + std::to_string(left) +
           " bytes remaining";
}

template <class M>
std::string errorFromJson(const std::string& payload) {
    auto made = messaging::makeMessageFromJson<M>(payload);
    return made.isError() ? made.peekErrorUnchecked() : "loaded";
}

template <class M>
std::string errorFromBinary(const std::string& payload) {
    auto made = messaging::makeMessageFromBinary<M>(payload);
    return made.isError() ? made.peekErrorUnchecked() : "loaded";
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST(UpdateMessages, LoadFailuresNameTheMemberAndTheRecords) {
    const std::string info24 = messaging::packBinary(UpdateInfo{}).peekUnchecked();
    struct Case {
        const char* name;
        std::string error;
        std::string expected;
    };
    const std::vector<Case> cases = {
            {"UpdateInfo, 23 bytes", errorFromBinary<UpdateInfo>(info24.substr(0, 23)),
             inside(shortInput(4, 3), {"UpdateInfo"})},
            {"UpdateInfo, 25 bytes", errorFromBinary<UpdateInfo>(info24 + '\x7f'), "loaded"},
            {"UpdateInfo, no bytes", errorFromBinary<UpdateInfo>(""), inside(shortInput(4, 0), {"UpdateInfo"})},
            {"activationTime an integer",
             errorFromJson<UpdateInfo>(replaced(kDefaultInfoJson, R"({"time_since_epoch":{"count":0}})", "0")),
             inside(kAssertion + "IsObject()", {"UpdateInfo"})},
            {"activationTime without time_since_epoch",
             errorFromJson<UpdateInfo>(replaced(kDefaultInfoJson, R"({"time_since_epoch":{"count":0}})", "{}")),
             inside(notFound("time_since_epoch"), {"UpdateInfo"})},
            {"activationTime an array",
             errorFromJson<UpdateInfo>(replaced(kDefaultInfoJson, R"({"time_since_epoch":{"count":0}})", "[]")),
             inside(notFound("time_since_epoch"), {"UpdateInfo"})},
            {"count a fraction", errorFromJson<UpdateInfo>(replaced(kDefaultInfoJson, "\"count\":0", "\"count\":0.5")),
             inside(kAssertion + "data_.f.flags & kInt64Flag", {"UpdateInfo"})},
            {"type above 32 bits",
             errorFromJson<UpdateInfo>(replaced(kDefaultInfoJson, "\"type\":3", "\"type\":2147483648")),
             inside(kAssertion + "data_.f.flags & kIntFlag", {"UpdateInfo"})},
            {"source missing", errorFromJson<UpdateInfo>(replaced(kDefaultInfoJson, ",\"source\":0", "")),
             inside(notFound("source"), {"UpdateInfo"})},
            {"InitialUpdateInfo without its wrapper", errorFromJson<InitialUpdateInfo>(kDefaultInfoJson),
             inside(notFound("updateInfo"), {"InitialUpdateInfo"})},
            {"InitialUpdateInfo, a string inside",
             errorFromJson<InitialUpdateInfo>(R"({"updateInfo":)" +
                                              replaced(kDefaultInfoJson, "\"status\":0", "\"status\":\"0\"") + "}"),
             inside(kAssertion + "data_.f.flags & kIntFlag", {"UpdateInfo", "InitialUpdateInfo"})},
            {"InitialUpdateInfo, 23 bytes", errorFromBinary<InitialUpdateInfo>(info24.substr(0, 23)),
             inside(shortInput(4, 3), {"UpdateInfo", "InitialUpdateInfo"})},
            {"step 2.5", errorFromJson<UpdateStepCompleted>(R"({"step":2.5,"status":3})"),
             inside(kAssertion + "data_.f.flags & kIntFlag", {"UpdateStepCompleted"})},
            {"UpdateStepCompleted, 7 bytes", errorFromBinary<UpdateStepCompleted>(std::string(7, '\0')),
             inside(shortInput(4, 3), {"UpdateStepCompleted"})},
            {"wakeFromIdle 1", errorFromJson<CheckUpdateInformation>(R"({"wakeFromIdle":1})"),
             inside(kAssertion + "IsBool()", {"CheckUpdateInformation"})},
            {"automaticClientUpdatesEnabled, no bytes", errorFromBinary<ClientAutoUpdateValuesUpdated>(""),
             inside(shortInput(1, 0), {"ClientAutoUpdateValuesUpdated"})},
            {"result a string", errorFromJson<BeginUpdateCompleted>(R"({"result":"1"})"),
             inside(kAssertion + "data_.f.flags & kIntFlag", {"BeginUpdateCompleted"})},
            {"bytesTotal above 64 bits",
             errorFromJson<UpdateDownloadProgress>(R"({"bytesReceived":0,"bytesTotal":9223372036854775808})"),
             inside(kAssertion + "data_.f.flags & kInt64Flag", {"UpdateDownloadProgress"})},
            {"percentage \"x\"", errorFromJson<UpdateStagingProgress>(R"({"percentage":"x"})"),
             inside(kAssertion + "IsNumber()", {"UpdateStagingProgress"})},
            {"percentage missing, array root", errorFromJson<UpdateStagingProgress>("[50]"),
             inside(notFound("percentage"), {"UpdateStagingProgress"})},
            {"\"\" to AcceptUpdate", errorFromJson<AcceptUpdate>(""),
             "Failed to unpack " + kNs + "AcceptUpdate: [" + kAssertion + "IsObject()]"},
            {"\"\" to AcceptUpdateCompleted", errorFromJson<AcceptUpdateCompleted>(""),
             "Failed to unpack " + kNs + "AcceptUpdateCompleted: [" + kAssertion + "IsObject()]"},
            {"a number to BeginUpdate", errorFromJson<BeginUpdate>("1"),
             "Failed to unpack " + kNs + "BeginUpdate: [" + kAssertion + "IsObject()]"},
            {"malformed to UpdateInfo", errorFromJson<UpdateInfo>(R"({"type":)"),
             "Failed to unpack " + kNs + "UpdateInfo: [" + kAssertion + "IsObject()]"},
            {"{} to BeginUpdate", errorFromJson<BeginUpdate>("{}"), "loaded"},
            {"[] to AcceptUpdate", errorFromJson<AcceptUpdate>("[]"), "loaded"},
            {"members to AcceptUpdateCompleted", errorFromJson<AcceptUpdateCompleted>(R"({"x":[1]})"), "loaded"},
            {"bytes to BeginUpdate", errorFromBinary<BeginUpdate>(std::string("\x01\x00\xff", 3)), "loaded"},
            {"bytes to AcceptUpdate", errorFromBinary<AcceptUpdate>("junk"), "loaded"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error, c.expected) << c.name;
}

TEST(UpdateMessages, LoadsTakeWhatTheKindsAllowAndKeepIt) {
    // Members in another order, and one more, read by name.
    auto reordered = messaging::unpackJson<UpdateInfo>(
            R"({"source":4,"state":9,"extra":[1,{}],"status":-3,"activationTime":{"time_since_epoch":{"count":-1}},)"
            R"("type":2})");
    ASSERT_TRUE(reordered.isOk()) << reordered.peekErrorUnchecked();
    const UpdateInfo& info = reordered.peekUnchecked();
    EXPECT_EQ(info.type, UpdateType::Minimum);
    EXPECT_EQ(info.activationTime.time_since_epoch().count(), -1);
    EXPECT_EQ(static_cast<int32_t>(info.status), -3);
    EXPECT_EQ(static_cast<int32_t>(info.state), 9);
    EXPECT_EQ(info.source, UpdateInfoSource::Offline);

    auto fifty = messaging::unpackJson<UpdateStagingProgress>(R"({"percentage":50})");
    ASSERT_TRUE(fifty.isOk()) << fifty.peekErrorUnchecked();
    EXPECT_EQ(fifty.peekUnchecked().percentage, 50.0f);
    auto tenth = messaging::unpackJson<UpdateStagingProgress>(R"({"percentage":0.1})");
    ASSERT_TRUE(tenth.isOk());
    EXPECT_EQ(tenth.peekUnchecked().percentage, 0.1f);

    auto status13 = messaging::unpackJson<UpdateStepCompleted>(R"({"step":3,"status":13})");
    ASSERT_TRUE(status13.isOk());
    EXPECT_EQ(static_cast<int32_t>(status13.peekUnchecked().status), 13);

    // A flag byte other than 0 or 1 still reads as set.
    auto flag = messaging::unpackBinary<CheckUpdateInformation>("\x02");
    ASSERT_TRUE(flag.isOk()) << flag.peekErrorUnchecked();
    EXPECT_TRUE(flag.peekUnchecked().wakeFromIdle);
}

}  // namespace
}  // namespace vel::domain::messages::update
