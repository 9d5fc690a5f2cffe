/*
 * Checks how a VolumeInfo record is matched against the volumes mounted on the machine, and how it
 * converts to the file-level record and to JSON. The fixture takes the volume that holds a
 * temporary directory as its known good record. The lookup tests then spoil its path, id or name
 * in copies and read the logged warnings to see which search steps ran: path first, then id, then
 * name. The expected texts and their order are therefore part of what is tested. The last test
 * needs no mounted volume and uses fixed values.
 */
#include <vel/domain/model/installJobs/VolumeInfo.h>

#include <vel/foundation/testing/RecordingServices.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cctype>

namespace vel::domain::model {
namespace {

using foundation::testing::RecordingServices;
using nlohmann::json;

// Keeps the messages of WARN lines in logged order, so a test can compare the whole sequence and
// ignore other severities.
std::vector<std::string> warnings(const RecordingServices& services) {
    std::vector<std::string> lines;
    for (const auto& line : services.logger.lines()) {
        if (line.severity == LogSeverity::WARN) lines.push_back(line.message);
    }
    return lines;
}

// Flips each letter's case and leaves other characters alone: "Data" becomes "dATA". A text
// without letters comes back equal, which NamesCompareExactly uses to pass over such names.
std::string swapCase(std::string text) {
    for (char& c : text) {
        // The cctype functions are undefined for negative values other than EOF, and a plain char
        // above 127 may be negative.
        const auto u = static_cast<unsigned char>(c);
        c = static_cast<char>(std::isupper(u) ? std::tolower(u) : std::toupper(u));
    }
    return text;
}

class Volumes : public ::testing::Test {
protected:
    // A failed ASSERT here leaves mVolume unset, and gtest then does not run the test body.
    void SetUp() override {
        QUARN_REQUIRE_TOOL("findmnt");
        auto holding = foundation::file::getVolumeInfo(mDir.path());
        ASSERT_TRUE(holding.isOk()) << holding.peekErrorUnchecked();
        const std::string mountPath = holding.peekUnchecked().mountPath;
        // The record is taken from findVolume, not from the first call, so the fixture's volume is
        // known to be one that a search can return.
        auto found = foundation::file::findVolume(
                [&](const foundation::file::VolumeInfo& volume) { return volume.mountPath == mountPath; });
        ASSERT_TRUE(found.isOk()) << found.peekErrorUnchecked();
        mVolume = VolumeInfo(found.peekUnchecked());
        const auto findmnt = Quarn::Test::RunCommand({"findmnt", "-n", "-o", "TARGET", "--target", mDir.path()});
        ASSERT_TRUE(findmnt.ok()) << findmnt.err;
        // Cross-checks the path with the system's own tool; findmnt ends its single output line
        // with a newline.
        ASSERT_EQ(mVolume.devicePath + "\n", findmnt.out);
    }

