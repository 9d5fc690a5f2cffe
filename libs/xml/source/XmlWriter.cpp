/*
 * Streams an XML document piece by piece to a reference-counted output stream, without building a
 * tree. Caller strings of 8, 16 or 32-bit units are wrapped as a Text and funnelled into one
 * routine per kind of content, which validates the whole text before writing and then escapes it.
 * mnOpenConstruct remembers a start tag, processing instruction or CDATA section that has not been
 * terminated, so the next call can extend it or close it first. mnDepth, mbSimpleElement and
 * mnCharsWritten decide where pretty printing breaks lines. A stream must be set before writing,
 * and attributes must come before any content of their tag.
 */
#include <quarn/io/Stream.h>
#include <quarn/stdc/String.h>
#include <quarn/xml/XmlReader.h>
#include <quarn/xml/XmlWriter.h>

#include <cstdio>
#include <cstring>

#include "XmlCharacters.h"

namespace Quarn::XML {
// A borrowed view of a caller's string: it owns nothing, so mpData must stay valid until the
// writing call returns.
struct XmlWriter::Text {
    const void* mpData;
    size_t mnCount;      // units
    int32_t mnEncoding;  // kTextUTF8, kTextUCS2 (read as UTF-16) or kTextUCS4
};

namespace {
// Decodes the code point at unit index i; false for a sequence that is not
// valid in the text's encoding.
bool DecodeAt(const XmlWriter::Text& text, size_t i, uint32_t& c, size_t& units);

// A negative length means NUL-terminated. A null pointer gives a count of 0 whatever length says,
// so it is treated as empty text and not as an error.
XmlWriter::Text MakeText(const char* s, ptrdiff_t length) {
    return {s, s ? (length < 0 ? Quarn::StdC::Strlen(s) : size_t(length)) : 0, kTextUTF8};
}

XmlWriter::Text MakeText(const char16_t* s, ptrdiff_t length) {
    return {s, s ? (length < 0 ? Quarn::StdC::Strlen(s) : size_t(length)) : 0, kTextUCS2};
}

XmlWriter::Text MakeText(const char32_t* s, ptrdiff_t length) {
    return {s, s ? (length < 0 ? Quarn::StdC::Strlen(s) : size_t(length)) : 0, kTextUCS4};
}

bool DecodeAt(const XmlWriter::Text& text, size_t i, uint32_t& c, size_t& units) {
    // UTF-32 units pass through unchecked here; IsValidText then applies the character and
    // output-range tests to the value.
    if (text.mnEncoding == kTextUCS4) {
        c = uint32_t(static_cast<const char32_t*>(text.mpData)[i]);
        units = 1;
        return true;
    }
    if (text.mnEncoding == kTextUCS2) {
        const char16_t* p = static_cast<const char16_t*>(text.mpData);
        c = p[i];
        units = 1;
        // A low surrogate may only be met as the second half of a pair, which the step below
        // consumes, so one found at the start of a character is unpaired.
        if (c >= 0xDC00 && c <= 0xDFFF) return false;
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= text.mnCount || p[i + 1] < 0xDC00 || p[i + 1] > 0xDFFF) return false;
            // Each half supplies 10 bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (uint32_t(p[i + 1]) - 0xDC00);
            units = 2;
        }
        return true;
    }
    const uint8_t* p = static_cast<const uint8_t*>(text.mpData) + i;
    const size_t left = text.mnCount - i;
    const uint8_t lead = p[0];
    size_t n;
    uint32_t minimum;
    if (lead < 0x80) {
        c = lead;
        units = 1;
        return true;
    }
    // Leads C0 and C1 are left out because they could only encode values below 0x80, which must
    // take one byte. minimum catches the longer overlong forms after decoding.
    if (lead >= 0xC2 && lead <= 0xDF) n = 2, minimum = 0x80, c = lead & 0x1F;
    else if (lead >= 0xE0 && lead <= 0xEF) n = 3, minimum = 0x800, c = lead & 0x0F;
    else if (lead >= 0xF0 && lead <= 0xF4) n = 4, minimum = 0x10000, c = lead & 0x07;
    else return false;
    // Checked before the loop so that a sequence cut off by the end of the text never reads past
    // it.
    if (n > left) return false;
    // Each continuation byte adds 6 bits: E2 82 AC starts with c = 2, becomes 0x82 and then
    // 0x20AC.
    for (size_t k = 1; k < n; ++k) {
        if ((p[k] & 0xC0) != 0x80) return false;
        c = c << 6 | (p[k] & 0x3F);
    }
    units = n;
    // Refuses overlong forms (E0 80 80 decodes to 0, below 0x800), values past the Unicode range,
    // and surrogates, which UTF-8 must not carry.
    return c >= minimum && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
}

