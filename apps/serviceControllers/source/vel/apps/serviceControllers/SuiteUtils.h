#pragma once

// Suite helpers of the service: kept on the stack of the service's run for the kernel's life.
// Programs are started for the user by the per-user agent: each start is a LaunchAppInfo
// broadcast that the service component hands to the agent controller.

#include <string>
#include <vector>

namespace vel::domain::messages::application {
struct LaunchAppInfo;
}  // namespace vel::domain::messages::application

namespace vel::apps {

class BackgroundAgentController;

struct BgsRestartOptions {
    bool startClient = false;     // false adds "-noclient"
    bool clearUserCache = false;  // true adds "-clearUserCache"
};

class SuiteUtils {
public:
    // Null is reported (Fatal) and kept.
    void setAgent(BackgroundAgentController* backgroundAgentController);
    void resetAgent() { mBackgroundAgentController = nullptr; }
    BackgroundAgentController* agent() const { return mBackgroundAgentController; }
    bool isAgentConnected() const;

    // Without an agent controller: reported (Fatal), nothing sent.
    void startApp(const vel::domain::messages::application::LaunchAppInfo& info);
    void startLaunchHelper(std::vector<std::string> arguments);
    void startDesktopClient(std::vector<std::string> arguments);
    // Through the launch helper; returns at once.
    void restartService(const BgsRestartOptions& options);
    // A start of the launch helper that restartService sends.
    static bool isRestartRequest(const vel::domain::messages::application::LaunchAppInfo& info);
    // The thin installer is another platform's: reported (Fatal), empty.
    std::string getInstallerPath() const;

private:
    BackgroundAgentController* mBackgroundAgentController = nullptr;
};

}  // namespace vel::apps
