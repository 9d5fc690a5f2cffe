// Destaging on real trees: the swap as root, the checks against the package, and every failure
// that must leave the installed client whole.

#include "DestagerFixture.h"

#include <vel/apps/destager/DestageErrors.h>
#include <vel/apps/destager/Destaging.h>
#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

namespace {

using destager_test::decodeRecords;
using destager_test::HookedFilesystem;
using destager_test::HookedLauncher;
using destager_test::Trees;
using vel::LogSeverity;
using vel::apps::DestagingResult;
using vel::apps::destager::applyUpdate;
using vel::foundation::utils::Singleton;

class Destaging : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the swap gives the client to root";
        QUARN_REQUIRE_TOOL("zip");
        trees.zipStaged();
        config = &Singleton<vel::config::ConfigSystem>::create();
        config->set("machine.telemetry.updateCorrelationId", "c0ffee", vel::config::ConfigScope::Machine);
    }
    void TearDown() override {
        vel::foundation::process::setProcessUtilsOsxImpl(nullptr);
        if (config != nullptr) Singleton<vel::config::ConfigSystem>::destroy();
    }

    vel::apps::DestagePaths paths() const { return vel::apps::makeDestagePaths(trees.install, trees.staged); }
    DestagingResult run() { return applyUpdate({}, paths()); }
    // The records but the repair-state diagnostics: with no service unit here, stopping it fails.
    nlohmann::json records() const {
        nlohmann::json found = nlohmann::json::array();
        for (const auto& record : decodeRecords(config->get<std::string>("machine.destageErrors", "")))
            if (record.value("ecod", "") != "UPEC-2299") found.push_back(record);
        return found;
    }
    std::vector<std::string> codes() const {
        std::vector<std::string> found;
        for (const auto& record : records()) found.push_back(record.value("ecod", ""));
        return found;
    }
    size_t logged(LogSeverity severity, const std::string& text) const {
        size_t n = 0;
        for (const auto& line : services.logger.lines()) n += line.severity == severity && line.message == text;
        return n;
    }
    size_t loggedStarting(LogSeverity severity, const std::string& text) const {
        size_t n = 0;
        for (const auto& line : services.logger.lines())
            n += line.severity == severity && line.message.rfind(text, 0) == 0;
        return n;
    }
    // No outdated folder is left beside the install location.
    bool noLeftovers() const { return Quarn::Test::RunShell("ls -A '" + trees.dir / "opt" + "'").out == "Quarn app\n"; }

    Trees trees;
    Quarn::Test::ScopedEnv machineRoot{"QUARN_MACHINE_ROOT", trees.dir / "machine"};
    Quarn::Test::ScopedEnv installDir{"QUARN_INSTALL_DIR", trees.install};
    vel::foundation::testing::RecordingServices services;
    vel::config::ConfigSystem* config = nullptr;
};

TEST_F(Destaging, TheStagedClientReplacesTheInstalledOneWithItsModesAndOwner) {
    QUARN_REQUIRE_TOOL("zip");
    trees.zipStaged();
    ::chown((trees.staged + "/QuarnDesktop").c_str(), 65534, 65534);
    ASSERT_EQ(run(), DestagingResult::Success);
    EXPECT_EQ(Quarn::Test::RunCommand({"diff", "-r", "--no-dereference", trees.staged, trees.install}).out, "");
    EXPECT_EQ(Trees::digests(trees.install), Trees::digests(trees.staged));
    EXPECT_EQ(Quarn::Test::RunCommand({"find", trees.install, "!", "-type", "l", "!", "-perm", "755"}).out, "");
    EXPECT_EQ(Quarn::Test::RunCommand({"find", trees.install, "!", "-user", "0"}).out, "");
    EXPECT_EQ(Quarn::Test::RunCommand({"stat", "-c", "%u:%g", trees.install}).out, "0:0\n");
    // The link is copied as a link; what it points to is not touched.
    EXPECT_EQ(Quarn::Test::RunCommand({"readlink", trees.install + "/outside-link"}).out, trees.outside + "\n");
    EXPECT_EQ(Quarn::Test::RunCommand({"stat", "-c", "%a %u:%g", trees.outside}).out, "600 65534:65534\n");
    EXPECT_TRUE(noLeftovers());
    EXPECT_EQ(records(), nlohmann::json::array());
    EXPECT_EQ(logged(LogSeverity::INFO, "Successfully swapped staged/client folders, update has been applied"), 1u);
    // The staged client is copied, never moved.
    EXPECT_EQ(Quarn::Test::ReadFile(trees.staged + "/QuarnDesktop"), "desktop new\n");
}

