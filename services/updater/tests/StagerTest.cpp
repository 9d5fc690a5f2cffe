// The stager against real packages: Info-ZIP's archives checked against unzip, hostile ones
// from python's zipfile, detached signatures from openssl, and the private staging parent.

#include "ArchiveFixtures.h"
#include "StagerTestSupport.h"

#include <vel/config/DeveloperMode.h>
#include <vel/services/updater/stager/Stager.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace stager_test;
using Quarn::Test::ReadFile;
using Quarn::Test::RunCommand;
using Quarn::Test::RunShell;
using Quarn::Test::WriteFile;
using updater::StagingResultCode;
namespace stdfs = std::filesystem;

// Cuts the output at the first newline, so it can be compared with a bare text. If stat fails, the
// expectation records it and the function carries on, returning whatever was printed, usually an
// empty string.
std::string statText(const std::string& format, const std::string& path) {
    const auto r = RunCommand({"stat", "-c", format, path});
    EXPECT_TRUE(r.ok()) << r.err;
    return r.out.substr(0, r.out.find('\n'));
}

class StagerOracle : public StagerFixture {};

// Stages one package and unpacks it with unzip as well, then compares the two trees in three ways:
// contents with diff, link targets, and the modes of regular files. Root is needed because this
// test leaves the restriction of the staging folder switched on.
TEST_F(StagerOracle, PackageUnpacksLikeUnzipWithModesLinksAndAPrivateParent) {
    if (::geteuid() != 0) GTEST_SKIP() << "the staging parent goes to root";
    const std::string source = dir / "tree";
    const std::string app = source + "/Quarn app.app/Contents";
    stdfs::create_directories(app + "/MacOS");
    stdfs::create_directories(app + "/Frameworks/Foo.framework/Versions/A");
    WriteFile(app + "/Info.plist", "<plist><dict><key>CFBundleVersion</key><string>1.2.3.4</string></dict></plist>");
    WriteFile(app + "/MacOS/QuarnDestager", "#!/bin/sh\nexit 0\n");
    ::chmod((app + "/MacOS/QuarnDestager").c_str(), 0755);
    WriteFile(app + "/MacOS/private.key", "secret");
    ::chmod((app + "/MacOS/private.key").c_str(), 0600);
    WriteFile(app + "/Frameworks/Foo.framework/Versions/A/Foo", std::string(70000, 'f'));
    stdfs::create_symlink("A", app + "/Frameworks/Foo.framework/Versions/Current");
    // This link passes through the other one, Versions/Current, before it reaches the file. Both
    // stay beneath the staging folder, so the check that follows links has to accept a harmless
    // chain.
    stdfs::create_symlink("Versions/Current/Foo", app + "/Frameworks/Foo.framework/Foo");
    const std::string zip = zipTree(source, "Quarn app.app", "client.zip");

    std::vector<float> progress;
    updater::StagingParams p = params(zip);
    p.progressCallback = [&](float pct) { progress.push_back(pct); };
    const auto result = stage(p);
    ASSERT_EQ(result.code, StagingResultCode::Success) << result.message;
    EXPECT_EQ(result.message, "");

    const std::string unzipped = dir / "unzipped";
    ASSERT_TRUE(RunCommand({"unzip", "-q", zip, "-d", unzipped}).ok());
    // Without --no-dereference diff would follow the links, and a copied file in place of a link
    // would pass. It does not compare modes, which is why the loop below does.
    const auto diff = RunCommand({"diff", "-r", "--no-dereference", unzipped, folder});
    EXPECT_TRUE(diff.ok()) << diff.out << diff.err;
    for (const std::string& name : tree(unzipped)) {
        const std::string ours = folder + "/" + name;
        // The link test has to come first: is_regular_file follows links, so the link named Foo
        // would count as a file and its link mode would be compared instead of its target. Folders
        // match neither branch, so their modes are not compared.
        if (stdfs::is_symlink(unzipped + "/" + name)) {
            EXPECT_EQ(stdfs::read_symlink(ours), stdfs::read_symlink(unzipped + "/" + name)) << name;
        } else if (stdfs::is_regular_file(unzipped + "/" + name)) {
            EXPECT_EQ(statText("%a", ours), statText("%a", unzipped + "/" + name)) << name;
        }
    }
    EXPECT_EQ(statText("%a", folder + "/Quarn app.app/Contents/MacOS/QuarnDestager"), "755");
    EXPECT_EQ(statText("%a", folder + "/Quarn app.app/Contents/MacOS/private.key"), "600");
    EXPECT_EQ(statText("%U %a", parent), "root 700");
    ASSERT_EQ(progress.size(), 4u);  // the regular files only
    // The exact float comparison holds because at the end the unpacked and total byte counts are
    // equal.
    EXPECT_EQ(progress.back(), 100.0f);
    EXPECT_TRUE(asserts.reports().empty());
}