// The 1-byte outputs other than UTF-8 take characters as single bytes: only
// 7-bit characters come out as what they are.
uint32_t OutputLimit(int32_t encoding) { return encoding == kTextASCII || encoding == kTextLatin1 ? 0x7F : 0x10FFFF; }

// Whether the writer can carry text of this encoding into the output without
// a failure half-way: checked before anything of a call is written.
bool CanCarry(int32_t source, int32_t output) {
    // Equal unit sizes let UTF-8 text go to an ASCII or Latin-1 output; the 0x7F limit in
    // IsValidText keeps that correct by refusing longer characters.
    if (source == output || GetTextUnitSize(source) == GetTextUnitSize(output)) return true;
    const bool wideSource = source == kTextUCS2 || source == kTextUCS4;
    const bool wideOutput = output == kTextUCS2 || output == kTextUCS4;
    if (source == kTextUTF8) return wideOutput;
    // UTF-16 and UTF-32 text cannot be exchanged for one another, and neither can go to a Latin-1
    // output, even when it holds 7-bit characters only.
    return wideSource && (output == kTextUTF8 || output == kTextASCII);
}

// Walks the whole text without writing, so a bad character near the end is found before any
// output. Empty text is valid if the encodings fit together.
bool IsValidText(const XmlWriter::Text& text, int32_t output) {
    if (!CanCarry(text.mnEncoding, output)) return false;
    const uint32_t limit = OutputLimit(output);
    for (size_t i = 0; i < text.mnCount;) {
        uint32_t c;
        size_t units;
        if (!DecodeAt(text, i, c, units) || !Internal::IsXmlChar(c) || c > limit) return false;
        i += units;
    }
    return true;
}

// Applies to element, attribute and target names. They are written through WriteMarkup without
// escaping, so this check is what keeps markup characters out of them.
bool IsValidName(const char* name, int32_t output) {
    if (!name || !*name) return false;
    const XmlWriter::Text text = MakeText(name, -1);
    if (!IsValidText(text, output)) return false;
    bool first = true;
    for (size_t i = 0; i < text.mnCount;) {
        uint32_t c;
        size_t units;
        if (!DecodeAt(text, i, c, units)) return false;
        // The first character has the stricter rule; a digit or hyphen, for instance, may follow
        // but not lead.
        if (first ? !XmlReader::IsNameStartChar(int32_t(c)) : !XmlReader::IsNameChar(int32_t(c))) return false;
        first = false;
        i += units;
    }
    return true;
}

const char* EncodingName(int32_t encoding) {
    switch (encoding) {
    case kTextUCS2: return "UTF-16LE";
    case kTextUCS4: return "UCS-4LE";
    case kTextLatin1: return "ISO-8859-1";
    case kTextASCII: return "US-ASCII";
    default: return "UTF-8";
    }
}
}  // namespace

XmlWriter::XmlWriter(bool formatPretty, int32_t encoding) : mnEncoding(encoding), mbFormatPretty(formatPretty) {}

// Only drops the stream reference. Nothing is written, so a start tag, instruction or CDATA
// section still open stays unterminated unless the caller ends it first.
XmlWriter::~XmlWriter() {
    if (mpOutputStream) mpOutputStream->Release();
}

// Holds a reference on the stream; null detaches the writer, after which writing calls return
// false. Depth, open construct and character count carry over to the new stream.
void XmlWriter::SetOutputStream(IO::IStream* stream, bool formatPretty) {
    if (stream != mpOutputStream) {
        // The new stream gets its reference before the old one is released, in case the old one
        // holds the last reference to the new.
        if (stream) stream->AddRef();
        if (mpOutputStream) mpOutputStream->Release();
        mpOutputStream = stream;
    }
    mbFormatPretty = formatPretty;
}

