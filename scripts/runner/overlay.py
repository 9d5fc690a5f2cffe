"""scripts/run overlay: the overlay's stand-in host and the demo game on their own, in the run
folder's "overlay" folder, the overlay opened with Shift+F1 and its screenshot saved."""

import os
import re
import stat
import subprocess
import time

import build
import images
import modes
import terminal
from folders import Refused
from processes import Missing


class Teed:
    """A program's output, shown on the terminal and kept (in memory and in a log file)."""

    def __init__(self, sup, fd, log):
        self.sup = sup
        self.fd = fd
        self.log = log
        self.text = b""
        self.keeping = True  # while the opening's steps are awaited; the log keeps the rest
        sup.watch(fd, self._take)

    def _take(self, fd):
        data = os.read(fd, 65536)
        if not data:
            self.sup.unwatch(fd)
            return
        if self.keeping:
            self.text += data
        os.write(self.log, data)
        terminal.show(data)

    def has(self, pattern):
        return re.search(pattern.encode(), self.text, re.M) is not None

    def drain(self):
        """What the program wrote before its end (a child it left may hold the pipe: bounded)."""
        self.sup.wait(until=lambda: not self.sup.watching(self.fd), timeout=5, stop_on_signal=False)


def _shared_names(built, env, uid):
    """The flags block and its semaphore under the user's names as the game's overlay makes them
    (config/ZelSharedConfig.h): a configurable build adds a test's valid suffix, a release build
    never does."""
    suffix = env.get("QUARN_ZEL_SHARED_SUFFIX", "")
    cache = build.read(built + "/CMakeCache.txt") or ""
    setting = re.search(r"^QUARN_CONFIGURABLE_BUILD:[A-Z]*=(.*)$", cache, re.M)
    configurable = setting is not None and setting.group(1).strip().upper() in ("ON", "1", "YES", "TRUE", "Y")
    tail = "%d.%s" % (uid, suffix) if configurable and re.fullmatch(r"[A-Za-z0-9_-]{1,32}", suffix) else "%d" % uid
    return "/dev/shm/ZelSharedMemFileMap." + tail, "/dev/shm/sem.ZelApplicationSharedDataMutex." + tail


def _foreign_block(path):
    """Why the overlay would refuse the block at path (as it checks it: a file of this user's
    own, of mode 0600), else "" (none there too)."""
    try:
        info = os.stat(path, follow_symlinks=False)
    except OSError:
        return ""
    if not stat.S_ISREG(info.st_mode):
        return "no file (a link, say)"
    if info.st_uid != os.geteuid():
        return "another user's (uid %d)" % info.st_uid
    if stat.S_IMODE(info.st_mode) != 0o600:
        return "not of mode 0600 (mode %04o)" % stat.S_IMODE(info.st_mode)
    return ""


def _check_blocks(built):
    """The overlay keeps its flags block and semaphore in /dev/shm under this user's names, and
    refuses (staying off) one it did not make: one another user made first ends the mode."""
    for block in _shared_names(built, os.environ, os.geteuid()):
        fault = _foreign_block(block)
        if fault:
            raise Refused("%s is %s: the overlay refuses a block it did not make and stays off; its owner or root "
                          "can remove it" % (block, fault))


def _check_preload(library):
    """LD_PRELOAD splits its list at blanks and colons: a library whose path holds one cannot be
    preloaded by it."""
    for char, name in ((" ", "a blank"), (":", "a colon")):
        if char in library:
            raise Refused("%s holds %s, where LD_PRELOAD splits its list, so --hook cannot preload it into the game: "
                          "run --hook from a clone (or QUARN_RUN_BUILD_DIR) whose path holds none" % (library, name))