TEST_F(StagerOracle, ProgressCountsBytesOfRegularFiles) {
    config().set("app.restrictStagingFolder", false, vel::config::ConfigScope::App);
    // The total is four bytes: one in "a" and three in "b". The folder and the link add nothing,
    // although the link's target text is stored as data in the archive.
    const std::string zip = writeZip("small.zip", {{"d/", "", 040755}, {"a", "x"}, linkEntry("l", "a"), {"b", "yyy"}});
    std::vector<float> progress;
    updater::StagingParams p = params(zip);
    p.progressCallback = [&](float pct) { progress.push_back(pct); };
    // Turning the restriction off by setting is relied on in configurable builds; in other builds
    // the test needs root.
    if (::geteuid() != 0 && vel::isConfigurableBuild == false) GTEST_SKIP() << "the staging parent goes to root";
    const auto result = stage(p);
    ASSERT_EQ(result.code, StagingResultCode::Success) << result.message;
    // After "a" one of four bytes is done, 25 percent; after "b" four of four. Both are exact in
    // binary, so whole vectors can be compared. The folder and the link cause no callback.
    EXPECT_EQ(progress, (std::vector<float>{25.0f, 100.0f}));
    // The byte total covers regular files, but the count "4 / 4 files" covers the four entries,
    // folder and link included.
    EXPECT_EQ(logged(vel::LogSeverity::DEBUG, "Unpacked 100.000000% of 4 bytes; 4 / 4 files"), 1u);

    // Without a callback nothing is computed or logged.
    const size_t before = services.logger.lines().size();
    ASSERT_TRUE(stage(params(zip)).isOk());
    // Starts at the earlier line count, because the lines of the first staging, with their
    // "Unpacked" texts, are still in the logger.
    for (size_t i = before; i < services.logger.lines().size(); ++i) {
        EXPECT_EQ(services.logger.lines()[i].message.find("Unpacked"), std::string::npos);
    }
}

