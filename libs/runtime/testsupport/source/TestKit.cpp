/*
 * Gives tests their surroundings: temporary folders, child processes with captured output, bounded
 * waits, hex and file access, loopback certificates, an nginx server and runs as another user.
 * Most child processes go through RunCommand, which finds the tool, feeds its input and gathers
 * both outputs until they close. AnotherUser builds on that: it places a program where the user
 * can reach it, prefixes commands with setpriv and checks the paths they carry before anything
 * runs. Constructors that cannot finish record the state instead of throwing, so callers look at
 * it before they use the object.
 */
#include <quarn/test/TestKit.h>
#include <quarn/test/RemoveTree.h>
#include <quarn/test/RunFolder.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace Quarn::Test {
namespace {

std::string TempRoot() {
    const char* t = std::getenv("TMPDIR");
    // A TMPDIR that is set but empty counts as unset; otherwise the templates built from it would
    // start at the root folder.
    return (t && *t) ? t : "/tmp";
}

void CloseFd(int& fd) {
    if (fd >= 0) close(fd);
    // The -1 makes a second call do nothing and keeps the descriptor out of the next poll in
    // Exchange.
    fd = -1;
}

// Feeds input and gathers both outputs at once, so a chatty child never
// blocks on a full pipe.
void Exchange(int inFd, int outFd, int errFd, std::string_view input, CommandResult& r) {
    size_t written = 0;
    // With nothing to send, the child must see end of input at once, or one that reads its stdin
    // to the end would never finish.
    if (input.empty()) CloseFd(inFd);
    char buf[65536];
    // The loop ends when both outputs are closed, not when the child exits: a grandchild that
    // inherited one of them keeps it going. Input still unsent at that point is dropped by the
    // CloseFd after the loop.
    while (outFd >= 0 || errFd >= 0) {
        pollfd fds[3];
        int n = 0;
        // Positions in fds shift as descriptors close. With the input closed, the output sits at 0
        // and the error output at 1; an index of -1 means the descriptor was not polled this
        // round.
        int inIdx = -1, outIdx = -1, errIdx = -1;
        if (inFd >= 0) fds[inIdx = n++] = {inFd, POLLOUT, 0};
        if (outFd >= 0) fds[outIdx = n++] = {outFd, POLLIN, 0};
        if (errFd >= 0) fds[errIdx = n++] = {errFd, POLLIN, 0};
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (inIdx >= 0 && fds[inIdx].revents) {
            const ssize_t w = write(inFd, input.data() + written, input.size() - written);
            if (w > 0) written += size_t(w);
            // A lasting error, such as EPIPE from a child that closed its stdin, counts as
            // everything written, so the next line closes the pipe. Otherwise poll would report
            // the same error again and again.
            if (w < 0 && errno != EINTR && errno != EAGAIN) written = input.size();
            if (written == input.size()) CloseFd(inFd);
        }
        auto drain = [&](int idx, int& fd, std::string& to) {
            // Any event leads to a read, also a bare hang-up: data left in the pipe is taken
            // first, and the read that returns 0 then closes the descriptor.
            if (idx < 0 || !fds[idx].revents) return;
            const ssize_t got = read(fd, buf, sizeof buf);
            if (got > 0) to.append(buf, size_t(got));
            else if (got == 0 || errno != EINTR) CloseFd(fd);
        };
        drain(outIdx, outFd, r.out);
        drain(errIdx, errFd, r.err);
    }
    CloseFd(inFd);
}

}  // namespace

TempDir::TempDir(std::string_view prefix, std::string_view parent) {
    // mkdtemp writes the unique name over the X's in place, so the template must be a writable
    // string. On failure the path is left unset, which AnotherUser detects by its being empty.
    std::string tmpl = (parent.empty() ? TempRoot() : std::string(parent)) + "/" + std::string(prefix) + "-XXXXXX";
    if (!mkdtemp(tmpl.data())) {
        ADD_FAILURE() << "mkdtemp " << tmpl << ": " << std::strerror(errno);
        return;
    }
    mPath = tmpl;
}

TempDir::~TempDir() { RemoveTree(mPath); }

std::string TempDir::operator/(std::string_view name) const { return mPath + "/" + std::string(name); }

CommandResult RunCommand(const std::vector<std::string>& argv, std::string_view input) {
    CommandResult r;
    if (argv.empty()) return r;
    int in[2], out[2], err[2];
    // Close-on-exec keeps the child from inheriting the parent's ends. If it held the write end of
    // its own stdin, it would never see end of input. The dup2 actions below give it 0, 1 and 2
    // without that flag.
    if (pipe2(in, O_CLOEXEC) != 0) return r;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]), close(in[1]);
        return r;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(in[0]), close(in[1]), close(out[0]), close(out[1]);
        return r;
    }
    // Our end of the child's input never blocks: a write larger than the pipe
    // would otherwise wait for a child that waits for us to read its output.
    fcntl(in[1], F_SETFL, fcntl(in[1], F_GETFL) | O_NONBLOCK);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // FindTool also looks in the sbin folders. When it finds nothing, the plain name goes to
    // posix_spawnp, whose error then becomes the message in r.err. In both cases the child's
    // argv[0] stays the name as the caller wrote it.
    const std::string tool = FindTool(argv[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // A test that ignores SIGPIPE must not hand that on to the tools it runs.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t def;
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &def);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, tool.empty() ? args[0] : tool.c_str(), &fa, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // The child's ends must be closed here before Exchange runs: while the parent still held a
    // write end, reading the outputs would never reach end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // posix_spawnp returns the error number itself, so the message comes from rc and not from
    // errno.
    if (rc != 0) {
        close(in[1]), close(out[0]), close(err[0]);
        r.err = std::string("cannot run ") + argv[0] + ": " + std::strerror(rc);
        return r;
    }
    // Writing to a child that exits early must not kill the test.
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    // The disposition belongs to the whole process, so it is changed for the exchange alone and
    // put back right after. The child was spawned before this and has the default action from the
    // spawn attributes.
    sigaction(SIGPIPE, &ignore, &old);
    Exchange(in[1], out[0], err[0], input, r);
    sigaction(SIGPIPE, &old, nullptr);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // A child ended by a signal is reported as a shell does it: SIGKILL, number 9, gives 128 + 9 =
    // 137. A normal exit gives its own code.
    if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) r.status = 128 + WTERMSIG(status);
    return r;
}

