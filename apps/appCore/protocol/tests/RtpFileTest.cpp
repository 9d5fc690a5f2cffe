#include <vel/apps/protocol/ProtocolParser.h>

#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utilities/TextConversions.h>

#include <quarn/test/TestAllocator.h>
#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

QUARN_TEST_INSTALL_DEFAULT_ALLOCATOR()

namespace {

using Quarn::Test::RunCommand;
using Quarn::Test::RunShell;
using Quarn::Test::TempDir;
using vel::LogSeverity;
using vel::apps::ActionType;
using vel::apps::ProtocolParser;
using vel::foundation::testing::AssertRecorder;
using vel::foundation::testing::RecordingServices;

std::vector<std::string> idTexts(const std::vector<vel::domain::model::AnyCatalogId>& ids) {
    std::vector<std::string> texts;
    for (const auto& id : ids) {
        EXPECT_EQ(id.type(), 1u);
        texts.push_back(id.toString());
    }
    return texts;
}

std::vector<std::string> errors(const RecordingServices& services) {
    std::vector<std::string> found;
    for (const auto& line : services.logger.lines())
        if (line.severity == LogSeverity::ERROR) found.push_back(line.message);
    return found;
}

TEST(RtpFiles, GameIdsOfAFileWrittenByPrintf) {
    RecordingServices services;
    TempDir dir;
    const std::string path = dir / "a b.rtp";
    ASSERT_TRUE(RunShell("printf '<rtp><gameIDs>570,3590</gameIDs></rtp>' > '" + path + "'").ok());

    const ProtocolParser v2("AMBREL2://Game/Launch?rtpfile=" + vel::foundation::urlEncode(path));
    EXPECT_EQ(v2.action().type, ActionType::GameLaunch);
    EXPECT_EQ(idTexts(v2.action().anyCatalogIds), (std::vector<std::string>{"570", "3590"}));

    const ProtocolParser v1("ambrel://LaunchGameRtP/" + vel::foundation::urlEncode(path));
    EXPECT_EQ(v1.action().type, ActionType::GameLaunch);
    EXPECT_EQ(idTexts(v1.action().anyCatalogIds), (std::vector<std::string>{"570", "3590"}));

    // The key is matched exactly.
    const ProtocolParser wrongKey("ambrel2://game/launch?RtpFile=" + vel::foundation::urlEncode(path));
    EXPECT_TRUE(wrongKey.action().anyCatalogIds.empty());
    EXPECT_TRUE(errors(services).empty());

    // Other elements are ignored, the last gameIDs counts, parts are neither trimmed nor dropped.
    ASSERT_TRUE(RunShell("printf '<?xml version=\"1.0\"?><rtp><x>1</x><gameIDs>1</gameIDs><gameIDs>a,, b</gameIDs>"
                         "</rtp>' > '" +
                         path + "'")
                        .ok());
    std::vector<vel::domain::model::AnyCatalogId> ids;
    EXPECT_TRUE(vel::apps::populateIdListFromRtpFile(vel::foundation::urlEncode(path), ids));
    EXPECT_EQ(idTexts(ids), (std::vector<std::string>{"a", "", " b"}));
}

std::string modeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return std::to_string(info.st_mode & 07777);
}

TEST(RtpFiles, UnusableFilesAddNoIds) {
    RecordingServices services;
    AssertRecorder asserts;
    TempDir dir;
    const std::string big = dir / "big.rtp";
    const std::string empty = dir / "empty.rtp";
    const std::string noIds = dir / "noids.rtp";
    const std::string open = dir / "open.rtp";
    const std::string fifo = dir / "fifo.rtp";
    ASSERT_TRUE(RunCommand({"truncate", "-s", "67108865", big}).ok());
    ASSERT_TRUE(RunCommand({"truncate", "-s", "0", empty}).ok());
    ASSERT_TRUE(RunShell("printf '<rtp><gameIDs/></rtp>' > '" + noIds + "'").ok());
    ASSERT_TRUE(RunShell("printf '<rtp><gameIDs>1,2</gameIDs>' > '" + open + "'").ok());
    ASSERT_TRUE(RunCommand({"mkfifo", fifo}).ok());

    struct Case {
        std::string path;
        std::string error;
    };
    const std::vector<Case> cases = {
            {big, "Unable to open file [" + big + "] reason [File is too large] errorCode [0]"},
            {empty, "Unable to open file [" + empty + "] reason [File is empty] errorCode [0]"},
            {noIds, "XML element [<gameIDs>] was missing or empty"},
            {open, "XML element [<gameIDs>] was missing or empty"},
            {dir / "missing.rtp",
             "Unable to open file [" + dir / "missing.rtp" +
                     "] reason [File does not exist. errorCode[2], fileAttributes[0]] errorCode [2]"},
            // Opening never waits for a writer; the FIFO is refused as no regular file.
            {fifo, "Unable to open file [" + fifo + "] reason [Could not open file. errorCode[22], fileAttributes[" +
                           modeOf(fifo) + "]] errorCode [22]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        services.logger.clear();
        std::vector<vel::domain::model::AnyCatalogId> ids;
        ids.emplace_back(std::string("kept"));
        EXPECT_FALSE(vel::apps::populateIdListFromRtpFile(vel::foundation::urlEncode(c.path), ids));
        EXPECT_EQ(ids.size(), 1u);
        EXPECT_EQ(errors(services), std::vector<std::string>{"Error reading RTP file: " + c.error});

        const ProtocolParser parser("ambrel2://game/launch?rtpfile=" + vel::foundation::urlEncode(c.path));
        EXPECT_EQ(parser.action().type, ActionType::GameLaunch);
        EXPECT_TRUE(parser.action().anyCatalogIds.empty());
    }
}

}  // namespace
