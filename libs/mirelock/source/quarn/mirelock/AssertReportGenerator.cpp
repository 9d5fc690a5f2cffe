/*
 * Turns an assertion record into an XML report, sent through whichever writer the caller passes.
 * GenerateToMemory runs that same generation repeatedly: first against counting writers, to settle
 * the screenshot and measure the size, then into a buffer of the measured size. The generator owns
 * this buffer until ReleaseBuffer hands it over, and destroys it if nobody takes it.
 */
#include <quarn/mirelock/ReportGenerators.h>
#include <quarn/stdc/Printf.h>

#include <netsdk/cert/Asn.h>

#include <cstring>

namespace Quarn::Mirelock {

AssertReportGenerator::~AssertReportGenerator() { TakeBuffer(nullptr); }

bool AssertReportGenerator::GenerateXml(IReportWriter* writer, BugData* record, const MirelockConfig* config,
                                        bool full) {
    mContextDataOffset = 0;
    auto* assertion = dynamic_cast<AssertData*>(record);
    // The cast gives null for a null record as well as for one of another type, so a single test
    // covers both.
    if (writer == nullptr || assertion == nullptr || config == nullptr) return false;
    Call call(*this, writer, record);

    // Declared outside the block below because categoryId may point into it until the report is
    // written. Without a given id, file and line identify the assertion, as in "main.cpp:42".
    char category[512];
    const char* categoryId = assertion->mCategoryId;
    if (categoryId == nullptr || categoryId[0] == '\0') {
        Quarn::StdC::Snprintf(category, sizeof category, "%s:%d", assertion->mFile, assertion->mLine);
        categoryId = category;
    }
    char line[10];
    Quarn::StdC::Snprintf(line, sizeof line, "%d", assertion->mLine);
    // A severity not listed below leaves the element empty.
    const char* severity = "";
    switch (assertion->mSeverity) {
    case kSeverityFatal: severity = "FATAL"; break;
    case kSeverityWarning: severity = "WARNING"; break;
    case kSeverityError: severity = "ERROR"; break;
    case kSeverityFailure: severity = "FAILURE"; break;
    default: break;
    }
    const char* file = assertion->mFile != nullptr && assertion->mFile[0] != '\0' ? assertion->mFile : "Unknown File";

    // The chain fixes the order of the elements and stops at the first write that fails. A part
    // that is switched off, like the absolute stack, counts as success so that the rest still
    // follows.
    return WriteReportHead("assert") && WriteSystemConfig(*config) && WriteElement("categoryid", categoryId) &&
           WriteTextElement("condition", assertion->mCondition, "false") &&
           WriteTextElement("message", assertion->mMessage, "[FATAL] ASSERT Reported") && WriteElement("file", file) &&
           WriteElement("line", line) && WriteTextElement("function", assertion->mFunction, "Unknown Function") &&
           WriteOptInState(*config) && WriteUniqueIdentifiers(*config) && WriteElement("severity", severity) &&
           WriteScreenshot(*config, config->mAssertScreenshot) && WriteModuleInfo(*config) &&
           WriteStack("stack", assertion->mStack, assertion->mStackCount) &&
           (!config->mAbsoluteStack ||
            WriteStack("absolutestack", assertion->mAbsoluteStack, assertion->mAbsoluteStackCount)) &&
           WriteContextData("contextdata", assertion->mContextData, *config, full) && WriteReportEnd();
}

// Base64 of the text (its first 381 bytes), or of the fallback when it is null or empty.
bool AssertReportGenerator::WriteTextElement(const char* name, const char* text, const char* fallback) {
    const char* source = text != nullptr && text[0] != '\0' ? text : fallback;
    // 381 bytes are 127 groups of three, which make 508 Base64 characters without padding. The
    // bounded length also stops at the limit when the text is longer.
    const int32_t length = static_cast<int32_t>(strnlen(source, kMaxEncodedText));
    char encoded[kTextBufferSize];
    if (Base64Encode(reinterpret_cast<const uint8_t*>(source), length, encoded, sizeof encoded) < 0) return false;
    return WriteElement(name, encoded);
}

// Writes nothing and reports success, so a caller does not take the absent JSON for a failure.
bool AssertReportGenerator::GenerateJson(IReportWriter*, BugData*, const MirelockConfig*) { return true; }

int32_t AssertReportGenerator::GetExtraSize(const BugData*) { return 0; }

// Runs the real generation against a writer that just counts, so the size follows each change to
// the XML. A failed run counts as 0.
int32_t AssertReportGenerator::GetReportSize(AssertData& record, const MirelockConfig& config) {
    ReportMemoryStatsWriter counter;
    return GenerateXml(&counter, &record, &config, false) ? counter.GetTotal() : 0;
}

bool AssertReportGenerator::GenerateToMemory(AssertData& record, MirelockConfig& config) {
    mGenerated = false;
    bool fits = false;
    // Takes the first level whose report stays below the limit with the screenshot still in it. A
    // start level of 1 tries 1, 2 and 3; one above 3 tries nothing. The chosen level stays in the
    // record for the passes below.
    for (int32_t level = config.mStartDownsampleLevel; level <= 3; ++level) {
        record.mScreenshot.mDownsampleLevel = level;
        if (GetReportSize(record, config) < kMaxReportSize && !ScreenshotLeftOut()) {
            fits = true;
            break;
        }
    }
    // Changes the caller's configuration, so the screenshot remains off after this call too.
    if (!fits) config.mAssertScreenshot = false;

    // The compact pass leaves the context data out; the buffer takes the full pass.
    ReportMemoryStatsWriter counter;
    GenerateXml(&counter, &record, &config, true);
    RawBuffer* buffer = RawBuffer::Create(config.mpAllocator, counter.GetTotal());
    // Called before the null test so that an older buffer goes even when the new one could not be
    // created.
    TakeBuffer(buffer);
    if (buffer == nullptr) return false;
    mpBufferAllocator = config.mpAllocator;
    ReportMemoryWriter writer(buffer->GetBytes(), buffer->GetSize());
    const bool generated = GenerateXml(&writer, &record, &config, true);
    // Trims the size to the bytes actually written.
    buffer->SetSize(writer.GetUsed());
    mGenerated = true;
    return generated;
}

// The caller becomes the owner; clearing the members keeps the destructor from freeing the buffer
// as well.
RawBuffer* AssertReportGenerator::ReleaseBuffer() {
    RawBuffer* buffer = mpBuffer;
    mpBuffer = nullptr;
    mpBufferAllocator = nullptr;
    mGenerated = false;
    return buffer;
}

void AssertReportGenerator::TakeBuffer(RawBuffer* buffer) {
    // Taking the buffer already held must not destroy it.
    if (mpBuffer != nullptr && mpBuffer != buffer) RawBuffer::Destroy(mpBuffer);
    mpBuffer = buffer;
    mpBufferAllocator = buffer ? buffer->GetAllocator() : nullptr;
    mGenerated = buffer != nullptr;
}

}  // namespace Quarn::Mirelock
