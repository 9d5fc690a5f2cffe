// The content manifest step: remote archives made by zip and served by nginx (stored,
// deflated, with data descriptors, the manifest between entries and last), with python3's
// zipfile for the offsets; spoiled answers from the scripted python3 server; a pause during a
// slow read; and local sources with their staged files.

#include "HttpStandIns.h"
#include "ZipTestSupport.h"

#include <vel/components/contentInstall/steps/GetArchiveInfo.h>
#include <vel/components/contentInstall/steps/GetContentManifest.h>
#include <vel/domain/serialize/content/ContentManifestReader.h>
#include <vel/foundation/event/ListenerScope.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/http/IHttpClient.h>
#include <vel/services/tolmHttp/TolmHttpClient.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace vel::components::contentInstall {
namespace {

using vel::archive::ZipFileInfo;
using vel::domain::model::content::ContentManifest;
using vel::domain::model::download::ModifyContentFlowStep;
using vel::services::downloader::test::NginxArchive;
using vel::services::downloader::test::ScriptedArchiveServer;
using vel::services::downloader::test::ServerStep;
using Progress = ModifyContentMonitor::Progress;

// The remote archives and most local cases use this name. The local tests vary its folder, slashes
// and letter case to pin down how the step picks an entry.
constexpr const char* kManifestPath = "Game/__Installer/installerdata.xml";
// Parses well but has no launcher, so its summary is "No Launchers". That differs from the
// fixture's summary, which lets a test tell which of two files was read.
constexpr const char* kNoLaunchers = "<contentManifest><gameVersion>1.2</gameVersion></contentManifest>";

std::string fixtureText() { return Quarn::Test::ReadFile(CONTENTINSTALL_MANIFEST_FIXTURE); }

// Builds the expected value with the production reader, so comparing against it checks how the
// bytes were fetched, not how XML is parsed. The summary is filled in separately because the
// reader is followed by its own summary call. Text that does not parse marks the test failed, but
// the function still returns.
ContentManifest manifestOf(const std::string& text) {
    ContentManifest manifest;
    EXPECT_TRUE(vel::domain::serialize::content::readContentManifest(text.data(), text.size(), manifest));
    manifest.launcherSummary = vel::domain::model::content::getLauncherSummary(manifest);
    return manifest;
}

// The flow error holds its code as a plain integer, so the enum is cast before the two are
// compared.
uint32_t code(PrepareErrorCode value) { return static_cast<uint32_t>(value); }

// The archive's directory as the flow has it.
std::vector<ZipFileInfo> directoryOf(const std::string& archive) {
    // Runs the real archive step on the local file, so the entries carry the same offsets,
    // estimates included, that the manifest step would get from it.
    ModifyContentMonitor monitor;
    GetArchiveInfo::Params params;
    params.source = archive;
    params.archiveSize = std::filesystem::file_size(archive);
    params.tailLength = 16384;
    auto directory = GetArchiveInfo::Run(params, monitor);
    // This check does not stop the test. A failure gives an empty list, and the caller's lookup by
    // name then finds nothing and reports that too.
    EXPECT_TRUE(directory.isOk());
    return directory.isOk() ? directory.peekUnchecked().entries : std::vector<ZipFileInfo>{};
}

// Returns a pointer into the caller's vector, so a test can spoil an entry in place. It is valid
// only while that vector lives and is not resized. A missing name records a failure and gives
// null, which callers check before relying on the entry.
ZipFileInfo* entryNamed(std::vector<ZipFileInfo>& files, const std::string& name) {
    for (ZipFileInfo& file : files)
        if (file.fileName == name) return &file;
    ADD_FAILURE() << "no entry " << name;
    return nullptr;
}

std::vector<std::pair<std::string, std::string>> gameFiles(const std::string& manifest, bool manifestLast) {
    std::vector<std::pair<std::string, std::string>> files = {{"Game/readme.txt", std::string(3000, 'r')}};
    files.emplace_back(kManifestPath, manifest);
    files.emplace_back("Game/Data/level.bin", std::string(4000, 'l'));
    // The order is readme, manifest, level by default; swapping the last two gives readme, level,
    // manifest. In both, the readme comes first, so the manifest's header never sits at offset 0.
    if (manifestLast) std::swap(files[1], files[2]);
    return files;
}

class ContentManifestStep : public ::testing::Test {
protected:
    void SetUp() override {
        QUARN_REQUIRE_TOOL("zip");
        QUARN_REQUIRE_TOOL("nginx");
        ASSERT_TRUE(mSdk.ok());
        // Run takes no client as an argument, so the shared one has to exist before a test calls
        // it.
        vel::foundation::utils::Singleton<vel::services::IHttpClient>::createDerived<
                vel::services::tolmHttp::TolmHttpClient>(2);
    }
    // Destroyed after each test so that the next SetUp can create a new one. The fixture's
    // members, mSdk among them, are destroyed only after this has run.
    void TearDown() override { vel::foundation::utils::Singleton<vel::services::IHttpClient>::destroy(); }

