#pragma once

// Job files as systemd units, read and written as property-list values:
//   Label           the unit's Description (the file is <label>.service)
//   Program         ExecStart, one systemd-quoted word
//   ProgramVersion  X-ProgramVersion
//   KeepAlive       Restart (false: "no")
//   RunAtLoad       WantedBy=default.target (user) or multi-user.target (system)
//   MachServices    X-MachServices: the names, space-separated; read back as true
// systemd ignores the X- keys, and so do the checks of anything not listed here.

#include <vel/platform/plist/Plist.h>

#include <optional>
#include <string>
#include <string_view>

namespace vel::platform::launchd {

enum class JobDomain { User, System };

// label + ".service"
std::string unitName(std::string_view label);

// False, with the reason, when a value cannot be written as one unit line (a line break, a
// service name with a blank, a value of the wrong type) or systemd would refuse it (a quote,
// backslash or control character in the program's path).
bool formatJobFile(const plist::Dictionary& values, JobDomain domain, std::string& text, std::string& error);
std::optional<plist::Dictionary> parseJobFile(std::string_view text);

// Only a regular file, never through a link.
std::optional<plist::Dictionary> readJobFile(const std::string& path);
// A new file (never an existing one or a link), mode 0644, synced before it is closed.
bool writeJobFile(const std::string& path, const plist::Dictionary& values, JobDomain domain, std::string& error);

// ExecStart's first word: quoted with systemd's rules, and read back.
std::string systemdQuote(std::string_view value);
std::optional<std::string> systemdFirstWord(std::string_view line);

// Shell command lines for the system manager; every value is one quoted word.
std::string enableCommand(std::string_view unit);
// noBlock: queue the stop and return at once (a unit that stops itself must not wait for itself).
std::string stopCommand(std::string_view unit, bool noBlock = false);
std::string bootstrapCommand(std::string_view unit);  // daemon-reload, then start
std::string disableCommand(std::string_view unit);
// The user's own manager; the user id must be digits naming a known user.
std::optional<std::string> userDisableCommand(std::string_view userId, std::string_view unit, std::string& error);
std::optional<std::string> userEnableCommand(std::string_view userId, std::string_view unit, std::string& error);
std::optional<std::string> userStopCommand(std::string_view userId, std::string_view unit, std::string& error);
// daemon-reload, then start, both in the user's manager.
std::optional<std::string> userBootstrapCommand(std::string_view userId, std::string_view unit, std::string& error);
std::string installCommand(std::string_view source, std::string_view destination, std::string_view owner);
std::string removeCommand(std::string_view path);
std::string killCommand(int pid);

}  // namespace vel::platform::launchd
