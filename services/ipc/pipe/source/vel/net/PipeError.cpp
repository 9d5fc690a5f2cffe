#include <vel/net/PipeError.h>

#include <fmt/format.h>

namespace vel::net {

std::string toString(const Error& error) {
    return fmt::format("type[{}] sysError[{}] message[{}]", static_cast<uint32_t>(error.type), error.sysError,
                       error.message);
}

}  // namespace vel::net
