#pragma once

// The action the service runs once at start, on the suite helpers it was built with.

namespace vel::apps {

class SuiteUtils;

class StartActionHandler {
public:
    // A null pointer is reported (Fatal) and kept.
    explicit StartActionHandler(SuiteUtils* suiteUtils);

    SuiteUtils* suiteUtils() const { return mSuiteUtils; }

private:
    SuiteUtils* mSuiteUtils;
};

}  // namespace vel::apps
