#pragma once

// The debug statistics display. Inert so far: nothing is shown or measured.

class ZelInfoDisplay {
public:
    // The display may announce itself to the service (ZelEnableInfoWindow).
    static bool mAllowed;

    void update(void*) {}
    void startTime() {}
    void stopTime() {}
    bool isVisible() const { return false; }
};