// Sends text unescaped, converting from UTF-8 to the output encoding; it must be fixed markup or a
// name that has passed IsValidName.
bool XmlWriter::WriteMarkup(const char* text, size_t length) {
    if (!mpOutputStream) return false;
    if (length == 0) return true;
    mnCharsWritten += length;
    return Quarn::XML::WriteText(mpOutputStream, text, length, kTextUTF8, mnEncoding);
}

bool XmlWriter::WriteMarkup(const char* text) { return WriteMarkup(text, Quarn::StdC::Strlen(text)); }

bool XmlWriter::WriteSpaces(size_t count) {
    static const char kSpaces[] = "                                ";
    while (count > 0) {
        // Spaces go out in pieces no longer than the buffer: a count of 70 is written as 32, 32
        // and 6.
        const size_t n = count < 32 ? count : 32;
        if (!WriteMarkup(kSpaces, n)) return false;
        count -= n;
    }
    return true;
}

// Every new piece of content calls this first, so that a start tag left open for attributes gets
// its ">" before anything follows. With nothing open it succeeds without writing.
bool XmlWriter::CloseOpenConstruct() {
    if (!mpOutputStream) return false;
    const char* close = nullptr;
    switch (mnOpenConstruct) {
    case kOpenStartTag: close = ">"; break;
    case kOpenProcessingInstruction: close = "?>"; break;
    case kOpenCData: close = "]]>"; break;
    default: return true;
    }
    if (!WriteMarkup(close)) return false;
    // Cleared only after the terminator was written, so a failed write leaves the construct marked
    // as open.
    mnOpenConstruct = kOpenNone;
    return true;
}

bool XmlWriter::Indent() {
    if (!mbFormatPretty) return true;
    // The line end goes before an item, not after it, so the count test keeps the document from
    // starting with an empty line.
    if (mnCharsWritten > 0 && !WriteMarkup(mnLineEnd == kXmlLineEndCrLf ? "\r\n" : "\n")) return false;
    return WriteSpaces(mnIndentSpaces * mnDepth);
}

