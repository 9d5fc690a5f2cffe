// The report manager against the crash-service stand-in: a crash inside the call, the
// queues and the order Update runs them in, the upload rate limit on a held tick, size
// fitting, asserts, the lock that Update never waits for, the setters, cancelling and file
// uploads; and every report the manager does not send reaching the callback as failed.
#include "ManagerTestKit.h"

#include <quarn/mirelock/ReportGenerators.h>
#include <quarn/mirelock/ReportWriter.h>
#include <quarn/test/TestKit.h>

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace Quarn::Mirelock {
namespace {

using Kit::Element;
using Kit::Marker;
using Kit::MarkerIn;
using Kit::StackAddresses;
using Quarn::Test::CrashService;

// Drives a report manager built by the fixture's Make and compares three outside views of it: the
// requests the crash service recorded, the results its callback stored, and the state it returns.
// The config is filled before Make and later changed only through the manager's setters. A report
// that finds the manager idle starts at once, one that finds it busy waits, and the tests then
// call Update or Drain until nothing is left. Marker texts placed in the context data tie each
// recorded request back to the call that made it.
class ManagerOracle : public Kit::ManagerOracleBase {};

// The return address of ReportFromDepth's call of itself: a crash reported from depth n has
// it n times in its stack.
void* gInnerReturn = nullptr;

// Calls itself depth times and reports from the innermost call, so the stack shows the depth. With
// depth 2 the frames for 1 and 0 both return to the same self-call, and that address occurs twice;
// with depth 0 it does not occur. The attributes keep a single copy of the function, since an
// inlined or cloned one would have other return addresses.
[[gnu::noinline, gnu::noclone]] int ReportFromDepth(MirelockMgr& manager, int depth, const char* context,
                                                    bool outer = true) {
    // The outermost call returns into the test body, not to the self-call, so it must not record
    // its address. A run with depth 0 therefore leaves the variable alone, and depth 1 is the
    // first to set it.
    if (!outer) gInnerReturn = __builtin_return_address(0);
    int result = 0;
    if (depth == 0) manager.ReportCrash(nullptr, 0, context, nullptr);
    else result = ReportFromDepth(manager, depth - 1, context, false);
    // Keeps the call a call: no tail call, no loop made of the recursion.
    asm volatile("" : "+r"(result));
    return result + 1;
}

// Counts exact matches of one return address in a stack read back from a report. Its own address
// also serves the first test as a known point inside this binary.
size_t Occurrences(const std::vector<uintptr_t>& stack, const void* address) {
    size_t count = 0;
    for (uintptr_t a : stack) count += a == reinterpret_cast<uintptr_t>(address);
    return count;
}

// Checks one crash from call to callback, then a second for the sequence number, and last the
// allocator's books. The state is read straight after the call, with no Update between, so a crash
// that merely got queued would fail here.
TEST_F(ManagerOracle, ACrashWhileIdleIsPostedInsideTheCall) {
    MirelockMgr& manager = Make();
    EXPECT_EQ(allocator.AllocationsTagged(MirelockMgrBase::kReportMutexName), 1);
    CrashData crash;
    const std::string context = Marker("crash", 0);
    crash.mContextData = context.c_str();
    manager.ReportCrashData(crash);
    EXPECT_EQ(manager.GetState(), 0);

    // Posted before the call returned.
    const auto requests = RequestsAfter(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/submit/");
    EXPECT_EQ(Element(requests[0].body, "contextdata"), context);
    EXPECT_EQ(Element(requests[0].body, "sku"), Kit::kSku);
    EXPECT_EQ(Element(requests[0].body, "buildsignature"), Kit::kBuildSignature);
    EXPECT_EQ(Element(requests[0].body, "sessionid").size(), 24u);
    const auto told = results.All();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(told[0].succeeded);
    EXPECT_EQ(told[0].type, kTypeCrash);
    EXPECT_EQ(told[0].httpStatus, 200);

    // No stack was given: the calling thread's was taken, and its first address lies in
    // this binary.
    const std::vector<uintptr_t> stack = StackAddresses(requests[0].body);
    ASSERT_GE(stack.size(), 1u);
    // The manager writes the stack it took, and the sequence number, back into the caller's
    // record. That lets the record be compared with the addresses parsed out of the posted body.
    EXPECT_EQ(static_cast<int32_t>(stack.size()), crash.mStackCount);
    EXPECT_EQ(stack[0], reinterpret_cast<uintptr_t>(crash.mStack[0]));
    // dladdr returns 0 when an address belongs to no loaded module. Equal base addresses mean both
    // lie in the same module, which holds wherever the loader placed it.
    Dl_info first{}, test{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(stack[0]), &first), 0);
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&Occurrences), &test), 0);
    EXPECT_EQ(first.dli_fbase, test.dli_fbase);

    // The sequence counter moved on by one.
    CrashData next;
    manager.ReportCrashData(next);
    // Compared with the record before it and not with a fixed number, so the counter's starting
    // value does not matter.
    EXPECT_EQ(next.mSequenceNumber, crash.mSequenceNumber + 1);
    EXPECT_EQ(RequestsAfter(2).size(), 2u);

    // Every allocation under a "Quarn::Mirelock::" name; the lock and the window's two nodes
    // are all that stays.
    long named = 0;
    // Adds up the allocations under the five known names. If the sum equals the allocator's total,
    // no allocation went out under another name, which a check of the names alone would not show.
    for (const char* name :
         {MirelockMgrBase::kReportMutexName, "Quarn::Mirelock::CrashReportUploader", ReportUploader::kPostBufferName,
          ReportUploader::kJsonPostBufferName, Reporter::kWindowNodeName}) {
        EXPECT_EQ(std::string(name).rfind("Quarn::Mirelock::", 0), 0u) << name;
        named += allocator.AllocationsTagged(name);
    }
    EXPECT_EQ(named, allocator.Allocations());
    // One uploader for each of the two crashes; neither is among the three blocks still
    // outstanding below, so both were freed once their uploads ended.
    EXPECT_EQ(allocator.AllocationsTagged("Quarn::Mirelock::CrashReportUploader"), 2);
    EXPECT_EQ(allocator.Outstanding(), 3);
    // The local reference hides the fixture's owner of the same name, hence this->. After the
    // reset the reference dangles and must not be used again.
    this->manager.reset();
    EXPECT_EQ(allocator.Outstanding(), 0);
}