    // Leaves isLocalSource at its default, so the source is treated as a URL. The list is taken by
    // value, and a caller can therefore pass the same one to several runs.
    vel::Result<ContentManifest, ModifyContentFlowError> run(const std::string& url, std::vector<ZipFileInfo> files) {
        GetContentManifest::Params params;
        params.files = std::move(files);
        params.source = url;
        return GetContentManifest::Run(params, monitor, control);
    }

    vel::services::downloader::test::SdkModules mSdk;
    Quarn::Test::TempDir mDir{"quarn-manifest"};
    // Shared by all runs within a test. Tests reset it before a further run, since a leftover 1 of
    // 1 could otherwise pass for that run's own progress.
    ModifyContentMonitor monitor;
    // Keeps the last command given, so a test that sends one must set RUN again before its next
    // run.
    ModifyContentControl control;
};

// H is the local header's offset, D its data's, C the compressed size.
TEST_F(ContentManifestStep, TheHeaderThenTheDataAreReadForEveryLayout) {
    struct Case {
        const char* name;
        const char* options;
        bool manifestLast;
    };
    // For zip, -0 stores without compressing, -9 compresses hardest, and -fd forces data
    // descriptors, which put the sizes after the data and not in the local header.
    const std::vector<Case> cases = {{"stored.zip", "-0", false},
                                     {"deflated.zip", "-9", false},
                                     {"descriptors.zip", "-fd", false},
                                     {"descriptors-last.zip", "-fd", true}};
    const std::string text = fixtureText();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string archive = test::makeZip(mDir, c.name, gameFiles(text, c.manifestLast), c.options);
        const test::ZipListing zip = test::listZip(archive);
        const test::ZipMember* member = zip.find(kManifestPath);
        ASSERT_NE(member, nullptr);
        const uint64_t h = member->header, d = member->data, size = member->compressedSize;
        std::vector<ZipFileInfo> files = directoryOf(archive);
        const ZipFileInfo* entry = entryNamed(files, kManifestPath);
        ASSERT_NE(entry, nullptr);
        // Method 0 means stored, so only the -0 archive may have it. This shows that zip really
        // produced the layout the case is named for.
        EXPECT_EQ(entry->compressionMethod != 0, std::string(c.options) != "-0");
        // With descriptors the directory's estimate of the data offset is not where the data is.
        if (std::string(c.name) == "descriptors.zip") {
            // Guards the value of this case: if the estimate happened to be right, the second
            // range below would not show that the step works out the offset from the local header.
            EXPECT_NE(entry->offsetOfFileData, d);
        }

        NginxArchive server(Quarn::Test::ReadFile(archive), true);
        ASSERT_NE(server.port(), 0);
        monitor.reset();
        auto result = run(server.url(), files);
        ASSERT_TRUE(result.isOk()) << result.peekErrorUnchecked().message;
        EXPECT_EQ(result.peekUnchecked(), manifestOf(text));
        // Spelled out by hand because manifestOf uses getLauncherSummary itself and would agree
        // with any mistake in it. The two literals join into one string, with nothing between the
        // launchers.
        EXPECT_EQ(result.peekUnchecked().launcherSummary,
                  "[[bundle.id.game]Contents/MacOS/Game]-windowed"
                  "[[bundle.id.game]Contents/MacOS/Editor]-mode \"edit\" & more");
        EXPECT_EQ(monitor.getProgress(), (Progress{ModifyContentFlowStep::GetContentManifest, 1, 1}));

        // nginx logs a request once it has finished, which can be after the client has its answer,
        // so the log may lag behind the result.
        ASSERT_TRUE(server.waitForRequests(2));
        const auto served = server.requests();
        ASSERT_EQ(served.size(), 2u);
        // The fixed part of a ZIP local header is 30 bytes and both ends of an HTTP range are
        // included: a header at 3100 is asked for as bytes=3100-3129.
        EXPECT_EQ(served[0].range, fmt::format("bytes={}-{}", h, h + 29));
        // The length is the compressed size, as that is what lies in the archive: 500 bytes at
        // 3190 give bytes=3190-3689.
        EXPECT_EQ(served[1].range, fmt::format("bytes={}-{}", d, d + size - 1));
    }
}