// Writes validated text with the escapes of its mode. Runs of plain text go
// out in the caller's encoding; a UTF-16 pair goes out as one character when
// the output is UTF-8.
bool XmlWriter::WriteText(const Text& text, TextMode mode) {
    // Positions below count units while base is a byte pointer, hence the multiplication by unit
    // in flush.
    const size_t unit = GetTextUnitSize(text.mnEncoding);
    const uint8_t* base = static_cast<const uint8_t*>(text.mpData);
    size_t runStart = 0;
    // Writes the pending plain run up to end. It does not move runStart; the loop does that after
    // a replacement. For "a<b" it writes "a", then the escape goes out, runStart becomes 2, and
    // the last flush writes "b".
    auto flush = [&](size_t end) {
        if (end > runStart) {
            mnCharsWritten += end - runStart;
            if (!Quarn::XML::WriteText(mpOutputStream, base + runStart * unit, end - runStart, text.mnEncoding,
                                       mnEncoding))
                return false;
        }
        return true;
    };
    bool lastHyphen = false;
    for (size_t i = 0; i < text.mnCount;) {
        uint32_t c;
        size_t units;
        // The result is ignored because callers have already run IsValidText; on invalid text c
        // and units could be left unset.
        DecodeAt(text, i, c, units);
        const char* escape = nullptr;
        switch (mode) {
        case kModeCharData:
        case kModeAttribute:
            switch (c) {
            // Quotes matter in attribute values, and ">" is escaped so that "]]>" cannot appear in
            // character data. CR, and in attributes LF and tab, become references because a reader
            // would otherwise normalize them to LF or spaces.
            case '"': escape = "&quot;"; break;
            case '&': escape = "&amp;"; break;
            case '\'': escape = "&apos;"; break;
            case '<': escape = "&lt;"; break;
            case '>': escape = "&gt;"; break;
            case '\r': escape = "&#13;"; break;
            case '\n': escape = mode == kModeAttribute ? "&#10;" : nullptr; break;
            case '\t': escape = mode == kModeAttribute ? "&#9;" : nullptr; break;
            default: break;
            }
            break;
        case kModeCData:
            // "]]>" is split across two sections; CR, which a reader would
            // turn into LF, is written outside the section.
            if (c == '>' && mnCDataBrackets >= 2) escape = "]]><![CDATA[>";
            else if (c == '\r') escape = "]]>&#13;<![CDATA[";
            // Counts the "]" characters just before the current position, capped at 2, so "]]]>"
            // is split as well. Being a member, the count also catches a "]]" that ends one call
            // with ">" starting the next.
            mnCDataBrackets = c == ']' ? (mnCDataBrackets < 2 ? mnCDataBrackets + 1 : 2) : 0;
            break;
        case kModeComment:
            // "--" is not allowed inside a comment, so a space parts the hyphens: "---" comes out
            // as "- - -".
            if (c == '-' && lastHyphen) escape = " -";
            lastHyphen = c == '-';
            break;
        }
        // A UTF-16 pair goes into UTF-8 as one character, and a character
        // above U+FFFF into UTF-16 as a pair: the transcoder does neither.
        const bool pair = units == 2 && text.mnEncoding == kTextUCS2 && mnEncoding == kTextUTF8;
        const bool split = c > 0xFFFF && text.mnEncoding == kTextUTF8 && mnEncoding == kTextUCS2;
        if (escape || pair || split) {
            if (!flush(i)) return false;
            if (escape && !WriteMarkup(escape)) return false;
            if (pair) {
                const char32_t wide = char32_t(c);
                ++mnCharsWritten;
                if (!Quarn::XML::WriteText32(mpOutputStream, &wide, 1, mnEncoding)) return false;
            }
            if (split) {
                // The reverse of the pair decoding: 0x1F600 less 0x10000 is 0xF600, whose upper
                // and lower 10 bits give D83D and DE00.
                const char16_t units16[2] = {char16_t(0xD800 + ((c - 0x10000) >> 10)),
                                             char16_t(0xDC00 + ((c - 0x10000) & 0x3FF))};
                mnCharsWritten += 2;
                if (!Quarn::XML::WriteText16(mpOutputStream, units16, 2, mnEncoding)) return false;
            }
            // Skips the character just replaced, so the next run does not write it a second time.
            runStart = i + units;
        }
        i += units;
    }
    return flush(text.mnCount);
}

bool XmlWriter::WriteXmlDeclaration() {
    const bool pretty = mbFormatPretty;
    // Pretty printing is off while the instruction begins, so Indent puts no line end or spaces
    // before the declaration. The setting is restored before begun is tested, so a failure cannot
    // lose it.
    mbFormatPretty = false;
    // Goes to the inner routine because BeginProcessingInstruction refuses the target "xml".
    const bool begun = BeginProcessingInstructionText("xml");
    mbFormatPretty = pretty;
    if (!begun || !AppendAttribute("version", "1.0") || !AppendAttribute("encoding", EncodingName(mnEncoding)))
        return false;
    mbSimpleElement = false;
    return EndProcessingInstruction();
}

// Leaves the tag without its ">" so that attributes can follow. The tag is indented at the
// parent's depth, and only then does mnDepth grow for its children.
bool XmlWriter::BeginElement(const char* name) {
    if (!mpOutputStream || !IsValidName(name, mnEncoding)) return false;
    if (!CloseOpenConstruct() || !Indent() || !WriteMarkup("<") || !WriteMarkup(name)) return false;
    mnOpenConstruct = kOpenStartTag;
    // Stays true until a child element, an instruction or a comment with line ends clears it; text
    // alone does not.
    mbSimpleElement = true;
    mAttributeNames.clear();
    ++mnDepth;
    return true;
}

// No stack of names is kept, so the caller must pass the name used in the matching BeginElement.
// With the start tag still open the element has no content and ends as "/>", otherwise an end tag
// is written.
bool XmlWriter::EndElement(const char* name) {
    if (!mpOutputStream || !IsValidName(name, mnEncoding)) return false;
    if (mnDepth > 0) --mnDepth;
    if (mnOpenConstruct == kOpenStartTag) {
        mnOpenConstruct = kOpenNone;
        mbSimpleElement = false;
        return WriteMarkup("/>");
    }
    if (mnOpenConstruct == kOpenProcessingInstruction) return false;
    if (mnOpenConstruct == kOpenCData && !CloseOpenConstruct()) return false;
    // An element holding only text keeps its end tag on the same line, as in <b>x</b>. Clearing
    // the flag next makes the enclosing element put its own end tag on a new line.
    if (!mbSimpleElement && !Indent()) return false;
    mbSimpleElement = false;
    return WriteMarkup("</") && WriteMarkup(name) && WriteMarkup(">");
}

