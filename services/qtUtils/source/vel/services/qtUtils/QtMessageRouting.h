#pragma once

// Qt's own diagnostics (QML and JavaScript ones too) routed into the log and the assertions,
// and the environment filter applied before Qt starts.

#include <QString>
#include <QtGlobal>

namespace vel::services::qtUtils {

// Installs handleQtMessage; with echo each message also goes on to the handler it replaced.
void installQtMessageHandler(bool echo);
// Qt's default handler becomes active again.
void uninstallQtMessageHandler();
// The handler Qt calls, on whatever thread reports.
void handleQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message);

// Removes the variables that "qt.envVarDenyList" names (a comma list; "NAME*" is a prefix
// compared without regard to case). Run before Qt reads the environment, from one thread.
void applyEnvVarDenyList();

}  // namespace vel::services::qtUtils
