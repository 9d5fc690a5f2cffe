#pragma once

// The debug information panel: 400 x 190 BGRA pixels of white text on opaque black, redrawn at
// most once a second with the renderer, the frame rate, the overlay's time per frame, the
// windows, texture memory, screen size, hot keys and keyboard language, and shown in window 1.
// It can be enabled only while mAllowed is set. Everything runs on the drawing thread.

#include <cstdint>
#include <vector>

class ZelApplication;

class ZelInfoDisplay {
public:
    static constexpr int kWidth = 400;
    static constexpr int kHeight = 190;
    static constexpr uint32_t kWindowId = 1;

    // The panel may be enabled (never set by the library itself).
    static bool mAllowed;

    explicit ZelInfoDisplay(ZelApplication* application);
    ZelInfoDisplay(const ZelInfoDisplay&) = delete;
    ZelInfoDisplay& operator=(const ZelInfoDisplay&) = delete;

    // Flips enabled, only while allowed.
    void toggle();
    // Bracket the overlay's own work of a frame.
    void startTime();
    void stopTime();
    // Once a frame.
    void update(void* context);

    bool enabled() const { return mEnabled; }
    bool isVisible() const { return mShown; }
    int x() const { return mX; }
    int y() const { return mY; }
    // 400 x 190 x 4 bytes, BGRA, the top row first.
    const std::vector<uint8_t>& pixels() const { return mPixels; }

    // Draws the text in opaque white with its baseline at (x, y), counted from the bottom left
    // corner; at most 1023 characters, clipped to the panel.
    void write(int x, int y, const char* format, ...) __attribute__((format(printf, 4, 5)));

private:
    void fill();
    void redraw(void* context);
    void copyToWindow(uint32_t id, void* context);

    ZelApplication* mApplication;
    std::vector<uint8_t> mPixels;
    uint64_t mStartNs = 0;
    uint64_t mAccumulatedUs = 0;
    uint32_t mFrames = 0;
    uint64_t mLastRedrawMs = 0;
    int mX = 0;
    int mY = 0;
    bool mEnabled = false;
    bool mShown = false;
};