// Each row is a package that must be refused with its own code and text, and afterwards neither
// the staging folder nor a stray file may remain. A row may also set the number of unpack passes.
TEST_F(StagerOracle, HostilePackagesAreRefusedAndLeaveNothing) {
    config().set("app.restrictStagingFolder", false, vel::config::ConfigScope::App);
    if (::geteuid() != 0 && !vel::isConfigurableBuild) GTEST_SKIP() << "the staging parent goes to root";
    // A valid regular file opens most rows, because a package without one is refused as
    // ArchiveEmpty, as the rows with folders or links alone show. It makes the row fail for the
    // reason it names.
    const ZipEntry file{"f", "data"};
    // The length is given because a string built from the bare literal would end at the NUL and
    // hold just "a".
    const std::string nul("a\0b", 3);
    // Two rows need a closer look. In "chain of links", s/d points to "..", the staging folder
    // itself. The target of s/l, "d/..", reads as s when taken as text, but followed through s/d
    // it goes to the staging folder and then one level above it. In "beneath a link, other case",
    // L and l count as one name, since they are the same entry on a file system that ignores case.
    const struct Row {
        const char* what;
        std::vector<ZipEntry> entries;
        StagingResultCode code;
        std::string message;
        const char* passes = nullptr;
    } rows[] = {
            {"parent reference",
             {file, {"../x", "x"}},
             StagingResultCode::ArchiveInvalid,
             "Archive entry leaves staging folder [../x]"},
            {"absolute",
             {file, {"/abs", "x"}},
             StagingResultCode::ArchiveInvalid,
             "Archive entry leaves staging folder [/abs]"},
            {"climbs",
             {file, {"a/../../x", "x"}},
             StagingResultCode::ArchiveInvalid,
             "Archive entry leaves staging folder [a/../../x]"},
            {"the folder itself",
             {file, {".", "x"}},
             StagingResultCode::ArchiveInvalid,
             "Archive entry leaves staging folder [.]"},
            {"beneath a link, other case",
             {file, linkEntry("L", "f"), {"l/x", "x"}},
             StagingResultCode::ArchiveInvalid,
             "Archive entry [l/x] is beneath symbolic link [L]"},
            {"the link's own name",
             {file, linkEntry("L", "f"), {"l", "x"}},
             StagingResultCode::ArchiveInvalid,
             "Archive entry [l] is beneath symbolic link [L]"},
            {"link climbs",
             {file, linkEntry("s/L", "../../etc")},
             StagingResultCode::FileCreateFailed,
             "Symbolic link target leaves staging folder for [s/L]"},
            {"absolute link",
             {file, linkEntry("L", "/etc")},
             StagingResultCode::FileCreateFailed,
             "Symbolic link target leaves staging folder for [L]"},
            {"NUL in the target",
             {file, linkEntry("L", nul)},
             StagingResultCode::FileCreateFailed,
             "Invalid symbolic link target for [L]"},
            {"chain of links",
             {file, linkEntry("s/d", ".."), linkEntry("s/l", "d/..")},
             StagingResultCode::FileCreateFailed,
             "Symbolic link target leaves staging folder for [s/l]"},
            {"file as a folder", {file, {"f/x", "x"}}, StagingResultCode::DirectoryCreateFailed, "", "0"},
            {"link CRC",
             {file, {"L", "f", 0120777, 1234}},
             StagingResultCode::FileCrcMismatch,
             "Symbolic link CRC32 mismatch for [L]"},
            {"file CRC", {{"f", "data", 0100644, 1234}}, StagingResultCode::FileCrcMismatch, "CRC32 mismatch"},
            {"folders only", {{"d/", "", 040755}, {"e/", "", 040755}}, StagingResultCode::ArchiveEmpty, ""},
            {"links only", {linkEntry("L", "x")}, StagingResultCode::ArchiveEmpty, ""},
            {"target beyond a path's length",
             {file, linkEntry("L", std::string(4096, 'a'))},
             StagingResultCode::FileCreateFailed,
             "Invalid symbolic link target [L]"},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.passes != nullptr)
            config().set("updater.handleArchiveEntryRetryCount", row.passes, vel::config::ConfigScope::App);
        // The number gives every row a package of its own, so no signature or archive from an
        // earlier row is used again.
        const std::string zip = writeZip(fmt::format("hostile{}.zip", n++), row.entries);
        const auto result = stage(params(zip));
        EXPECT_EQ(result.code, row.code) << result.message;
        if (row.code == StagingResultCode::DirectoryCreateFailed) {
            // The expected text contains the staging folder's path, which is not known when the
            // table is written, so it is built here and the row's message stays empty.
            EXPECT_EQ(result.message, fmt::format("Failed to create subfolder [{}/f/]", folder));
            // The row configures "0" passes, and one is still made: zero does not mean that
            // unpacking is skipped.
            EXPECT_EQ(retries->lastPasses, 1);
        } else {
            EXPECT_EQ(result.message, row.message);
        }
        // symlink_status looks at the entry itself. A plain exists would follow a link and miss
        // one whose target is gone.
        EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(folder))) << "the staging folder stays";
        // The names "../x" and "a/../../x" point one level above the staging folder, into its
        // parent, so an escaped file would show up in this listing.
        EXPECT_EQ(tree(parent), std::vector<std::string>{});
        EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir / "x")));
        if (row.passes != nullptr)
            config().set("updater.handleArchiveEntryRetryCount", "10", vel::config::ConfigScope::App);
    }
}