TEST_F(Destaging, WithoutAnInstalledClientTheStagedOneIsPutInPlace) {
    ASSERT_TRUE(Quarn::Test::RunCommand({"rm", "-rf", trees.install}).ok());
    EXPECT_EQ(run(), DestagingResult::Success);
    EXPECT_EQ(logged(LogSeverity::WARN, "Existing client directory is missing"), 1u);
    EXPECT_EQ(Trees::digests(trees.install), Trees::digests(trees.staged));
    EXPECT_TRUE(noLeftovers());
}

TEST_F(Destaging, AStagedClientThatIsMissingOrOverlapsTheInstallIsRefusedBeforeAnythingMoves) {
    const std::string before = Trees::digests(trees.install);
    struct Row {
        std::string install;
        std::string staged;
    } rows[] = {{trees.install, trees.dir / "nowhere"},
                {trees.install, trees.install},
                {trees.install, trees.install + "/Resources"},
                {trees.dir / "temp", trees.staged}};
    for (const Row& row : rows) {
        services.logger.clear();
        EXPECT_EQ(applyUpdate({}, vel::apps::makeDestagePaths(row.install, row.staged)),
                  DestagingResult::StagedClientMissing)
                << row.staged;
        EXPECT_EQ(loggedStarting(LogSeverity::ERROR,
                                 "Couldn't find staged update/client folders required to destage "
                                 "update, code[4]"),
                  1u);
        // Nothing was stopped: the suite's availability was never switched.
        EXPECT_EQ(loggedStarting(LogSeverity::DEBUG, "Changing third party availability"), 0u);
    }
    EXPECT_EQ(Trees::digests(trees.install), before);
    EXPECT_TRUE(noLeftovers());
}

TEST_F(Destaging, AStagedClientThatDiffersFromThePackageIsNotInstalled) {
    QUARN_REQUIRE_TOOL("zip");
    QUARN_REQUIRE_TOOL("python3");
    trees.zipStaged();
    const std::string before = Trees::digests(trees.install);
    {
        std::fstream flip(trees.staged + "/lib/libcore.so", std::ios::in | std::ios::out | std::ios::binary);
        flip.seekp(100);
        flip.put('\x01');
    }
    ASSERT_EQ(::unlink((trees.staged + "/QuarnLaunchHelper").c_str()), 0);
    // Never checked: its stored checksum is 0.
    ASSERT_EQ(::unlink((trees.staged + "/empty.dat").c_str()), 0);
    EXPECT_EQ(run(), DestagingResult::StagedClientMissing);
    const auto found = records();
    ASSERT_EQ(found.size(), 3u) << found.dump();
    std::map<std::string, std::string> byCode;
    for (const auto& record : found) byCode[record.value("ecod", "")] = record.value("estr", "");
    EXPECT_EQ(byCode["UPEC-2216"], "Staged file corrupt, file[lib/libcore.so]");
    EXPECT_EQ(byCode["UPEC-2215"], "Staged file missing, file[QuarnLaunchHelper]");
    EXPECT_EQ(found[0]["esev"], "warning");
    EXPECT_EQ(found[1]["esev"], "warning");
    EXPECT_EQ(found[2]["ecod"], "UPEC-2212");
    EXPECT_EQ(found[2]["esev"], "fatal");
    EXPECT_EQ(Trees::digests(trees.install), before);
    EXPECT_TRUE(noLeftovers());
    // Nothing was stopped for it.
    EXPECT_EQ(loggedStarting(LogSeverity::INFO, "ProcessLauncher"), 0u);
}