CommandResult RunShell(const std::string& command, std::string_view input) {
    return RunCommand({"/bin/sh", "-c", command}, input);
}

CommandResult RunPython(const std::string& script, const std::vector<std::string>& args, std::string_view input) {
    // With -c, Python sets sys.argv[0] to "-c", so the first of args is sys.argv[1]. The D-Bus
    // prelude reads the bus address there.
    std::vector<std::string> argv{kPython, "-c", script};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv, input);
}

int RunInChild(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        // An exception from the body leaves this 3 in place, so it ends as exit code 3. _exit then
        // skips the exit handlers and stream buffers copied from the parent, which would otherwise
        // run or be written twice.
        int answer = 3;
        try {
            answer = body();
        } catch (...) {}
        _exit(answer);
    }
    int status = 0;
    if (pid > 0) {
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    }
    // This is the raw wait status, not the exit code: a body that returns 2 normally gives 512,
    // and callers take it apart with WIFEXITED and WEXITSTATUS.
    return status;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    // The condition is tested before the clock, so it is asked at least once even with a bound of
    // zero. The bound does not interrupt a condition that is itself slow; it is looked at between
    // two calls.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::optional<std::string> ReadLine(int fd, std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    std::string line;
    while (fd >= 0) {
        // Rounded up, and asked again past a time-out, so it never gives up before the bound.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd input{fd, POLLIN, 0};
        // A negative timeout would make poll wait forever, so time already past is clamped to 0,
        // which still picks up input that is ready.
        const int ready = poll(&input, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || (ready == 0 && left.count() <= 0)) return std::nullopt;
        if (ready == 0) continue;
        char c = 0;
        // One byte at a time, so nothing after the newline is taken from the descriptor and the
        // next call starts at the next line.
        const ssize_t got = read(fd, &c, 1);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // At end of input a last line without a newline is still returned. An empty string
        // therefore means an empty line was read, while nullopt stands for no line at all.
        if (got <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
        if (c == '\n') return line;
        line += c;
    }
    return std::nullopt;
}

std::string FindTool(std::string_view name) {
    const std::string n(name);
    if (n.empty()) return {};
    // A name with a slash is a path and is not searched for: it comes back as given when it is
    // executable, else empty.
    if (n.find('/') != std::string::npos) return access(n.c_str(), X_OK) == 0 ? n : std::string();
    // Daemons a test serves with (nginx) lie in /usr/sbin, which a plain user's PATH leaves out.
    const char* path = std::getenv("PATH");
    std::stringstream dirs(std::string(path ? path : "/usr/bin:/bin") + ":/usr/sbin:/sbin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty entry in PATH, as in "/bin::/usr/bin", means the current folder.
        const std::string full = (dir.empty() ? "." : dir) + "/" + n;
        struct stat st {};
        // The regular-file test is needed because a folder with its search bit set passes access
        // with X_OK as well.
        if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(full.c_str(), X_OK) == 0) return full;
    }
    return {};
}

std::string ToHex(const void* data, size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    const auto* p = static_cast<const uint8_t*>(data);
    std::string s;
    s.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        // High half first: 0x1f gives 1 and 15, written as "1f".
        s.push_back(kDigits[p[i] >> 4]);
        s.push_back(kDigits[p[i] & 15]);
    }
    return s;
}

std::vector<uint8_t> FromHex(std::string_view hex) {
    std::vector<uint8_t> bytes;
    // Holds the first digit of a pair until the second comes, -1 when none waits. For "1f" it
    // holds 1, then 1 << 4 | 15 gives 31. Blanks are skipped without touching it, so a pair may
    // even be split by a line break.
    int high = -1;
    for (const char c : hex) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else if (c == ' ' || c == '\n' || c == '\t' || c == '\r') continue;
        else {
            ADD_FAILURE() << "not hex text: " << hex;
            return {};
        }
        if (high < 0) high = v;
        else bytes.push_back(uint8_t(high << 4 | v)), high = -1;
    }
    // A bad character returns nothing, but a digit left over still returns the complete bytes
    // before it; in both cases the test is marked as failed.
    if (high >= 0) ADD_FAILURE() << "odd number of hex digits: " << hex;
    return bytes;
}

std::string FromHexString(std::string_view hex) {
    const auto bytes = FromHex(hex);
    return std::string(bytes.begin(), bytes.end());
}