// The NUL is patched into a finished archive: the placeholder "aXb" has the same length, so
// offsets and sizes in the zip stay right, and the CRC covers the data, not the name.
TEST_F(StagerOracle, NameWithANulIsRefused) {
    config().set("app.restrictStagingFolder", false, vel::config::ConfigScope::App);
    std::string bytes = ReadFile(writeZip("nul.zip", {{"f", "data"}, {"aXb", "x"}}));
    // Replaces every occurrence, because a zip stores a name twice, in the local header and in the
    // central directory. The search may go on from the same position, since the patched bytes no
    // longer match.
    for (size_t at = bytes.find("aXb"); at != std::string::npos; at = bytes.find("aXb", at)) bytes[at + 1] = '\0';
    WriteFile(dir / "nul.zip", bytes);
    // The patch changed the archive's bytes, so the old signature no longer fits. Without a new
    // one the package would be refused for its signature before its names were looked at.
    sign(dir / "nul.zip");
    const auto result = stage(params(dir / "nul.zip"));
    EXPECT_EQ(result.code, StagingResultCode::ArchiveInvalid);
    // The length of 41 counts the 36 characters up to the bracket and the five of "[a\0b]". The
    // NUL must survive in the message, and a comparison built without a length would stop there.
    EXPECT_EQ(result.message, std::string("Archive entry leaves staging folder [a\0b]", 41));
    EXPECT_FALSE(stdfs::exists(folder));
}

TEST_F(StagerOracle, EmptyPackageIsRefusedBeforeItsDirectoryIsRead) {
    const std::string zip = dir / "empty.zip";
    WriteFile(zip, "");
    sign(zip);  // a good signature: the size alone refuses it
    const auto result = stage(params(zip));
    EXPECT_EQ(result.code, StagingResultCode::ArchiveEmpty);
    EXPECT_EQ(result.message, "");
    EXPECT_EQ(asserts.count(fmt::format("Empty archive [{}]", zip)), 1u);
    // The absent report is the proof of order: the size was enough, and reading the zip directory
    // was not attempted.
    EXPECT_EQ(asserts.countContaining("Failed to read zip directory"), 0u);
}

TEST_F(StagerOracle, UnpackPassesRetryTheFailedEntriesAndLogThem) {
    config().set("app.restrictStagingFolder", false, vel::config::ConfigScope::App);
    if (::geteuid() != 0 && !vel::isConfigurableBuild) GTEST_SKIP() << "the staging parent goes to root";
    // Seven files under a name that is a file in the archive: each fails in every pass.
    std::vector<ZipEntry> entries{{"f", "data"}};
    for (int i = 0; i < 7; ++i) entries.push_back({fmt::format("f/{}", i), "x"});
    const std::string zip = writeZip("passes.zip", entries);
    // The setting is text, and its leading digits count: "3x" gives three passes.
    config().set("updater.handleArchiveEntryRetryCount", "3x", vel::config::ConfigScope::App);
    const auto result = stage(params(zip));
    EXPECT_EQ(result.code, StagingResultCode::DirectoryCreateFailed);
    EXPECT_EQ(retries->lastPasses, 3);
    // The same seven entries fail in each pass, so each pass number must be logged exactly once.
    // The list stops after five numbers and ends in "...", while the count in front still says
    // seven.
    for (int pass = 1; pass <= 3; ++pass) {
        EXPECT_EQ(logged(vel::LogSeverity::VERBOSE,
                         fmt::format("Attempt number: [{}], Failed entries[7]: [0, 1, 2, 3, 4, ...]", pass)),
                  1u);
    }
    // The number of passes is a uint8_t, so 300 does not fit; -1 is negative and "many" has no
    // digits. Each falls back to a single pass, not to a wrapped number such as 44 for 300.
    for (const char* unreadable : {"300", "-1", "many"}) {
        config().set("updater.handleArchiveEntryRetryCount", unreadable, vel::config::ConfigScope::App);
        stage(params(zip));
        EXPECT_EQ(retries->lastPasses, 1) << unreadable;
    }
}