// The package lies beside the folder the destager runs from, where the stager keeps it: without
// it, or with one that is no zip, the staged client cannot be checked and is not installed. Only a
// configurable build's test setting lets it through unchecked; a release build ignores it.
TEST_F(Destaging, AStagedClientWhosePackageIsGoneOrUnreadableIsNotInstalled) {
    QUARN_REQUIRE_TOOL("python3");
    EXPECT_EQ(paths().updateZip.string(), trees.package);
    EXPECT_EQ(paths().stagedClient.string(), trees.staged);
    const std::string before = Trees::digests(trees.install);
    const struct Row {
        const char* name;
        std::function<void()> damage;
        std::string error;
    } rows[] = {
            {"removed", [&] { ASSERT_EQ(::unlink(trees.package.c_str()), 0); }, "zip file does not exist"},
            {"not a zip", [&] { Quarn::Test::WriteFile(trees.package, std::string(4096, 'z')); }, "ParseError"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        trees.zipStaged();
        row.damage();
        config->set("machine.destageErrors", "", vel::config::ConfigScope::Machine);
        services.logger.clear();
        EXPECT_EQ(run(), DestagingResult::StagedClientMissing);
        const auto found = records();
        ASSERT_EQ(found.size(), 1u) << found.dump();
        EXPECT_EQ(found[0]["ecod"], "UPEC-2212");
        EXPECT_EQ(found[0]["esev"], "fatal");
        EXPECT_EQ(found[0]["estr"],
                  "Staged client cannot be validated against zip[" + trees.package + "], error[" + row.error + "]");
        EXPECT_EQ(Trees::digests(trees.install), before);
        EXPECT_TRUE(noLeftovers());
        EXPECT_EQ(loggedStarting(LogSeverity::INFO, "ProcessLauncher"), 0u);
    }

    ASSERT_EQ(::unlink(trees.package.c_str()), 0);
    config->set(vel::apps::kSkipMissingPackageKey, true, vel::config::ConfigScope::App);
    services.logger.clear();
    if (!vel::isConfigurableBuild) {
        EXPECT_EQ(run(), DestagingResult::StagedClientMissing);
        EXPECT_EQ(Trees::digests(trees.install), before);
        return;
    }
    EXPECT_EQ(run(), DestagingResult::Success);
    EXPECT_EQ(logged(LogSeverity::INFO, "Skipping validation, zip file does not exist at path[" + trees.package + "]"),
              2u);
    EXPECT_EQ(Trees::digests(trees.install), Trees::digests(trees.staged));
}

TEST_F(Destaging, FindingsStopAtFiveAndTheDestagerItselfIsNotCheckedAfterTheSwap) {
    QUARN_REQUIRE_TOOL("zip");
    QUARN_REQUIRE_TOOL("python3");
    for (int i = 0; i < 7; ++i) Quarn::Test::WriteFile(trees.staged + "/gone" + std::to_string(i), "x");
    trees.zipStaged();
    for (int i = 0; i < 7; ++i) ::unlink((trees.staged + "/gone" + std::to_string(i)).c_str());
    EXPECT_EQ(run(), DestagingResult::StagedClientMissing);
    const auto found = codes();
    EXPECT_EQ(std::count(found.begin(), found.end(), "UPEC-2215"), 5);
    EXPECT_EQ(found.back(), "UPEC-2212");
}

TEST_F(Destaging, AfterTheSwapFindingsAreRecordedButTheUpdateStands) {
    QUARN_REQUIRE_TOOL("zip");
    QUARN_REQUIRE_TOOL("python3");
    Quarn::Test::WriteFile(trees.staged + "/DESTAGER.log", "as packaged");
    Quarn::Test::WriteFile(trees.staged + "/lib/destager", "as packaged");
    trees.zipStaged();
    // Once the new client is in place (the previous one is being removed), two of its files change.
    HookedFilesystem hooked([&](const char* operation, const vel::fs::Path&) -> std::optional<int32_t> {
        if (std::string(operation) == "removeAll" && ::access((trees.install + "/DESTAGER.log").c_str(), F_OK) == 0) {
            Quarn::Test::WriteFile(trees.install + "/DESTAGER.log", "changed");
            Quarn::Test::WriteFile(trees.install + "/lib/destager", "changed");
        }
        return std::nullopt;
    });
    EXPECT_EQ(run(), DestagingResult::Success);
    const auto found = records();
    ASSERT_EQ(found.size(), 1u) << found.dump();
    EXPECT_EQ(found[0]["ecod"], "UPEC-2214");
    EXPECT_EQ(found[0]["estr"], "Staged file corrupt, file[lib/destager]");
}

TEST_F(Destaging, AFailedCopyRemovesItAndLeavesTheInstalledClient) {
    const std::string before = Trees::digests(trees.install);
    // The copy's folder is made, then the copy fails.
    HookedFilesystem hooked([&](const char* operation, const vel::fs::Path&) -> std::optional<int32_t> {
        if (std::string(operation) == "copyDirectory") return EIO;
        return std::nullopt;
    });
    EXPECT_EQ(run(), DestagingResult::CopyFailed);
    EXPECT_EQ(codes(), std::vector<std::string>({"UPEC-2203"})) << records().dump();
    EXPECT_EQ(logged(LogSeverity::INFO, "Old client version restored"), 1u);
    EXPECT_EQ(Trees::digests(trees.install), before);
    EXPECT_TRUE(noLeftovers());
}

TEST_F(Destaging, FailedPermissionOrOwnerCommandsRestoreTheInstalledClient) {
    const std::string before = Trees::digests(trees.install);
    struct Row {
        const char* failing;
        DestagingResult result;
        const char* code;
        size_t launches;
    } rows[] = {{vel::apps::kChmodProgram, DestagingResult::SetPermissionsFailed, "UPEC-2217", 1},
                {vel::apps::kChownProgram, DestagingResult::SetOwnershipFailed, "UPEC-2218", 2}};
    for (const Row& row : rows) {
        config->set("machine.destageErrors", "", vel::config::ConfigScope::Machine);
        services.logger.clear();
        auto launcher = std::make_shared<HookedLauncher>([&](const std::string& path) -> std::optional<std::string> {
            if (path == row.failing) return std::string("refused");
            return std::nullopt;
        });
        vel::foundation::process::setProcessUtilsOsxImpl(launcher);
        EXPECT_EQ(run(), row.result) << row.failing;
        EXPECT_EQ(codes(), std::vector<std::string>({row.code})) << records().dump();
        // The owner is never set after the modes failed.
        EXPECT_EQ(launcher->launched.size(), row.launches) << row.failing;
        EXPECT_EQ(logged(LogSeverity::INFO, "Old client version restored"), 1u);
        EXPECT_EQ(Trees::digests(trees.install), before);
        EXPECT_TRUE(noLeftovers());
    }
}

TEST_F(Destaging, AnExchangeThatKeepsFailingIsTriedFiveTimes) {
    const std::string before = Trees::digests(trees.install);
    HookedFilesystem hooked([](const char* operation, const vel::fs::Path&) -> std::optional<int32_t> {
        if (std::string(operation) == "exchange") return EBUSY;
        return std::nullopt;
    });
    EXPECT_EQ(run(), DestagingResult::RenameOldClientFailed);
    for (int attempt = 1; attempt <= 5; ++attempt) {
        EXPECT_EQ(logged(LogSeverity::WARN, "Failed IO step while swapping client folders. attemptNumber[" +
                                                    std::to_string(attempt) +
                                                    "], lastError[16: Device or resource busy]"),
                  1u)
                << attempt;
    }
    EXPECT_EQ(loggedStarting(LogSeverity::WARN, "Failed IO step while swapping client folders."), 5u);
    const auto found = records();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]["ecod"], "UPEC-2202");
    EXPECT_EQ(found[0]["esev"], "fatal");
    EXPECT_EQ(Trees::digests(trees.install), before);
    EXPECT_TRUE(noLeftovers());
}

