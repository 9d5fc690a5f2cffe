"""scripts/run crash-reporter: QuarnCrashReporter on a sample crash, in the run folder's
"crash-reporter" folder, against a stand-in of the crash service on 127.0.0.1."""

import http.server
import json
import os
import socket
import struct
import subprocess
import threading

import build
import images
import modes
import terminal
from folders import Refused
from processes import Missing
from runfolder import Run

# The largest report the stand-in takes, and how long a connection may take to send it.
_BODY_LIMIT = 16 << 20
_CONNECTION_SECONDS = 10
_CONNECTIONS = 8


def _hex_address(host, port, six=False):
    """An IPv4 address and port as /proc/net/tcp writes them (the address in the host's order), or
    as /proc/net/tcp6 writes it mapped (::ffff:a.b.c.d), where a dual-stack client's socket is."""
    address = socket.inet_aton(host)
    if six:
        address = bytes(10) + b"\xff\xff" + address
    words = "".join("%08X" % int.from_bytes(address[i:i + 4], "little") for i in range(0, len(address), 4))
    return "%s:%04X" % (words, port)


def peer_uid(connection):
    """The uid of the process whose socket is the other end of a loopback connection: in
    /proc/net/tcp (or tcp6), the socket whose local address is our peer's and whose remote one is
    ours. None when no process holds that end any more: a client that closed or reset leaves it to
    the kernel (no inode; TIME_WAIT lists it as uid 0), so what it sent is no one's to take."""
    try:
        ours = connection.getsockname()[:2]
        theirs = connection.getpeername()[:2]
    except OSError:
        return None
    for table, six in (("/proc/net/tcp", False), ("/proc/net/tcp6", True)):
        local = _hex_address(*ours, six)
        remote = _hex_address(*theirs, six)
        try:
            with open(table) as lines:
                next(lines, None)
                for line in lines:
                    fields = line.split()
                    if len(fields) > 9 and fields[1] == remote and fields[2] == local:
                        return int(fields[7]) if fields[9] != "0" else None
        except (OSError, ValueError):
            pass
    return None


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, *args):
        super().__init__(*args)
        self.slots = threading.BoundedSemaphore(_CONNECTIONS)
        # The open connections already refused: a client that leaves before the refusal's answer
        # is written makes no second line.
        self.answered = set()

    def refuse(self, line, client_address=None):
        with self.record_lock:
            if client_address is not None:
                self.answered.add(client_address)
            os.write(self.record, (json.dumps({"refused": line}) + "\n").encode())

    def verify_request(self, request, client_address):
        # Only the run's own user's requests: the port is open to every local user.
        uid = peer_uid(request)
        if uid != os.geteuid():
            self.refuse("a connection from %s:%d of %s: not the run's user"
                        % (client_address[0], client_address[1], "uid %d" % uid if uid is not None else "an unknown user"))
            return False
        if not self.slots.acquire(blocking=False):
            self.refuse("a connection from %s:%d: %d already open" % (client_address[0], client_address[1],
                                                                     _CONNECTIONS))
            return False
        return True

    def process_request_thread(self, request, client_address):
        try:
            super().process_request_thread(request, client_address)
        finally:
            with self.record_lock:
                self.answered.discard(client_address)
            self.slots.release()

    def handle_error(self, request, client_address):
        with self.record_lock:
            if client_address in self.answered:
                return
        self.refuse("a connection from %s:%d ended in error" % (client_address[0], client_address[1]))


class _Standin(http.server.BaseHTTPRequestHandler):
    """Answers every POST with 200 "OK" and records it, one line each; a request it cannot take is
    refused with a line of its own in the record."""

    protocol_version = "HTTP/1.1"
    timeout = _CONNECTION_SECONDS

    def do_POST(self):  # noqa: N802 - the handler's name
        given = (self.headers.get("Content-Length") or "0").strip()
        if not given.isdigit() or int(given) > _BODY_LIMIT:
            self.server.refuse("POST %s: Content-Length %r (at most %d)" % (self.path, given[:40], _BODY_LIMIT),
                               self.client_address)
            self.send_error(413 if given.isdigit() else 400)
            self.close_connection = True
            return
        length = int(given)
        body = self.rfile.read(length) if length > 0 else b""
        if len(body) != length:
            self.server.refuse("POST %s: %d of %d bytes came" % (self.path, len(body), length), self.client_address)
            self.close_connection = True
            return
        entry = {"path": self.path, "bytes": len(body), "body": body[:300].decode("utf-8", "replace")}
        with self.server.record_lock:
            os.write(self.server.record, (json.dumps(entry) + "\n").encode())
            self.server.received.append(entry)
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"OK")

    def log_message(self, *args):
        pass


def _text(value):
    data = value.encode()
    return struct.pack(">I", len(data)) + data


