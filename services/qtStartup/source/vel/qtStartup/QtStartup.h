#pragma once

// The launch helper's Qt start-up and shut-down. qtInit prepares the environment Qt reads when it
// starts, the proxy file of the embedded browser and the design system, then creates the one
// application object and hooks accessibility reporting; qtShutdown undoes it. Main thread only.

namespace vel::config {
class ConfigSystem;
}

namespace vel {

// Accepted for the callers; qtInit reads nothing of it.
struct QtInitParams {};

// Once, before any other Qt object exists. A null configuration reads every key's default.
void qtInit(const config::ConfigSystem* config, const QtInitParams& params);

// Once, after every window and Qt object of the process has gone: removes the proxy file, unhooks
// accessibility, destroys the application object and tears the design system down.
void qtShutdown();

}  // namespace vel