bool XmlWriter::AppendAttributeText(const char* name, const Text& value) {
    if (!mpOutputStream || (mnOpenConstruct != kOpenStartTag && mnOpenConstruct != kOpenProcessingInstruction))
        return false;
    // Both checks come before the name is recorded or anything is written, so a refused attribute
    // leaves the tag as it was and may be tried again.
    if (!IsValidName(name, mnEncoding) || !IsValidText(value, mnEncoding)) return false;
    if (mnOpenConstruct == kOpenStartTag) {
        for (const std::string& seen : mAttributeNames)
            if (seen == name) return false;  // a second one would make the document ill-formed
        // The list covers the current start tag only, since BeginElement empties it.
        // Pseudo-attributes of processing instructions are not compared.
        mAttributeNames.emplace_back(name);
    }
    return WriteMarkup(" ") && WriteMarkup(name) && WriteMarkup("=\"") && WriteText(value, kModeAttribute) &&
           WriteMarkup("\"");
}

bool XmlWriter::AppendAttribute(const char* name, const char* value) {
    return AppendAttributeText(name, MakeText(value, -1));
}

bool XmlWriter::AppendAttribute(const char* name, const char16_t* value) {
    return AppendAttributeText(name, MakeText(value, -1));
}

bool XmlWriter::AppendAttribute(const char* name, const char32_t* value) {
    return AppendAttributeText(name, MakeText(value, -1));
}

// The format must not be null, and the finished value must be valid UTF-8 of at most 255 bytes.
bool XmlWriter::AppendAttributeFormattedV(const char* name, const char* format, va_list args) {
    if (!mpOutputStream || (mnOpenConstruct != kOpenStartTag && mnOpenConstruct != kOpenProcessingInstruction))
        return false;
    char buffer[256];
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    // vsnprintf returns the full length it needed, so more than 255 means the value was cut; it is
    // refused instead of being written short.
    if (n < 0 || n > 255) return false;
    return AppendAttributeText(name, MakeText(buffer, n));
}

bool XmlWriter::AppendAttributeFormatted(const char* name, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const bool ok = format && AppendAttributeFormattedV(name, format, args);
    va_end(args);
    return ok;
}

bool XmlWriter::AppendAttributeFormatted(const char* name, const char16_t* format, ...) {
    char narrow[256];
    // Only the format is converted. The arguments still go to vsnprintf, so %s takes a char string
    // here too, and the converted format must fit the buffer.
    if (!format || ConvertUCS2ToUTF8(narrow, format, sizeof narrow, size_t(-1)) >= sizeof narrow) return false;
    va_list args;
    va_start(args, format);
    const bool ok = AppendAttributeFormattedV(name, narrow, args);
    va_end(args);
    return ok;
}

bool XmlWriter::AppendAttributeFormatted(const char* name, const char32_t* format, ...) {
    char narrow[256];
    if (!format || ConvertUCS4ToUTF8(narrow, format, sizeof narrow, size_t(-1)) >= sizeof narrow) return false;
    va_list args;
    va_start(args, format);
    const bool ok = AppendAttributeFormattedV(name, narrow, args);
    va_end(args);
    return ok;
}

bool XmlWriter::WriteCharDataText(const Text& text) {
    if (!mpOutputStream || !IsValidText(text, mnEncoding)) return false;
    // Even empty text closes the start tag, so the element then ends as <a></a> and not as <a/>.
    return CloseOpenConstruct() && WriteText(text, kModeCharData);
}

bool XmlWriter::WriteCharData(const char* text, ptrdiff_t length) { return WriteCharDataText(MakeText(text, length)); }

bool XmlWriter::WriteCharData(const char16_t* text, ptrdiff_t length) {
    return WriteCharDataText(MakeText(text, length));
}

bool XmlWriter::WriteCharData(const char32_t* text, ptrdiff_t length) {
    return WriteCharDataText(MakeText(text, length));
}

