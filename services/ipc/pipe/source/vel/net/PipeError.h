#pragma once

// The one error of the pipe transport and the result every pipe operation returns.

#include <vel/foundation/result/Result.h>

#include <cstdint>
#include <string>

namespace vel::net {

enum class ErrorType : uint32_t {
    Unknown = 0,  // an unclassified socket event
    Closed = 1,   // closed or closing, peer hung up, reactor stopped, handshake timed out
    Invalid = 2,  // bad argument or URL, protocol violation, misuse
    System = 3,   // a failed system call or crypto operation; sysError holds its status
    Full = 4,     // a send past the connection's write-queue cap
};

struct Error {
    ErrorType type = ErrorType::Unknown;
    int32_t sysError = 0;  // errno, or the negative status of a cipher, key or HMAC call
    std::string message;
};

// "type[<type>] sysError[<sysError>] message[<message>]", as errors are logged.
std::string toString(const Error& error);

template <class T>
using PipeResult = vel::Result<T, Error>;

inline Err<Error> pipeError(ErrorType type, std::string message, int32_t sysError = 0) {
    return Err<Error>{Error{type, sysError, std::move(message)}};
}

}  // namespace vel::net
