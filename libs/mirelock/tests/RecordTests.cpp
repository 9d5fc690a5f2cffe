// The configuration record, the report records, the image sampler and the raw buffer.
#include "MirelockTestKit.h"

#include <quarn/mirelock/ImageSampler.h>
#include <quarn/mirelock/RawBuffer.h>
#include <quarn/test/TestAllocator.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace Quarn::Mirelock {
namespace {

// The object is const, so each getter called on it has to be a const member function. A field
// without an initialiser would show up here as a wrong value.
TEST(MirelockConfig, DefaultsAreTheDocumentedOnes) {
    const MirelockConfig config;
    EXPECT_EQ(config.mpAllocator, nullptr);
    EXPECT_EQ(config.mMode, kModeProduction);
    EXPECT_TRUE(config.mReportScreenshot);
    EXPECT_FALSE(config.mAssertScreenshot);
    EXPECT_EQ(config.mStartDownsampleLevel, 0);
    EXPECT_FALSE(config.mAssertsInProduction);
    EXPECT_TRUE(config.mMemoryDump);
    EXPECT_TRUE(config.mAbsoluteStack);
    EXPECT_FALSE(config.mWriteXmlFile);
    EXPECT_FALSE(config.mWriteJsonFile);
    EXPECT_TRUE(config.mUpload);
    EXPECT_FALSE(config.mAppendToFiles);
    // Unset pointer fields are null, while the fixed text fields further down are empty strings;
    // the two are checked differently for that reason.
    EXPECT_EQ(config.mXmlFilePath, nullptr);
    EXPECT_EQ(config.mJsonFilePath, nullptr);
    EXPECT_EQ(config.mSku, nullptr);
    EXPECT_EQ(config.mTitleIdType, nullptr);
    EXPECT_EQ(config.mBuildSignature, nullptr);
    EXPECT_FALSE(config.mSendJson);
    EXPECT_TRUE(config.mSendXml);
    EXPECT_FALSE(config.mAsyncAssert);
    EXPECT_STREQ(config.mEtPrefix.Get(), "client");
    EXPECT_STREQ(config.mRel.Get(), "prod");
    // EXPECT_STREQ treats null and "" as different, so this also shows that each getter gives a
    // real string and not a null pointer.
    for (const char* text :
         {config.mPlat.Get(),       config.mMac.Get(),      config.mLoc.Get(),      config.mPidt.Get(),
          config.mPid.Get(),        config.mLev.Get(),      config.mLevName.Get(),  config.mDob.Get(),
          config.mCustom.Get(),     config.mDidm.Get(),     config.mPidm.Get(),     config.mExpInfo.Get(),
          config.mSubs.Get(),       config.mGameMode.Get(), config.mModeType.Get(), config.mGameType.Get(),
          config.mMap.Get(),        config.mMid.Get(),      config.mGoid.Get(),     config.GetHashedDeviceId(),
          config.GetHashedUserId(), config.GetModuleInfo()})
        EXPECT_STREQ(text, "");
    EXPECT_TRUE(config.mIsSess);
    EXPECT_TRUE(config.mIsPlayer);
    EXPECT_FALSE(config.mIsMlu);
    EXPECT_EQ(config.mGid, 0);
    EXPECT_FALSE(config.mOverwriteOldest);
    EXPECT_EQ(config.mUploadsPerMinute, 10);
    EXPECT_EQ(config.mpCallbackUserData, nullptr);
    EXPECT_EQ(config.mUploadCallback, nullptr);
    // The opt-in starts off although the five report kinds start on; they are separate flags, and
    // switching a kind on does not replace the opt-in.
    EXPECT_FALSE(config.GetOptIn());
    EXPECT_TRUE(config.GetCrashReports());
    EXPECT_TRUE(config.GetDesyncReports());
    EXPECT_TRUE(config.GetAssertReports());
    EXPECT_TRUE(config.GetServerReports());
    EXPECT_TRUE(config.GetSessionReports());
    // The default equals the lower bound that SetCategoryFrames enforces.
    EXPECT_EQ(config.GetCategoryFrames(), 1);
    // The system description is empty too.
    char json[SystemConfig::kJsonBufferSize] = {};
    // The buffer is zeroed first, so strstr has a terminated string to search whatever WriteJson
    // does. An empty Hardware object means that no hardware key was written.
    config.GetSystemConfig().WriteJson(json, sizeof json, false);
    EXPECT_NE(std::strstr(json, "\"Hardware\": {},"), nullptr);
}

TEST(MirelockConfig, CategoryFramesAreClampedToOneToFive) {
    MirelockConfig config;
    // 0 is raised to 1, and 6, 9 and 255 are lowered to 5; 1 and 5 are the edges that must pass
    // unchanged. The fields are int so that a failure prints a number and not a character.
    const struct {
        int given;
        int stored;
    } cases[] = {{0, 1}, {1, 1}, {3, 3}, {5, 5}, {6, 5}, {9, 5}, {255, 5}};
    for (const auto& c : cases) {
        // 255 is the largest value that survives the cast, so the table reaches the top of the
        // parameter's range.
        config.SetCategoryFrames(static_cast<uint8_t>(c.given));
        EXPECT_EQ(config.GetCategoryFrames(), c.stored) << c.given;
    }
}

TEST(MirelockConfig, IdentifiersAndModuleInfoAreCutAndNullKeepsThem) {
    MirelockConfig config;
    // 300 characters against room for 255: the front part is kept and the rest is dropped, without
    // an error.
    const std::string device(300, 'd');
    config.SetHashedDeviceId(device.c_str());
    EXPECT_EQ(std::string(config.GetHashedDeviceId()), device.substr(0, 255));
    // 256 is the shortest length that gets cut. The temporary string is gone after this statement,
    // so the next check holds only if the setter has copied the text.
    config.SetHashedUserId(std::string(256, 'u').c_str());
    EXPECT_EQ(std::strlen(config.GetHashedUserId()), 255u);
    const std::string modules(40000, 'm');
    config.SetModuleInfo(modules.c_str());
    // 30719 is 30 * 1024 - 1, which leaves one byte for the terminator; 9281 of the 40000
    // characters are dropped.
    EXPECT_EQ(std::strlen(config.GetModuleInfo()), 30719u);

    // Null means "leave as it is", so the lengths from above must still be there afterwards.
    config.SetHashedDeviceId(nullptr);
    config.SetHashedUserId(nullptr);
    config.SetModuleInfo(nullptr);
    EXPECT_EQ(std::strlen(config.GetHashedDeviceId()), 255u);
    EXPECT_EQ(std::strlen(config.GetHashedUserId()), 255u);
    EXPECT_EQ(std::strlen(config.GetModuleInfo()), 30719u);
    // The empty string, unlike null, does clear a stored identifier.
    config.SetHashedDeviceId("");
    EXPECT_STREQ(config.GetHashedDeviceId(), "");
}

TEST(MirelockConfig, AllKindsSetterAndCopies) {
    MirelockConfig config;
    config.SetAllReports(false);
    // The OR is false only when each of the five kinds is off, so a kind that SetAllReports forgot
    // would fail here.
    EXPECT_FALSE(config.GetCrashReports() || config.GetDesyncReports() || config.GetAssertReports() ||
                 config.GetServerReports() || config.GetSessionReports());
    // A single setter must work after the collective one and leave the other kinds alone; crash
    // reports stand in for those.
    config.SetDesyncReports(true);
    EXPECT_TRUE(config.GetDesyncReports());
    EXPECT_FALSE(config.GetCrashReports());
    config.SetAllReports(true);
    // The AND needs all five kinds on, including the one that was already on.
    EXPECT_TRUE(config.GetCrashReports() && config.GetDesyncReports() && config.GetAssertReports() &&
                config.GetServerReports() && config.GetSessionReports());

    SystemConfig system;
    system.SetModel("M1");
    config.SetSystemConfig(system);
    // GetSystemConfig comes in two forms: this one fills an object of the caller, the other
    // returns the description to call on directly.
    SystemConfig out;
    config.GetSystemConfig(out);
    EXPECT_STREQ(out.GetModel(), "M1");
    // Copied whole: a later change of the source does not reach the configuration.
    system.SetModel("M2");
    EXPECT_STREQ(config.GetSystemConfig().GetModel(), "M1");
    // Copying the configuration has to carry the nested system description along with it.
    const MirelockConfig copy = config;
    EXPECT_STREQ(copy.GetSystemConfig().GetModel(), "M1");
}

TEST(ReportRecords, ConstructorsCopyTheSessionIdAndKeepThePointers) {
    // 40 characters against the 32 that the session id keeps.
    const std::string longId(40, 'a');
    // The build signature comes before the SKU. Both are plain C strings, so swapped arguments
    // would compile; the different texts "B" and "S" tell them apart.
    const BugData bug("B", "S", longId.c_str());
    EXPECT_EQ(std::string(bug.mSessionId.Get()), longId.substr(0, 32));
    EXPECT_STREQ(bug.mSku, "S");
    EXPECT_STREQ(bug.mBuildSignature, "B");
    EXPECT_EQ(bug.mTitleIdType, nullptr);
    // Format 1 is the default; the sampler test below shows that it skips the first byte of a
    // pixel and takes the next three.
    EXPECT_EQ(bug.mScreenshot.mPixelFormat, 1);
    EXPECT_EQ(bug.mScreenshot.mpPixels, nullptr);

    const BugData empty;
    EXPECT_STREQ(empty.mSessionId.Get(), "");
    EXPECT_EQ(empty.mSku, nullptr);

    const AssertData assertion;
    // The line and the session type start at -1, whereas severity and group start at 0. Reset has
    // to restore the same values, which a later test checks.
    EXPECT_EQ(assertion.mLine, -1);
    EXPECT_EQ(assertion.mSeverity, 0);
    const ServerData server;
    EXPECT_EQ(server.mErrorKind, kServerErrorText);
    const SessionData session;
    EXPECT_EQ(session.mSessionType, -1);
    const DesyncData desync;
    EXPECT_EQ(desync.mGroup, 0);
    EXPECT_EQ(desync.mpMemoryDump, nullptr);
    EXPECT_EQ(desync.mMemoryDumpSize, 0u);
}

TEST(ReportRecords, AddThreadSkipsIdZeroAndATwentyFirst) {
    CrashData crash;
    // A fresh ThreadInfo has id 0, which AddThread takes as "no thread" and does not store.
    ThreadInfo none;
    crash.AddThread(none);
    EXPECT_EQ(crash.mThreadCount, 0);
    // Ids 1 to 20 fill the slots 0 to 19. The 21st is dropped and does not replace the last one,
    // so slot 19 still holds id 20.
    for (uint64_t id = 1; id <= 21; ++id) {
        ThreadInfo thread;
        thread.SetId(id);
        crash.AddThread(thread);
    }
    EXPECT_EQ(crash.mThreadCount, 20);
    EXPECT_EQ(crash.mThreads[19].GetId(), 20u);

    ThreadInfo thread;
    // Fifteen characters are kept, and the stored name is still terminated.
    thread.SetName("a-name-longer-than-fifteen");
    EXPECT_STREQ(thread.GetName(), "a-name-longer-t");
    // The addresses 1 to 21 are made up; they are only stored and compared, never followed.
    for (int i = 0; i < 21; ++i) thread.AddAddress(reinterpret_cast<void*>(uintptr_t(i + 1)));
    EXPECT_EQ(thread.GetAddressCount(), 20);
    EXPECT_EQ(thread.GetAddress(19), reinterpret_cast<void*>(uintptr_t(20)));
    // An index past the stored addresses gives null, so a caller can read one too far without
    // touching foreign memory.
    EXPECT_EQ(thread.GetAddress(20), nullptr);
}

TEST(ReportRecords, ResetsEmptyTheKindsFields) {
    CrashData crash = Kit::MakeRecord<CrashData>();
    // The record's own address serves as a non-null value that Reset must clear.
    crash.mStack[0] = &crash;
    crash.mStackCount = 1;
    crash.mContextData = "c";
    ThreadInfo thread;
    thread.SetId(7);
    crash.AddThread(thread);
    crash.Reset();
    EXPECT_EQ(crash.mStackCount, 0);
    EXPECT_EQ(crash.mStack[0], nullptr);
    EXPECT_EQ(crash.mContextData, nullptr);
    EXPECT_EQ(crash.mThreadCount, 0);
    // The slot itself must be cleared, not just the count, or thread 7 would still be found in it.
    EXPECT_EQ(crash.mThreads[0].GetId(), 0u);
    EXPECT_STREQ(crash.mSku, Kit::kSku);  // the common part stays

    ServerData server;
    server.mContextData = MakeSharedText("context");
    // The weak pointer watches the text without owning it. It expires only if Reset really lets go
    // of the last reference.
    std::weak_ptr<const char> held = server.mContextData;
    server.mErrorKind = kServerDisconnect;
    server.Reset();
    EXPECT_TRUE(held.expired());
    EXPECT_EQ(server.mErrorKind, kServerErrorText);

    SessionData session;
    session.mSessionType = kSessionLogin;
    // A string literal: Reset only has to forget the pointer, there is nothing to free.
    session.mServerName = "n";
    session.Reset();
    // Back to -1, the constructor's value, and not to 0.
    EXPECT_EQ(session.mSessionType, -1);
    EXPECT_EQ(session.mServerName, nullptr);

    AssertData assertion;
    assertion.mLine = 3;
    assertion.mCondition = "x";
    assertion.Reset();
    EXPECT_EQ(assertion.mLine, -1);
    EXPECT_EQ(assertion.mCondition, nullptr);

    DesyncData desync;
    desync.mGroup = 4;
    desync.mDesyncId = "d";
    desync.Reset();
    EXPECT_EQ(desync.mGroup, 0);
    EXPECT_EQ(desync.mDesyncId, nullptr);
}

// A 2 x 2 image whose pixels are four bytes apart; pixel (x, y) holds bytes
// 10 * (2y + x) + 1 ... + 4.
struct TinyImage {
    uint8_t bytes[16];
    ScreenshotImage image;

