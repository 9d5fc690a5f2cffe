#pragma once
// State and small helpers shared between the SDK core's source files.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tolm::detail {

// The library's single-threaded flag ('sgth').
bool singleThreaded();
void setSingleThreaded(bool value);

// The family of a socket address in any suitably sized storage.
inline sa_family_t familyOf(const struct sockaddr* address) {
    sa_family_t family;
    std::memcpy(&family, reinterpret_cast<const char*>(address) + offsetof(struct sockaddr, sa_family), sizeof family);
    return family;
}

}  // namespace tolm::detail