TEST_F(Destaging, WhereTheFileSystemCannotExchangeTwoRenamesDoIt) {
    HookedFilesystem hooked([](const char* operation, const vel::fs::Path&) -> std::optional<int32_t> {
        if (std::string(operation) == "exchange") return EINVAL;
        return std::nullopt;
    });
    EXPECT_EQ(run(), DestagingResult::Success);
    EXPECT_EQ(Trees::digests(trees.install), Trees::digests(trees.staged));
    EXPECT_TRUE(noLeftovers());
}

TEST_F(Destaging, APreviousClientThatCannotBeRemovedLeavesTheNewOneInPlace) {
    bool exchanged = false;
    HookedFilesystem hooked([&](const char* operation, const vel::fs::Path&) -> std::optional<int32_t> {
        const std::string name = operation;
        if (name == "exchange") exchanged = true;
        if (name == "removeAll" && exchanged) return EACCES;
        return std::nullopt;
    });
    EXPECT_EQ(run(), DestagingResult::CopyFailed);
    EXPECT_EQ(codes(), std::vector<std::string>({"UPEC-2219"})) << records().dump();
    EXPECT_EQ(Trees::digests(trees.install), Trees::digests(trees.staged));
    EXPECT_EQ(logged(LogSeverity::INFO, "Update failed, attempting to restore the previous version"), 0u);
}

}  // namespace