TEST_F(ContentManifestStep, BrokenAnswersAndHeadersFailAsReads) {
    const std::string text = fixtureText();
    const std::string archive = test::makeZip(mDir, "deflated.zip", gameFiles(text, false));
    const std::string data = Quarn::Test::ReadFile(archive);
    std::vector<ZipFileInfo> files = directoryOf(archive);
    ZipFileInfo* entry = entryNamed(files, kManifestPath);
    ASSERT_NE(entry, nullptr);
    const uint64_t compressed = entry->compressedSize;

    {
        SCOPED_TRACE("a header offset that finds no signature");
        NginxArchive server(data, true);
        std::vector<ZipFileInfo> shifted = files;
        // The header read now begins at the second byte of the "PK" signature, so the request
        // itself succeeds and only the content is wrong. Changing the copy keeps files intact for
        // the blocks below.
        entryNamed(shifted, kManifestPath)->offsetOfLocalHeader += 1;
        monitor.reset();
        auto result = run(server.url(), shifted);
        ASSERT_TRUE(result.isError());
        const ModifyContentFlowError& error = result.peekErrorUnchecked();
        // With a start position of 0, rfind can match only at the beginning, so this tests the
        // prefix and leaves the rest of the message free.
        EXPECT_EQ(error.message.rfind("Failed to get manifest. ", 0), 0u) << error.message;
        EXPECT_EQ(error.errorCode, code(PrepareErrorCode::IOFailure));
        EXPECT_EQ(error.category, InstallFlowErrorCategory::Prepare);
        EXPECT_FALSE(error.isExternal);
        EXPECT_FALSE(error.retryable);
        EXPECT_EQ(monitor.getProgress(), (Progress{ModifyContentFlowStep::GetContentManifest, 0, 1}));
    }
    {
        SCOPED_TRACE("a missing archive");
        NginxArchive server(data, true);
        monitor.reset();
        // No such file is served, so the failure comes from the server: the error is marked
        // external and carries the HTTP status, while its own code is still IOFailure.
        auto result = run(server.url() + ".missing", files);
        ASSERT_TRUE(result.isError());
        const ModifyContentFlowError& error = result.peekErrorUnchecked();
        EXPECT_EQ(error.message.rfind("Failed to get manifest. ", 0), 0u) << error.message;
        EXPECT_EQ(error.errorCode, code(PrepareErrorCode::IOFailure));
        EXPECT_TRUE(error.isExternal);
        EXPECT_EQ(error.externalCode, 404);
    }
    {
        SCOPED_TRACE("a data answer one byte short");
        // One scripted step per answer: the header is served correctly, then the data answer ends
        // one byte early. With 500 compressed bytes, the message would read requested=[500],
        // received=[499].
        ScriptedArchiveServer server(data, {{ServerStep::Kind::Correct},
                                            {ServerStep::Kind::CutClose, static_cast<int64_t>(compressed - 1)}});
        ASSERT_NE(server.port(), 0);
        monitor.reset();
        auto result = run(server.url(), files);
        ASSERT_TRUE(result.isError());
        const ModifyContentFlowError& error = result.peekErrorUnchecked();
        EXPECT_EQ(error.message,
                  fmt::format("Failed to download manifest. Read size error. requested=[{}], received=[{}]", compressed,
                              compressed - 1));
        EXPECT_EQ(error.errorCode, code(PrepareErrorCode::IOFailure));
        EXPECT_FALSE(error.isExternal);
        // The parse ran, so the step reports its end.
        EXPECT_EQ(monitor.getProgress(), (Progress{ModifyContentFlowStep::GetContentManifest, 1, 1}));
    }
}

