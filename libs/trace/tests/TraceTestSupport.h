// Shared by the trace tests: a fixture that puts the process-wide trace state back after each
// test, and a call site at a chosen place.
#pragma once

#include <quarn/trace/Server.h>

#include <gtest/gtest.h>

namespace Quarn::Trace::Test {

class TraceStateTest : public ::testing::Test {
protected:
    void TearDown() override {
        SetTracer(nullptr);
        SetTracingEnabled(true);
        void* context = nullptr;
        SetAlertCallback(GetDefaultAlertCallback(&context), context);
        SetAlertDialogMode(1);
    }
};

inline TraceLocation At(const char* file, int32_t line, const char* function) { return {file, line, function}; }

// An alert callback that records its calls and answers a set value.
struct AlertProbe {
    int32_t mnAnswer = 0;
    int mnCalls = 0;
    std::string mTitle, mMessage;

    static int32_t Callback(const char* title, const char* message, void* context) {
        auto* probe = static_cast<AlertProbe*>(context);
        ++probe->mnCalls;
        probe->mTitle = title ? title : "";
        probe->mMessage = message ? message : "";
        return probe->mnAnswer;
    }
    void Install() { SetAlertCallback(Callback, this); }
};

}  // namespace Quarn::Trace::Test
