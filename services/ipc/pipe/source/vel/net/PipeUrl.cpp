/*
 * Turns "pipe:" URLs into checked socket paths, and holds the small descriptor helpers used when
 * sockets are made. parsePipePath strips the scheme, host slashes and query, decodes what is left
 * and only then checks it, so every rule applies to the bytes the kernel will see. All functions
 * are stateless.
 */
#include <vel/net/PipeUrl.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/utilities/TextConversions.h>

#include <fcntl.h>

namespace vel::net {
namespace {

constexpr std::string_view kSchemePrefix = "pipe:";

bool hasPipeScheme(std::string_view url) { return url.size() > 4 && url.starts_with(kSchemePrefix); }

Err<Error> invalid(const char* message) { return pipeError(ErrorType::Invalid, message); }

}  // namespace

PipeResult<PipeScheme> parsePipeScheme(std::string_view url) {
    if (!hasPipeScheme(url)) return invalid("unsupported scheme");
    return makeOk(PipeScheme::Pipe);
}

PipeResult<vel::fs::Path> parsePipePath(std::string_view url) {
    if (!hasPipeScheme(url)) return invalid("unsupported scheme");
    std::string_view text = url.substr(kSchemePrefix.size());

    if (text.starts_with("//") && !text.starts_with("///")) return invalid("hostname not allowed in pipe url");
    if (text.find_first_not_of('/') == std::string_view::npos) return invalid("empty pipe name");

    const size_t slashes = text.find_first_not_of('/');
    if (slashes >= 2) text.remove_prefix(slashes - 1);

    // Cut before decoding, so an escaped '#' or '?' still belongs to the name.
    const size_t end = text.find_first_of("#?");
    if (end != std::string_view::npos) text = text.substr(0, end);

    const std::string decoded = vel::foundation::urlDecode(text);
    // The kernel ends a socket path at its first NUL, so the socket named would not be the one
    // checked below.
    if (decoded.find('\0') != std::string::npos) return invalid("pipe path may not contain a NUL byte");
    if (decoded.size() > kMaxPipePathLength) return invalid("pipe name is too long");
    if (!decoded.starts_with('/')) return invalid("pipe path must be absolute");

    // Compares whole components, so "/a/.." is refused but "/a..b" passes. The loop also runs for
    // the part after the last slash, where find gives npos and the end of the text stands in.
    for (size_t begin = 0; begin <= decoded.size();) {
        size_t next = decoded.find('/', begin);
        if (next == std::string::npos) next = decoded.size();
        if (std::string_view(decoded).substr(begin, next - begin) == "..") {
            return invalid("pipe path may not contain directory traversal components");
        }
        begin = next + 1;
    }
    return makeOk(vel::fs::Path(decoded));
}

std::string toString(PipeScheme scheme) {
    if (scheme == PipeScheme::Pipe) return "pipe";
    VEL_ASSERT_UNCONDITIONAL(Error, "Invalid PipeScheme value[{}]", static_cast<uint32_t>(scheme));
    return "Invalid";
}

std::ostream& operator<<(std::ostream& out, PipeScheme scheme) { return out << toString(scheme); }

int setNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1) return -1;
    return fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int suppressSigPipe(int) { return 0; }

}  // namespace vel::net