TEST_F(ContentManifestStep, InflatingPastTheDeclaredSizeFails) {
    // A megabyte of XML comment deflates to little; the entry claims 100 bytes.
    const std::string text = "<contentManifest><!--" + std::string(1 << 20, 'c') + "--></contentManifest>";
    const std::string archive = test::makeZip(mDir, "bomb.zip", gameFiles(text, false), "-9");
    std::vector<ZipFileInfo> files = directoryOf(archive);
    NginxArchive server(Quarn::Test::ReadFile(archive), true);
    ASSERT_NE(server.port(), 0);

    // Succeeds with the true size, which proves the archive good. The failure below can then come
    // only from the changed size.
    ASSERT_TRUE(run(server.url(), files).isOk());
    // Only the unpacked size is altered. The compressed size still holds, so the download is
    // complete and the error is an unpacking one, not a read failure.
    entryNamed(files, kManifestPath)->uncompressedSize = 100;
    monitor.reset();
    auto result = run(server.url(), files);
    ASSERT_TRUE(result.isError());
    EXPECT_EQ(result.peekErrorUnchecked().message, "Failed to unpack manifest");
    EXPECT_EQ(result.peekErrorUnchecked().errorCode, code(PrepareErrorCode::ManifestParseFailure));
    EXPECT_EQ(monitor.getProgress(), (Progress{ModifyContentFlowStep::GetContentManifest, 1, 1}));
}

// nginx sends 100 bytes a second, so each of the two answers takes seconds: the command is
// given while the step waits for the first.
TEST_F(ContentManifestStep, APauseAbandonsASlowReadAndACancelDoesNot) {
    const std::string text = fixtureText();
    const std::string archive = test::makeZip(mDir, "deflated.zip", gameFiles(text, false));
    const std::vector<ZipFileInfo> files = directoryOf(archive);
    Quarn::Test::WriteFile(mDir / "slow.zip", Quarn::Test::ReadFile(archive));
    Quarn::Test::NginxOptions options;
    options.logFormat = "$msec $http_range $status $body_bytes_sent";
    options.server = "    location / { limit_rate 100; }\n";
    Quarn::Test::Nginx server(mDir.path(), options);
    ASSERT_NE(server.port(), 0);

    for (const AsyncCommand command : {AsyncCommand::PAUSE, AsyncCommand::CANCEL}) {
        SCOPED_TRACE(toString(command));
        // The control is shared by both passes and would still hold PAUSE when the CANCEL pass
        // begins.
        control.setCommand(AsyncCommand::RUN);
        monitor.reset();
        std::promise<void> started;
        // Progress can change more than once in a run, and setting a promise twice throws, so only
        // the first change gets through.
        std::atomic<bool> once{false};
        // Attached after the reset, so that a change made by the reset itself cannot be taken for
        // the step's start.
        vel::foundation::ListenerScope<> onStart(
                monitor.progressChanged,
                [&] {
                    if (!once.exchange(true)) started.set_value();
                },
                VEL_SOURCE_LOCATION);
        // Run blocks until the step ends, so it gets its own thread. The future from std::async
        // waits in its destructor; being declared last, it holds the captured locals alive until
        // the step is over, even when an assertion leaves the loop early.
        auto done = std::async(std::launch::async, [&] { return run(server.url("/slow.zip"), files); });
        ASSERT_EQ(started.get_future().wait_for(Quarn::Test::kEventWait), std::future_status::ready);
        onStart.detach();
        control.setCommand(command);
        // The cancelled pass has to sit through both throttled answers in full, hence the long
        // limit.
        ASSERT_EQ(done.wait_for(std::chrono::seconds(120)), std::future_status::ready);
        auto result = done.get();
        if (command == AsyncCommand::PAUSE) {
            ASSERT_TRUE(result.isError());
            const ModifyContentFlowError& error = result.peekErrorUnchecked();
            EXPECT_EQ(error.message, "Content manifest request canceled due to flow pausing");
            // A pause comes back as an error, but with no category and a zero code, which sets it
            // apart from the read failures that report Prepare and IOFailure.
            EXPECT_EQ(error.category, InstallFlowErrorCategory::Unknown);
            EXPECT_EQ(error.errorCode, 0u);
            EXPECT_EQ(monitor.getProgress(), (Progress{ModifyContentFlowStep::GetContentManifest, 0, 1}));
        } else {
            ASSERT_TRUE(result.isOk()) << result.peekErrorUnchecked().message;
            // CANCEL does not interrupt this step: the manifest arrives whole, as if no command
            // had been given.
            EXPECT_EQ(result.peekUnchecked(), manifestOf(text));
        }
    }
}

