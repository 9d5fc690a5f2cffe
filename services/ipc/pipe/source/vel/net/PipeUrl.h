#pragma once

// "pipe:" URLs name unix-domain sockets by path; the descriptor helpers every socket of the
// transport goes through.

#include <vel/fs/Path.h>
#include <vel/net/PipeError.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace vel::net {

enum class PipeScheme : uint32_t { Pipe = 0 };

// The longest socket path: a unix-domain address holds 104 bytes with its terminating zero.
inline constexpr size_t kMaxPipePathLength = 103;

// Pipe for a URL longer than 4 bytes that starts with "pipe:" (lower case); else Invalid.
PipeResult<PipeScheme> parsePipeScheme(std::string_view url);
// The socket path of a pipe URL: absolute, decoded, at most kMaxPipePathLength bytes, no "..".
PipeResult<vel::fs::Path> parsePipePath(std::string_view url);

// "pipe"; any other value is reported (Error) and gives "Invalid".
std::string toString(PipeScheme scheme);
std::ostream& operator<<(std::ostream& out, PipeScheme scheme);

// Adds O_NONBLOCK to the descriptor's flags: fcntl's result, -1 when the flags cannot be read.
int setNonBlocking(int fd);
// Linux has no per-descriptor SIGPIPE switch: sockets are written with MSG_NOSIGNAL and SIGPIPE
// is ignored at start-up, so this succeeds (0) without a system call.
int suppressSigPipe(int fd);

}  // namespace vel::net
