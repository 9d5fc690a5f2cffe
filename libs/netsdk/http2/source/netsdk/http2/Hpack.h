#pragma once
// HPACK header compression (RFC 7541) for the SDK's HTTP/2 client. One
// context is one direction of one connection: an encoding context turns
// header text (lines of a name, ": " and a value, each ending in CR LF) into
// header blocks; a decoding context turns received blocks back into such
// text. A context takes no lock: its owner serializes the calls.
#include <cstdint>

struct HpackRefT;

// A new context whose dynamic table holds at most maxTableSize bytes
// (entry sizes as RFC 7541 counts them); null when memory runs out.
// decoding 1: a decoding context. Its maxTableSize is also the table size we
// advertise: a received size update above it is an error.
HpackRefT* HpackCreate(std::uint32_t maxTableSize, std::int32_t decoding);
// Frees the table and the context; null is accepted.
void HpackDestroy(HpackRefT* ref);
// Empties the dynamic table; the maximum stays.
void HpackClear(HpackRefT* ref);
// Evicts the oldest entries until the table fits the new maximum and makes it
// the maximum. Encoding: announce 1 writes a size update at the start of the
// next block, and so does any growth (the peer's table grows only on one);
// announce 0 on a shrink drops an update still pending. Decoding: the new
// maximum is also the new advertised size.
void HpackResize(HpackRefT* ref, std::uint32_t maxTableSize, std::int32_t announce);

// Encodes the header text (zero-terminated) into block, every field either
// indexed or a literal with incremental indexing; huffman 1 codes the
// strings. Returns the block's length, or -1 when the block does not fit
// blockSize, a name is longer than 255 characters or memory runs out; after
// a -1 the dynamic table is as empty as the peer may assume, so the next
// block still decodes there. Never writes past blockSize.
std::int32_t HpackEncode(HpackRefT* ref, const char* header, std::uint8_t* block, std::int32_t blockSize,
                         std::int32_t huffman);

// Decodes a header block into text, one "name: value\r\n" line per field,
// zero-terminated. Returns the text's length, or -1 for an undecodable block:
// an index of 0 or past the table, an integer beyond 32 bits or cut off, a
// string running past the block, a bad Huffman code, a name or value holding
// CR, LF or NUL, a size update above the advertised size, text that does
// not fit textSize (with its terminator) or memory running out. Never writes
// past textSize.
std::int32_t HpackDecode(HpackRefT* ref, const std::uint8_t* block, std::int32_t length, char* text,
                         std::int32_t textSize);
