#pragma once

#include <vel/ExpandFormatToStr.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/ILogger.h>

#include <string>

// VEL_LOG(WARN, "format {}", args...): formats only when the process logger
// exists and is enabled.
#define VEL_LOG(severity, ...)                                                                                   \
    do {                                                                                                         \
        ::vel::ILogger* velLogger_ = ::vel::foundation::utils::Singleton<::vel::ILogger>::getMutableUnchecked(); \
        if (velLogger_ != nullptr && velLogger_->isEnabled()) {                                                  \
            const std::string velLogText_ = ::vel::expandFormatToStr(__VA_ARGS__);                               \
            velLogger_->log(::vel::LogSeverity::severity, __PRETTY_FUNCTION__, velLogText_);                     \
        }                                                                                                        \
    } while (0)
