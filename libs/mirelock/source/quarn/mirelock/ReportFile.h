#pragma once
// Report files: one report per line. ReportFileWriter writes the pieces of a report into
// the file, ReportFileReader gives the file back line by line to the file uploader. Each
// owns its C file from construction to destruction and is used by one thread.
#include <quarn/mirelock/ReportWriter.h>

#include <cstdint>
#include <cstdio>

namespace Quarn::Mirelock {

class IReportReader {
public:
    virtual ~IReportReader() = default;
    // One line into buffer: at most size - 1 characters, the line end included, always
    // terminated. False at the end of the input, on an error or without input.
    virtual bool ReadLine(char* buffer, int32_t size) = 0;
};

class ReportFileReader : public IReportReader {
public:
    // Opens the file for reading; a file that cannot be opened leaves the reader empty.
    explicit ReportFileReader(const char* path);
    ~ReportFileReader() override;
    ReportFileReader(const ReportFileReader&) = delete;
    ReportFileReader& operator=(const ReportFileReader&) = delete;

    bool ReadLine(char* buffer, int32_t size) override;
    bool IsOpen() const { return mpFile != nullptr; }
    // Closes the file once; later reads fail.
    void Close();

private:
    FILE* mpFile = nullptr;
};

class ReportFileWriter : public IReportWriter {
public:
    // With append the reports follow what the file holds; without, the file starts empty.
    // A new file is readable by its owner only (reports hold identifying data). A file
    // that cannot be opened leaves the writer without one: every write then fails.
    ReportFileWriter(const char* path, bool append);
    ~ReportFileWriter() override;
    ReportFileWriter(const ReportFileWriter&) = delete;
    ReportFileWriter& operator=(const ReportFileWriter&) = delete;

    // False without a file, for a length of 0 or less, or when not every byte was written
    // (the bytes written stay in the file).
    bool Write(const void* data, int32_t length) override;
    uint8_t* GetWritePosition() override { return nullptr; }

    bool IsOpen() const { return mpFile != nullptr; }
    uint32_t GetBytesWritten() const { return mBytesWritten; }

private:
    FILE* mpFile = nullptr;
    uint32_t mBytesWritten = 0;
};

}  // namespace Quarn::Mirelock