TEST_F(StagerOracle, PackageSignaturesDecideAndBothChecksAreReported) {
    config().set("app.restrictStagingFolder", false, vel::config::ConfigScope::App);
    const std::string zip = writeZip("client.zip", {{"a", "abc"}});
    // A second key of the same kind yields a well-formed signature of the right size, so the first
    // row fails in the verification itself and not on its format.
    ASSERT_TRUE(RunCommand({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
                            dir / "other.pem"})
                        .ok());
    // Taken once for the three rows, which is enough because they change the signature file and
    // leave the package alone.
    const std::string zipSize = std::to_string(stdfs::file_size(zip));
    // The sizes in the message tell the cases apart: 256 bytes is a full signature of a 2048-bit
    // key, 100 is the cut one, and -1 stands for a signature file that cannot be read.
    const struct Row {
        const char* what;
        std::function<void()> prepare;
        std::string messageStart;
        std::string sigSize;
    } rows[] = {
            {"another key", [&] { sign(zip, dir / "other.pem"); }, "msg=[Signature check failed at digest final",
             "256"},
            {"cut signature",
             [&] {
                 sign(zip);
                 stdfs::resize_file(zip + ".sig", 100);
             },
             "msg=[", "100"},
            {"no signature", [&] { stdfs::remove(zip + ".sig"); }, "msg=[Failed to read signature file]", "-1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row starts from what the previous one left. The second therefore signs again with
        // the proper key before cutting, or it would be testing the other key's signature once
        // more.
        row.prepare();
        const size_t eventsBefore = telemetryMessages("updt.dbg.diag").size();
        const auto result = stage(params(zip));
        EXPECT_EQ(result.code, StagingResultCode::ArchiveSignatureInvalid);
        // rfind with position 0 is a test for the start of the string. The rest of the text, with
        // the two sizes, is checked next.
        EXPECT_EQ(result.message.rfind(row.messageStart, 0), 0u) << result.message;
        EXPECT_NE(result.message.find(fmt::format("; zipsize=[{}]; sigsize=[{}]", zipSize, row.sigSize)),
                  std::string::npos)
                << result.message;
        EXPECT_TRUE(stdfs::is_directory(folder));
        // Unlike a refused entry, a refused signature leaves the new staging folder in place, and
        // its emptiness shows that nothing was unpacked first.
        EXPECT_TRUE(stdfs::is_empty(folder));
        const auto diag = telemetryMessages("updt.dbg.diag");
        ASSERT_EQ(diag.size(), eventsBefore + 1);
        // One event per staging carries both outcomes. The detached one repeats the result's
        // message; the embedded one is not "ok" because this package has no embedded signature.
        EXPECT_EQ(diag.back().rfind("signature check: legacy[" + result.message + "]; embed[", 0), 0u) << diag.back();
        EXPECT_EQ(diag.back().find("embed[ok]"), std::string::npos);
    }

    // Embedded and detached signatures both good.
    const std::string embedded = dir / "embedded.zip";
    const auto signedZip =
            Quarn::Test::RunPython(archive_test::kEmbeddedSignScript, {zip, embedded, key->dir / "key.pem", ""});
    ASSERT_TRUE(signedZip.ok()) << signedZip.err;
    // The detached signature covers the file's bytes, and embedding a signature changed them, so
    // this has to come after the embedding.
    sign(embedded);
    const auto good = stage(params(embedded));
    // A user other than root cannot hand the folder to root, so success is demanded where the
    // process is root or the restriction can be switched off. The signature report below must hold
    // in either case.
    if (::geteuid() == 0 || vel::isConfigurableBuild) {
        EXPECT_TRUE(good.isOk()) << good.message;
    }
    EXPECT_EQ(telemetryMessages("updt.dbg.diag").back(), "signature check: legacy[ok]; embed[ok]");
    EXPECT_EQ(logged(vel::LogSeverity::DEBUG, "Client update archive file legacy signature[ok] embedded signature[ok]"),
              1u);

    // The test switch: honoured only where the build accepts test settings.
    sign(zip, dir / "other.pem");
    config().set("qa.updaterVerifyFileSignatures", false, vel::config::ConfigScope::App);
    const auto switched = stage(params(zip));
    if constexpr (vel::isConfigurableBuild) {
        EXPECT_TRUE(switched.isOk()) << switched.message;
        EXPECT_EQ(logged(vel::LogSeverity::INFO,
                         "Ignoring any file signature verification failures during update staging (by config "
                         "setting)"),
                  1u);
    } else {
        EXPECT_EQ(switched.code, StagingResultCode::ArchiveSignatureInvalid);
    }
    // Switches verification back on, so that the forced failure is tested alone. The package is
    // then signed with the proper key, which shows that the setting overrides even a good
    // signature.
    config().set("qa.updaterVerifyFileSignatures", true, vel::config::ConfigScope::App);
    config().set("qa.forceUpdaterSignatureFailure", true, vel::config::ConfigScope::App);
    sign(zip);
    const auto forced = stage(params(zip));
    if constexpr (vel::isConfigurableBuild) {
        EXPECT_EQ(forced.code, StagingResultCode::ArchiveSignatureInvalid);
        EXPECT_EQ(forced.message, "Forced signature failure by config");
    } else if (::geteuid() == 0) {
        EXPECT_TRUE(forced.isOk()) << forced.message;
    }
}

// Validation reads the package again and compares it with the folder, collecting every difference
// into one message instead of stopping at the first.
TEST_F(StagerOracle, ValidationNamesMissingAndCutFilesInDirectoryOrder) {
    config().set("app.restrictStagingFolder", false, vel::config::ConfigScope::App);
    if (::geteuid() != 0 && !vel::isConfigurableBuild) GTEST_SKIP() << "the staging parent goes to root";
    const std::string zip = writeZip(
            "client.zip", {{"d/", "", 040755}, {"d/a", "12345"}, {"b", "bbb"}, {"c", "cc"}, linkEntry("l", "c")});
    ASSERT_TRUE(stage(params(zip)).isOk());
    updater::Stager stager(retries);
    EXPECT_TRUE(stager.validateStagedFiles(params(zip)).isOk());

    stdfs::resize_file(folder + "/d/a", 2);
    stdfs::remove(folder + "/c");
    const auto result = stager.validateStagedFiles(params(zip));
    EXPECT_EQ(result.code, StagingResultCode::ArchiveInvalid);
    // The sizes are found and expected: two bytes are left of five. The link l was not touched,
    // but its target c is gone, and a link that leads nowhere counts as missing. The untouched b
    // is not named.
    EXPECT_EQ(result.message, "d/a size 2/5; c missing; l missing");

    stdfs::remove(zip + ".sig");
    // The folder is still damaged, yet the signature is what gets reported, so validation checks
    // it before comparing files.
    EXPECT_EQ(stager.validateStagedFiles(params(zip)).code, StagingResultCode::ArchiveSignatureInvalid);
}

TEST_F(StagerOracle, AFileInTheWayIsReplacedNotFollowed) {
    config().set("app.restrictStagingFolder", false, vel::config::ConfigScope::App);
    if (::geteuid() != 0 && !vel::isConfigurableBuild) GTEST_SKIP() << "the staging parent goes to root";
    // The second entry of one name finds the first in its place and replaces it.
    const std::string zip = writeZip("twice.zip", {{"a", "first"}, {"a", "second"}, {"z/x", "x"}});
    const auto result = stage(params(zip));
    ASSERT_TRUE(result.isOk()) << result.message;
    // The later entry of a name wins. Refusing to create over an existing file would otherwise
    // make the second entry fail.
    EXPECT_EQ(ReadFile(folder + "/a"), "second");
}

// Run as user 65534 by StagerPrivateParent.*: stages the package named in the environment.
TEST(StagerPrivateParentChild, StageAsAnotherUser) {
    const char* zip = std::getenv("QUARN_STAGER_ZIP");
    if (zip == nullptr) GTEST_SKIP() << "run by StagerPrivateParent";
    // This is a plain TEST without a fixture, so the services that staging looks up are created
    // here and destroyed at the end in reverse order.
    Singleton<vel::config::ConfigSystem>::create();
    Singleton<vel::foundation::ResourceManager>::create();
    // The parent test sets the three variables together, which is why only the first is tested for
    // null.
    const std::string pem = ReadFile(std::getenv("QUARN_STAGER_KEY"));
    Singleton<vel::foundation::ResourceManager>::getMutable().addResource(
            vel::services::updater::kUpdateSignatureKeyResource, std::vector<uint8_t>(pem.begin(), pem.end()));
    updater::Stager stager(std::make_shared<NoWaitRetries>());
    const std::string zipPath(zip);
    const auto result = stager.stageUpdate({zipPath, zipPath + ".sig", std::getenv("QUARN_STAGER_FOLDER"), {}});
    std::printf("code=%d message=%s\n", static_cast<int>(result.code), result.message.c_str());
    Singleton<vel::foundation::ResourceManager>::destroy();
    Singleton<vel::config::ConfigSystem>::destroy();
}

class StagerPrivateParent : public StagerFixture {};

TEST_F(StagerPrivateParent, ParentsOthersCouldChangeAreRefusedBeforeAnythingIsWritten) {
    const std::string zip = writeZip("client.zip", {{"a", "abc"}});
    const std::string elsewhere = dir / "elsewhere";
    stdfs::create_directories(elsewhere);
    ::chmod(elsewhere.c_str(), 0700);
    // Runs one staging against the parent folder as it stands and expects the same refusal for
    // each reason. It also checks that the folder behind the link stayed empty and that no staging
    // folder was made.
    const auto refused = [&](const char* what) {
        SCOPED_TRACE(what);
        const auto result = stage(params(zip));
        EXPECT_EQ(result.code, StagingResultCode::StagingFolderCreateFailed);
        EXPECT_EQ(result.message, fmt::format("Staging parent folder is not private: [{}]", parent));
        EXPECT_EQ(tree(elsewhere), std::vector<std::string>{});
        EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(folder)));
    };
    // The target is a private folder of the same user, mode 0700, and would be accepted by itself.
    // The link is thus the sole reason for the refusal.
    stdfs::create_directory_symlink(elsewhere, parent);
    refused("a link");
    // Removes the link, not the folder it points to, so a real folder can take its place. The
    // modes that follow are set with chmod, because the umask would otherwise cut them.
    stdfs::remove(parent);
    stdfs::create_directory(parent);
    ::chmod(parent.c_str(), 0770);
    refused("group-writable");
    ::chmod(parent.c_str(), 01777);
    // The sticky bit stops users from deleting each other's files, but they can still create
    // entries, so a folder like /tmp is refused too.
    refused("shared");
    stdfs::remove(parent);

    // Missing: made 0700.
    const auto made = stage(params(zip));
    if (::geteuid() == 0 || vel::isConfigurableBuild) {
        EXPECT_EQ(made.code, StagingResultCode::Success) << made.message;
    }
    // Holds even where staging itself could not finish, since the parent is prepared before the
    // staging folder is given to root.
    EXPECT_EQ(statText("%a", parent), "700");
}

