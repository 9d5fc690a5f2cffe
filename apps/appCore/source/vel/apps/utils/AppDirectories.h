#pragma once

// The folders of the suite's helper executables, from the application directory table. Each is
// worked out once, on first use, and the same text is returned from then on (empty, with the
// table's error line, when the table lacks the entry).

#include <string>

namespace vel::apps::utils {

// "QuarnBackgroundService"
const std::string& getBackgroundServiceDir();
// "QuarnBackgroundAgent"
const std::string& getBackgroundAgentDir();
// "QuarnCefSubProcess"
const std::string& getCefSubProcessDir();
// The legacy-compatibility executable "Ambrel"
const std::string& getAmbrelLegacyCompatibilityDir();

}  // namespace vel::apps::utils
