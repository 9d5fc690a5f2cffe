#pragma once

// The telemetry of one uninstall: the generic "uninstall" event (start, finish, error) and the
// title events "title.uninst.succ", "title.uninst.erro" and "title.uninst.warn". Sent to the
// process's telemetry instance, dropped without one; the log lines are written either way.

#include <vel/components/contentUninstall/ContentUninstallDetails.h>

#include <string>

namespace vel::components::contentUninstall::telemetry {

void start(const ContentUninstallDetails& details);
void success(const ContentUninstallDetails& details);
// Logs the ERROR line before the events go.
void error(const ContentUninstallDetails& details, const std::string& message);
// One title event only; the message is the WARN line.
void warning(const ContentUninstallDetails& details, const std::string& message);

}  // namespace vel::components::contentUninstall::telemetry
