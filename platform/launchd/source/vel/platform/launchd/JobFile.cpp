/*
 * Turns property-list values into the text of a systemd unit and back, and builds the shell
 * command lines that install, start, stop and remove such units. On the way out formatJobFile
 * checks every value before writeJobFile creates a file; on the way in readJobFile checks the
 * opened file before parseJobFile sees its text. The command builders only return strings and take
 * their tool paths from the current table when called. Failures come back as false or nullopt,
 * with a reason where the function has an error parameter.
 */
#include <vel/platform/launchd/JobFile.h>
#include <vel/platform/launchd/Tools.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vel::platform::launchd {

namespace {

// 1 << 20 is 1048576 bytes; a file of exactly that size is still read, one byte more is refused.
constexpr size_t kMaxJobFileSize = 1 << 20;

bool isOneLine(std::string_view value) { return value.find_first_of("\r\n") == std::string_view::npos; }

// Description and the other free texts expand specifiers: '%' stands for itself only doubled.
std::string escapeSpecifiers(std::string_view value) {
    std::string out;
    for (const char c : value) {
        out += c;
        if (c == '%') out += '%';
    }
    return out;
}

// Undoes escapeSpecifiers: "100%%" gives "100%" and "%%%%" gives "%%". A '%' that is not doubled
// is kept as it stands.
std::string unescapeSpecifiers(std::string_view value) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        out += value[i];
        if (value[i] == '%' && i + 1 < value.size() && value[i + 1] == '%') ++i;
    }
    return out;
}

// The result is a view into the argument's characters, so it lives no longer than they do. Blank
// text gives an empty view.
std::string_view trim(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Looks the path up on each call, so a table replaced by setTools takes effect with the next
// command built.
std::string systemctl() { return shellQuote(tools().systemctl); }

}  // namespace

std::string unitName(std::string_view label) { return std::string(label) + ".service"; }

// Backslash and double quote get a backslash, '%' is doubled: a"b% becomes "a\"b%%" with the outer
// quotes. systemdFirstWord undoes exactly these three.
std::string systemdQuote(std::string_view value) {
    std::string out = "\"";
    for (const char c : value) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '%': out += "%%"; break;
        default: out += c;
        }
    }
    out += '"';
    return out;
}

// Reads up to the closing quote, or to the first blank when unquoted, and ignores what follows:
// "/opt/a b" -x gives /opt/a b. A blank line or an unclosed quote gives nullopt.
std::optional<std::string> systemdFirstWord(std::string_view line) {
    line = trim(line);
    if (line.empty()) return std::nullopt;
    std::string word;
    size_t i = 0;
    const bool quoted = line[0] == '"' || line[0] == '\'';
    const char quote = quoted ? line[0] : 0;
    if (quoted) ++i;
    for (; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted && c == quote) return word;
        if (!quoted && (c == ' ' || c == '\t')) return word;
        // An escaped character is consumed here, so an escaped quote cannot end the word. A
        // backslash at the very end has nothing to escape and is kept.
        if (c == '\\' && i + 1 < line.size()) {
            const char next = line[++i];
            switch (next) {
            case 'n': word += '\n'; break;
            case 't': word += '\t'; break;
            default: word += next;
            }
            continue;
        }
        if (c == '%' && i + 1 < line.size() && line[i + 1] == '%') ++i;
        word += c;
    }
    if (quoted) return std::nullopt;  // no closing quote
    return word;
}

