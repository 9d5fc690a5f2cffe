#pragma once

// Suite helpers of the service: kept on the stack of the service's run for the kernel's life.

namespace vel::apps {

class BackgroundAgentController;

class SuiteUtils {
public:
    // Null is reported (Fatal) and kept.
    void setAgent(BackgroundAgentController* backgroundAgentController);
    BackgroundAgentController* agent() const { return mAgent; }

private:
    BackgroundAgentController* mAgent = nullptr;
};

}  // namespace vel::apps