def run(ctx, sup):
    args = [a for a in ctx.args if a != "--hook"]
    hook = len(args) != len(ctx.args)
    from runfolder import Run

    # What would end the mode later ends it before anything is made or built.
    to_build = build.given_build(ctx.caller) or ctx.clone + "/build/release"
    if hook:
        _check_preload(to_build + "/bin/libZel.so")
    _check_blocks(to_build)
    # The run folder is decided before anything is built, as in every mode.
    runf = Run(sup, ctx.mode, ctx.me, ctx.clone, ctx.caller, "")
    built = build.find_build(sup, ctx.clone, ctx.caller, ctx.me, ["quarn_zel_host", "quarn_zel_demo", "zel_shared"],
                             ["quarn-zel-host", "quarn-zel-demo", "libZel.so"], "it")
    tool, demo, libzel = (built + "/bin/" + p for p in ("quarn-zel-host", "quarn-zel-demo", "libZel.so"))
    # As the build configured it.
    _check_blocks(built)
    folder = runf.own(runf.folder, "overlay", 0o700)
    for path in ("home", "home/.config", "home/.cache", "home/.local", "home/.local/state", "data"):
        parent, _, name = path.rpartition("/")
        at = runf.chain("overlay/" + parent) if parent else runf.chain("overlay")
        runf.own(at, name, 0o700).close()
        at.close()
    # The port layer's sockets live in a folder only this user can enter.
    runtime = runf.own(folder, "runtime", 0o700)
    os.fchmod(runtime.fd, 0o700)
    # One overlay a run folder; the lock is ours, so sockets left there are a killed run's.
    lock = folder.lock("overlay.lock", 0o600)
    if lock is None:
        raise Refused("an overlay already runs from %s; stop it first (Ctrl-C in its terminal)" % folder.path)
    runf.remove_left(folder, runf.made_in(folder, r"xvfb\.[0-9a-f]{8}"))
    runf.say_left()
    # Every XDG folder in the run folder: Mesa, for one, keeps its shader cache in XDG_CACHE_HOME,
    # else in the password database's home (not HOME).
    home = folder.at("home")
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=home + "/.config", XDG_CACHE_HOME=home + "/.cache",
               XDG_STATE_HOME=home + "/.local/state", XDG_DATA_HOME=folder.at("data"), XDG_RUNTIME_DIR=runtime.path)
    env.setdefault("ZIG_TELEMETRY_PRODID", "QRN-PROBE-0001")
    env.setdefault("ZIG_TELEMETRY_TS", str(int(time.time())))
    quarn = runtime.open_folder("quarn")
    if quarn is not None:
        quarn.remove("quarn.ambrel.zel", "quarn.ambrel.tel")
        quarn.close()
    folder.remove("host.ready", "host.log", "demo.log", "overlay.xwd", "overlay.png", "xvfb.log")
    host = game = xvfb = None
    try:
        xvfb = modes.use_display_or_own(ctx, sup, folder, env)
        if xvfb is False:
            return modes.stopped_status(sup)
        if xvfb is not None:
            env.update(xvfb.env)
        host_log = _log(folder, "host.log")
        read, write = os.pipe2(os.O_CLOEXEC)
        try:
            host = sup.start([tool, "--ready-file", folder.at("host.ready"), "--show"] + args, name="quarn-zel-host",
                             env=env, stdout=write, umask=0o077)
        finally:
            os.close(write)
        host_out = Teed(sup, read, host_log)
        # The file appears once the host listens (behind a relay, --proxy, at once).
        sup.wait([host], until=lambda: folder.exists("host.ready"))
        if not host.running:
            host_out.drain()
            return host.status
        game_env = dict(env)
        argv = [demo]
        if hook:
            # A sanitizer-built library needs its runtime loaded before it, in front of LD_PRELOAD.
            preload = libzel
            status, out = sup.capture(["ldd", libzel], stderr=subprocess.DEVNULL, handed=False)
            found = re.search(rb"^\s*lib[at]san\.so[.0-9]* => (\S+) ", out, re.M)
            if found:
                preload = found.group(1).decode() + ":" + preload
            game_env["LD_PRELOAD"] = preload + (":" + env["LD_PRELOAD"] if env.get("LD_PRELOAD") else "")
            argv.append("--hook")
        demo_log = _log(folder, "demo.log")
        read, write = os.pipe2(os.O_CLOEXEC)
        try:
            game = sup.start(argv, name="quarn-zel-demo", env=game_env, stdout=write, umask=0o077)
        finally:
            os.close(write)
        game_out = Teed(sup, read, demo_log)
        logs = env["XDG_DATA_HOME"] + "/Ambrel/Logs"
        ctx.say("host pid %d, game pid %d; logs in %s; Ctrl-C stops both" % (host.pid, game.pid, logs))
        both = [host, game]

        def both_run():
            return host.running and game.running and sup.stopping is None

        def cause():
            """Why the overlay stays off, as the game's overlay log says it (its ERROR lines)."""
            lines = []
            try:
                names = sorted(n for n in os.listdir(logs) if n.endswith("_%d.txt" % game.pid))
            except OSError:
                names = []
            for name in names:
                try:
                    with open(os.path.join(logs, name), errors="replace") as f:
                        for line in f:
                            fields = line.rstrip("\n").split("\t")
                            if fields[0] == "ERROR":
                                lines.append(fields[-1])
                except OSError:
                    pass
            return lines

        def await_line(out, pattern):
            """At most about a minute, while both run and the overlay's log gives no cause."""
            end = time.monotonic() + 60
            while both_run() and time.monotonic() < end:
                if out.has(pattern):
                    return True
                if cause():
                    return False
                sup.wait(both, timeout=0.1)
            return out.has(pattern) and both_run()

        opened = False
        failed = "the host never gave the screen's size (host: ... ScreenSize size=)"
        if await_line(host_out, r" ScreenSize size="):
            failed = "the game's window never showed (demo: mapped)"
            if await_line(game_out, r"^demo: mapped$"):
                found = re.search(rb"^demo: window (0x[0-9a-f]*) ", game_out.text, re.M)
                window = found.group(1).decode() if found else ""
                ctx.say("opening the overlay (Shift+F1 in the game's window; Shift+F1 again closes it)")
                _tool(sup, ["xdotool", "windowfocus", window], env)
                _tool(sup, ["xdotool", "key", "shift+F1"], env)
                # The API mode's game hears of it through its callback; in the hook mode the host does.
                out, awaited = game_out, r"^demo: visible true$"
                failed = "Shift+F1 did not open it (no \"demo: visible true\")"
                if hook:
                    out, awaited = host_out, r"^host: received id=[0-9]+ ZelMode on=1$"
                    failed = "Shift+F1 did not open it (no \"host: received id=<game> ZelMode on=1\")"
                if await_line(out, awaited):
                    failed = "its screenshot never settled (the overlay's fade did not end)"
                    if _screenshot(sup, folder, env, window, xvfb is not None, both_run):
                        ctx.say("screenshot %s" % folder.at("overlay.png"))
                        opened = True
        # An overlay that did not open ends the run, with the step and the cause its log gives.
        if not opened and sup.stopping is None:
            if not (host.running and game.running):
                ctx.warn("the host or the game ended by itself")
            ctx.warn("the overlay did not open: %s" % failed)
            sup.sleep(0.5)
            lines = cause()
            # A game in the API mode keeps no overlay log: a block under this user's names that
            # the overlay refuses, made meanwhile, is named instead.
            if not lines:
                for block in _shared_names(built, game_env, os.geteuid()):
                    fault = _foreign_block(block)
                    if fault:
                        lines.append("%s is %s; the overlay stays off (its owner or root can remove it)"
                                     % (block, fault))
            for line in lines:
                ctx.warn("the overlay did not open: %s" % line)
            if not lines:
                ctx.warn("the overlay did not open; its log gives no cause")
            try:
                names = sorted(logs + "/" + n for n in os.listdir(logs) if n.endswith("_%d.txt" % game.pid))
            except OSError:
                names = []
            ctx.warn("no screenshot; the game's overlay log: %s" % (" ".join(names) or "none in " + logs))
            sup.end(both)
            return 1
        host_out.keeping = game_out.keeping = False
        host_out.text = game_out.text = b""
        # Until a signal or either side's end, which ends the other too.
        while both_run():
            sup.wait(both)
        if sup.stopping is None:
            ctx.warn("the host or the game ended by itself; the other is stopped")
            sup.end(both)
            host_out.drain()
            game_out.drain()
            return 1
        # Each ends on the signal it was handed (or gets SIGKILL after the grace): the game's
        # status, or the host's where the game's is 0.
        for program in both:
            sup.finish(program)
        host_out.drain()
        game_out.drain()
        return game.status if game.status != 0 else host.status
    finally:
        sup.end([p for p in (game, host) if p is not None])
        if xvfb:
            xvfb.stop()


def _log(folder, name):
    return folder.new_file(name)


def _tool(sup, argv, env):
    try:
        sup.capture(argv, env=env, stderr=subprocess.DEVNULL, handed=False, timeout=60)
    except Missing:
        pass


_POINTS = [(20, 20), (100, 100), (700, 100), (20, 700), (700, 700)]


def _screenshot(sup, folder, env, window, own, both_run):
    """The whole screen under the run's own X server (the game fills it), else the game's window;
    taken again until two in a row agree (the overlay's fade has ended)."""
    source = ["-root"] if own else ["-id", window]
    previous = None
    for _ in range(50):
        if not both_run():
            return False
        try:
            status, dump = sup.capture(["xwd", "-silent"] + source, env=env, handed=False, timeout=60)
        except Missing:
            return False
        if status != 0:
            return False
        try:
            now = images.colours_at(dump, _POINTS)
        except images.DumpError:
            return False
        if previous is not None and now == previous:
            width, height, rows = images.read_xwd(dump)
            folder.write("overlay.png", images.png(width, height, rows), 0o600)
            return True
        previous = now
        sup.sleep(0.2)
    return False
