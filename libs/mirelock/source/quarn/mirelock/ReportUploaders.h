#pragma once
// One uploader per report kind. Each posts the XML report to "<report address>/<word>/"
// and, where the kind has one, the JSON event to the telemetry address, and tells the
// configuration's callback about every post: when it ends, and also when a post the
// configuration asks for cannot be made (no address, no request object, no post buffer,
// an empty text, a refused header). The crash and synchronous assert uploaders finish
// inside Upload; the others are driven by IsComplete and SendMore until IsComplete answers
// true or SendMore false. All run on the manager's thread and take no lock.
#include <quarn/mirelock/RawBuffer.h>
#include <quarn/mirelock/ReportFile.h>
#include <quarn/mirelock/ReportRecords.h>
#include <quarn/mirelock/ReportUploader.h>

#include <cstdint>

namespace Quarn::Mirelock {

// Starts the network layer itself when it is not started (and stops it again when it is
// destroyed); pumps 100 ms between every step.
class CrashReportUploader : public ReportUploader {
public:
    static constexpr int32_t kTimeoutMs = 10000;
    static constexpr uint32_t kPumpMs = 100;

    explicit CrashReportUploader(Quarn::Allocator::ICoreAllocator* allocator);
    ~CrashReportUploader() override;

    // The XML post to "submit" (the context data spliced in) and the JSON post, each to
    // its end.
    void Upload(Reporter& reporter) override;
    bool IsComplete() override { return true; }
    bool SendMore() override { return false; }

private:
    // Each false when the request refused the post: nothing went out.
    bool SendReport();
    bool SendJson();

    NetHttpRefT* mpRequest = nullptr;  // owned, only while Upload runs
    SplicedBody mBody;                 // the XML post's report and context pieces
};

// Posts the report the assert generator made whole (no JSON post) to "assert": inside
// Upload (10 ms pumps), or, asynchronous, driven by IsComplete and SendMore.
class AssertReportUploader : public ReportUploader {
public:
    static constexpr int32_t kTimeoutMs = 25000;
    static constexpr uint32_t kPumpMs = 10;
    // Room for the header beside the report in the request buffer.
    static constexpr int32_t kHeaderRoom = 1024;

    AssertReportUploader(Quarn::Allocator::ICoreAllocator* allocator, bool asynchronous);
    ~AssertReportUploader() override;

    // Takes the generator's buffer over.
    void Upload(Reporter& reporter) override;
    bool IsComplete() override;
    bool SendMore() override;

private:
    bool SendReport();

    NetHttpRefT* mpRequest = nullptr;  // owned
    const bool mAsynchronous;
    int32_t mSent = 0;
    RawBuffer* mpBuffer = nullptr;  // owned; freed through its own allocator
};

// The desync, server and session uploads: both posts start in Upload (the JSON event goes
// with its header, the XML body follows piece by piece in SendMore, the context spliced
// in); nothing at all while the network layer is not started. A finished request is told
// to the callback on every IsComplete call that finds it finished.
class SplicingReportUploader : public ReportUploader {
public:
    static constexpr int32_t kTimeoutMs = 25000;

    ~SplicingReportUploader() override;

    void Upload(Reporter& reporter) override;
    bool IsComplete() override;
    bool SendMore() override;

protected:
    SplicingReportUploader(Quarn::Allocator::ICoreAllocator* allocator, int32_t type, const char* word);
    // The record's context text (kept alive by the uploader where it is shared); false
    // for a record of another kind.
    virtual bool TakeContext(BugData& record, const char** context) = 0;
    // Whether a failed send ends the XML request (desync) or leaves it to end by itself.
    virtual bool DropsFailedRequest() const = 0;

private:
    void StartXml(Reporter& reporter, const MirelockConfig& config, const char* context);
    void StartJson(Reporter& reporter, const MirelockConfig& config);
    bool Finished(NetHttpRefT* request, bool json);

    const int32_t mType;
    const char* const mpWord;
    NetHttpRefT* mpXmlRequest = nullptr;  // owned
    SplicedBody mBody;
    NetHttpRefT* mpJsonRequest = nullptr;  // owned
    int32_t mJsonSent = 0;
};

class DesyncReportUploader : public SplicingReportUploader {
public:
    explicit DesyncReportUploader(Quarn::Allocator::ICoreAllocator* allocator);

private:
    bool TakeContext(BugData& record, const char** context) override;
    bool DropsFailedRequest() const override { return true; }
};

// Holds a reference to the record's context text from Upload to its destruction.
class ServerReportUploader : public SplicingReportUploader {
public:
    explicit ServerReportUploader(Quarn::Allocator::ICoreAllocator* allocator);

private:
    bool TakeContext(BugData& record, const char** context) override;
    bool DropsFailedRequest() const override { return false; }

    SharedText mContext;
};

class SessionReportUploader : public SplicingReportUploader {
public:
    explicit SessionReportUploader(Quarn::Allocator::ICoreAllocator* allocator);

private:
    bool TakeContext(BugData& record, const char** context) override;
    bool DropsFailedRequest() const override { return false; }

    SharedText mContext;
};

// Posts a report file one line per request, all on one request object (one connection
// while the service keeps it open): XML lines to "session" when they hold "<session>",
// else "submit"; with the JSON flag every line as a JSON event. The last line's request is
// told to the callback, and every line whose post failed is told when it fails. An empty
// or missing file posts and tells nothing.
class FileReportUploader : public ReportUploader {
public:
    static constexpr int32_t kTimeoutMs = 25000;
    static constexpr int32_t kLineBufferSize = 524288;

    FileReportUploader(Quarn::Allocator::ICoreAllocator* allocator, const char* path, bool json);
    ~FileReportUploader() override;

    void Upload(Reporter& reporter) override;
    bool IsComplete() override;
    bool SendMore() override;

private:
    // Reads the next line; false at the end of the file.
    bool ReadLine();
    // Posts the line held; false, with the request gone and the failure told, when the
    // request refused it.
    bool PostLine();
    bool BuildLineUrl();

    NetHttpRefT* mpRequest = nullptr;  // owned
    ReportFileReader mReader;
    int32_t mMode = 0;
    char mLine[kLineBufferSize];
    int32_t mLineLength = 0;
    int32_t mLineSent = 0;
    const bool mJson;
    bool mFurtherLine = false;
};

}  // namespace Quarn::Mirelock