void WriteFile(const std::string& path, std::string_view data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), std::streamsize(data.size()));
    // A failed open leaves the stream in a failed state through the write, so this one test covers
    // it too.
    if (!out) ADD_FAILURE() << "cannot write " << path;
}

std::string SelfPath() {
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    // readlink adds no terminating zero, so the string is built from the returned length. A
    // failure gives an empty path.
    return n > 0 ? std::string(buffer, size_t(n)) : std::string();
}

std::vector<pid_t> OwnProcessesNamed(std::string_view name) {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return found;
    // The leading slash makes the whole file name match: "/nginx" fits /usr/sbin/nginx but not
    // /opt/mynginx.
    const std::string suffix = "/" + std::string(name);
    while (const dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // /proc also has entries such as "self" or "12x"; strtol gives 0 for the first and stops
        // before the end for the second. The calling process is left out as well.
        if (pid <= 0 || *end != '\0' || pid == getpid()) continue;
        const std::string dir = std::string("/proc/") + entry->d_name;
        struct stat st {};
        if (stat(dir.c_str(), &st) != 0 || st.st_uid != geteuid()) continue;
        char buffer[4096];
        const ssize_t n = readlink((dir + "/exe").c_str(), buffer, sizeof buffer - 1);
        if (n <= 0) continue;
        std::string path(buffer, size_t(n));
        // Linux appends these 10 characters to the link when the executable was removed. Without
        // cutting them off, a process that outlived its file would not be found by name.
        if (path.size() > 10 && path.compare(path.size() - 10, 10, " (deleted)") == 0) path.resize(path.size() - 10);
        if (path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
            found.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    return found;
}

int FreeLoopbackPort() {
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    if (probe < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    // The port in address is still 0, so the kernel picks a free one and getsockname reads it
    // back. The probe is closed before the return, so another process can take the port in the
    // meantime; Nginx retries for that reason. A result of 0 means no port was found.
    if (bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(probe);
    return port;
}

LoopbackPki::LoopbackPki(const TempDir& dir)
    : rootFile(dir / "root.pem"), rootKey(dir / "root.key"), leafFile(dir / "leaf.pem"), leafKey(dir / "leaf.key") {
    // The root must come first, because the second command signs the leaf with its certificate and
    // key. -nodes leaves the keys unencrypted, so a server can load them without asking for a
    // passphrase.
    const auto root =
            RunCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-subj", "/C=SE/O=Quarn Tests/CN=Quarn Test Root", "-addext",
                        "basicConstraints=critical,CA:TRUE", "-days", "2", "-keyout", rootKey, "-out", rootFile});
    const auto leaf = RunCommand({"openssl",
                                  "req",
                                  "-x509",
                                  "-newkey",
                                  "ec",
                                  "-pkeyopt",
                                  "ec_paramgen_curve:P-256",
                                  "-nodes",
                                  "-subj",
                                  "/C=SE/ST=S/L=L/O=O/OU=U/CN=127.0.0.1",
                                  "-addext",
                                  "subjectAltName=IP:127.0.0.1",
                                  "-addext",
                                  "basicConstraints=critical,CA:FALSE",
                                  "-CA",
                                  rootFile,
                                  "-CAkey",
                                  rootKey,
                                  "-days",
                                  "2",
                                  "-keyout",
                                  leafKey,
                                  "-out",
                                  leafFile});
    ok = root.ok() && leaf.ok();
}

std::vector<uint8_t> SpkiSha256(const std::string& keyFile) {
    // The key file arrives as $0 and not as part of the script, so quotes or blanks in its path
    // are not read as shell syntax. cut keeps the 64 hex digits of the digest, which FromHex turns
    // into 32 bytes.
    const auto hex =
            RunCommand({"sh", "-c", "openssl pkey -in \"$0\" -pubout -outform DER | sha256sum | cut -c1-64", keyFile});
    if (!hex.ok() || hex.out.size() < 64) return {};
    return FromHex(hex.out.substr(0, 64));
}

bool LoopbackPortOpen(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // This makes a real connection that the server gets to see and may log; ListensOnLoopback
    // learns the same from /proc without one.
    const bool open = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return open;
}

bool ListensOnLoopback(int pid, int port) {
    if (pid <= 0 || port <= 0 || port > 65535) return false;
    // The inodes of the listening sockets at that port: /proc/net/tcp gives the local address as
    // hex "0100007F:1F90" (the address in the host's byte order) and the state 0A for LISTEN.
    char loopback[32];
    char any[32];
    // Port 8080 is 0x1F90 and gives "0100007F:1F90". The kernel prints the address and port in
    // capital hex with leading zeros, and the comparison below is by text, so the format must
    // match exactly.
    std::snprintf(loopback, sizeof loopback, "0100007F:%04X", port);
    std::snprintf(any, sizeof any, "00000000:%04X", port);
    std::vector<std::string> sockets;
    std::istringstream table(ReadFile("/proc/net/tcp"));
    std::string line;
    // The first line holds the column titles.
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        // A socket bound to every address also answers on loopback, so it counts. The text built
        // here is what the links in /proc/<pid>/fd point to, which ties the port to the process.
        if (state == "0A" && (local == loopback || local == any)) sockets.push_back("socket:[" + inode + "]");
    }
    if (sockets.empty()) return false;
    std::error_code error;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    // If the process is gone or its folder may not be read, the iterator starts at its end and the
    // answer is false.
    for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (!error && std::find(sockets.begin(), sockets.end(), target) != sockets.end()) return true;
    }
    return false;
}

