#pragma once
// Turns a report record and the configuration into its two texts, written piece by
// piece through an IReportWriter: the XML report (declaration, root element, the
// kind's elements, "\r\n") and the JSON event (header, core, the kind's members).
// Every step answers a bool and the first false ends the report; what was written
// before stays in the writer. A generator serves one call at a time, on one thread.
#include <quarn/mirelock/MirelockConfig.h>
#include <quarn/mirelock/ReportRecords.h>
#include <quarn/mirelock/ReportWriter.h>

#include <cstddef>
#include <cstdint>

namespace Quarn::Mirelock {

// The largest report and post body.
constexpr int32_t kMaxReportSize = 524288;

class ReportGenerator {
public:
    ReportGenerator() = default;
    virtual ~ReportGenerator() = default;
    ReportGenerator(const ReportGenerator&) = delete;
    ReportGenerator& operator=(const ReportGenerator&) = delete;

    // The XML report of the record. With full clear (the compact pass that sizes a
    // report and fills the post buffers) the context data is left out: its element is
    // empty and, when the record has context data and the user opted in, the offset
    // just after its start tag is kept (GetContextDataOffset). False, writing nothing,
    // without a writer, a record of this kind or a configuration.
    virtual bool GenerateXml(IReportWriter* writer, BugData* record, const MirelockConfig* config, bool full) = 0;
    // The JSON event of the record.
    virtual bool GenerateJson(IReportWriter* writer, BugData* record, const MirelockConfig* config) = 0;
    // The bytes the compact pass leaves out: the context text's length, counted up to
    // kMaxReportSize; 0 without one.
    virtual int32_t GetExtraSize(const BugData* record) = 0;

    // Bytes written before the context data in the last compact pass; 0 when there
    // was no context data to insert.
    int32_t GetContextDataOffset() const { return mContextDataOffset; }
    // Whether the last pass meant to write the screenshot but the compressor took none of it
    // (a shrunk size it cannot take, or no memory): a report that fits only so has lost it.
    bool ScreenshotLeftOut() const { return mScreenshotLeftOut; }

protected:
    // Binds the writer and record for one call and unbinds them when it ends.
    class Call {
    public:
        Call(ReportGenerator& generator, IReportWriter* writer, BugData* record);
        ~Call();
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

    private:
        ReportGenerator& mGenerator;
    };

    // Pieces. An empty text writes nothing and succeeds; a null text, or no writer,
    // fails.
    bool Write(const void* data, size_t length);
    bool WriteText(const char* text);
    bool WriteText(const char* text, size_t maxLength);
    bool WriteStartTag(const char* name);
    bool WriteEndTag(const char* name);
    // Start tag, text, end tag; a null text gives an empty element.
    bool WriteElement(const char* name, const char* text);
    // The same, but a null text fails after the start tag.
    bool WriteRequiredElement(const char* name, const char* text);

    // Shared XML elements.
    bool WriteDeclaration();
    // Declaration through buildsignature, the head of every "report" root.
    bool WriteReportHead(const char* type);
    bool WriteReportEnd();
    bool WriteVersion();
    bool WriteSdkVersion();
    bool WriteSessionId();
    bool WriteSku();
    bool WriteBuildSignature();
    bool WriteType(const char* type);
    bool WriteCreateTime();
    bool WriteSystemConfig(const MirelockConfig& config);
    // With the kind's screenshot flag, an allocator, opt-in and pixels: the image.
    bool WriteScreenshot(const MirelockConfig& config, bool kindScreenshotFlag);
    bool WriteOptInState(const MirelockConfig& config);
    bool WriteUniqueIdentifiers(const MirelockConfig& config);
    // " 0x" and the address text for each address.
    bool WriteStack(const char* name, void* const* addresses, int32_t count);
    bool WriteModuleInfo(const MirelockConfig& config);
    // The context text with opt-in in the full pass; empty (and the offset kept) in
    // the compact pass.
    bool WriteContextData(const char* name, const char* text, const MirelockConfig& config, bool full);

    // The JSON envelope.
    bool WriteJsonBegin();
    bool WriteJsonHeader(const MirelockConfig& config);
    bool WriteJsonCustom(const MirelockConfig& config);
    bool WriteJsonCore(const MirelockConfig& config, const char* eventName);
    bool WriteJsonEventsEnd();
    bool WriteJsonEnd();
    // ,"key":"value" with the value escaped (at most maxLength bytes of it); a null
    // value fails.
    bool WriteJsonMember(const char* key, const char* value, size_t maxLength = SIZE_MAX);
    // ,"key":raw
    bool WriteJsonRawMember(const char* key, const char* raw, size_t maxLength);
    // Begin, header, core; the kind's members follow, then WriteJsonFinish.
    bool WriteJsonStart(const MirelockConfig& config, const char* eventName);
    bool WriteJsonFinish();

    // The report writer seen through the generator: what goes through it is counted.
    class CountingSink : public IReportWriter {
    public:
        explicit CountingSink(ReportGenerator& generator) : mGenerator(generator) {}
        bool Write(const void* data, int32_t length) override;
        uint8_t* GetWritePosition() override;

    private:
        ReportGenerator& mGenerator;
    };

    IReportWriter* mpWriter = nullptr;
    BugData* mpRecord = nullptr;
    int32_t mContextDataOffset = 0;
    bool mScreenshotLeftOut = false;
    // Bytes the current call has written.
    uint64_t mWritten = 0;

private:
    bool WriteScreenshotImage(const MirelockConfig& config);
    bool WriteEscaped(const char* text, size_t maxLength);
};

// The pointer form of an address: lowercase hex digits, no prefix, at least two ("00"
// for 0). Returns buffer.
char* FormatAddress(const void* address, char* buffer, size_t capacity);

}  // namespace Quarn::Mirelock