// Collects each section in its own string, so the order of the dictionary's keys does not matter.
// A known key with a value of the wrong type falls through to the last branch and is refused like
// an unknown one.
bool formatJobFile(const plist::Dictionary& values, JobDomain domain, std::string& text, std::string& error) {
    std::string unit = "[Unit]\n";
    std::string service = "[Service]\n";
    std::string install;
    for (const auto& [key, value] : values) {
        const std::string* asText = value.get<std::string>();
        const bool* asBool = value.get<bool>();
        // Checked for every text before any key is looked at: a line break would let a value add
        // lines, or a whole section, of its own to the unit.
        if (asText != nullptr && !isOneLine(*asText)) {
            error = "line break in the value of " + key;
            return false;
        }
        if (key == "Label" && asText != nullptr) {
            unit += "Description=" + escapeSpecifiers(*asText) + "\n";
        } else if (key == "ProgramVersion" && asText != nullptr) {
            // Written without doubling '%', and parseJobFile takes it back just as raw; the two
            // must change together.
            unit += "X-ProgramVersion=" + *asText + "\n";
        } else if (key == "Program" && asText != nullptr) {
            // systemd refuses quotes, backslashes and control characters in the executable's name.
            if (asText->find_first_of("'\"\\") != std::string::npos ||
                std::any_of(asText->begin(), asText->end(),
                            [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
                error = "the program path cannot be a unit's executable: " + *asText;
                return false;
            }
            service += "ExecStart=" + systemdQuote(*asText) + "\n";
        } else if (key == "KeepAlive" && asBool != nullptr) {
            service += std::string("Restart=") + (*asBool ? "always" : "no") + "\n";
        } else if (key == "RunAtLoad" && asBool != nullptr) {
            // False writes no [Install] section at all; parseJobFile reads that absence back as
            // false.
            if (*asBool)
                install = std::string("[Install]\nWantedBy=") +
                          (domain == JobDomain::User ? "default.target" : "multi-user.target") + "\n";
        } else if (key == "MachServices" && value.is<plist::Dictionary>()) {
            std::string names;
            for (const auto& [name, enabled] : *value.get<plist::Dictionary>()) {
                // The names are joined by spaces, so a name with a blank would read back as two.
                if (name.empty() || name.find_first_of(" \t\r\n") != std::string::npos) {
                    error = "service name [" + name + "] cannot be written";
                    return false;
                }
                // Only the names are stored and each reads back as true, so a false entry would
                // change its meaning.
                if (enabled.get<bool>() == nullptr || !*enabled.get<bool>()) {
                    error = "service [" + name + "] is not true";
                    return false;
                }
                if (!names.empty()) names += ' ';
                names += name;
            }
            // Written twice: this line is the one parseJobFile reads back, the Environment line is
            // for the started program.
            unit += "X-MachServices=" + names + "\n";
            // The program learns the names it may check in from its environment.
            service += "Environment=\"QUARN_MACH_SERVICES=" + names + "\"\n";
        } else {
            error = "no unit form for the key " + key;
            return false;
        }
    }
    // The caller's text is assigned only here; after a refusal it still holds what it held before.
    text = unit + "\n" + service;
    if (!install.empty()) text += "\n" + install;
    return true;
}

// Takes the text line by line and keeps only the keys formatJobFile writes, each in its own
// section; other keys are skipped. A repeated key overwrites the earlier value. A line that is
// neither blank, comment, section nor assignment fails the whole text.
std::optional<plist::Dictionary> parseJobFile(std::string_view text) {
    plist::Dictionary values;
    std::string section;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        // Without a final line break end is npos, and substr then takes the rest as the last line.
        std::string_view line = trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line.front() == '[') {
            // A lone "[" fails here too, since its last character is '['; size() - 2 below
            // therefore cannot wrap.
            if (line.back() != ']') return std::nullopt;
            section = std::string(line.substr(1, line.size() - 2));
            continue;
        }
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos) return std::nullopt;
        const std::string_view key = trim(line.substr(0, equals));
        const std::string_view value = trim(line.substr(equals + 1));
        if (section == "Unit" && key == "Description") {
            values["Label"] = unescapeSpecifiers(value);
        } else if (section == "Unit" && key == "X-ProgramVersion") {
            values["ProgramVersion"] = std::string(value);
        } else if (section == "Unit" && key == "X-MachServices") {
            plist::Dictionary names;
            size_t position = 0;
            while (position < value.size()) {
                const size_t start = value.find_first_not_of(" \t", position);
                if (start == std::string_view::npos) break;
                // The last name has no blank after it: min turns npos into the value's length.
                const size_t stop = std::min(value.find_first_of(" \t", start), value.size());
                names[std::string(value.substr(start, stop - start))] = true;
                position = stop;
            }
            values["MachServices"] = std::move(names);
        } else if (section == "Service" && key == "ExecStart") {
            auto program = systemdFirstWord(value);
            if (!program) return std::nullopt;
            values["Program"] = std::move(*program);
        } else if (section == "Service" && key == "Restart") {
            // Anything but "no" counts as true, so a unit with Restart=on-failure also reads as
            // KeepAlive.
            values["KeepAlive"] = value != "no";
        } else if (section == "Install" && key == "WantedBy") {
            values["RunAtLoad"] = !value.empty();
        }
    }
    if (values.find("RunAtLoad") == values.end()) values["RunAtLoad"] = false;
    return values;
}

std::optional<plist::Dictionary> readJobFile(const std::string& path) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the type can only be
    // checked once the file is open. O_NOFOLLOW concerns the last part of the path, not the
    // folders above it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    std::string text;
    // fstat asks about the open descriptor, so the answer holds for the file read below even if
    // the path changes meanwhile.
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<size_t>(info.st_size) <= kMaxJobFileSize;
    while (ok) {
        char buffer[4096];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) ok = false;
        if (got <= 0) break;
        text.append(buffer, static_cast<size_t>(got));
        // The file may grow after fstat, so the limit is applied again to what was really read.
        if (text.size() > kMaxJobFileSize) ok = false;
    }
    ::close(fd);
    if (!ok) return std::nullopt;
    return parseJobFile(text);
}

