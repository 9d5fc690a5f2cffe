#pragma once

#include <vel/foundation/result/Result.h>

#include <string>

namespace vel::foundation {

namespace file {
// Always a success.
Result<std::string, std::string> getExecutablePath();
}  // namespace file

// The last component without its extension ('archive.tar.gz' gives 'archive.tar').
std::string fileStem(const char* path);
std::string getExecutableName();
// The executable's folder with its trailing '/'.
Result<std::string, std::string> getExecutableDirectory();
// getExecutableDirectory's text; an error is asserted and gives "".
std::string executableDir();

}  // namespace vel::foundation
