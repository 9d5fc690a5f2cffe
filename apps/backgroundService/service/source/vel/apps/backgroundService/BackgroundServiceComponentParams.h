#pragma once

namespace vel::apps {

class StartActionHandler;
class SuiteUtils;

// Borrowed from the service's run, which keeps both for the kernel's whole life.
struct BackgroundServiceComponentParams {
    StartActionHandler* startActionHandler = nullptr;
    SuiteUtils* suiteUtils = nullptr;
};

}  // namespace vel::apps
