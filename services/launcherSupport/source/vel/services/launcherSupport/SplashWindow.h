#pragma once

// The thread-safe owner of the native splash widget. start and the destructor run on the GUI
// thread; stop, isRunning and every posting operation may run on any thread: each posts a small
// task to the GUI thread, and a run state shared with those tasks keeps a task queued before stop
// from touching the widget stop released.

#include <vel/fs/Path.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vel::services::launcherSupport {

struct SplashButton {
    std::string text;  // UTF-8
    std::function<void()> action;
};

class SplashWidget;

class SplashWindow {
public:
    SplashWindow();
    ~SplashWindow();
    SplashWindow(const SplashWindow&) = delete;
    SplashWindow& operator=(const SplashWindow&) = delete;

    // GUI thread only; false (with a log line) when already running or not on the GUI thread.
    bool start(const std::string& artworkPath, bool fillScreen, bool fitToHeight, const std::string& logoPath);
    void stop();
    bool isRunning() const;

    // Posting operations; each does nothing without a widget.
    void setProgress(float value);
    void setStatusText(std::string_view text);
    void startStopTimer(int milliseconds);
    void startHideTimer(int milliseconds);
    void stopTimers();
    void setKeepOnTop(bool on);
    void setShown(bool show);
    void clearError();
    void showError(std::string_view title, std::string_view body, std::vector<SplashButton> buttons);
    void showError(std::string_view body, std::vector<SplashButton> buttons);
    void setArtwork(const fs::Path& artwork, const fs::Path& logo);

    // Read by the next start. Encoded image files; empty loads the image from its path.
    void setArtworkData(std::vector<uint8_t> artwork, std::vector<uint8_t> logo);
    void setErrorIconData(std::vector<uint8_t> errorIcon);
    void setArtworkScale(float scale);

    // Shows the error with one button that stops the splash and blocks until the splash stopped
    // (the button, the stop timer or stop from elsewhere). Returns at once when not running.
    void setErrorAndQuit(std::string_view title, std::string_view body, std::string_view buttonText);
    void setGenericErrorAndQuit();

    // The current widget, for tests on the GUI thread; null when stopped.
    SplashWidget* widgetForTests() const;

    struct Impl;

private:
    std::unique_ptr<Impl> mImpl;
};

}  // namespace vel::services::launcherSupport