bool XmlWriter::WriteCDataText(const Text& text) {
    if (!mpOutputStream || !IsValidText(text, mnEncoding)) return false;
    // Consecutive calls extend one section. It stays open until the next other content or the end
    // tag closes it, and the bracket count restarts only with a new section.
    if (mnOpenConstruct != kOpenCData) {
        if (!CloseOpenConstruct() || !WriteMarkup("<![CDATA[")) return false;
        mnOpenConstruct = kOpenCData;
        mnCDataBrackets = 0;
    }
    return WriteText(text, kModeCData);
}

bool XmlWriter::WriteCDataSection(const char* text, ptrdiff_t length) { return WriteCDataText(MakeText(text, length)); }

bool XmlWriter::WriteCDataSection(const char16_t* text, ptrdiff_t length) {
    return WriteCDataText(MakeText(text, length));
}

bool XmlWriter::WriteCDataSection(const char32_t* text, ptrdiff_t length) {
    return WriteCDataText(MakeText(text, length));
}

bool XmlWriter::WriteCommentText(const Text& text, bool lineEndBefore, bool lineEndAfter, size_t leadingSpaces) {
    if (!mpOutputStream || !IsValidText(text, mnEncoding)) return false;
    if (!CloseOpenConstruct()) return false;
    if (lineEndBefore) {
        // A comment on its own line means the element no longer holds plain text only, so its end
        // tag gets its own line too.
        mbSimpleElement = false;
        if (!Indent()) return false;
    }
    // leadingSpaces are written even without pretty printing. The fixed spaces inside the
    // delimiters keep a hyphen at either end of the text from touching them.
    if (!WriteSpaces(leadingSpaces) || !WriteMarkup("<!-- ") || !WriteText(text, kModeComment) || !WriteMarkup(" -->"))
        return false;
    if (lineEndAfter) {
        mbSimpleElement = false;
        if (!Indent()) return false;
    }
    return true;
}

bool XmlWriter::WriteComment(const char* text, bool lineEndBefore, bool lineEndAfter, size_t leadingSpaces) {
    return WriteCommentText(MakeText(text, -1), lineEndBefore, lineEndAfter, leadingSpaces);
}

bool XmlWriter::WriteComment(const char16_t* text, bool lineEndBefore, bool lineEndAfter, size_t leadingSpaces) {
    return WriteCommentText(MakeText(text, -1), lineEndBefore, lineEndAfter, leadingSpaces);
}

bool XmlWriter::WriteComment(const char32_t* text, bool lineEndBefore, bool lineEndAfter, size_t leadingSpaces) {
    return WriteCommentText(MakeText(text, -1), lineEndBefore, lineEndAfter, leadingSpaces);
}

// Targets named "xml" in any case are reserved for the declaration.
bool XmlWriter::BeginProcessingInstruction(const char* target) {
    // OR with 0x20 folds ASCII capitals, so "XML" matches as well. The tests stop at the first
    // mismatch, so a shorter target is not read past its NUL; null goes on to IsValidName, which
    // refuses it.
    if (target && (target[0] | 0x20) == 'x' && (target[1] | 0x20) == 'm' && (target[2] | 0x20) == 'l' && !target[3])
        return false;
    return BeginProcessingInstructionText(target);
}

bool XmlWriter::BeginProcessingInstructionText(const char* target) {
    if (!mpOutputStream || !IsValidName(target, mnEncoding)) return false;
    if (!CloseOpenConstruct() || !Indent() || !WriteMarkup("<?") || !WriteMarkup(target)) return false;
    // An instruction inside an element counts as structure, so the end tag of that element will be
    // indented on its own line.
    mbSimpleElement = false;
    mnOpenConstruct = kOpenProcessingInstruction;
    return true;
}

bool XmlWriter::EndProcessingInstruction() {
    mbSimpleElement = false;
    if (mnOpenConstruct == kOpenProcessingInstruction) {
        if (!WriteMarkup("?>")) return false;
        mnOpenConstruct = kOpenNone;
        return true;
    }
    if (mnOpenConstruct == kOpenCData) return false;
    mnOpenConstruct = kOpenNone;
    return false;
}
}  // namespace Quarn::XML
