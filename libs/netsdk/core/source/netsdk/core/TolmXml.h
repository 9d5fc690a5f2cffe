#pragma once
// A light, pointer-walking XML reader for small documents (device
// descriptions, SOAP answers, the CA service's answers). It builds nothing,
// allocates nothing and never writes into the text: every call takes a
// pointer into a NUL-terminated text, usually at the '<' of an element
// (an element reference), and answers another pointer or a value. It does
// not test well-formedness; a lookup that goes wrong answers null.
//
// Paths: components separated by '.'; a leading '.' searches the children
// of the element at the reference; a trailing '.' answers the content after
// the found start tag; "%*c" in a component matches any run of name
// characters up to the next c ("%*:Envelope" matches s:Envelope).
#include <cstdint>

// The first non-blank character after the element, or null at the end of
// the text. *complete is 1 when the element ended properly.
const char* TolmXmlSkip(const char* element, std::uint8_t* complete);
const char* TolmXmlNext(const char* element);
std::uint8_t TolmXmlComplete(const char* element);
const char* TolmXmlFind(const char* element, const char* path);
// The next element after this one with the same name, within the same
// parent; null at the parent's end tag or the end of the text.
const char* TolmXmlNextSame(const char* element);
// The character after the first '>', or null.
const char* TolmXmlContentStart(const char* text);

// Content: the text between the start tag and the first child or end tag.
// Text: entities decoded (numeric ones as UTF-8), blanks trimmed, at most
// size - 1 bytes and a NUL; the length. A missing or self-closing element
// gives the default (-1 without one); -1 for a missing output.
std::int32_t TolmXmlContentText(const char* element, char* out, std::int32_t size, const char* defaultText);
// Blanks and '+', an optional '-', decimal digits (0 without any); values
// past the range of the result's type saturate at its ends.
std::int32_t TolmXmlContentInt(const char* element, std::int32_t defaultValue);
std::int64_t TolmXmlContentInt64(const char* element, std::int64_t defaultValue);
// The last four characters of the first word, missing ones as blanks.
std::uint32_t TolmXmlContentTag(const char* element, std::uint32_t defaultValue);
std::uint32_t TolmXmlContentDate(const char* element, std::uint32_t defaultValue);
// "a.b.c.d" as (a << 24) + (b << 16) + (c << 8) + d.
std::uint32_t TolmXmlContentAddress(const char* element, std::uint32_t defaultValue);
// Pairs of hex digits as bytes (the count written); with a null output the
// number of pairs present.
std::int32_t TolmXmlContentHex(const char* element, unsigned char* out, std::int32_t size);

// Attributes of the element's start tag.
const char* TolmXmlAttrFind(const char* element, const char* name);
std::int32_t TolmXmlAttrText(const char* element, const char* name, char* out, std::int32_t size,
                             const char* defaultText);
// Decimal with optional quote, '+' and '-', saturating like the content
// forms; TRUE and FALSE (any case) are 1 and 0.
std::int64_t TolmXmlAttrInt(const char* element, const char* name, std::int64_t defaultValue);
std::int32_t TolmXmlAttrInt32(const char* element, const char* name, std::int32_t defaultValue);
std::uint32_t TolmXmlAttrTag(const char* element, const char* name, std::uint32_t defaultValue);
std::uint32_t TolmXmlAttrDate(const char* element, const char* name, std::uint32_t defaultValue);

// Four-character code of up to four characters, missing leading ones as blanks.
std::uint32_t TolmXmlTag32(const char* text);

constexpr std::int32_t kTolmXmlEntityMax = 4;
// Decodes the entity whose text follows a '&' into out (at least
// kTolmXmlEntityMax bytes; *count bytes written) and returns the position
// after it. An unknown entity gives '~' and the position of its text.
const char* TolmXmlDecodeEntity(const char* text, char* out, std::int32_t* count);
// UTC calendar fields of a time (year from 1900, month from 0); each output
// may be null. 0, or -1 when the time cannot be converted.
std::int32_t TolmXmlDateParts(std::uint32_t seconds, std::int32_t* year, std::int32_t* month, std::int32_t* day,
                              std::int32_t* hour, std::int32_t* minute, std::int32_t* second);