def handover_record(logs):
    """The hand-over record of the sample crash, naming its report and logs."""
    record = b"".join(_text(t) for t in [
        "/opt/quarn/QuarnDesktopHelper", logs + "/QuarnDesktopHelper.txt", "configFilePath_unknown",
        "bootStrapLogFilePath_unknown", logs + "/QuarnDesktopHelper.log", logs + "/QuarnDesktopHelperVerbose.log",
        "quarn.vaxo.korvo.OSX_on_x64", "10.2.3-4567-abcdef0", "3F-1a2b"])
    return record + bytes([0, 0]) + _text("10.2.3-4567-abcdef0") + bytes([0]) + _text("QuarnDesktopHelper+1f00\n") + \
        _text("")


def run(ctx, sup):
    # The run folder is decided before anything is built, as in every mode.
    runf = Run(sup, ctx.mode, ctx.me, ctx.clone, ctx.caller, "")
    built = build.find_build(sup, ctx.clone, ctx.caller, ctx.me, ["quarn_crash_reporter"], [], "it")
    reporter = built + "/bin/QuarnCrashReporter"
    if not (os.access(reporter, os.X_OK) and os.path.isfile(built + "/bin/QuarnCrashReporter_res.rcc")):
        hint = ("build it there (cmake --build %s --target quarn_crash_reporter) or unset QUARN_RUN_BUILD_DIR" % built
                if build.given_build(ctx.caller) else "the build did not make it")
        raise Refused("%s holds no bin/QuarnCrashReporter with its QuarnCrashReporter_res.rcc; %s" % (built, hint))
    folder = runf.own(runf.folder, "crash-reporter", 0o700)
    lock = folder.lock("crash-reporter.lock", 0o600)
    if lock is None:
        raise Refused("a crash reporter already runs from %s" % folder.path)
    runf.remove_left(folder, runf.made_in(folder, r"xvfb\.[0-9a-f]{8}"))
    runf.say_left()
    # A fresh world each run: its home, XDG folders and machine root.
    for name in ("home", "machine", "install"):
        folder.remove_tree(name)
    folder.remove("standin.log", "standin.port", "dialog.png", "dialog.xwd", "bus.log")
    own = runf.own
    home = own(folder, "home", 0o700)
    for name in (".config", ".local", ".cache"):
        own(home, name, 0o700).close()
    local = home.open_folder(".local")
    for name in ("share", "state"):
        own(local, name, 0o700).close()
    local.close()
    own(home, "runtime", 0o700).close()
    at = folder
    chain = []
    for name in ("machine", "var", "lib"):
        at = own(at, name, 0o700)
        chain.append(at)
    shared = own(chain[2], "shared", 0o1777)
    os.fchmod(shared.fd, 0o1777)
    dev = own(shared, "QuarnDesktopDev", 0o700)
    at = chain[2]
    for name in ("Quarnworks", "Quarn app", "Logs"):
        at = own(at, name, 0o700)
        chain.append(at)
    machine_logs = chain[-1]
    own(folder, "install", 0o700).close()
    home_path = folder.at("home")
    env = dict(os.environ, HOME=home_path, XDG_CONFIG_HOME=home_path + "/.config",
               XDG_DATA_HOME=home_path + "/.local/share", XDG_CACHE_HOME=home_path + "/.cache",
               XDG_STATE_HOME=home_path + "/.local/state", XDG_RUNTIME_DIR=home_path + "/runtime",
               QUARN_MACHINE_ROOT=folder.at("machine"),
               # No restart reaches a real launch helper.
               QUARN_INSTALL_DIR=folder.at("install"))
    if runf.foreign_display():
        # Not even its bus's services (an accessibility bus would write to the display).
        env.pop("DISPLAY", None)
        env.pop("XAUTHORITY", None)

    bus = modes.Bus(sup)
    xvfb = None
    server = serving = None
    try:
        # The reporter's own bus, where it has none to reach; what the bus says goes to its log
        # (as root it says it cannot raise its descriptor limit).
        if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
            log = folder.new_file("bus.log")
            try:
                bus.start(home_path + "/runtime/bus", log=log, env=env, umask=0o077)
            finally:
                os.close(log)
            env.update(bus.env)
        record = folder.new_file("standin.log")
        server = _Server(("127.0.0.1", 0), _Standin)
        server.record, server.record_lock, server.received = record, threading.Lock(), []
        serving = threading.Thread(target=server.serve_forever, daemon=True)
        serving.start()
        url = "http://127.0.0.1:%d" % server.server_address[1]
        dev.write("override.cfg", ("crashReporter.reportServiceUrl=%s/report\n"
                                   "crashReporter.telemetryServiceUrl=%s/telemetry\n"
                                   "telemetry.pin.url=%s/pin\n"
                                   "telemetry.ratt.url=%s/ratt\n"
                                   "machine.belongsToEuropeanUnion=false\n" % (url, url, url, url)).encode(), 0o600)
        # The sample crash: the crashed program's report and log, and the hand-over record naming them.
        logs = machine_logs.path
        machine_logs.write("QuarnDesktopHelper.txt",
                           b"Crash report of QuarnDesktopHelper (a sample)\nException: EXC_BAD_ACCESS\n", 0o600)
        machine_logs.write("QuarnDesktopHelper.log", b"QuarnDesktopHelper: a sample log line\n", 0o600)
        shared.write("tempSmpl01", handover_record(logs), 0o600)
        handover = shared.at("tempSmpl01")
        ctx.say("the sample crash's hand-over file is %s; logs in %s" % (handover, logs))

        # Your display only where the reporter can use it, judged as the other modes judge it;
        # else an X server of the run's own.
        given = os.environ.get("DISPLAY", "")
        yours, why = "", "no DISPLAY or WAYLAND_DISPLAY"
        if given:
            why = modes.display.judge(sup, given, env)
            if why is None:
                yours = "DISPLAY=" + given
        elif os.environ.get("WAYLAND_DISPLAY"):
            yours = "WAYLAND_DISPLAY=" + os.environ["WAYLAND_DISPLAY"]
        if yours:
            ctx.say("the crash dialog opens on your display (%s): Return sends the report" % yours)
            status = sup.finish(sup.start([reporter, handover], name="QuarnCrashReporter", env=env, umask=0o077))
        else:
            ctx.say("%s; running on an X server of the run's own, pressing Return and saving %s"
                    % (why, folder.at("dialog.png")))
            env.pop("WAYLAND_DISPLAY", None)
            xvfb = modes.display.OwnXvfb(sup, folder, ctx.me)
            if not xvfb.start():
                return modes.stopped_status(sup)
            env.update(xvfb.env)
            env["QT_XCB_GL_INTEGRATION"] = "none"
            status = _answer_dialog(ctx, sup, folder, reporter, handover, env)
            if folder.exists("dialog.png"):
                ctx.say("the dialog's screenshot: %s" % folder.at("dialog.png"))
        # Nothing more comes once it is shut: what it received is whole.
        server.shutdown()
        server.server_close()
        received = list(server.received)
        server = None
        bus.stop()
        ctx.say("the stand-in received (also in %s):" % folder.at("standin.log"))
        for entry in received:
            terminal.say("  POST %s, %d bytes: %s" % (entry["path"], entry["bytes"],
                                                      entry["body"][:120].replace("\n", " ")))
        if not received:
            terminal.say("  nothing")
        if sup.stopping is not None:
            ctx.told = True
            ctx.say("QuarnCrashReporter ended with status %d on %s" % (status, modes.signal_name(sup.stopping)))
            return status
        ctx.say("QuarnCrashReporter ended with status %d" % status)
        # A reporter that could not show its dialog follows the stored consent, and ends 0: the
        # mode does not.
        unshown = _no_dialog(machine_logs)
        if unshown:
            ctx.warn("QuarnCrashReporter showed no dialog on %s (its log %s: \"%s\")"
                     % (yours or "the run's own X server", machine_logs.at("QuarnCrashReporter.log"), unshown))
            return 1
        return status
    finally:
        if server is not None:
            if serving is not None:
                server.shutdown()
            server.server_close()
        bus.stop()
        if xvfb:
            xvfb.stop()


