// INI-style text files: "[section]" headers and "key = value" lines, read and edited through a
// stream without loading the file. Only an index of section offsets is kept in memory.
#pragma once

#include <quarn/io/FileStream.h>
#include <quarnstl/string.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace Quarn::Allocator {
class ICoreAllocator;
}

namespace Quarn::IO {

class IniFile {
public:
    enum Encoding : int32_t {
        UTF8 = 8,
        UTF16 = 16,
        UTF32 = 32,
        UTF16LE = 1200,
        UTF16BE = 1201,
        UTF32LE = 1202,
        UTF32BE = 1203,
    };

    enum Option : int { KeepOpen = 1, LockTimeout = 2 };

    using EnumCallback = bool (*)(const wchar_t* name, const wchar_t* value, void* context);

    static constexpr size_t kPathCapacity = 1024;
    // A line of more bytes than this ends every scan with an error (the index is not built, a
    // query gives -1, a write false) instead of growing without end.
    static constexpr size_t kMaxLineBytes = 16 * 1024 * 1024;

    explicit IniFile(const char* path, bool keepOpen = false, Allocator::ICoreAllocator* allocator = nullptr);
    explicit IniFile(const char16_t* path, bool keepOpen = false, Allocator::ICoreAllocator* allocator = nullptr);
    explicit IniFile(const wchar_t* path, bool keepOpen = false, Allocator::ICoreAllocator* allocator = nullptr);
    explicit IniFile(IStream* stream, Allocator::ICoreAllocator* allocator = nullptr);
    IniFile(const IniFile&) = delete;
    IniFile& operator=(const IniFile&) = delete;

    virtual ~IniFile();
    virtual void SetAllocator(Allocator::ICoreAllocator* allocator);
    virtual int GetOption(int option) const;
    virtual void SetOption(int option, int value);
    virtual const wchar_t* GetPath() const;
    // A path that does not fit (1,024 characters, or 1,024 bytes in UTF-8, terminator included) or
    // does not convert is refused whole: no stream is in use afterwards, so every call fails.
    virtual bool SetPath(const wchar_t* path);
    virtual bool SetPath(const char16_t* path);
    virtual bool SetPath(const char* path);
    virtual IStream* GetStream() const;
    virtual bool SetStream(IStream* stream);
    virtual bool Open(int access);
    virtual bool Close();
    virtual int ReadEntry(const wchar_t* section, const wchar_t* key, quarnstl::basic_string<wchar_t>& value);
    virtual int ReadEntry(const char16_t* section, const char16_t* key, quarnstl::basic_string<char16_t>& value);
    virtual int ReadEntry(const char* section, const char* key, quarnstl::basic_string<char>& value);
    // A %s, %S or %[ without a width is refused (-1): the file's text would decide how much is
    // stored into the caller's buffer.
    virtual int ReadEntryFormatted(const wchar_t* section, const wchar_t* key, const wchar_t* format, ...);
    virtual int ReadEntryFormatted(const char16_t* section, const char16_t* key, const char16_t* format, ...);
    virtual int ReadEntryFormatted(const char* section, const char* key, const char* format, ...);
    // Names or values holding CR or LF, keys holding '=' or starting with '[' or ';', and section
    // names holding ']' are refused: they would add lines to the file.
    // The own file is opened without blocking and only when it is a regular file. An append is
    // written in place and cut back to the old size when any of it fails. A replace or an insert
    // writes a temporary file beside it that takes the old file's owner, group and mode, and
    // renames it over the path. A link at the path is never written through: every write then
    // replaces the link with a regular file and leaves what it named alone. A caller's stream is
    // edited in place and put back as it was when a write fails.
    virtual bool WriteEntry(const wchar_t* section, const wchar_t* key, const wchar_t* value);
    virtual bool WriteEntry(const char16_t* section, const char16_t* key, const char16_t* value);
    virtual bool WriteEntry(const char* section, const char* key, const char* value);
    virtual bool WriteEntryFormatted(const wchar_t* section, const wchar_t* key, const wchar_t* format, ...);
    virtual bool WriteEntryFormatted(const char16_t* section, const char16_t* key, const char16_t* format, ...);
    virtual bool WriteEntryFormatted(const char* section, const char* key, const char* format, ...);
    // Returns the number of bytes the value holds (half its hex digits), or -1.
    virtual int ReadBinary(const wchar_t* section, const wchar_t* key, void* buffer, size_t size);
    virtual int ReadBinary(const char16_t* section, const char16_t* key, void* buffer, size_t size);
    virtual bool WriteBinary(const wchar_t* section, const wchar_t* key, const uint8_t* data, size_t size);
    virtual bool WriteBinary(const char16_t* section, const char16_t* key, const uint8_t* data, size_t size);
    virtual int EnumSections(EnumCallback callback, void* context);
    virtual int EnumEntries(const wchar_t* section, EnumCallback callback, void* context);
    virtual bool SectionExists(const wchar_t* section);
    virtual int DetectEncoding();
    virtual bool BuildSectionIndex(int access);
    virtual bool ReadLineUTF8(quarnstl::basic_string<char>& line);
    virtual bool ReadLineUTF16(quarnstl::basic_string<wchar_t>& line);
    virtual bool ReadLineUTF32(quarnstl::basic_string<wchar_t>& line);
    virtual bool ReadLine(quarnstl::basic_string<wchar_t>& line);
    virtual bool WriteText(const wchar_t* text, size_t count);
    virtual int ReadEntry(const wchar_t* section, const wchar_t* key, wchar_t* buffer, size_t capacity);

private:
    using Name = std::wstring;

    void Init(bool keepOpen, Allocator::ICoreAllocator* allocator);
    void CloseUnlessKeepOpen();
    void CloseOwnFile();
    bool RefusePath();
    bool OpenOwnFile(uint32_t access, uint32_t creationDisposition);
    uint32_t GrantedAccess() const;
    template <class Units>
    bool ReadUnits(unsigned unit, size_t chunk, bool swap, Units& units);
    bool EncodeText(const wchar_t* text, size_t count, std::string& bytes) const;
    bool ReadRange(int64_t from, int64_t to, std::string& bytes);
    bool AppendText(const std::wstring& text);
    bool RewriteOwnFile(int64_t at, int64_t restFrom, const std::string& text);
    bool RewriteInPlace(int64_t at, int64_t restFrom, int64_t size, const std::string& text);
    int ReadWideNamed(const wchar_t* section, const wchar_t* key, quarnstl::basic_string<wchar_t>& value);

    wchar_t mPath[kPathCapacity] = {};
    FileStream mFile;
    IStream* mpStream = nullptr;
    int32_t mEncoding = UTF8;
    bool mWritable = false;
    bool mKeepOpen = false;
    bool mIndexValid = false;
    // The own file was opened through a link at its path: for reading only, and every write is
    // a rewrite that replaces the link.
    bool mThroughLink = false;
    // The last line read was longer than kMaxLineBytes.
    bool mLineTooLong = false;
    uint32_t mLockTimeout = 0;
    Allocator::ICoreAllocator* mpAllocator = nullptr;
    std::map<Name, int64_t> mSectionIndex;
    std::map<Name, Name> mSectionNames;
};

}  // namespace Quarn::IO
