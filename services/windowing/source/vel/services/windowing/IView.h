#pragma once

namespace vel::services::windowing {

// The base of every window the flows handle.
class IView {
public:
    virtual ~IView() = default;
};

}  // namespace vel::services::windowing