// Counts the reports begun (crash and desync).
class CountingManager : public MirelockMgr {
public:
    using MirelockMgr::MirelockMgr;
    // Replaces the hook with a bare count and does not call the base version. The queue test reads
    // the count before and after an Update to see how many reports that one call began.
    void OnReportBegin() override { ++begun; }
    int begun = 0;
};

struct QueueCase {
    const char* name;
    bool overwriteOldest;
    // Either 0, when crash 10 is turned away and 0 to 9 stay, or 1, when crash 10 pushes out crash
    // 0 and 1 to 10 stay.
    int firstPosted;  // of crashes 0 to 10, the ten that stay
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// QueueCase. Failure messages then show the case's name instead of its raw bytes.
void PrintTo(const QueueCase& c, std::ostream* out) { *out << c.name; }

class ManagerQueueOracle : public Kit::ManagerOracleBase, public ::testing::WithParamInterface<QueueCase> {};

// A session upload keeps the manager busy while eleven crashes and one report of each other kind
// are made, then Update empties the queues. Fifteen uploads result: the running session, ten
// crashes, the desync, the assert, the server error and the second session.
TEST_P(ManagerQueueOracle, TenWaitPerKindAndUpdateRunsThemOneByOneInOrder) {
    const QueueCase& c = GetParam();
    config.mOverwriteOldest = c.overwriteOldest;
    // The rate test below leaves this setting alone and gets only ten uploads through in a minute;
    // with that limit the last five here would be told as failed.
    config.mUploadsPerMinute = 100;  // fifteen uploads go
    CountingManager& manager = Make<CountingManager>();
    // The session upload stays open while the rest queues, and its answer comes late.
    ASSERT_TRUE(service.SetAnswer(CrashService::Answer::kDelay, 1));
    manager.ReportSessionWithContext(kSessionBoot, {}, MakeSharedText(Marker("session", 0).c_str()));
    // Everything below relies on the manager being busy. Were it idle, the first crash would be
    // posted inside its own call and no queue would fill.
    ASSERT_EQ(manager.GetState(), kTypeSession);

    std::vector<std::string> crashContexts;
    for (int i = 0; i <= 10; ++i) crashContexts.push_back(Marker("crash", i));
    // Crash i is reported from depth i, so its stack can be recognised later by the number of
    // self-calls in it.
    for (int i = 0; i <= 10; ++i) ReportFromDepth(manager, i, crashContexts[static_cast<size_t>(i)].c_str());
    ASSERT_NE(gInnerReturn, nullptr);
    // The one that did not stay is told at once.
    EXPECT_EQ(results.Size(), 1u);
    // The lost crash is number 10 or number 0 depending on the case, but both ways give exactly
    // one failed result, and it comes before any Update.
    EXPECT_EQ(results.Failed(kTypeCrash), 1u);

    const std::string desync = Marker("desync", 0);
    manager.ReportDesync("category", "desync-id", desync.c_str(), 3);
    const std::string assertContext = Marker("assert", 0);
    AssertData assertion;
    assertion.mCondition = "x > 0";
    assertion.mContextData = assertContext.c_str();
    manager.ReportAssertData(&assertion);
    // An empty error text: still the text form when it runs.
    manager.ReportServerErrorText("category", "name", "type", "", MakeSharedText(Marker("server", 0).c_str()), nullptr);
    manager.ReportSessionWithContext(kSessionGameStart, {}, MakeSharedText(Marker("session", 1).c_str()));
    // Queuing does not count as beginning: the hook runs only when a report's turn comes.
    EXPECT_EQ(manager.begun, 0);
    EXPECT_EQ(results.Size(), 1u);

    // The first calls drive the session until the stand-in holds it; from then on it answers
    // at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // The answer may be switched only after the service has recorded the session's request, as the
    // delay has to apply to that one. Update must keep returning true meanwhile, because the
    // session is still open and the queues are full.
    while (service.Requests().empty()) {
        ASSERT_TRUE(manager.Update());
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(service.SetAnswer(CrashService::Answer::kOk));
    for (;;) {
        const int before = manager.begun;
        const bool more = manager.Update();
        // One Update may begin at most one counted report, however many are waiting. The loop ends
        // on the first false, which means nothing runs and nothing waits.
        EXPECT_LE(manager.begun - before, 1);
        if (!more) break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Ten crashes and one desync. The assert, the server error and the sessions do not reach the
    // counting hook.
    EXPECT_EQ(manager.begun, 11);
    EXPECT_EQ(manager.GetState(), 0);

    std::vector<std::string> expected{Marker("session", 0)};
    for (int i = c.firstPosted; i < c.firstPosted + 10; ++i) expected.push_back(Marker("crash", i));
    for (const char* word : {"desync", "assert", "server"}) expected.push_back(Marker(word, 0));
    expected.push_back(Marker("session", 1));
    const auto requests = RequestsAfter(15);
    std::vector<std::string> seen;
    for (const CrashService::Request& request : requests) seen.push_back(MarkerIn(request.body));
    ASSERT_EQ(seen, expected);
    // Request 0 is the first session and 1 to 10 are the crashes, so the other kinds start at 11.
    // The desync and the server error share the crash path, while asserts and sessions have their
    // own.
    EXPECT_EQ(requests[11].path, "/submit/");
    EXPECT_EQ(requests[12].path, "/assert/");
    EXPECT_EQ(requests[13].path, "/submit/");
    EXPECT_EQ(Element(requests[13].body, "servererror"), "");
    EXPECT_EQ(requests[14].path, "/session/");

    // Each queued crash kept the stack it was reported with.
    for (int i = c.firstPosted; i < c.firstPosted + 10; ++i) {
        // The ten crashes start at request 1 in both cases: when crash 0 was dropped, crash 1
        // gives 1 + 1 - 1 = 1.
        const std::string& body = requests[static_cast<size_t>(1 + i - c.firstPosted)].body;
        // Crash 7 must show the self-call seven times. A stack taken when Update ran the report
        // would show it zero times, since no such recursion is active then.
        EXPECT_EQ(Occurrences(StackAddresses(body), gInnerReturn), static_cast<size_t>(i)) << i;
    }
    EXPECT_EQ(results.Succeeded(), 15u);
    EXPECT_EQ(results.Failed(), 1u);
    for (const UploadResult& result : results.All()) {
        if (!result.succeeded) {
            EXPECT_EQ(result.type, kTypeCrash);
        }
    }
}

// The third argument turns each case into the test's name suffix. GoogleTest accepts only letters,
// digits and underscores there, and the names must differ.
INSTANTIATE_TEST_SUITE_P(Overwrite, ManagerQueueOracle,
                         ::testing::Values(QueueCase{"NewestDropped", false, 0}, QueueCase{"OldestReplaced", true, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

class ManagerRateOracle : public Kit::ManagerOracleBase, public ::testing::WithParamInterface<uint32_t> {};

// Time stands still unless the test moves the held tick, so the edge of the window can be hit to
// the millisecond. Each report also goes to a file, which shows that the limit stops the upload
// but not the file entry.
TEST_P(ManagerRateOracle, TenUploadsInAnyMinuteOnTheHeldTick) {
    const uint32_t first = GetParam();
    Kit::gHeldTick = first;
    SetTickSource(&Kit::HeldTick);
    Quarn::Test::TempDir dir("mirelock-rate");
    const std::string path = dir / "reports.xml";
    config.mWriteXmlFile = true;
    config.mXmlFilePath = path.c_str();
    config.mAppendToFiles = true;
    MirelockMgr& manager = Make();
    std::vector<std::string> contexts;
    for (int i = 0; i <= 12; ++i) contexts.push_back(Marker("crash", i));
    const auto fileLines = [&] { return Quarn::Test::Lines(Quarn::Test::ReadFile(path)).size(); };

    for (int i = 0; i <= 10; ++i) manager.ReportCrash(nullptr, 0, contexts[static_cast<size_t>(i)].c_str(), nullptr);
    EXPECT_EQ(RequestsAfter(10).size(), 10u);
    EXPECT_EQ(results.Succeeded(), 10u);
    EXPECT_EQ(results.Failed(kTypeCrash), 1u);
    // All eleven crashes are in the file although only ten were uploaded; the next line makes sure
    // that the refused one, number 10, is among them.
    EXPECT_EQ(fileLines(), 11u);
    EXPECT_NE(Quarn::Test::ReadFile(path).find(contexts[10]), std::string::npos);

    // 60000 ms on, the first upload still counts; one more millisecond lets the next go.
    Kit::gHeldTick = first + 60000;
    manager.ReportCrash(nullptr, 0, contexts[11].c_str(), nullptr);
    EXPECT_EQ(service.Requests().size(), 10u);
    EXPECT_EQ(results.Failed(kTypeCrash), 2u);
    Kit::gHeldTick = first + 60001;
    manager.ReportCrash(nullptr, 0, contexts[12].c_str(), nullptr);
    const auto requests = RequestsAfter(11);
    ASSERT_EQ(requests.size(), 11u);
    EXPECT_EQ(MarkerIn(requests.back().body), contexts[12]);
    EXPECT_EQ(results.Failed(kTypeCrash), 2u);
    EXPECT_EQ(fileLines(), 13u);
}

// The second start lies 256 ms before the 32-bit tick wraps. Adding 60000 gives 59744, yet the
// unsigned difference is still 60000, so the window works only if it compares differences and not
// the raw ticks.
INSTANTIATE_TEST_SUITE_P(FirstTick, ManagerRateOracle, ::testing::Values(1000u, 0xFFFFFF00u),
                         [](const auto& info) { return info.param == 1000u ? "Early" : "AcrossTheWrap"; });

// Pixel format 0, each byte from a fixed pseudo-random sequence.
struct Noise {
    std::vector<uint8_t> pixels;
    ScreenshotImage image;
    // Fills a tightly packed image of three bytes per pixel by xorshift. The seed must not be 0,
    // because the state would then stay 0 and the image would be flat. Noise compresses badly,
    // which is what makes the screenshots large. The image points into the pixels vector, so this
    // object has to outlive each use of it.
    Noise(int32_t width, int32_t height, uint32_t seed) {
        image.mWidth = width;
        image.mHeight = height;
        image.mPixelStride = 3;
        image.mRowPitch = width * 3;
        image.mPixelFormat = 0;
        pixels.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
        uint32_t state = seed;
        for (uint8_t& byte : pixels) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            byte = static_cast<uint8_t>(state >> 24);
        }
        image.mpPixels = pixels.data();
    }
};

// The frame size of the JPEG in a report's screenshot element (its base64 without "=").
std::pair<int, int> ScreenshotSize(const std::string& body) {
    std::string text = Element(body, "screenshot");
    // Puts back the padding the strict decoder needs. A text of 10 characters gets (4 - 2) % 4 = 2
    // signs; the outer remainder keeps a length that is already a multiple of 4 from getting four.
    text.append((4 - text.size() % 4) % 4, '=');
    const auto jpeg = Quarn::Test::RunPython(
            "import base64, sys\nsys.stdout.buffer.write(base64.b64decode(sys.stdin.read(), validate=True))", {}, text);
    EXPECT_TRUE(jpeg.ok()) << jpeg.err;
    return Kit::Sof0Size(jpeg.out);
}

// Covers the two ways to get under the limit: shrinking the screenshot level by level, and
// dropping the screenshot or the memory dump altogether. Dropping also switches the setting off
// for later reports, while shrinking leaves it on.
TEST_F(ManagerOracle, ReportsAreFittedBelowTheLimitOrLoseTheirScreenshotAndDump) {
    MirelockMgr& manager = Make();
    const Noise big(4096, 2160, 1);
    // The compact sizes by level, measured apart; level 0 is wider than the compressor takes.
    int32_t sizes[4] = {};
    for (int32_t level = 1; level <= 3; ++level) {
        CrashData probe = Kit::MakeRecord<CrashData>();
        probe.mScreenshot = big.image;
        probe.mScreenshot.mDownsampleLevel = level;
        CrashReportGenerator generator;
        ReportMemoryStatsWriter counter;
        // Generates the compact XML into a writer that is only asked for its total, so the
        // expected level comes from the generator itself and not from sizes written into the test.
        ASSERT_TRUE(generator.GenerateXml(&counter, &probe, &config, false));
        sizes[level] = counter.GetTotal();
    }
    EXPECT_GE(sizes[1], 600000);
    int32_t fitting = 1;
    while (fitting < 3 && sizes[fitting] >= kMaxReportSize) ++fitting;
    ASSERT_LT(sizes[fitting], kMaxReportSize);

    manager.ReportCrashWithScreenshot(nullptr, 0, nullptr, &big.image, nullptr);
    auto requests = RequestsAfter(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_LT(requests[0].body.size(), static_cast<size_t>(kMaxReportSize));
    // Each level halves both sides: level 2 would give 1024 by 540 and level 3 gives 512 by 270.
    // The size is read from the JPEG's own frame header, so it shows what was really sent.
    EXPECT_EQ(ScreenshotSize(requests[0].body), std::make_pair(4096 >> fitting, 2160 >> fitting));
    EXPECT_TRUE(manager.GetConfig().mReportScreenshot);

    // Context data that keeps every level too big: this report and the next have no
    // screenshot.
    const Noise small(256, 256, 2);
    const std::string huge = Marker("crash", 1) + std::string(600000, 'c');
    manager.ReportCrashWithScreenshot(nullptr, 0, huge.c_str(), &small.image, nullptr);
    // This report is small and its screenshot would fit. It is missing only because the report
    // before it switched the setting off.
    manager.ReportCrashWithScreenshot(nullptr, 0, Marker("crash", 2).c_str(), &small.image, nullptr);
    requests = RequestsAfter(3);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(Element(requests[1].body, "contextdata"), huge);
    EXPECT_EQ(Element(requests[1].body, "screenshot"), "");
    EXPECT_EQ(Element(requests[2].body, "screenshot"), "");
    EXPECT_FALSE(manager.GetConfig().mReportScreenshot);

    // A memory dump that leaves the report too big: out of this report and the next.
    this->manager.reset();
    MirelockMgr& fresh = Make();
    const std::vector<uint8_t> dump(600000, 0x5A);
    const std::vector<uint8_t> little(100, 0x5A);
    // The same 100 bytes are sent before and after the large dump. The first report proves that a
    // dump is normally included, so its absence from the third can only come from the changed
    // setting.
    fresh.ReportCrashWithDump(nullptr, 0, nullptr, nullptr, little.data(), 100, nullptr);
    fresh.ReportCrashWithDump(nullptr, 0, nullptr, nullptr, dump.data(), 600000, nullptr);
    fresh.ReportCrashWithDump(nullptr, 0, nullptr, nullptr, little.data(), 100, nullptr);
    // The service outlives the manager and keeps its list, so the new manager's three requests
    // follow the old one's three at positions 3 to 5.
    requests = RequestsAfter(6);
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_FALSE(Element(requests[3].body, "memdump").empty());
    EXPECT_EQ(Element(requests[4].body, "memdump"), "");
    EXPECT_LT(requests[4].body.size(), static_cast<size_t>(kMaxReportSize));
    EXPECT_EQ(Element(requests[5].body, "memdump"), "");
    EXPECT_FALSE(fresh.GetConfig().mMemoryDump);
}

TEST_F(ManagerOracle, AssertsFollowTheModeAndTheAsynchronousFlag) {
    Quarn::Test::TempDir dir("mirelock-asserts");
    const std::string path = dir / "asserts.xml";
    config.mMode = kModeProduction;
    config.mWriteXmlFile = true;
    config.mXmlFilePath = path.c_str();
    config.mAppendToFiles = true;
    MirelockMgr& manager = Make();
    const auto report = [&] { manager.ReportAssert("category", "x > 0", "message", "function", "file.cpp", 7); };

    // Production without asserts in production: nothing at all.
    report();
    EXPECT_EQ(manager.GetState(), 0);
    EXPECT_TRUE(service.Requests().empty());
    EXPECT_EQ(results.Size(), 0u);
    // access fails when the file does not exist: the suppressed assert was not even written to the
    // file, although file writing is on.
    EXPECT_NE(access(path.c_str(), F_OK), 0);

    ASSERT_TRUE(manager.SetMode(kModeTest));
    report();
    EXPECT_EQ(manager.GetState(), 0);
    auto requests = RequestsAfter(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/assert/");
    EXPECT_NE(Element(requests[0].body, "condition"), "");
    EXPECT_EQ(Element(requests[0].body, "line"), "7");
    // The file holds the very bytes that were posted. This also confirms that the production
    // assert above left no entry in it.
    EXPECT_EQ(Quarn::Test::ReadFile(path), requests[0].body);
    ASSERT_EQ(results.Size(), 1u);
    EXPECT_EQ(results.All()[0].type, kTypeAssert);
    EXPECT_TRUE(results.All()[0].succeeded);

    // Asynchronous: the call leaves it running and Update ends it.
    ASSERT_TRUE(manager.SetAsyncAssert(true));
    report();
    // Without the flag the same call came back with state 0; now the upload is still open when it
    // returns.
    EXPECT_EQ(manager.GetState(), kTypeAssert);
    ASSERT_TRUE(Drain(manager));
    EXPECT_EQ(manager.GetState(), 0);
    requests = RequestsAfter(2);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].path, "/assert/");
    EXPECT_EQ(results.Succeeded(), 2u);

    // A null record: nothing.
    manager.ReportAssertData(nullptr);
    EXPECT_EQ(manager.GetState(), 0);
    EXPECT_EQ(service.Requests().size(), 2u);
    EXPECT_EQ(results.Size(), 2u);
}

TEST_F(ManagerOracle, UpdateAnswersAtOnceWhileAnotherThreadHoldsTheLock) {
    // The crash's callback runs inside the report lock and waits there until it is let go.
    struct Gate {
        Kit::Results* results = nullptr;
        std::promise<void> entered;
        std::shared_future<void> release;
    } gate;
    std::promise<void> release;
    gate.results = &results;
    gate.release = release.get_future().share();
    config.mpCallbackUserData = &gate;
    // A lambda without captures converts to the plain function pointer the config takes, so its
    // state travels through the user pointer. The promise can be set only once, which suits this
    // test's single upload.
    config.mUploadCallback = [](const UploadResult* result, void* user) {
        auto* self = static_cast<Gate*>(user);
        Kit::Results::Record(result, self->results);
        self->entered.set_value();
        self->release.wait();
    };
    MirelockMgr& manager = Make();
    std::atomic<bool> done{false};
    const std::string context = Marker("crash", 0);
    std::thread crash([&] {
        manager.ReportCrash(nullptr, 0, context.c_str(), nullptr);
        done.store(true);
    });
    gate.entered.get_future().wait();
    // Update answers true because it cannot tell that the work is done. Had it waited for the
    // lock, the test would hang here, as the release comes only afterwards. These checks use
    // EXPECT so that the test cannot return before the thread is joined; destroying a joinable
    // thread ends the process.
    EXPECT_TRUE(manager.Update());
    EXPECT_FALSE(done.load());
    release.set_value();
    crash.join();
    EXPECT_FALSE(manager.Update());
    EXPECT_EQ(results.Succeeded(), 1u);
}

TEST_F(ManagerOracle, SettersAnswerFalseAndChangeNothingWhileAnUploadRuns) {
    config.mLev.Set("level-1");
    MirelockMgr& manager = Make();
    manager.ReportSession(kSessionBoot, {});
    ASSERT_EQ(manager.GetState(), kTypeSession);
    // Covers texts, the mode, switches, the callback and the file path. All must answer false
    // while the session is open, and the values read back below must be those from before Make.
    const std::vector<std::function<bool()>> setters{
            [&] { return manager.SetLev("level-2"); },        [&] { return manager.SetDob("2000-01"); },
            [&] { return manager.SetMode(kModeProduction); }, [&] { return manager.SetUpload(false); },
            [&] { return manager.SetSendJson(true); },        [&] { return manager.SetUploadCallback(nullptr); },
            [&] { return manager.SetXmlFilePath("x.xml"); },  [&] { return manager.SetAppendToFiles(true); }};
    for (size_t i = 0; i < setters.size(); ++i) EXPECT_FALSE(setters[i]()) << i;
    const MirelockConfig now = manager.GetConfig();
    EXPECT_STREQ(now.mLev.Get(), "level-1");
    EXPECT_STREQ(manager.GetLev(), "level-1");
    EXPECT_STREQ(manager.GetDob(), "");
    EXPECT_EQ(now.mMode, kModeTest);
    EXPECT_TRUE(now.mUpload);
    EXPECT_FALSE(now.mSendJson);
    EXPECT_EQ(now.mUploadCallback, &Kit::Results::Record);
    EXPECT_EQ(now.mXmlFilePath, nullptr);

    ASSERT_TRUE(Drain(manager));
    // The same setter that was refused works once the upload has ended, so the refusal depends on
    // the running upload alone.
    EXPECT_TRUE(manager.SetLev("level-2"));
    EXPECT_STREQ(manager.GetLev(), "level-2");
    EXPECT_EQ(results.Succeeded(), 1u);
}

TEST_F(ManagerOracle, CancellingEndsTheRunningUploadSilently) {
    MirelockMgr& manager = Make();
    manager.ReportSession(kSessionBoot, {});
    const std::string context = Marker("crash", 0);
    manager.ReportCrash(nullptr, 0, context.c_str(), nullptr);
    EXPECT_TRUE(manager.CancelUpload());
    EXPECT_EQ(manager.GetState(), 0);
    // False, although a crash is still queued: only a running upload counts, and the queue is left
    // as it was.
    EXPECT_FALSE(manager.CancelUpload());
    EXPECT_EQ(results.Size(), 0u);
    // The queued crash goes on.
    ASSERT_TRUE(Drain(manager));
    // The session's request may have reached the stand-in in part before it was dropped.
    std::vector<std::string> submitted;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (submitted.empty() && std::chrono::steady_clock::now() < deadline) {
        // Requests are picked by path because the cancelled session may or may not appear in the
        // list. Comparing the whole vector afterwards also catches a crash posted twice by then.
        for (const CrashService::Request& request : service.Requests())
            if (request.path == "/submit/") submitted.push_back(MarkerIn(request.body));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(submitted, std::vector<std::string>{context});

    // Unlocked, the state stays until the next Update finds nothing running.
    manager.ReportSession(kSessionBoot, {});
    manager.CancelUploadUnlocked();
    EXPECT_EQ(manager.GetState(), kTypeSession);
    EXPECT_FALSE(manager.Update());
    EXPECT_EQ(manager.GetState(), 0);
    manager.ReportSession(kSessionBoot, {});
    ASSERT_TRUE(Drain(manager));
    // The queued crash and the last session. The two cancelled sessions added neither a success
    // nor a failure.
    EXPECT_EQ(results.Succeeded(), 2u);
}

// A callback that drives, cancels or runs the queue from inside the upload that is telling it
// changes nothing: that upload would be destroyed under its own feet.
TEST_F(ManagerOracle, TheCallbackCannotEndTheUploadThatTellsIt) {
    struct Reentry {
        MirelockMgr* manager = nullptr;
        Kit::Results* results = nullptr;
        std::vector<bool> answers;  // Update, CancelUpload, ProcessPendingReport per call
    } reentry;
    reentry.results = &results;
    config.mpCallbackUserData = &reentry;
    config.mUploadCallback = [](const UploadResult* result, void* user) {
        auto* self = static_cast<Reentry*>(user);
        Kit::Results::Record(result, self->results);
        self->answers.push_back(self->manager->Update());
        self->answers.push_back(self->manager->CancelUpload());
        self->answers.push_back(self->manager->ProcessPendingReport());
    };
    MirelockMgr& manager = Make();
    // The callback needs the manager, but the manager is built from a config that already names
    // the callback. The pointer is therefore filled in after Make and before the first report, the
    // earliest moment the callback could run.
    reentry.manager = &manager;
    manager.ReportSession(kSessionBoot, {});
    const std::string context = Marker("crash", 0);
    manager.ReportCrash(nullptr, 0, context.c_str(), nullptr);
    ASSERT_TRUE(Drain(manager));
    EXPECT_EQ(results.Succeeded(), 2u);
    EXPECT_EQ(RequestsAfter(2).size(), 2u);
    // The same three answers for the session and for the crash: Update says busy, the cancel finds
    // nothing it may end, and the queue runs nothing. Two successes and two requests show that
    // both uploads still finished normally.
    EXPECT_EQ(reentry.answers, (std::vector<bool>{true, false, false, true, false, false}));
}

TEST_F(ManagerOracle, AReportWithoutMemoryForItsUploaderIsToldAsFailed) {
    MirelockMgr& manager = Make();
    // The manager is idle, so the next allocation is the one for the session's uploader. The
    // second session shows that the failure leaves the manager able to report again.
    allocator.FailNext(1);
    manager.ReportSession(kSessionBoot, {});
    EXPECT_EQ(manager.GetState(), 0);
    EXPECT_EQ(results.Failed(kTypeSession), 1u);
    manager.ReportSession(kSessionBoot, {});
    ASSERT_TRUE(Drain(manager));
    EXPECT_EQ(RequestsAfter(1).size(), 1u);
    EXPECT_EQ(results.Succeeded(), 1u);
}

TEST_F(ManagerOracle, AReportFileGoesUpLineByLineOnlyWhileNothingElseRuns) {
    Quarn::Test::TempDir dir("mirelock-files");
    const std::string path = dir / "reports.xml";
    config.mUpload = false;
    config.mWriteXmlFile = true;
    config.mXmlFilePath = path.c_str();
    config.mAppendToFiles = true;
    MirelockMgr& manager = Make();
    const std::string first = Marker("crash", 0), second = Marker("crash", 1);
    manager.ReportCrash(nullptr, 0, first.c_str(), nullptr);
    manager.ReportCrash(nullptr, 0, second.c_str(), nullptr);
    EXPECT_TRUE(service.Requests().empty());
    EXPECT_EQ(Quarn::Test::Lines(Quarn::Test::ReadFile(path)).size(), 2u);

    ASSERT_TRUE(manager.SetUpload(true));
    manager.ReportSession(kSessionBoot, {});
    manager.UploadReportFile(path.c_str());  // busy: nothing
    ASSERT_TRUE(Drain(manager));
    EXPECT_EQ(RequestsAfter(1).size(), 1u);
    // The session went into the file too.
    const std::vector<std::string> lines = Quarn::Test::Lines(Quarn::Test::ReadFile(path));
    // Two crashes and one session. The call made while busy added no line and, as the request
    // count above shows, posted nothing.
    ASSERT_EQ(lines.size(), 3u);

    manager.UploadReportFile(path.c_str());
    EXPECT_EQ(manager.GetState(), kTypeFile);
    ASSERT_TRUE(Drain(manager));
    const auto requests = RequestsAfter(4);
    ASSERT_EQ(requests.size(), 4u);
    // Request 0 was the session's own upload, so line i is request 1 + i. Each line is posted as a
    // body of its own with its line break put back, and its path follows the kind of report in it.
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(requests[1 + i].body, lines[i] + "\n") << i;
    EXPECT_EQ(MarkerIn(requests[2].body), second);
    EXPECT_EQ(requests[2].path, "/submit/");
    EXPECT_EQ(requests[3].path, "/session/");
    // One result for the session and one for the file as a whole, not one for each of its three
    // lines.
    EXPECT_EQ(results.Size(), 2u);
    EXPECT_EQ(results.All().back().type, kTypeFile);
    EXPECT_TRUE(results.All().back().succeeded);
}

// Uses no fixture, since the plain kit config sets no allocator. Capturing has to start before the
// constructor, which is where the error is printed. After that, reports change nothing, Update has
// no work and setters answer false.
TEST(MirelockMgr, WithoutAnAllocatorItReportsNothing) {
    MirelockConfig config = Kit::MakeConfig();
    ::testing::internal::CaptureStderr();
    MirelockMgr manager(config);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("ERROR"), std::string::npos);
    manager.ReportCrash(nullptr, 0, "context", nullptr);
    manager.ReportSession(kSessionBoot, {});
    EXPECT_EQ(manager.GetState(), 0);
    EXPECT_FALSE(manager.Update());
    EXPECT_FALSE(manager.SetLev("x"));
}

}  // namespace
}  // namespace Quarn::Mirelock
