#pragma once

// What the tool shares between its host and its game: whole lines on standard output from any
// thread, the stop request of SIGINT and SIGTERM, the generated images and their checksums, and
// the text of a message with its fields.

#include <ZelIPCMessage.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ZelTool {

// One line, written whole and flushed.
void Say(const std::string& line);

// SIGINT and SIGTERM set the stop request (and SIGPIPE is ignored). StopDescriptor becomes
// readable when it is set, for poll.
void InstallStopHandlers();
bool StopRequested();
int StopDescriptor();

// A BGRA image of width x height pixels whose bytes depend on the seed.
std::vector<uint8_t> MakeImage(uint32_t width, uint32_t height, uint64_t seed);
std::string Sha256Hex(const void* data, size_t size);

// "<Name> field=value ..." for every message of the catalogue, "type=<n> bytes=<n>" otherwise.
std::string Describe(ZelIPCMessage& message);
// A UTF-16 text of the payload as UTF-8 ("?" for what is not UTF-16).
std::string Utf16Text(const uint8_t* text, uint64_t byteCount);
std::vector<uint8_t> ToUtf16(const std::string& text);

// Milliseconds since an arbitrary start, and microseconds of the monotonic clock.
uint64_t NowMs();
uint64_t NowUs();

}  // namespace ZelTool
