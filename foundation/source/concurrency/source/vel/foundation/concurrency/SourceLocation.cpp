/*
 * Formats a source location as text, with null file or function pointers turned into empty strings
 * before formatting.
 */
#include <vel/foundation/concurrency/SourceLocation.h>

#include <vel/fs/FileName.h>

#include <fmt/format.h>

namespace vel::foundation {

std::string SourceLocation::toString() const {
    return fmt::format("{}:{}:{}", vel::fs::fileName(file != nullptr ? file : ""), function != nullptr ? function : "",
                       line);
}

}  // namespace vel::foundation
