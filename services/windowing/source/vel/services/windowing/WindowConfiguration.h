#pragma once

// What a window delegate configures of its window: the size limits of every window, and for a
// QML window its file, flags, view type and fallback colour.

#include <cstdint>
#include <string>

namespace vel::services::windowing {

class IWindowConfiguration {
public:
    virtual ~IWindowConfiguration() = default;
};

class SizedWindowConfiguration : public IWindowConfiguration {
public:
    int x = 0;
    int y = 0;
    // Applied when not negative.
    int minimumWidth = -1;
    int minimumHeight = -1;
    int maximumWidth = -1;
    int maximumHeight = -1;
    // Applied when positive.
    int width = 0;
    int height = 0;
    // Set by the delegates; no view reads it.
    float factor = 1.0f;
};

class QmlWindowConfiguration : public SizedWindowConfiguration {
public:
    // Qt::WindowFlags.
    int windowFlags = 0;
    // URL of the QML file, such as "qrc:/qml/SplashModal.qml".
    std::string source;
    // A bridgedEnums::ViewType value.
    int viewType = 0;
    // Used when the QML root has no "backgroundColor": 0xAABBGGRR, red in the lowest byte.
    uint32_t backgroundColor = 0;
    // Bit set: 2 off-screen rendering (its popups are then not transient for it), 4 main
    // window, 8 minimise icon, 16 close icon, 32 menu bar.
    int viewFlags = 0;
    // The key of the window's title text.
    std::string titleId;
};

}  // namespace vel::services::windowing
