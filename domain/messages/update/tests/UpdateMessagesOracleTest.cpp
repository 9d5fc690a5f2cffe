#include <PackedMessage.h>
#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messages/update/UpdateMessages.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

namespace vel::domain::messages::update {
namespace {

namespace messaging = vel::foundation::messaging;
using namespace std::chrono_literals;
using Quarn::Test::FromHexString;
using Quarn::Test::ToHex;

Quarn::Test::CommandResult runUpdateMessages(const std::string& body, std::string_view input = {}) {
    return Quarn::Test::RunPython(
            "import sys\nsys.dont_write_bytecode = True\nsys.path[:0] = sys.argv[1:3]\n"
            "import update_messages as u\n" +
                    body,
            {DOMAIN_MESSAGECORE_TEST_DIR, DOMAIN_MESSAGES_UPDATE_TEST_DIR}, input);
}

using Row = vel::domain::messagecore::test::PackedMessage;

template <class M>
Row row(const M& value) {
    return vel::domain::messagecore::test::packMessage(value);
}

const vel::SystemTimePoint kNewYear2024{std::chrono::sys_days{std::chrono::year{2024} / 1 / 1}};
// 1969-07-20 20:17:40.25 UTC.
const vel::SystemTimePoint kBefore1970{std::chrono::sys_days{std::chrono::year{1969} / 7 / 20} + 20h + 17min + 40s +
                                       250ms};

const UpdateInfo kNewYearInfo{UpdateType::Minimum, kNewYear2024, Status::UpdateDownloading, State::Required,
                              UpdateInfoSource::Network};

template <class E>
E raw(int32_t value) {
    return static_cast<E>(value);
}

// The same rows as the python side's ROWS.
std::map<std::string, Row> ourRows() {
    return {
            {"UpdateInfo", row(UpdateInfo{})},
            {"UpdateInfo.2024", row(kNewYearInfo)},
            {"UpdateInfo.before1970",
             row(UpdateInfo{UpdateType::Recommended, kBefore1970, Status::UpdateInsufficientDiskSpace, State::Blocking,
                            UpdateInfoSource::Offline})},
            {"UpdateInfo.outside",
             row(UpdateInfo{raw<UpdateType>(-1), vel::SystemTimePoint(std::chrono::microseconds(INT64_MIN)),
                            raw<Status>(INT32_MAX), raw<State>(9), raw<UpdateInfoSource>(INT32_MIN)})},
            {"InitialUpdateInfo", row(InitialUpdateInfo{})},
            {"InitialUpdateInfo.2024", row(InitialUpdateInfo{kNewYearInfo})},
            {"CheckUpdateInformation", row(CheckUpdateInformation{})},
            {"CheckUpdateInformation.wake", row(CheckUpdateInformation{true})},
            {"ClientAutoUpdateValuesUpdated", row(ClientAutoUpdateValuesUpdated{})},
            {"ClientAutoUpdateValuesUpdated.on", row(ClientAutoUpdateValuesUpdated{true})},
            {"AcceptUpdate", row(AcceptUpdate{})},
            {"AcceptUpdateCompleted", row(AcceptUpdateCompleted{})},
            {"BeginUpdate", row(BeginUpdate{})},
            {"BeginUpdateCompleted", row(BeginUpdateCompleted{})},
            {"BeginUpdateCompleted.begins", row(BeginUpdateCompleted{1})},
            {"BeginUpdateCompleted.refused", row(BeginUpdateCompleted{-7})},
            {"UpdateStepCompleted", row(UpdateStepCompleted{})},
            {"UpdateStepCompleted.destage", row(UpdateStepCompleted{Step::Destage, Status::UpdateRestarting})},
            {"UpdateStepCompleted.outside", row(UpdateStepCompleted{raw<Step>(-1), raw<Status>(13)})},
            {"UpdateDownloadProgress", row(UpdateDownloadProgress{})},
            {"UpdateDownloadProgress.large", row(UpdateDownloadProgress{6000000000, 5000000000})},
            {"UpdateDownloadProgress.extremes", row(UpdateDownloadProgress{INT64_MAX, INT64_MIN})},
            {"UpdateStagingProgress", row(UpdateStagingProgress{})},
            {"UpdateStagingProgress.tenth", row(UpdateStagingProgress{0.1f})},
            {"UpdateStagingProgress.third", row(UpdateStagingProgress{100.0f / 3})},
            {"UpdateStagingProgress.full", row(UpdateStagingProgress{100.0f})},
    };
}

TEST(UpdateMessagesOracle, PythonReadsOursAndWeReadPythons) {
    const auto ours = ourRows();

    // Python's readers of each form decode what we pack to the row's values.
    std::string sent;
    for (const auto& [name, mine] : ours) {
        EXPECT_EQ(mine.typeName, "vel::domain::messages::update::" + name.substr(0, name.find('.'))) << name;
        sent += name + " " + (mine.binary.empty() ? "-" : ToHex(mine.binary)) + " " + ToHex(mine.json) + "\n";
    }
    auto checked = runUpdateMessages("u.check_ours(sys.stdin)\n", sent);
    ASSERT_TRUE(checked.ok()) << checked.err;
    EXPECT_EQ(checked.out, "") << "rows python reads otherwise";

    // Python's packing of each row: the same bytes and text, and both factories rebuild the row.
    auto emitted = runUpdateMessages("u.emit_rows()\n");
    ASSERT_TRUE(emitted.ok()) << emitted.err;
    std::map<std::string, std::pair<std::string, std::string>> theirs;
    std::istringstream lines(emitted.out);
    std::string name, binary, json;
    while (lines >> name >> binary >> json) {
        theirs[name] = {binary == "-" ? "" : FromHexString(binary), FromHexString(json)};
    }
    ASSERT_EQ(theirs.size(), ours.size());
    for (const auto& [rowName, mine] : ours) {
        const auto found = theirs.find(rowName);
        ASSERT_NE(found, theirs.end()) << rowName;
        EXPECT_EQ(ToHex(mine.binary), ToHex(found->second.first)) << rowName;
        EXPECT_EQ(mine.json, found->second.second) << rowName;
        mine.checkFactories(found->second.first, found->second.second);
    }
}

TEST(UpdateMessagesOracle, ActivationTimeCountsMicrosecondsLikePythonsDatetime) {
    const std::string bytes = messaging::packBinary(kNewYearInfo).peekUnchecked();
    auto decoded = Quarn::Test::RunPython(
            "import datetime, struct, sys\n"
            "fields = struct.unpack('<iqiii', bytes.fromhex(sys.argv[1]))\n"
            "epoch = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)\n"
            "print(fields[1], (epoch + datetime.timedelta(microseconds=fields[1])).isoformat())\n",
            {ToHex(bytes)});
    ASSERT_TRUE(decoded.ok()) << decoded.err;
    EXPECT_EQ(decoded.out, "1704067200000000 2024-01-01T00:00:00+00:00\n");
}

TEST(UpdateMessages, PinnedForms) {
    const auto ours = ourRows();
    EXPECT_EQ(ours.at("UpdateInfo").json,
              R"({"type":3,"activationTime":{"time_since_epoch":{"count":0}},"status":0,"state":0,"source":0})");
    EXPECT_EQ(ours.at("UpdateInfo").json.size(), 92u);
    EXPECT_EQ(ToHex(ours.at("UpdateInfo").binary), "03000000" + std::string(40, '0'));
    EXPECT_EQ(ours.at("InitialUpdateInfo").json, R"({"updateInfo":)" + ours.at("UpdateInfo").json + "}");
    EXPECT_EQ(ours.at("InitialUpdateInfo.2024").binary, ours.at("UpdateInfo.2024").binary);
    // 1704067200000000 = 0x00060dd710212000, little-endian in bytes 4-11.
    EXPECT_EQ(ToHex(ours.at("UpdateInfo.2024").binary),
              "02000000"
              "00202110d70d0600"
              "05000000"
              "04000000"
              "03000000");
    EXPECT_NE(ours.at("UpdateInfo.2024").json.find(R"("count":1704067200000000)"), std::string::npos);

    EXPECT_EQ(ours.at("CheckUpdateInformation").json, R"({"wakeFromIdle":false})");
    EXPECT_EQ(ToHex(ours.at("CheckUpdateInformation.wake").binary), "01");
    EXPECT_EQ(ours.at("UpdateStepCompleted").json, R"({"step":0,"status":3})");
    EXPECT_EQ(ToHex(ours.at("UpdateStepCompleted").binary), "0000000003000000");
    EXPECT_EQ(ours.at("BeginUpdateCompleted").json, R"({"result":0})");
    EXPECT_EQ(ours.at("UpdateStagingProgress").json, R"({"percentage":0.0})");
    EXPECT_EQ(ours.at("UpdateStagingProgress.tenth").json, R"({"percentage":0.10000000149011612})");
    EXPECT_EQ(ToHex(ours.at("UpdateStagingProgress.tenth").binary), "cdcccc3d");
    for (const char* empty : {"AcceptUpdate", "AcceptUpdateCompleted", "BeginUpdate"}) {
        EXPECT_EQ(ours.at(empty).json, "{}") << empty;
        EXPECT_EQ(ours.at(empty).binary, "") << empty;
    }
}

}  // namespace
}  // namespace vel::domain::messages::update