    explicit TinyImage(int format) {
        // p is 2y + x, so pixel (1, 1) has p = 3 and holds the bytes 31 to 34.
        for (int p = 0; p < 4; ++p)
            for (int b = 0; b < 4; ++b) bytes[p * 4 + b] = static_cast<uint8_t>(10 * p + b + 1);
        image.mWidth = 2;
        image.mHeight = 2;
        // Two pixels of four bytes, with no padding between the rows.
        image.mRowPitch = 8;
        image.mPixelStride = 4;
        image.mPixelFormat = format;
        // The image points into this object's own array. It must not be used after the TinyImage
        // is gone, and a copied TinyImage would still point at the bytes of the first.
        image.mpPixels = bytes;
    }
};

TEST(ImageSampler, PixelFormatsGiveTheirChannels) {
    // Channel 0 goes into the lowest byte of the result. Format 0 takes bytes 0 to 2, format 1
    // takes bytes 1 to 3, and format 2 takes bytes 2 to 0 in reverse. Format 7 is not known to the
    // sampler and gives 0.
    const struct {
        int format;
        uint32_t pixel11;  // (1, 1): bytes 31 32 33 34
    } cases[] = {
            {0, 31u | 32u << 8 | 33u << 16},
            {1, 32u | 33u << 8 | 34u << 16},
            {2, 33u | 32u << 8 | 31u << 16},
            {7, 0u},
    };
    for (const auto& c : cases) {
        TinyImage tiny(c.format);
        ImageSampler sampler(tiny.image);
        EXPECT_EQ(sampler.GetSourcePixel(1, 1), c.pixel11) << c.format;
        // Coordinates outside the image are clamped into it.
        EXPECT_EQ(sampler.GetSourcePixel(5, 9), c.pixel11) << c.format;
    }
    TinyImage tiny(0);
    ImageSampler sampler(tiny.image);
    // Negative coordinates go to 0, so this reads pixel (0, 0) with the bytes 1, 2 and 3.
    EXPECT_EQ(sampler.GetSourcePixel(-3, -1), 1u | 2u << 8 | 3u << 16);
}

TEST(ImageSampler, TenBitFormatScalesEachFieldTo255) {
    // The image keeps a pointer to this array, so each round of the loop changes the pixel by
    // rewriting it.
    uint8_t word[4];
    ScreenshotImage image;
    image.mWidth = 1;
    image.mHeight = 1;
    image.mRowPitch = 4;
    image.mPixelStride = 4;
    image.mPixelFormat = 3;
    image.mpPixels = word;
    const struct {
        uint32_t c0, c1, c2;  // 10-bit inputs
    } cases[] = {{1023, 0, 512}, {4, 5, 1022}, {0, 1023, 1}};
    for (const auto& c : cases) {
        // Channel 0 sits in bits 20 to 29, channel 1 in bits 10 to 19 and channel 2 in bits 0 to
        // 9.
        const uint32_t value = c.c0 << 20 | c.c1 << 10 | c.c2;
        // Lowest byte first, written by shifts so that the test does not depend on the byte order
        // of the machine.
        for (int i = 0; i < 4; ++i) word[i] = static_cast<uint8_t>(value >> (8 * i));
        ImageSampler sampler(image);
        // The division truncates: 512 * 255 / 1023 gives 127, and 1022 gives 254. The inputs 4 and
        // 5 lie on either side of the first step, giving 0 and 1.
        const uint32_t expected = (c.c0 * 255 / 1023) | (c.c1 * 255 / 1023) << 8 | (c.c2 * 255 / 1023) << 16;
        EXPECT_EQ(sampler.GetSourcePixel(0, 0), expected);
    }
    image.mpPixels = nullptr;
    ImageSampler empty(image);
    // A missing pixel pointer yields 0 although the image still claims a size of 1 x 1.
    EXPECT_EQ(empty.GetSourcePixel(0, 0), 0u);
}

TEST(ImageSampler, ShrinksByWholeFactorsAndTruncatesTheAverage) {
    // 5 x 5 pixels of format 0, three bytes each; channel 0 is 1 at (0, 0), else 2.
    std::vector<uint8_t> pixels(5 * 5 * 3, 2);
    pixels[0] = 1;
    ScreenshotImage image;
    image.mWidth = 5;
    image.mHeight = 5;
    image.mRowPitch = 15;
    image.mPixelStride = 3;
    image.mPixelFormat = 0;
    image.mpPixels = pixels.data();
    // Levels 0 to 3 give the factors 1, 2, 4 and 8, any other level gives 1. The size is divided
    // without rounding up: 5 / 2 is 2, and 5 / 8 leaves no pixel at all.
    const struct { int32_t level, factor, width; } levels[] = {{0, 1, 5}, {1, 2, 2}, {2, 4, 1}, {3, 8, 0}, {7, 1, 5}};
    for (const auto& l : levels) {
        image.mDownsampleLevel = l.level;
        ImageSampler sampler(image);
        EXPECT_EQ(sampler.GetFactor(), l.factor) << l.level;
        EXPECT_EQ(sampler.GetOutputWidth(), l.width) << l.level;
        EXPECT_EQ(sampler.GetOutputHeight(), l.width) << l.level;
    }
    image.mDownsampleLevel = 1;
    ImageSampler sampler(image);
    // (1 + 2 + 2 + 2) / 4 = 1.75, truncated.
    EXPECT_EQ(sampler.GetPixel(0, 0), 1u | 2u << 8 | 2u << 16);
    // This block covers the source columns and rows 2 and 3. Column 4 and row 4 belong to no whole
    // block and do not reach the output.
    EXPECT_EQ(sampler.GetPixel(1, 1), 2u | 2u << 8 | 2u << 16);
}

TEST(RawBuffer, ComesFromTheAllocatorUnderItsName) {
    Quarn::Test::TestAllocator allocator;
    RawBuffer* buffer = RawBuffer::Create(&allocator, 100);
    // The checks below use the buffer, so the test must stop here if there is none.
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(allocator.AllocationsTagged("Quarn::Mirelock::RawBuffer"), 1);
    EXPECT_EQ(buffer->GetSize(), 100);
    // The buffer remembers its allocator, which is why Destroy needs nothing but the buffer.
    EXPECT_EQ(buffer->GetAllocator(), &allocator);
    // The contents must start as zeros, whatever the allocator's block held before.
    const std::vector<uint8_t> zeros(100, 0);
    EXPECT_EQ(std::memcmp(buffer->GetBytes(), zeros.data(), 100), 0);
    buffer->SetSize(200);  // beyond its capacity: ignored
    EXPECT_EQ(buffer->GetSize(), 100);
    RawBuffer::Destroy(buffer);
    EXPECT_EQ(allocator.Outstanding(), 0);

    // Create reports a failed allocation by returning null, and treats a missing allocator the
    // same way.
    allocator.FailNext(1);
    EXPECT_EQ(RawBuffer::Create(&allocator, 10), nullptr);
    EXPECT_EQ(RawBuffer::Create(nullptr, 10), nullptr);
    // There is nothing to check afterwards: the call just has to return.
    RawBuffer::Destroy(nullptr);
}

}  // namespace
}  // namespace Quarn::Mirelock