// Local sources: the staged copy of each entry lies in the source folder.
class ContentManifestLocal : public ::testing::Test {
protected:
    // The suffix goes after the whole entry name, extension included. Slashes in the name become
    // folders under the source, which must exist before the file is written.
    void stage(const std::string& name, const std::string& text) {
        const std::string path = mDir / (name + GetContentManifest::kStagedSuffix);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        Quarn::Test::WriteFile(path, text);
    }

    static ZipFileInfo entry(const std::string& name, const std::string& text) {
        ZipFileInfo info;
        info.fileName = name;
        info.compressionMethod = 8;  // never inflated from a local source
        // Matches the length of no text used here. A read that went by it would cut the manifest
        // to 5 bytes, and the parse would fail.
        info.compressedSize = 5;
        info.uncompressedSize = text.size();
        return info;
    }

    vel::Result<ContentManifest, ModifyContentFlowError> run(std::vector<ZipFileInfo> files,
                                                             const std::string& source) {
        GetContentManifest::Params params;
        params.files = std::move(files);
        params.source = source;
        // Makes the step read staged files from the source folder, so this fixture needs neither a
        // server nor an HTTP client.
        params.isLocalSource = true;
        return GetContentManifest::Run(params, monitor, control);
    }

    Quarn::Test::TempDir mDir{"quarn-local-source"};
    ModifyContentMonitor monitor;
    ModifyContentControl control;
};

