#pragma once

// The crash reporter's one flow: reads the hand-over file, sends the crash telemetry event,
// shows the crash dialog, acts on the user's choice (restart, send or drop the report), sends
// what the offline cache holds while the network may be used, and then quits the Qt event loop
// by a queued call. Qt main thread only.

#include <vel/foundation/flows/IFlow.h>

#include <memory>
#include <string>

namespace vel::apps {

struct MainFlowSeams;

class MainFlow : public vel::foundation::flows::IFlow {
public:
    class Impl;

    // crashDataPath: the hand-over file; empty when the program got none.
    explicit MainFlow(std::string crashDataPath);
    // With what the flow reaches outside itself replaced (tests).
    MainFlow(std::string crashDataPath, MainFlowSeams seams);
    ~MainFlow() override;
    MainFlow(const MainFlow&) = delete;
    MainFlow& operator=(const MainFlow&) = delete;

    // Returns with the dialog shown, or with the quit already posted; the caller then runs the
    // event loop.
    void start() override;
    void update() override {}

    Impl& impl() { return *mImpl; }

private:
    std::unique_ptr<Impl> mImpl;
};

}  // namespace vel::apps
