// Writes an XML document to a stream as a sequence of calls, escaping text
// and converting it into one output encoding.
//
// It never writes ill-formed XML: names must be XML names, text must consist
// of characters XML allows (16-bit text is read as UTF-16), "]]>" inside a
// CDATA section is split across sections, "--" inside a comment gets a space,
// and CR, LF and TAB in attribute values (CR in character data and CDATA
// sections) are written as character references so that a reader gets them
// back. Writers for US-ASCII or ISO-8859-1 take only 7-bit characters. A call
// whose input breaks these rules fails and writes nothing.
#pragma once

#include <string>
#include <vector>

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include <quarn/xml/XmlTranscode.h>

namespace Quarn::IO {
class IStream;
}

namespace Quarn::XML {
enum XmlLineEnd : int32_t { kXmlLineEndLf = 0, kXmlLineEndCrLf = 1 };

class XmlWriter {
public:
    enum OpenConstruct : int32_t { kOpenNone = 0, kOpenStartTag = 1, kOpenProcessingInstruction = 2, kOpenCData = 3 };

    explicit XmlWriter(bool formatPretty = false, int32_t encoding = kTextUTF8);
    virtual ~XmlWriter();
    XmlWriter(const XmlWriter&) = delete;
    XmlWriter& operator=(const XmlWriter&) = delete;

    void SetOutputStream(IO::IStream* stream, bool formatPretty);
    IO::IStream* GetOutputStream() const { return mpOutputStream; }
    void SetIndentSpaces(size_t count) { mnIndentSpaces = count; }
    void SetLineEnd(int32_t lineEnd) { mnLineEnd = lineEnd; }
    int32_t GetEncoding() const { return mnEncoding; }
    size_t GetDepth() const { return mnDepth; }

    bool WriteXmlDeclaration();
    bool BeginElement(const char* name);
    bool EndElement(const char* name);

    bool AppendAttribute(const char* name, const char* value);
    bool AppendAttribute(const char* name, const char16_t* value);
    bool AppendAttribute(const char* name, const char32_t* value);
    // The value is formatted with vsnprintf (the wide forms convert the format
    // to UTF-8 first, so their %s takes 8-bit text); more than 255 bytes fail.
    bool AppendAttributeFormatted(const char* name, const char* format, ...);
    bool AppendAttributeFormatted(const char* name, const char16_t* format, ...);
    bool AppendAttributeFormatted(const char* name, const char32_t* format, ...);

    // length -1: up to the terminating zero.
    bool WriteCharData(const char* text, ptrdiff_t length = -1);
    bool WriteCharData(const char16_t* text, ptrdiff_t length = -1);
    bool WriteCharData(const char32_t* text, ptrdiff_t length = -1);
    bool WriteCDataSection(const char* text, ptrdiff_t length = -1);
    bool WriteCDataSection(const char16_t* text, ptrdiff_t length = -1);
    bool WriteCDataSection(const char32_t* text, ptrdiff_t length = -1);
    bool WriteComment(const char* text, bool lineEndBefore = false, bool lineEndAfter = false,
                      size_t leadingSpaces = 0);
    bool WriteComment(const char16_t* text, bool lineEndBefore = false, bool lineEndAfter = false,
                      size_t leadingSpaces = 0);
    bool WriteComment(const char32_t* text, bool lineEndBefore = false, bool lineEndAfter = false,
                      size_t leadingSpaces = 0);

    bool BeginProcessingInstruction(const char* target);
    bool EndProcessingInstruction();

    // A run of caller text (defined with the writer's code).
    struct Text;

private:
    enum TextMode { kModeCharData, kModeAttribute, kModeCData, kModeComment };

    bool WriteMarkup(const char* text);
    bool WriteMarkup(const char* text, size_t length);
    bool WriteSpaces(size_t count);
    bool CloseOpenConstruct();
    bool Indent();
    bool WriteText(const Text& text, TextMode mode);
    bool AppendAttributeText(const char* name, const Text& value);
    bool AppendAttributeFormattedV(const char* name, const char* format, va_list args);
    bool WriteCharDataText(const Text& text);
    bool WriteCDataText(const Text& text);
    bool WriteCommentText(const Text& text, bool lineEndBefore, bool lineEndAfter, size_t leadingSpaces);
    bool BeginProcessingInstructionText(const char* target);

    int32_t mnEncoding;
    bool mbFormatPretty;
    bool mbSimpleElement = false;
    int32_t mnOpenConstruct = kOpenNone;
    size_t mnCharsWritten = 0;
    size_t mnDepth = 0;
    size_t mnIndentSpaces = 2;
    int32_t mnLineEnd = kXmlLineEndCrLf;
    IO::IStream* mpOutputStream = nullptr;
    // Closing brackets at the end of the open CDATA section (0-2).
    int mnCDataBrackets = 0;
    // Attribute names of the open start tag, so none is written twice.
    std::vector<std::string> mAttributeNames;
};
}  // namespace Quarn::XML