def _no_dialog(logs):
    """The reporter log's line that says it showed no dialog, or ""."""
    for line in (logs.read("QuarnCrashReporter.log") or b"").decode(errors="replace").splitlines():
        said = line.rsplit("\t", 1)[-1]
        if "no display to show" in said or "follows the stored consent" in said:
            return said
    return ""


def _answer_dialog(ctx, sup, folder, reporter, handover, env):
    """The dialog's screenshot, then Return; a reporter that shows no window just ends."""
    program = sup.start([reporter, handover], name="QuarnCrashReporter", env=env, umask=0o077)

    def tool(argv):
        try:
            return sup.capture(argv, env=env, stderr=subprocess.DEVNULL, handed=False, timeout=60)
        except Missing:
            return None, b""

    while program.running and sup.stopping is None:
        # Only the run's programs have windows on its own server.
        status, out = tool(["xdotool", "search", "--onlyvisible", "--pid", str(program.pid)])
        windows = out.split()
        if windows and program.running:
            window = windows[0].decode()
            tool(["xdotool", "windowfocus", "--sync", window])
            sup.wait([program], timeout=1)
            status, dump = tool(["xwd", "-silent", "-id", window])
            if status == 0:
                try:
                    width, height, rows = images.read_xwd(dump)
                    folder.write("dialog.png", images.png(width, height, rows), 0o600)
                except images.DumpError:
                    ctx.warn("the screenshot could not be converted")
            tool(["xdotool", "key", "Return"])
            break
        sup.wait([program], timeout=0.2)
    return sup.finish(program)