// Formats before opening, so values that are refused leave no file behind.
bool writeJobFile(const std::string& path, const plist::Dictionary& values, JobDomain domain, std::string& error) {
    std::string text;
    if (!formatJobFile(values, domain, text, error)) return false;
    // The umask may narrow this mode, for example 0644 to 0600 under 077; the fchmod below sets it
    // exactly.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    size_t written = 0;
    while (written < text.size()) {
        // write may take only part of the text, so each round goes on from the bytes already
        // written.
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = std::strerror(errno);
            ::close(fd);
            return false;
        }
        written += static_cast<size_t>(n);
    }
    // Another process installs it from here: it must be whole on disk first.
    if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0) {
        error = std::strerror(errno);
        ::close(fd);
        return false;
    }
    // A file system may report a failed write only at close, so success is not claimed before it.
    if (::close(fd) != 0) {
        error = std::strerror(errno);
        return false;
    }
    return true;
}

// The "--" here and in the other commands keeps a name that begins with a dash from being read as
// an option.
std::string enableCommand(std::string_view unit) { return systemctl() + " enable -- " + shellQuote(unit); }
std::string stopCommand(std::string_view unit, bool noBlock) {
    return systemctl() + (noBlock ? " stop --no-block -- " : " stop -- ") + shellQuote(unit);
}
std::string bootstrapCommand(std::string_view unit) {
    // systemd must load the new unit file before it can start it; "&&" skips the start when the
    // reload fails.
    return systemctl() + " daemon-reload && " + systemctl() + " start -- " + shellQuote(unit);
}
std::string disableCommand(std::string_view unit) { return systemctl() + " disable -- " + shellQuote(unit); }

namespace {

// "<systemctl> --user '--machine=<name>@'" for a user id of digits naming a known user.
std::optional<std::string> userManager(std::string_view userId, std::string& error) {
    // At most ten digits also means stoull below has only digits to read and cannot overflow.
    if (userId.empty() || userId.size() > 10 || userId.find_first_not_of("0123456789") != std::string_view::npos) {
        error = "invalid user id: " + std::string(userId);
        return std::nullopt;
    }
    const unsigned long long uid = std::stoull(std::string(userId));
    // Ten digits can still exceed 32 bits: 4294967296 cast to a 32-bit uid_t would become 0, which
    // is root.
    if (uid > 0xffffffffull) {
        error = "invalid user id: " + std::string(userId);
        return std::nullopt;
    }
    // getpwuid_r puts the strings of the entry in this buffer, so it must live until the name has
    // been copied into the result.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // An unknown id is not an error to getpwuid_r: it returns 0 and leaves found null.
    if (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_name == nullptr || found->pw_name[0] == 0) {
        error = "no user with id " + std::string(userId);
        return std::nullopt;
    }
    // With nothing after the '@', systemctl takes the local machine and that user's manager on it.
    return systemctl() + " --user " + shellQuote(std::string("--machine=") + found->pw_name + "@");
}

std::optional<std::string> userVerb(std::string_view userId, std::string_view verb, std::string_view unit,
                                    std::string& error) {
    auto manager = userManager(userId, error);
    if (!manager) return std::nullopt;
    return *manager + " " + std::string(verb) + " -- " + shellQuote(unit);
}

}  // namespace

std::optional<std::string> userDisableCommand(std::string_view userId, std::string_view unit, std::string& error) {
    return userVerb(userId, "disable", unit, error);
}

std::optional<std::string> userEnableCommand(std::string_view userId, std::string_view unit, std::string& error) {
    return userVerb(userId, "enable", unit, error);
}

std::optional<std::string> userStopCommand(std::string_view userId, std::string_view unit, std::string& error) {
    return userVerb(userId, "stop", unit, error);
}

std::optional<std::string> userBootstrapCommand(std::string_view userId, std::string_view unit, std::string& error) {
    auto manager = userManager(userId, error);
    if (!manager) return std::nullopt;
    // Both halves carry the full manager prefix, since the shell runs them as two separate
    // commands.
    return *manager + " daemon-reload && " + *manager + " start -- " + shellQuote(unit);
}

std::string installCommand(std::string_view source, std::string_view destination, std::string_view owner) {
    // install unlinks the destination before it writes: a link there is replaced, not followed.
    return shellQuote(tools().install) + " -T -m 0644 -o " + shellQuote(owner) + " -- " + shellQuote(source) + " " +
           shellQuote(destination);
}

// With -f a file that is already gone counts as success.
std::string removeCommand(std::string_view path) { return shellQuote(tools().rm) + " -f -- " + shellQuote(path); }

std::string killCommand(int pid) { return shellQuote(tools().kill) + " " + std::to_string(pid); }

}  // namespace vel::platform::launchd