TEST_F(StagerPrivateParent, AnotherUserNeitherWritesIntoRootsParentNorTakesItsOwnFromRoot) {
    Quarn::Test::AnotherUser nobody;
    QUARN_REQUIRE_ANOTHER_USER(nobody);
    const std::string zip = writeZip("client.zip", {{"a", "abc"}});
    // The child shares no memory with the fixture, so the public key reaches it as a file whose
    // path is passed in the environment.
    Quarn::Test::WriteFile(dir / "key.pub", key->publicPem);
    const auto run = [&] {
        const auto child = nobody.Run({"env", "QUARN_STAGER_ZIP=" + zip, "QUARN_STAGER_KEY=" + (dir / "key.pub"),
                                       "QUARN_STAGER_FOLDER=" + folder, nobody.program(),
                                       "--gtest_filter=StagerPrivateParentChild.StageAsAnotherUser"});
        EXPECT_TRUE(child.ok()) << child.out << child.err;
        // A skipped test also exits with 0, so a successful exit does not prove that the child
        // staged anything.
        EXPECT_EQ(child.out.find("SKIPPED"), std::string::npos) << child.out;
        return child.out;
    };
    // Root's parent: refused, nothing written.
    stdfs::create_directory(parent);
    ::chmod(parent.c_str(), 0755);
    // Mode 0755 gives no write access to group or others, so ownership alone is the reason here:
    // the folder belongs to root and the child does not run as root.
    EXPECT_NE(run().find(fmt::format("code=18 message=Staging parent folder is not private: [{}]", parent)),
              std::string::npos);
    EXPECT_EQ(tree(parent), std::vector<std::string>{});

    // Its own parent: staged, then the owner change is refused.
    ASSERT_EQ(::chown(parent.c_str(), 65534, 65534), 0);
    ::chmod(parent.c_str(), 0700);
    // The child leaves the restriction at its default, so staging tries to give the folder to
    // root. The system denies that to an ordinary user, and the staging folder is removed again,
    // as the next check shows.
    EXPECT_NE(run().find("code=14 message=Failed to set staging folder owner to root: 'Operation not permitted'."),
              std::string::npos);
    EXPECT_FALSE(stdfs::exists(folder));
    EXPECT_EQ(statText("%u %a", parent), "65534 700");
}