TEST_F(ContentManifestLocal, WhichEntryIsTheManifestAndHowItsStagedCopyIsRead) {
    const std::string text = fixtureText();
    stage(kManifestPath, text);
    // This copy and the next have no launchers, unlike the one at kManifestPath, so the resulting
    // summary shows which file was opened.
    stage("Other/installerdata.xml", kNoLaunchers);
    stage("Game/__Installer/Myinstallerdata.xml", kNoLaunchers);
    struct Case {
        const char* name;
        std::vector<ZipFileInfo> files;
        std::string summary;  // empty: "DiP manifest file not found"
    };
    const std::string fixtureSummary = manifestOf(text).launcherSummary;
    // The cases fix the rules: the first match in list order wins, only the ending of the name
    // counts, so "Myinstallerdata.xml" matches too, and letter case must agree. The backslash
    // entry was staged under forward slashes, so its name has to be converted before the file is
    // opened.
    const std::vector<Case> cases = {
            {"read whole, not inflated", {entry("Game/readme.txt", "x"), entry(kManifestPath, text)}, fixtureSummary},
            {"the first of two",
             {entry("Other/installerdata.xml", kNoLaunchers), entry(kManifestPath, text)},
             "No Launchers"},
            {"backslashes", {entry("Game\\__Installer\\installerdata.xml", text)}, fixtureSummary},
            {"a longer name ending alike",
             {entry("Game/__Installer/Myinstallerdata.xml", kNoLaunchers)},
             "No Launchers"},
            {"another letter case", {entry("Game/__Installer/InstallerData.xml", text)}, ""},
            {"no entries", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        monitor.reset();
        auto result = run(c.files, mDir.path());
        if (c.summary.empty()) {
            ASSERT_TRUE(result.isError());
            EXPECT_EQ(result.peekErrorUnchecked().message, "DiP manifest file not found");
            EXPECT_EQ(result.peekErrorUnchecked().errorCode, code(PrepareErrorCode::ManifestFindError));
            // Without a matching entry the step stops before reading anything, so progress stays
            // at 0 of 1.
            EXPECT_EQ(monitor.getProgress(), (Progress{ModifyContentFlowStep::GetContentManifest, 0, 1}));
            continue;
        }
        ASSERT_TRUE(result.isOk()) << result.peekErrorUnchecked().message;
        EXPECT_EQ(result.peekUnchecked().launcherSummary, c.summary);
        EXPECT_EQ(monitor.getProgress(), (Progress{ModifyContentFlowStep::GetContentManifest, 1, 1}));
    }
}

TEST_F(ContentManifestLocal, StagedPathsThatLeaveTheSourceAreNotOpened) {
    // A well-formed manifest waits outside the source: reading it would succeed.
    const std::string source = mDir / "source";
    std::filesystem::create_directories(source);
    std::filesystem::create_directories(mDir / "x");
    // This name has to equal the entry's name plus kStagedSuffix. Only then do the failures below
    // show a refused path and not just an absent file.
    Quarn::Test::WriteFile(mDir / "x/installerdata.xml_DiP_Staged", kNoLaunchers);
    // The link lies inside the source but leads out of it, so "linked/installerdata.xml" has no
    // ".." in it and still reaches the same outside file as "../x/installerdata.xml".
    std::filesystem::create_symlink(mDir / "x", source + "/linked");
    for (const char* name : {"../x/installerdata.xml", "linked/installerdata.xml"}) {
        SCOPED_TRACE(name);
        monitor.reset();
        auto result = run({entry(name, kNoLaunchers)}, source);
        ASSERT_TRUE(result.isError());
        EXPECT_EQ(result.peekErrorUnchecked().message.rfind("Failed to get manifest. ", 0), 0u)
                << result.peekErrorUnchecked().message;
        EXPECT_EQ(result.peekErrorUnchecked().errorCode, code(PrepareErrorCode::IOFailure));
        EXPECT_EQ(monitor.getProgress(), (Progress{ModifyContentFlowStep::GetContentManifest, 0, 1}));
    }
}

TEST_F(ContentManifestLocal, ShortOversizedAndUnparsableManifests) {
    // The element is never closed. The staged file and the entry agree on 17 bytes, so the read
    // completes and the error is the parser's.
    stage(kManifestPath, "<contentManifest>");
    auto unparsable = run({entry(kManifestPath, "<contentManifest>")}, mDir.path());
    ASSERT_TRUE(unparsable.isError());
    EXPECT_EQ(unparsable.peekErrorUnchecked().message, "Failed to parse manifest");
    EXPECT_EQ(unparsable.peekErrorUnchecked().errorCode, code(PrepareErrorCode::ManifestParseFailure));

    ZipFileInfo huge = entry(kManifestPath, "");
    // One byte over the limit, while the short staged file from above is still in place. The
    // result is a read failure, not the parse failure that file gave before.
    huge.uncompressedSize = GetContentManifest::kMaxManifestBytes + 1;
    auto oversized = run({huge}, mDir.path());
    ASSERT_TRUE(oversized.isError());
    EXPECT_EQ(oversized.peekErrorUnchecked().message.rfind("Failed to get manifest. ", 0), 0u);
    EXPECT_EQ(oversized.peekErrorUnchecked().errorCode, code(PrepareErrorCode::IOFailure));
}

}  // namespace
}  // namespace vel::components::contentInstall
