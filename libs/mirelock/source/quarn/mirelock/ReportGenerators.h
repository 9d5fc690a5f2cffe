#pragma once
// One generator per report kind. Each takes the record of its kind (any other record
// fails the generation) and writes its elements in the kind's fixed order.
#include <quarn/allocator/ICoreAllocator.h>
#include <quarn/mirelock/RawBuffer.h>
#include <quarn/mirelock/ReportGenerator.h>

namespace Quarn::Mirelock {

class CrashReportGenerator : public ReportGenerator {
public:
    bool GenerateXml(IReportWriter* writer, BugData* record, const MirelockConfig* config, bool full) override;
    // Event "error" with sid, type "crash" and catgid (the category id, or " 0x" and
    // the first stack address).
    bool GenerateJson(IReportWriter* writer, BugData* record, const MirelockConfig* config) override;
    int32_t GetExtraSize(const BugData* record) override;

private:
    bool WriteCategoryId(const CrashData& crash, const MirelockConfig& config);
    bool WriteThreads(const CrashData& crash);
    bool WriteMemoryDump(const CrashData& crash, const MirelockConfig& config);
};

class AssertReportGenerator : public ReportGenerator {
public:
    // Assert texts are encoded into buffers of this size; longer texts are cut to the
    // 381 bytes whose encoding fits.
    static constexpr int32_t kTextBufferSize = 512;
    static constexpr int32_t kMaxEncodedText = 381;

    AssertReportGenerator() = default;
    ~AssertReportGenerator() override;

    bool GenerateXml(IReportWriter* writer, BugData* record, const MirelockConfig* config, bool full) override;
    // Asserts have no JSON event: writes nothing and succeeds.
    bool GenerateJson(IReportWriter* writer, BugData* record, const MirelockConfig* config) override;
    // Always 0: the assert report is generated whole into its own buffer.
    int32_t GetExtraSize(const BugData* record) override;

    // Fits the report below kMaxReportSize (downsample levels from the configuration's
    // start level to 3, a level whose screenshot the compressor cannot take counting as
    // too big; then without the assert screenshot, which clears the flag in config) and
    // generates the full report into a RawBuffer from config's allocator,
    // sized by counting a full pass so that it always fits. False when the buffer could
    // not be allocated or the generation failed (the buffer then holds what was
    // written).
    bool GenerateToMemory(AssertData& record, MirelockConfig& config);
    // Bytes of the compact pass; 0 when the generation fails.
    int32_t GetReportSize(AssertData& record, const MirelockConfig& config);

    bool IsGenerated() const { return mGenerated; }
    RawBuffer* GetBuffer() const { return mpBuffer; }
    // Hands the buffer over; the receiver owns it.
    RawBuffer* ReleaseBuffer();
    // Takes a buffer over, freeing the one held.
    void TakeBuffer(RawBuffer* buffer);

private:
    bool WriteTextElement(const char* name, const char* text, const char* fallback);

    RawBuffer* mpBuffer = nullptr;
    Quarn::Allocator::ICoreAllocator* mpBufferAllocator = nullptr;
    bool mGenerated = false;
};

class DesyncReportGenerator : public ReportGenerator {
public:
    bool GenerateXml(IReportWriter* writer, BugData* record, const MirelockConfig* config, bool full) override;
    // Event "error" with sid, type "desync", catgid and errid (the desync id).
    bool GenerateJson(IReportWriter* writer, BugData* record, const MirelockConfig* config) override;
    // The desync data's length.
    int32_t GetExtraSize(const BugData* record) override;
};

class ServerReportGenerator : public ReportGenerator {
public:
    bool GenerateXml(IReportWriter* writer, BugData* record, const MirelockConfig* config, bool full) override;
    // Event "error" with sid, type "servererror", catgid, server_type, server_name and
    // errid.
    bool GenerateJson(IReportWriter* writer, BugData* record, const MirelockConfig* config) override;
    int32_t GetExtraSize(const BugData* record) override;
};

class SessionReportGenerator : public ReportGenerator {
public:
    // The "session" root holds no createtime, systemconfig or screenshot.
    bool GenerateXml(IReportWriter* writer, BugData* record, const MirelockConfig* config, bool full) override;
    // Event "boot_start", "game_start" or "login" with sid; a login also carries
    // server_type and server_name ("unknown" when not given).
    bool GenerateJson(IReportWriter* writer, BugData* record, const MirelockConfig* config) override;
    int32_t GetExtraSize(const BugData* record) override;

protected:
    virtual bool WriteSessionStart();
    virtual bool WriteSessionEnd();
    virtual bool WriteSessionType(const SessionData& session);
    // Login reports only; a null text fails.
    virtual bool WriteServerType(const SessionData& session);
    virtual bool WriteServerName(const SessionData& session);
    virtual bool WriteSessionContextData(const SessionData& session, bool full, const MirelockConfig& config);
    virtual bool WriteSessionJsonFields(const SessionData& session);
};

}  // namespace Quarn::Mirelock
