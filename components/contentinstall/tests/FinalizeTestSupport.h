/*
 * Counts log lines by severity and text. The constructor puts a recorder into the logger singleton
 * and the destructor destroys that singleton, so two of these objects must not overlap.
 */
#pragma once

// What the touch-up step's tests share: the process logger recorded while the object lives.

#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>

#include <algorithm>
#include <string>

namespace vel::components::contentInstall::test {

struct RecordedLog {
    RecordedLog()
        : logger(vel::foundation::utils::Singleton<vel::ILogger>::createDerived<
                  vel::foundation::testing::RecordingLogger>()) {}
    ~RecordedLog() { vel::foundation::utils::Singleton<vel::ILogger>::destroy(); }

    // The severity has to match exactly, the text anywhere in the message; a line counts once
    // however often it holds the text.
    size_t count(vel::LogSeverity severity, const std::string& text) const {
        const auto lines = logger.lines();
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& line) {
            return line.severity == severity && line.message.find(text) != std::string::npos;
        }));
    }

    vel::foundation::testing::RecordingLogger& logger;
};

}  // namespace vel::components::contentInstall::test