    Quarn::Test::TempDir mDir{"quarn-volumes"};
    VolumeInfo mVolume;
};

TEST_F(Volumes, StillMountedNeedsNoSearch) {
    RecordingServices services;
    auto present = mVolume.isDeviceMissing();
    ASSERT_TRUE(present.isOk()) << present.peekErrorUnchecked();
    // The value is true for a volume that is still mounted, whatever the method's name suggests.
    EXPECT_TRUE(present.peekUnchecked());
    EXPECT_TRUE(warnings(services).empty());
}

TEST_F(Volumes, MovedVolumeIsFoundById) {
    RecordingServices services;
    VolumeInfo moved = mVolume;
    moved.devicePath = "/nonexistent-mount";
    auto present = moved.isDeviceMissing();
    ASSERT_TRUE(present.isOk()) << present.peekErrorUnchecked();
    EXPECT_EQ(warnings(services), std::vector<std::string>{"volume does not exist. Trying to find it"});

    // The recorder gathers lines across calls, so it is cleared before each case; otherwise the
    // exact comparisons would see earlier warnings too.
    services.logger.clear();
    VolumeInfo unknownPath = mVolume;
    unknownPath.devicePath.clear();
    EXPECT_TRUE(unknownPath.isDeviceMissing().isOk());
    EXPECT_EQ(warnings(services),
              std::vector<std::string>{"could not retrieve volume info. [empty mount path]. Trying to find it"});

    // A changed id still finds the volume by its name.
    services.logger.clear();
    // Copied from moved, so both path and id miss. The three warnings are the missing path, the
    // failed id search and the switch to the name; the name search then succeeds and adds none.
    VolumeInfo renumbered = moved;
    renumbered.deviceId = "quarn-no-such-volume-id";
    EXPECT_TRUE(renumbered.isDeviceMissing().isOk());
    EXPECT_EQ(warnings(services).size(), 3u);
}

TEST_F(Volumes, UnknownVolumeFailsAfterFourWarnings) {
    RecordingServices services;
    const VolumeInfo gone("quarn-no-such-volume-id", "quarn no such volume", "/nonexistent-mount");
    auto present = gone.isDeviceMissing();
    ASSERT_TRUE(present.isError());
    EXPECT_EQ(present.peekErrorUnchecked(), "not found");
    // The predicate warning comes twice, once for the id search and once for the name search. The
    // final failure is reported through the result, with no fifth warning.
    EXPECT_EQ(warnings(services), (std::vector<std::string>{
                                          "volume does not exist. Trying to find it",
                                          "could not find the volume info by predicate. [not found]",
                                          "could not find volume by id. [not found]. Trying to find it by name",
                                          "could not find the volume info by predicate. [not found]",
                                  }));
}

TEST_F(Volumes, NamesCompareExactly) {
    // Any mounted volume whose name has letters (the root volume's may be empty).
    auto named = foundation::file::findVolume(
            [](const foundation::file::VolumeInfo& volume) { return swapCase(volume.name) != volume.name; });
    if (named.isError()) GTEST_SKIP() << "no mounted volume has a name with letters";
    const std::string name = named.peekUnchecked().name;
    const std::string otherCase = swapCase(name);
    auto exact = foundation::file::findVolume(
            [&](const foundation::file::VolumeInfo& volume) { return volume.name == otherCase; });
    // With a volume really named in the swapped case, the lookup below would succeed and prove
    // nothing.
    if (exact.isOk()) GTEST_SKIP() << "a volume is named " << otherCase;

    RecordingServices services;
    const VolumeInfo differentCase("quarn-no-such-volume-id", otherCase, "/nonexistent-mount");
    EXPECT_EQ(differentCase.tryToFindVolume().unwrapErrorUnchecked(), "not found");
    VolumeInfo sameName = differentCase;
    // Only the name changes between the two lookups, so the success is due to its exact case.
    sameName.deviceName = name;
    EXPECT_TRUE(sameName.tryToFindVolume().isOk());
}

TEST(VolumeRecords, ConversionsAndJson) {
    // The read-only flag is set on purpose: VolumeInfo does not carry it, so the trip back must
    // yield false.
    const foundation::file::VolumeInfo file{"uuid-1", "Data", "/mnt/data", true};
    const VolumeInfo volume(file);
    EXPECT_EQ(volume, VolumeInfo("uuid-1", "Data", "/mnt/data"));
    const auto back = volume.toFileVolumeInfo();
    EXPECT_EQ(back.id, "uuid-1");
    EXPECT_EQ(back.name, "Data");
    EXPECT_EQ(back.mountPath, "/mnt/data");
    EXPECT_FALSE(back.isReadOnly);

    const json written = toJson(volume);
    EXPECT_EQ(written.dump(), R"({"deviceId":"uuid-1","deviceName":"Data","devicePath":"/mnt/data"})");
    EXPECT_EQ(fromJson<VolumeInfo>(written).unwrapUnchecked(), volume);
    EXPECT_EQ(toJson(VolumeInfo()).dump(), R"({"deviceId":"","deviceName":"","devicePath":""})");
}

}  // namespace
}  // namespace vel::domain::model