namespace {

// The process, its output to /dev/null; 0 when it could not start.
pid_t spawnQuiet(const std::vector<std::string>& argv) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    // The argument array needs writable strings, and argv is const. The copy has to stay alive
    // until posix_spawn has returned, since args points into it.
    std::vector<std::string> words = argv;
    for (std::string& word : words) args.push_back(word.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    const std::string tool = FindTool(argv[0]);
    if (tool.empty() || posix_spawn(&pid, tool.c_str(), &actions, nullptr, args.data(), environ) != 0) pid = 0;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void endProcess(pid_t pid) {
    // A pid of 0 stands for a process that never started; kill with 0 would signal the caller's
    // whole process group.
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

}  // namespace

Nginx::Nginx(const std::string& root, const NginxOptions& options)
    : mTls(!options.certFile.empty() && !options.keyFile.empty()) {
    // The port may be taken between the probe and nginx's bind: another port then.
    for (int attempt = 0; attempt < 20 && mPort == 0; ++attempt) {
        const int port = FreeLoopbackPort();
        // One process in the foreground: the spawned pid is then the one that owns the listening
        // socket, as ListensOnLoopback requires, and ending it leaves no workers behind.
        std::string text = "daemon off;\nmaster_process off;\nworker_processes 1;\nerror_log " + mDir / "error.log" +
                           ";\npid " + mDir / "nginx.pid" + ";\nevents { worker_connections 64; }\nhttp {\n";
        text += "  log_format quarn '" + options.logFormat + "';\n  access_log " + log() + " quarn;\n";
        // Every temp folder is moved into mDir, so nginx needs no write access to the places built
        // into it.
        for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
            text += std::string("  ") + temp + "_temp_path " + mDir / temp + ";\n";
        }
        // options.http stands in the http block before the server, options.server inside the
        // server block after its root. Both are pasted in as configuration text and must bring
        // their own semicolons.
        text += options.http;
        text += "  server {\n    listen 127.0.0.1:" + std::to_string(port) + (mTls ? " ssl" : "") + ";\n";
        if (mTls) {
            text += "    ssl_certificate " + options.certFile + ";\n    ssl_certificate_key " + options.keyFile + ";\n";
        }
        text += "    root " + root + ";\n" + options.server + "  }\n}\n";
        const std::string conf = mDir / "nginx.conf";
        WriteFile(conf, text);
        const pid_t pid = spawnQuiet({"nginx", "-c", conf, "-p", mDir.path()});
        // nginx could not be started at all, which another port would not change. mPort stays 0.
        if (pid == 0) return;
        // Until it listens or ends (another took the port); the bound is for a hang only.
        bool ended = false;
        WaitUntil([&] {
            // The waitpid reaps an nginx that ended, so its pid must not be used again; `ended`
            // keeps endProcess away from it below.
            if (ListensOnLoopback(pid, port)) mPort = port;
            else ended = waitpid(pid, nullptr, WNOHANG) == pid;
            return mPort != 0 || ended;
        });
        if (mPort != 0) {
            mPid = pid;
        } else if (!ended) {
            // Still running at the bound but not listening: it is ended before the next attempt,
            // which writes the same configuration file again.
            endProcess(pid);
        }
    }
}

Nginx::~Nginx() { endProcess(mPid); }

std::string Nginx::url(const std::string& path) const {
    return (mTls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(mPort) + path;
}

namespace {

// The sanitizer options that name a file the runtime reads, and those of them a child gets a
// placed copy of.
constexpr std::string_view kOptionFiles[] = {"suppressions", "include", "include_if_exists",
                                             "external_symbolizer_path"};
// external_symbolizer_path is missing here on purpose of the lookup in PlacedOptions: its value is
// passed on unchanged, while CheckHandedPaths still tests that the user can read it.
constexpr std::string_view kPlacedOptions[] = {"suppressions", "include", "include_if_exists"};

bool OneOf(std::string_view word, const std::string_view* begin, const std::string_view* end) {
    return std::find(begin, end, word) != end;
}

bool IsVariableName(std::string_view name) {
    // The cast matters because the ctype functions take an unsigned char value or EOF; a plain
    // char may be negative for bytes above 127.
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

bool EndsWith(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// A sanitizer options value in its words, as the runtimes split it: blanks, ',' and ':' part
// them, outside quotes.
std::vector<std::string> OptionWords(std::string_view value) {
    std::vector<std::string> words;
    std::string word;
    char quote = 0;
    for (const char c : value) {
        if (quote == 0 && std::string_view(" ,:\t\n\r").find(c) != std::string_view::npos) {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
            continue;
        }
        // Quotes stay in the word, and one kind is plain text inside the other. For example, a="/x
        // y":b=1 gives the two words a="/x y" and b=1. A quote that is never closed runs to the
        // end of the value.
        if (quote == 0 && (c == '"' || c == '\'')) quote = c;
        else if (c == quote) quote = 0;
        word += c;
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

// An option's value without the quotes around it.
std::string Unquoted(std::string_view value) {
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
        value = value.substr(1, value.size() - 2);
    return std::string(value);
}

// A path handed to a child: one it must be able to reach, or read. An inherited QUARN_* variable
// may be one the child sets again for itself: only where it lies is checked.
struct HandedPath {
    std::string path;
    // Where the path was found, for the error text: "argument", a variable's or option's name, or
    // a variable with the option inside it, as in "ASAN_OPTIONS include=".
    std::string from;
    // True asks whether the user can read the file; false asks whether the user can enter the
    // folder that leads to it.
    bool read = false;
    bool inherited = false;
};

void AddHanded(std::vector<HandedPath>& out, std::string_view name, std::string_view value, bool inherited) {
    // An options variable is not a path itself, so its words are searched for the options that
    // name a file. These are recorded as not inherited even when the variable was, so the user's
    // access to them gets tested too.
    if (EndsWith(name, "_OPTIONS") && IsVariableName(name)) {
        for (const std::string& word : OptionWords(value)) {
            const size_t eq = word.find('=');
            if (eq == std::string::npos) continue;
            const std::string key = word.substr(0, eq), file = Unquoted(word.substr(eq + 1));
            if (!file.empty() && file[0] == '/' && OneOf(key, std::begin(kOptionFiles), std::end(kOptionFiles)))
                out.push_back({file, std::string(name) + " " + key + "=", true, false});
        }
    } else if (!value.empty() && value[0] == '/') {
        out.push_back({std::string(value), std::string(name), false, inherited});
    }
}

// The build tree this test binary lies in (the folder above it with CMakeCache.txt) and the source
// tree it was configured from: a clone in a folder only its owner may enter hides both from other
// users, wherever the clone lies on the machine the test is written on.
struct Trees {
    std::filesystem::path build, source;
};

const Trees& TheTrees() {
    // Worked out once per process, since the binary does not move between trees. The walk goes up
    // from the binary's folder and stops at the first cache file; without one both paths stay
    // empty and Within answers false for them.
    static const Trees trees = [] {
        Trees found;
        std::error_code ec;
        for (std::filesystem::path at = std::filesystem::path(SelfPath()).parent_path(); at.has_relative_path();
             at = at.parent_path()) {
            if (!std::filesystem::exists(at / "CMakeCache.txt", ec)) continue;
            // Links are resolved here and in InATree, so that both sides of the comparison in
            // Within use the same spelling of a folder.
            found.build = std::filesystem::weakly_canonical(at, ec);
            const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
            for (const std::string& line : Lines(ReadFile((at / "CMakeCache.txt").string())))
                if (line.rfind(key, 0) == 0)
                    found.source = std::filesystem::weakly_canonical(line.substr(key.size()), ec);
            break;
        }
        return found;
    }();
    return trees;
}

bool Within(const std::filesystem::path& path, const std::filesystem::path& folder) {
    // Without this an empty folder would contain every path, as there is nothing in it to differ.
    if (folder.empty()) return false;
    // The comparison goes by path components, not characters: /a/b contains /a/b and /a/b/c, but
    // not /a/bc.
    const auto [end, at] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return end == folder.end();
}

// Why the path's place hides it from another user in some clones, empty when it does not.
std::string InATree(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path at = std::filesystem::weakly_canonical(path, ec);
    if (ec) return {};
    const Trees& trees = TheTrees();
    // The build tree often lies inside the source tree. A path in both is named by the build tree,
    // the closer one.
    const bool inBuild = Within(at, trees.build), inSource = Within(at, trees.source);
    if (!inBuild && !inSource) return {};
    return "it lies in the " +
           std::string(inBuild ? "build tree " + trees.build.string() : "source tree " + trees.source.string()) +
           ", which a clone in a folder only its owner may enter hides from that user";
}

// Whether the command is env with -i: the child then gets nothing of this environment.
bool ClearsEnvironment(const std::vector<std::string>& command) {
    for (size_t i = 0; i < command.size(); ++i) {
        if (std::filesystem::path(command[i]).filename() != "env") continue;
        for (size_t j = i + 1; j < command.size(); ++j) {
            const std::string& word = command[j];
            if (word == "-i" || word == "--ignore-environment" || word == "-") return true;
            // The first word that is neither an option nor NAME=value is the command env runs, so
            // a -i after it belongs to that command. The outer loop goes on, because a later word
            // may be another env.
            if (word.empty() || (word[0] != '-' && word.find('=') == std::string::npos)) break;
        }
    }
    return false;
}

// The folder that decides whether a path can be reached: the path itself when it is a folder,
// else the nearest folder above it that exists.
std::string DecidingFolder(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return path;
    std::filesystem::path at = std::filesystem::path(path).lexically_normal();
    // For /a/x/file with /a present but no /a/x, the first step up finds nothing and the second
    // returns /a. A file that the child has yet to create is thus judged by the folder that
    // exists.
    while (at.has_relative_path()) {
        at = at.parent_path();
        if (stat(at.c_str(), &st) == 0) return at.string();
    }
    return "/";
}

void MakeReadableByAll(const std::filesystem::path& path) {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(path, ec);
    // chmod follows links, so a link is left alone; otherwise the mode of its target, perhaps
    // outside the copy, would change.
    if (ec || std::filesystem::is_symlink(status)) return;
    // A file its owner can run stays runnable and gets 0755; other files get 0644. Folders need
    // the execute bits to be entered.
    const bool runnable = (status.permissions() & std::filesystem::perms::owner_exec) != std::filesystem::perms::none;
    chmod(path.c_str(), std::filesystem::is_directory(status) || runnable ? 0755 : 0644);
}

}  // namespace

AnotherUser::AnotherUser(const std::string& program, unsigned uid, unsigned gid) : mUid(uid), mGid(gid) {
    const std::string who = "user " + std::to_string(uid);
    // The checks run in order and the first that fails fills mReason and stops. An empty mReason
    // after the constructor means that commands can be run as the user.
    if (geteuid() != 0) {
        mReason = "needs root to run as " + who;
        return;
    }
    mSetpriv = FindTool("setpriv");
    if (mSetpriv.empty()) {
        mReason = "tool required: setpriv (util-linux)";
        return;
    }
    struct stat st {};
    if (program.empty() || stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        mReason = "no program to run as " + who + ": " + program;
        return;
    }
    mDir = std::make_unique<TempDir>("quarn-user");
    // mkdtemp makes a folder for its owner alone (0700), which the other user could not enter.
    if (mDir->path().empty() || chmod(mDir->path().c_str(), 0755) != 0) {
        mReason = "cannot make a folder " + who + " can enter";
        return;
    }
    mProgram = *mDir / std::filesystem::path(program).filename().string();
    // A link shares the file's mode: only one that others may read and run will do.
    const bool linked = (st.st_mode & 05) == 05 && link(program.c_str(), mProgram.c_str()) == 0;
    // The link also fails when the temp folder is on another file system; then a copy is made and
    // its mode set freely, as it shares nothing with the original.
    if (!linked) {
        std::error_code ec;
        std::filesystem::copy_file(program, mProgram, ec);
        if (ec || chmod(mProgram.c_str(), 0755) != 0) {
            mReason = "cannot copy " + program + " for " + who + ": " + ec.message();
            return;
        }
    }
    // Running test as the user checks what the modes of the file alone do not show: each folder
    // above it must be open to the user, and the file system must allow execution.
    std::vector<std::string> probe = Switch();
    probe.insert(probe.end(), {"/usr/bin/test", "-x", mProgram});
    if (!RunCommand(probe).ok())
        mReason = who + " cannot run " + mProgram + ": " + TempRoot() + " must be open to it, not noexec";
}

AnotherUser::~AnotherUser() = default;

std::string AnotherUser::Place(const std::string& path) const {
    if (!mDir || mDir->path().empty()) throw std::runtime_error("cannot place " + path + ": " + mReason);
    std::lock_guard lock(mPlacedMutex);
    // A path is copied once and later calls get the same copy, so changes made to the original
    // after the first call do not show in it. The lock covers the copying too: a second thread
    // asking for the same path waits until the copy is complete.
    if (const auto found = mPlaced.find(path); found != mPlaced.end()) return found->second;
    // A folder of its own for each, so two files of one name never meet.
    const std::string folder = *mDir / ("placed-" + std::to_string(mPlaced.size() + 1));
    const std::string copy = folder + "/" + std::filesystem::path(path).lexically_normal().filename().string();
    std::error_code ec;
    std::filesystem::create_directory(folder, ec);
    if (!ec) chmod(folder.c_str(), 0755);
    if (!ec)
        std::filesystem::copy(path, copy,
                              std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks,
                              ec);
    if (ec)
        throw std::runtime_error("cannot place " + path + " for user " + std::to_string(mUid) + ": " + ec.message());
    // The copy takes over the modes of the original, which may shut the user out. For a folder,
    // the loop below opens what lies in it as well.
    MakeReadableByAll(copy);
    if (std::filesystem::is_directory(std::filesystem::symlink_status(copy))) {
        for (auto it = std::filesystem::recursive_directory_iterator(copy, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            MakeReadableByAll(it->path());
    }
    mPlaced.emplace(path, copy);
    return copy;
}

std::vector<std::string> AnotherUser::Switch() const {
    // Without --clear-groups the child would keep root's supplementary groups and could reach
    // files that the user itself cannot.
    return {mSetpriv, "--reuid=" + std::to_string(mUid), "--regid=" + std::to_string(mGid), "--clear-groups"};
}

// "NAME=value" for each *_OPTIONS variable of the environment that names a file, with the file
// replaced by its placed copy.
std::vector<std::string> AnotherUser::PlacedOptions() const {
    std::vector<std::string> settings;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view variable(*entry);
        const size_t eq = variable.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view name = variable.substr(0, eq);
        if (!EndsWith(name, "_OPTIONS") || !IsVariableName(name)) continue;
        // With "suppressions=/src/a.supp:verbosity=1" the first word gets the path of its copy,
        // the second stays, and both are joined with ':' again. A variable in which no file was
        // replaced is not returned, so the child inherits it unchanged.
        bool placed = false;
        std::string value;
        for (std::string& word : OptionWords(variable.substr(eq + 1))) {
            const size_t at = word.find('=');
            const std::string file = at == std::string::npos ? std::string() : Unquoted(word.substr(at + 1));
            if (!file.empty() && file[0] == '/' &&
                OneOf(word.substr(0, at), std::begin(kPlacedOptions), std::end(kPlacedOptions)) &&
                std::filesystem::exists(file)) {
                word = word.substr(0, at + 1) + Place(file);
                placed = true;
            }
            value += (value.empty() ? "" : ":") + word;
        }
        if (placed) settings.push_back(std::string(name) + "=" + value);
    }
    return settings;
}

void AnotherUser::CheckHandedPaths(const std::vector<std::string>& command) const {
    std::vector<HandedPath> handed;
    std::vector<std::string> named;
    for (const std::string& word : command) {
        // An absolute word is tested for being reachable but not for being readable, since it may
        // be a folder, a program or a file the child will write.
        if (!word.empty() && word[0] == '/') {
            handed.push_back({word, "argument", false});
            continue;
        }
        const size_t eq = word.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        const std::string_view name = std::string_view(word).substr(0, eq);
        // A variable set in the command hides the inherited one of that name. Its old value never
        // reaches the child and is skipped in the loop over the environment.
        if (IsVariableName(name)) named.emplace_back(name);
        if (IsVariableName(name) || name[0] == '-')
            AddHanded(handed, name, std::string_view(word).substr(eq + 1), false);
    }
    if (!ClearsEnvironment(command)) {
        for (char** entry = environ; entry && *entry; ++entry) {
            const std::string_view variable(*entry);
            const size_t eq = variable.find('=');
            if (eq == std::string_view::npos) continue;
            const std::string name(variable.substr(0, eq));
            if (std::find(named.begin(), named.end(), name) != named.end()) continue;
            // Other inherited variables, such as PATH or HOME, are left out of the check.
            if (name.rfind("QUARN_", 0) == 0 || EndsWith(name, "_OPTIONS"))
                AddHanded(handed, name, variable.substr(eq + 1), true);
        }
    }
    std::string failed;
    const auto fail = [&](const HandedPath& h, const std::string& why) {
        failed += "\n  " + h.path + " (" + h.from + "): " + why;
    };
    // One run as the user tests the rest and names the ones that fail by their number.
    std::vector<std::string> check = Switch();
    // Each argument is number:test:path. For "3:r:/a/b" the script takes n=3, runs [ -r /a/b ] and
    // prints 3 if that fails. It splits at the first two colons, so a path may hold more of them.
    // The final "sh" fills $0, which the loop does not visit.
    check.insert(check.end(), {"/bin/sh", "-c",
                               "for a do n=${a%%:*}; a=${a#*:}; [ -\"${a%%:*}\" \"${a#*:}\" ] || echo $n; done", "sh"});
    const size_t checkWords = check.size();
    for (size_t i = 0; i < handed.size(); ++i) {
        const HandedPath& h = handed[i];
        // A path in one of the trees fails even if this user can reach it here, since in another
        // clone it might not. An inherited QUARN_* path gets this check alone.
        if (const std::string why = InATree(h.path); !why.empty()) fail(h, why);
        else if (!h.inherited)
            check.push_back(std::to_string(i) + (h.read ? ":r:" + h.path : ":x:" + DecidingFolder(h.path)));
    }
    if (check.size() > checkWords) {
        const CommandResult answer = RunCommand(check);
        // A failed test prints its number and still leaves status 0, so another status means that
        // the switch of user or the shell itself did not work.
        if (!answer.ok())
            throw std::runtime_error("cannot check as user " + std::to_string(mUid) +
                                     " the paths a child gets: " + answer.err);
        for (const std::string& line : Lines(answer.out)) {
            const HandedPath& h = handed.at(std::stoul(line));
            fail(h, h.read ? "it cannot read the file" : "it cannot enter " + DecidingFolder(h.path));
        }
    }
    // Failures are gathered and thrown together, so one run shows every path that has to be
    // placed.
    if (!failed.empty())
        throw std::runtime_error("user " + std::to_string(mUid) +
                                 " would not reach what the child is handed:" + failed +
                                 "\nplace such files with AnotherUser::Place or in a folder every user can enter");
}

std::vector<std::string> AnotherUser::Command(const std::vector<std::string>& command) const {
    std::vector<std::string> argv = Switch();
    // Without a usable user the command is put together but neither placed nor checked: Place
    // could throw, and the check would have to run as that user.
    if (!mReason.empty()) {
        argv.insert(argv.end(), command.begin(), command.end());
        return argv;
    }
    const size_t switchWords = argv.size();
    // The copies are made before the check. Their settings stand in the command as NAME=value, so
    // CheckHandedPaths looks at the placed files and skips the inherited values that they replace.
    const std::vector<std::string> settings = PlacedOptions();
    if (!settings.empty()) {
        argv.push_back("/usr/bin/env");
        argv.insert(argv.end(), settings.begin(), settings.end());
    }
    argv.insert(argv.end(), command.begin(), command.end());
    // The setpriv words are left out of the check: root runs them before the switch, so the user
    // need not reach that tool.
    CheckHandedPaths(std::vector<std::string>(argv.begin() + static_cast<std::ptrdiff_t>(switchWords), argv.end()));
    return argv;
}

CommandResult AnotherUser::Run(const std::vector<std::string>& command, std::string_view input) const {
    // An empty mSetpriv means that the constructor stopped before it had the tool, so there is
    // nothing to switch users with. The result is then a default one and the test is marked as
    // failed.
    if (mSetpriv.empty()) {
        ADD_FAILURE() << "cannot run as user " << mUid << ": " << mReason;
        return {};
    }
    return RunCommand(Command(command), input);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    // Reads to the end instead of asking for the size, as files in /proc report a size of 0 yet
    // have content. A file that cannot be opened gives an empty string, the same as an empty file.
    ss << in.rdbuf();
    return ss.str();
}

namespace {

// The folder name opened in parent (a descriptor, or AT_FDCWD), walked by its descriptor: what
// went since its listing is left out, never an error.
void AddFilesBelow(int parent, const char* name, int noFollow, const std::string& path, bool recursive,
                   std::vector<FileBelow>& files) {
    const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | noFollow);
    if (fd < 0) return;
    // On success the stream owns fd and closedir closes it. Until then fd stays valid for the
    // fstatat and openat calls below.
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return;
    }
    while (const dirent* entry = readdir(dir)) {
        const std::string_view entryName = entry->d_name;
        if (entryName == "." || entryName == "..") continue;
        struct stat st {};
        // Links are looked at as themselves, so they are neither listed nor followed; a link to a
        // folder above cannot lead the walk in a circle.
        if (fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const std::string below = path + "/" + entry->d_name;
        if (S_ISREG(st.st_mode)) files.push_back({below, static_cast<uint64_t>(st.st_size)});
        else if (S_ISDIR(st.st_mode) && recursive) AddFilesBelow(fd, entry->d_name, O_NOFOLLOW, below, true, files);
    }
    closedir(dir);
}

}  // namespace

std::vector<FileBelow> FilesBelow(const std::string& folder, bool recursive) {
    std::vector<FileBelow> files;
    // The 0 lets the starting folder itself be a link, unlike the folders found below it.
    AddFilesBelow(AT_FDCWD, folder.c_str(), 0, folder, recursive, files);
    return files;
}

uint64_t BytesBelow(const std::string& folder, bool recursive) {
    uint64_t total = 0;
    // Adds up file lengths, not disk blocks: a sparse file counts in full, and a file with two
    // hard links below the folder counts twice.
    for (const FileBelow& file : FilesBelow(folder, recursive)) total += file.size;
    return total;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    // A newline ends a line and does not start another: "a\nb\n" gives two entries and an empty
    // text gives none.
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : mName(name) {
    // The old value is copied before the change, as setenv may invalidate the pointer from getenv.
    // A variable set to an empty string is remembered as set and comes back that way, while one
    // that was unset is unset again.
    if (const char* old = std::getenv(name)) mOld = old;
    if (value != nullptr) {
        ::setenv(name, value, 1);
    } else {
        ::unsetenv(name);
    }
}

ScopedEnv::~ScopedEnv() {
    if (mOld) {
        ::setenv(mName.c_str(), mOld->c_str(), 1);
    } else {
        ::unsetenv(mName.c_str());
    }
}

RemoveMovedRunFolder::~RemoveMovedRunFolder() {
    std::error_code error;
    // Where both names are equal nothing was moved aside, and the folder is left in place. The
    // error code keeps a failed removal from throwing out of the destructor.
    if (mMoved != mRun) std::filesystem::remove_all(mMoved, error);
}

std::vector<std::string> EntriesNotOfTheProgramsUser(const std::string& run) {
    std::vector<std::string> found;
    const auto note = [&](const std::filesystem::path& path, const std::string& name) {
        struct stat info {};
        // Entries of user 65534 are the expected ones and are not reported, nor is an entry that
        // has vanished.
        if (::lstat(path.c_str(), &info) != 0 || info.st_uid == 65534) return;
        // Write access for group or others counts, except on a folder with the sticky bit: root's
        // folder with mode 1777 is listed without the remark, root's file with mode 0664 gets it.
        const bool othersWrite =
                (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !(S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0);
        found.push_back(name + (info.st_uid != 0 || othersWrite ? " (not root's alone)" : ""));
    };
    note(run, ".");
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(run, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        const std::string name = it->path().lexically_relative(run);
        // These two are skipped with everything in them, at the top level alone; a folder named
        // bin further down is still walked.
        if (it.depth() == 0 && (name == "bin" || name == "agent-bin")) {
            it.disable_recursion_pending();
            continue;
        }
        note(it->path(), name);
    }
    // Directory order is unspecified, so sorting gives callers a result they can compare.
    std::sort(found.begin(), found.end());
    return found;
}

bool ProgramsWerePlaced(const std::string& said) {
    std::istringstream lines(said);
    const std::string reach = ": user 65534 cannot reach ";
    const std::string end = " for the run";
    // Both parts must be on the same line, the second at its very end; what stands between them,
    // the path, may be anything.
    for (std::string line; std::getline(lines, line);)
        if (line.find(reach) != std::string::npos && line.size() >= end.size() &&
            line.compare(line.size() - end.size(), end.size(), end) == 0)
            return true;
    return false;
}

bool IsChildRun() { return std::getenv(kChildRunVariable) != nullptr; }

ChildTest::ChildTest(const char* suite, const char* name, void (*body)()) {
    // An ordinary run registers nothing, so the body cannot run there by accident under the wrong
    // user. RunChildSuite sets the variable that makes the child register it.
    if (!IsChildRun()) return;
    class Body : public ::testing::Test {
    public:
        explicit Body(void (*f)()) : mF(f) {}
        void TestBody() override { mF(); }

    private:
        void (*mF)();
    };
    ::testing::RegisterTest(suite, name, nullptr, nullptr, __FILE__, __LINE__,
                            [body]() -> ::testing::Test* { return new Body(body); });
}

CommandResult RunChildSuite(const AnotherUser& user, const std::string& suite,
                            const std::vector<std::string>& settings) {
    std::vector<std::string> command{"/usr/bin/env", std::string(kChildRunVariable) + "=1", "TMPDIR=/tmp"};
    // env takes the last value given for a name, so a setting from the caller can replace the
    // TMPDIR above.
    command.insert(command.end(), settings.begin(), settings.end());
    command.push_back(user.program());
    // The filter keeps the child to this suite; without it the child would run every other test of
    // the binary as well.
    command.push_back("--gtest_filter=" + suite + ".*");
    return user.Run(command);
}

}  // namespace Quarn::Test