TEST(StagerUnits, SignatureRequiredNamesAreExact) {
    // The ending must be ".exe" with its dot and in lower case, so "/s/exe" and "/s/a.exe.txt" do
    // not qualify. The libraries match by exact file name: another case or another ".dll" is not
    // required to be signed.
    const struct {
        const char* path;
        bool required;
    } rows[] = {
            {"/s/bin/Setup.exe", true}, {"/s/bin/Setup.EXE", false}, {"/s/Zel32.dll", true}, {"/s/Zel64.dll", true},
            {"/s/zel64.dll", false},    {"/s/Other.dll", false},     {"/s/exe", false},      {"/s/a.exe.txt", false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(updater::isSignatureRequiredFile(row.path), row.required) << row.path;
    }
}

TEST(StagerUnits, DefaultWaitsAreTheDocumentedOnes) {
    const updater::StagerRetryFactory factory;
    // Collects the waits until the strategy stops asking for another try. The first attempt needs
    // no wait, so n attempts give n - 1 numbers: ten attempts list nine waits.
    const auto waits = [](std::unique_ptr<vel::foundation::IRetryStrategy> strategy) {
        std::vector<int64_t> out;
        for (auto d = strategy->next(); d.action == vel::foundation::RetryAction::TryAgain; d = strategy->next()) {
            out.push_back(d.wait.count());
        }
        return out;
    };
    // Each wait is 1.25 times the one before, with the fraction dropped and the shortened number
    // carried on: 1250 gives 1562, and 1562 gives 1952, not 1953. After 4765 the product would be
    // 5956, so the cap of 5000 applies.
    EXPECT_EQ(waits(factory.stagingFolderBackoff()),
              (std::vector<int64_t>{1000, 1250, 1562, 1952, 2440, 3050, 3812, 4765, 5000}));
    EXPECT_EQ(waits(factory.entryWait()), std::vector<int64_t>(9, 1000));
    EXPECT_EQ(waits(factory.signatureWait()), (std::vector<int64_t>{150, 150}));
    EXPECT_EQ(waits(factory.passWait(4, std::chrono::milliseconds(300))), std::vector<int64_t>(3, 300));
}

TEST(StagerUnits, RestrictRefusesALinkAndReportsTheSystemText) {
    Quarn::Test::TempDir dir;
    stdfs::create_directory(dir / "real");
    stdfs::create_directory_symlink(dir / "real", dir / "link");
    vel::foundation::testing::RecordingServices services;
    // The trailing slash matters: in an ordinary path lookup it makes the system follow the link
    // to the folder. The refusal must hold for this spelling as well.
    const auto result = updater::restrictStagingFolder(dir / "link/");
    EXPECT_EQ(result.code, updater::StagingResultCode::FolderOwnerChangeFailed);
    EXPECT_EQ(result.message, "Failed to set staging folder owner to root: 'Not a directory'.");
    EXPECT_EQ(services.logger.lines().back().message, result.message);
    // The folder behind the link keeps the mode it was created with, 755 under a umask of 022. A
    // mode of 700 would mean that the change had gone through the link.
    EXPECT_NE(statText("%a", dir / "real"), "700");
}

}  // namespace
