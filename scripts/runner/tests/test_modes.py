"""scripts/run's modes with stand-in programs (QUARN_RUN_BUILD_DIR, or a stand-in build that real
cmake and ninja run): what a killed, stopped or hung-up script leaves, how long it waits, what it
takes from other users, and the lines it says.

Each stand-in holds a lock on <marks>/alive.<name> while it (or what it started) runs, writes
<marks>/started.<name> (its pid) and <marks>/env.<name> (the display, key and bus it was given),
and on SIGTERM, SIGINT or SIGHUP writes the signal to <marks>/signal.<name> (and, given a display,
whether its X server was still there half a second later to <marks>/display.<name>) and ends with
7; it ends by itself with 0 once <marks>/go is there. QUARN_TEST_X=<name>: that one writes
<marks>/x.<name>, the status of an X client on the display it was given. QUARN_TEST_LISTEN=1: the
service listens on the run's socket, holding its lock; QUARN_TEST_DEAF=1: it ignores SIGTERM and SIGINT;
QUARN_TEST_ORPHANS=n: it starts n children that leave a grandchild each, ending at once;
QUARN_TEST_DAEMON=1: it leaves a daemon (double fork, a session of its own) holding the lock;
QUARN_TEST_SAY=1: it says "<name> runs" on its standard output.
"""

import fcntl
import hashlib
import json
import os
import pty
import pwd
import re
import secrets
import select
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest

# The fixtures are laid out as under umask 022, whatever the tester's (under 077 as root, user
# 4242 could not read its clone's scripts): the rows that ask for a umask set their own.
os.umask(0o022)
CLONE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
SCRIPT = CLONE + "/scripts/run"
ROOT = os.geteuid() == 0
# The bound of every wait for what the script does: a loaded machine is slow, not stuck.
BOUND = 60
LOGS = "home/.local/share/Quarnworks/Quarn app/Logs"

STAND_IN = r'''#!/usr/bin/python3
import fcntl, os, signal, socket, subprocess, sys, time
name = os.path.basename(sys.argv[0])
if "--help" in sys.argv:
    print("Version: 1.0.0")
    sys.exit(0)
marks = os.environ["QUARN_TEST_MARKS"]
alive = os.open(os.path.join(marks, "alive." + name), os.O_WRONLY | os.O_CREAT, 0o666)
fcntl.flock(alive, fcntl.LOCK_EX)
os.set_inheritable(alive, True)

def mark(kind, text):
    with open(os.path.join(marks, kind + "." + name + ".part"), "w") as f:
        f.write(text)
    os.rename(os.path.join(marks, kind + "." + name + ".part"), os.path.join(marks, kind + "." + name))

def stop(number, frame):
    mark("signal", str(number))
    if os.environ.get("DISPLAY", "").startswith(":"):
        # As a program that tidies up on its display: its X server is still there.
        time.sleep(0.5)
        x = socket.socket(socket.AF_UNIX)
        x.settimeout(5)
        try:
            x.connect("\0/tmp/.X11-unix/X" + os.environ["DISPLAY"][1:].split(".")[0])
            mark("display", "there")
        except OSError:
            mark("display", "gone")
    os._exit(7)

deaf = os.environ.get("QUARN_TEST_DEAF") == "1" and name == "QuarnBackgroundService"
for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
    signal.signal(number, signal.SIG_IGN if deaf and number != signal.SIGHUP else stop)
if name == "quarn-zel-host":
    open(sys.argv[sys.argv.index("--ready-file") + 1], "w").close()
for _ in range(int(os.environ.get("QUARN_TEST_ORPHANS", "0"))):
    if os.fork() == 0:
        if os.fork() == 0:
            time.sleep(0.2)
            os._exit(0)
        os._exit(0)
    os.wait()
if os.environ.get("QUARN_TEST_DAEMON") == "1" and os.fork() == 0:
    os.setsid()
    if os.fork() == 0:
        mark("daemon", str(os.getpid()))
        time.sleep(300)
    os._exit(0)
listener = None
if name == "QuarnBackgroundService" and os.environ.get("QUARN_TEST_LISTEN") == "1":
    path = os.environ["QUARN_MACHINE_ROOT"] + "/tmp/com.quarn.bgs.sock"
    lock = os.open(path + ".lock", os.O_WRONLY | os.O_CREAT, 0o600)
    fcntl.flock(lock, fcntl.LOCK_EX)
    if os.path.exists(path):
        os.unlink(path)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(16)
    listener.settimeout(0.05)
if os.environ.get("QUARN_TEST_X") == name:
    # Whether the display the program was given lets it in, as its X libraries find the key.
    mark("x", str(subprocess.run(["xdotool", "getdisplaygeometry"], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, timeout=60).returncode))
mark("env", "\n".join("%s=%s" % (k, os.environ.get(k, "")) for k in ("DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS")))
if name == "quarn-ipc" and "-" in sys.argv:
    mark("stdin", sys.stdin.read())
mark("started", str(os.getpid()))
if os.environ.get("QUARN_TEST_SAY") == "1":
    print(name + " runs", flush=True)
end = time.monotonic() + 300
while time.monotonic() < end and not os.path.exists(os.path.join(marks, "go")):
    if listener is not None:
        try:
            listener.accept()[0].close()
        except OSError:
            pass
    else:
        time.sleep(0.05)
'''

PROGRAMS = ("QuarnBackgroundService", "quarn-ipc", "QuarnBackgroundAgent", "QuarnLaunchHelper", "QuarnCrashReporter",
            "quarn-zel-host", "quarn-zel-demo")


# A stand-in build for real cmake and ninja: each target of the run's programs writes the stand-in
# (QUARN_TEST_STAND_IN at the configure) into bin/ under the build's umask, as a linker does, after
# its "compile", which says its name, or
# which QUARN_TEST_COMPILER is (a stand-in named cc1plus, running until it is ended); with
# QUARN_TEST_CONSOLE at the configure, that runs in ninja's console pool, writing straight to the
# build's output.
PRESETS = """{"version": 6,
 "configurePresets": [{"name": "release", "generator": "Ninja", "binaryDir": "${sourceDir}/build/release"}],
 "buildPresets": [{"name": "release", "configurePreset": "release"}]}
"""
LISTS = """cmake_minimum_required(VERSION 3.25)
project(stand_ins NONE)
set(programs QuarnBackgroundService quarn-ipc QuarnBackgroundAgent QuarnLaunchHelper)
set(targets quarn_background_service quarn_ipc quarn_background_agent quarn_launch_helper)
if(DEFINED ENV{QUARN_TEST_COMPILER})
  set(compile "$ENV{QUARN_TEST_COMPILER}")
else()
  set(compile "${CMAKE_COMMAND}" -E echo)
endif()
if(DEFINED ENV{QUARN_TEST_CONSOLE})
  set(console USES_TERMINAL)
endif()
foreach(program target IN ZIP_LISTS programs targets)
  add_custom_command(OUTPUT "${CMAKE_BINARY_DIR}/bin/${program}"
                     COMMAND ${compile} "compiling ${program}"
                     COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_BINARY_DIR}/bin"
                     COMMAND sh -c "cat \\"$1\\" >\\"$2\\" && chmod +x \\"$2\\"" sh "$ENV{QUARN_TEST_STAND_IN}"
                             "${CMAKE_BINARY_DIR}/bin/${program}"
                     VERBATIM ${console})
  add_custom_target(${target} DEPENDS "${CMAKE_BINARY_DIR}/bin/${program}")
endforeach()
"""

# The shell of a terminal (a pty of its own, `stty tostop`), as an interactive shell is: it runs
# the command as its foreground job, in a process group of its own, reports on a pipe when the
# job stops or ends, and puts a stopped job back in the foreground ("fg") when told on another.
TERMINAL_SHELL = r'''
import fcntl, os, signal, sys, termios
report, orders = int(sys.argv[1]), int(sys.argv[2])
fcntl.ioctl(0, termios.TIOCSCTTY, 0)
attributes = termios.tcgetattr(0)
attributes[3] |= termios.TOSTOP
termios.tcsetattr(0, termios.TCSANOW, attributes)
JOBS = (signal.SIGTTOU, signal.SIGTTIN, signal.SIGTSTP, signal.SIGINT, signal.SIGQUIT)
for number in JOBS:
    signal.signal(number, signal.SIG_IGN)
job = os.fork()
if job == 0:
    os.setpgid(0, 0)
    os.tcsetpgrp(0, os.getpid())
    for number in JOBS:
        signal.signal(number, signal.SIG_DFL)
    os.close(report)
    os.close(orders)
    os.execv(sys.argv[3], sys.argv[3:])
try:
    os.setpgid(job, job)
except OSError:
    pass
os.tcsetpgrp(0, job)
while True:
    _, status = os.waitpid(job, os.WUNTRACED)
    if os.WIFSTOPPED(status):
        os.tcsetpgrp(0, os.getpgrp())
        os.write(report, b"stopped\n")
        if os.read(orders, 3) != b"fg\n":
            break
        os.tcsetpgrp(0, job)
        os.killpg(job, signal.SIGCONT)
    else:
        code = os.WEXITSTATUS(status) if os.WIFEXITED(status) else 128 + os.WTERMSIG(status)
        os.write(report, b"ended %d\n" % code)
        break
'''


# A mode run in a process of its own, whose first find_build removes the run folder it decided (as
# a refused start beside it that had made it does); the next refuses. Prints the status, the
# calls and the lines said.
REMOVED_UNDER = r"""
import json, shutil, sys
sys.path.insert(0, sys.argv[1])
import build, modes, overlay, runfolder, terminal
from folders import Refused
mode, clone, built = sys.argv[2:5]
lines, calls = [], []
terminal.say = terminal.warn = lines.append
overlay._shared_names = lambda *args: ()

def find_build(*args, **kwargs):
    calls.append(1)
    if len(calls) > 1:
        raise Refused("taken anew")
    for run in runfolder.started:
        shutil.rmtree(run.path)
    return built

build.find_build = find_build
status = modes.main([mode], clone)
print(json.dumps({"status": status, "calls": len(calls), "lines": lines}))
"""

# A mode run in a process of its own whose find_build writes <marks>/decided.<mode>, then waits for
# <marks>/go.<mode> and refuses: a start refused late, beside others. Prints the status and the
# lines said.
REFUSED_LATE = r"""
import json, os, sys, time
sys.path.insert(0, sys.argv[1])
import build, modes, terminal
from folders import Refused
mode, clone, marks = sys.argv[2:5]
lines = []
terminal.say = terminal.warn = lines.append

def find_build(*args, **kwargs):
    open(marks + "/decided." + mode, "w").close()
    end = time.monotonic() + 60
    while not os.path.exists(marks + "/go." + mode) and time.monotonic() < end:
        time.sleep(0.02)
    raise Refused("refused at last")

build.find_build = find_build
status = modes.main([] if mode == "service" else [mode], clone)
print(json.dumps({"status": status, "lines": lines}))
"""

# A start in a process of its own, held at one step until the test lets it on (marks: a folder of
# the test's, every user's to write). "refused": it decides its run folder (here a stand-in and its
# record), writes <marks>/decided, waits for <marks>/go.refused and refuses; as it removes what it
# made, it writes <marks>/removing before its first folder and waits for <marks>/go.removing.
# "taker": the first time it would make a name in its stand-in it writes <marks>/taken and waits
# for <marks>/go.taken; then it serves as scripts/run does. Prints the status.
HELD_START = r"""
import json, os, sys, time
sys.path.insert(0, sys.argv[1])
import build, modes, runfolder
from folders import Refused
role, clone, marks = sys.argv[2:5]

def held(mark, go):
    if os.path.exists(marks + "/" + mark):
        return
    open(marks + "/" + mark, "w").close()
    end = time.monotonic() + 60
    while not os.path.exists(marks + "/" + go) and time.monotonic() < end:
        time.sleep(0.02)

if role == "refused":
    def find_build(*args, **kwargs):
        held("decided", "go.refused")
        raise Refused("refused at last")

    rmdir = os.rmdir

    def held_rmdir(*args, **kwargs):
        held("removing", "go.removing")
        return rmdir(*args, **kwargs)

    build.find_build = find_build
    os.rmdir = held_rmdir
else:
    guard = runfolder.Run._guard

    def held_guard(self, make):
        held("taken", "go.taken")
        return guard(self, make)

    runfolder.Run._guard = held_guard
print(json.dumps({"status": modes.main([], clone)}), flush=True)
"""


def walkthrough():
    """The walkthrough's lines up to its start, as apps/backgroundService/README.md gives them (its
    code block's indent taken off)."""
    with open(CLONE + "/apps/backgroundService/README.md") as f:
        lines = f.read().splitlines()
    first = lines.index("    # terminal 1")
    return "\n".join(line[4:] for line in lines[first:lines.index("    scripts/run", first)]) + "\n"


def as_user(uid):
    return [] if uid is None else ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups"]


def eventually(condition, bound=BOUND, step=0.05):
    end = time.monotonic() + bound
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(step)
    return condition()


def alive(marks):
    """The stand-ins whose lock is held: they, or what they started, still run."""
    held = []
    for name in sorted(os.listdir(marks)):
        if name.startswith("alive."):
            fd = os.open(os.path.join(marks, name), os.O_RDONLY | os.O_CLOEXEC)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                held.append(name[len("alive."):])
            finally:
                os.close(fd)
    return held


def with_word(word):
    """The processes whose environment holds the word: what the script started, its X server and
    bus among them."""
    found = []
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                with open("/proc/%s/environ" % pid, "rb") as f:
                    if (word + "\0").encode() in f.read():
                        found.append(int(pid))
            except OSError:
                pass
    return found


def state(pid):
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def worker_of(front):
    """The worker of a script's front: its child that is a fork of it (the front itself when it
    has none)."""
    with open("/proc/%d/cmdline" % front, "rb") as f:
        command = f.read()
    for task in os.listdir("/proc/%d/task" % front):
        with open("/proc/%d/task/%s/children" % (front, task)) as listing:
            for child in listing.read().split():
                try:
                    with open("/proc/%s/cmdline" % child, "rb") as f:
                        if f.read() == command:
                            return int(child)
                except OSError:
                    pass
    return front


def named(pids, name):
    found = []
    for pid in pids:
        try:
            with open("/proc/%d/comm" % pid) as f:
                if f.read().strip() == name:
                    found.append(pid)
        except OSError:
            pass
    return found


def zombies_of(pid):
    count = 0
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if fields[0] == "Z" and int(fields[1]) == pid:
                count += 1
    return count


class Run:
    """One start of scripts/run, its output in a file."""

    def __init__(self, case, args, env=None, uid=None, script=SCRIPT, stdout=None, marks=None, cwd=None):
        self.case = case
        self.marks = marks or case.marks
        self.out = tempfile.mktemp(dir=case.dir)  # in the test's own folder
        full = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": case.home, "QUARN_TEST_MARKS": self.marks,
                "QUARN_RUN_BUILD_DIR": case.build, "QUARN_RUN_DIR": case.run}
        full.update(env or {})
        full = {k: v for k, v in full.items() if v is not None}
        if uid is not None and script == SCRIPT:
            # The clone may lie in a folder of the tester's alone (0700): another user runs a copy.
            script = case.readable_script()
        with open(self.out, "wb") as out:
            self.process = subprocess.Popen(as_user(uid) + [script] + list(args), env=full, stdin=subprocess.DEVNULL,
                                            stdout=out if stdout is None else stdout, stderr=out, process_group=0,
                                            cwd=cwd)
        case.addCleanup(self.kill)

    def said(self):
        with open(self.out, errors="replace") as f:
            return f.read()

    def started(self, name):
        return os.path.exists(os.path.join(self.marks, "started." + name))

    def await_start(self, name, line=None):
        ok = eventually(lambda: (self.started(name) and (line is None or line in self.said()))
                        or self.process.poll() is not None)
        self.case.assertTrue(self.started(name) and (line is None or line in self.said()),
                             "awaited the start of %s%s\n%s" % (name, " and \"%s\"" % line if line else "", self.said()))
        self.case.assertTrue(ok)

    def status(self, bound=BOUND):
        try:
            self.process.wait(bound)
        except subprocess.TimeoutExpired:
            self.case.fail("scripts/run did not end within %d s\n%s" % (bound, self.said()))
        return self.process.returncode if self.process.returncode >= 0 else 128 - self.process.returncode

    def kill(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()


class Terminal:
    """A terminal (a pty) with `stty tostop`, whose shell runs argv as its foreground job: what it
    shows, what the shell reports of the job, and keys typed at it."""

    def __init__(self, case, argv, env):
        self.master, slave = pty.openpty()
        self.report, report = os.pipe()
        orders, self.orders = os.pipe()
        self.shell = subprocess.Popen([sys.executable, "-c", TERMINAL_SHELL, str(report), str(orders)] + argv,
                                      stdin=slave, stdout=slave, stderr=slave, env=env, start_new_session=True,
                                      pass_fds=(report, orders))
        for fd in (slave, report, orders):
            os.close(fd)
        for fd in (self.master, self.report):
            os.set_blocking(fd, False)
        self.shown = b""
        self.reported = b""
        case.addCleanup(self.close)

    @staticmethod
    def _drain(fd):
        data = b""
        while True:
            try:
                chunk = os.read(fd, 65536)
            except (BlockingIOError, OSError):
                return data
            if not chunk:
                return data
            data += chunk

    def said(self):
        self.shown += self._drain(self.master)
        return self.shown.decode(errors="replace")

    def reports(self):
        self.reported += self._drain(self.report)
        return self.reported.decode().splitlines()

    def type(self, keys):
        os.write(self.master, keys)

    def fg(self):
        os.write(self.orders, b"fg\n")

    def close(self):
        if self.shell.poll() is None:
            self.shell.kill()
        self.shell.wait()
        for fd in (self.master, self.report, self.orders):
            os.close(fd)


class Modes(unittest.TestCase):
    uid = None  # the test's own user runs the script

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quarn-run-modes-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        os.chmod(self.dir, 0o755)
        self.build = self.dir + "/b"
        os.makedirs(self.build + "/bin")
        for name in PROGRAMS:
            with open(self.build + "/bin/" + name, "w") as f:
                f.write(STAND_IN)
            os.chmod(self.build + "/bin/" + name, 0o755)
        for name in ("QuarnCrashReporter_res.rcc", "libZel.so"):
            open(self.build + "/bin/" + name, "w").close()
        self.home = self.dir
        self.marks = self.new_marks()
        # Short: the agent's socket lies deep in it.
        self.run = self.dir + "/r"
        self.addCleanup(self.end_what_is_left)

    def readable_script(self):
        """scripts/ copied into the test's own folder, which every user may enter and read."""
        clone = self.dir + "/readable"
        if not os.path.isdir(clone + "/scripts"):
            shutil.copytree(CLONE + "/scripts", clone + "/scripts", ignore=shutil.ignore_patterns("__pycache__"))
            for top, folders, files in os.walk(clone):
                os.chmod(top, 0o755)
                for name in files:
                    path = os.path.join(top, name)
                    os.chmod(path, 0o755 if os.stat(path).st_mode & 0o100 else 0o644)
        return clone + "/scripts/run"

    def new_marks(self):
        marks = tempfile.mkdtemp(dir=self.dir, prefix="m")
        os.chmod(marks, 0o777)
        return marks

    def end_what_is_left(self):
        for marks in [os.path.join(self.dir, m) for m in os.listdir(self.dir) if m.startswith("m")]:
            for pid in with_word("QUARN_TEST_MARKS=" + marks):
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass

    def nothing_left(self, marks=None, bound=10):
        marks = marks or self.marks
        eventually(lambda: not alive(marks) and not with_word("QUARN_TEST_MARKS=" + marks), bound)
        self.assertEqual(alive(marks), [], "stand-ins still running")
        self.assertEqual(with_word("QUARN_TEST_MARKS=" + marks), [], "processes of the run still running")

    def need(self, *tools):
        for tool in tools:
            if shutil.which(tool) is None:
                self.skipTest("needs %s" % tool)

    NO_DISPLAY = {"DISPLAY": None, "WAYLAND_DISPLAY": None, "DBUS_SESSION_BUS_ADDRESS": None, "XDG_RUNTIME_DIR": None}
    MODES = (([], "QuarnBackgroundService", True), (["agent"], "QuarnBackgroundAgent", False),
             (["helper", "-noclient"], "QuarnLaunchHelper", True), (["crash-reporter"], "QuarnCrashReporter", False),
             (["overlay"], "quarn-zel-demo", False))

    def test_a_killed_script_leaves_nothing_running_and_the_next_run_starts(self):
        self.need("Xvfb", "xdotool")
        if ROOT:
            # Where user 65534 cannot reach the build, the run links its programs for the run.
            shut = self.dir + "/shut"
            os.mkdir(shut, 0o700)
            shutil.move(self.build, shut + "/b")
            self.build = shut + "/b"
        # What the run makes for itself: the programs' links, its X servers' keys, the helpers' own
        # folders and its records.
        mine = ("bin", "agent-bin", "Xauthority", "run.pid", "run.bin", "agent.pid", "bin.placed", "agent-bin.placed")

        def made():
            return [os.path.join(top, name) for top, folders, files in os.walk(self.run) for name in folders + files
                    if name in mine or name.startswith(("helper.", "xvfb."))]

        for args, program, listens in self.MODES:
            # SIGKILL to the front alone (kill -9 of its pid), or to the worker too (pkill -9 -f
            # scripts/run), which the front then follows.
            for killed in ("the front", "the worker"):
                with self.subTest(args[0] if args else "service", killed=killed):
                    self.marks = self.new_marks()
                    env = dict(self.NO_DISPLAY, QUARN_TEST_LISTEN="1" if listens else "0")
                    first = Run(self, args, env)
                    first.await_start(program)
                    if killed == "the worker":
                        os.kill(worker_of(first.process.pid), signal.SIGKILL)
                    first.process.send_signal(signal.SIGKILL)
                    self.assertEqual(first.status(), 137)
                    self.nothing_left()
                    with open(self.marks + "/signal." + program) as got:
                        self.assertEqual(got.read(), str(int(signal.SIGTERM)), first.said())
                    left = made()
                    if killed == "the front":
                        # It ended as on SIGTERM, while its display was still there; what the run
                        # made for itself went with it.
                        with open(self.marks + "/env." + program) as given:
                            if "DISPLAY=:" in given.read():
                                with open(self.marks + "/display." + program) as seen:
                                    self.assertEqual(seen.read(), "there", first.said())
                        self.assertEqual(left, [], first.said())
                    self.marks = self.new_marks()
                    second = Run(self, args, env)
                    second.await_start(program)
                    second.process.send_signal(signal.SIGTERM)
                    self.assertEqual(second.status(), 7, second.said())
                    self.nothing_left()
                    # What the killed run left, the next one removed, in one line naming it.
                    lines = [line for line in second.said().splitlines() if "removed what a killed run left: " in line]
                    self.assertEqual(len(lines), 1 if left else 0, second.said())
                    named = lines[0].split("removed what a killed run left: ", 1)[1].split(", ") if left else []
                    # Each named but the records of where the programs were placed.
                    for path in [p for p in left if not p.endswith(".placed")]:
                        self.assertTrue(any(path == top or path.startswith(top + "/") for top in named),
                                        "%s is not named\n%s" % (path, second.said()))
                    self.assertEqual(made(), [], second.said())

    def clone_with_build(self):
        """A clone of the scripts with the stand-in build (a compile stand-in in <dir>/tools), whose
        install-deps installs nothing and writes <marks>/install-deps: whether it ran in the
        terminal's foreground (its process group the terminal's); the environment its runs need."""
        clone = self.dir + "/clone"
        shutil.copytree(CLONE + "/scripts", clone + "/scripts", ignore=shutil.ignore_patterns("__pycache__"))
        # After the command's name: state, parent, process group, session, terminal, its group.
        deps = ("#!/bin/sh\nset -- $(sed 's/.*) //' /proc/$$/stat)\n"
                "if [ \"$3\" = \"$6\" ]; then where=foreground; else where=background; fi\n"
                "echo $where >\"$QUARN_TEST_MARKS/install-deps\"\n")
        for name, text, mode in (("scripts/install-deps", deps, 0o755),
                                 ("CMakePresets.json", PRESETS, 0o644), ("CMakeLists.txt", LISTS, 0o644)):
            with open(clone + "/" + name, "w") as f:
                f.write(text)
            os.chmod(clone + "/" + name, mode)
        os.makedirs(self.dir + "/tools")
        for path in (self.dir + "/stand-in", self.dir + "/tools/cc1plus"):
            with open(path, "w") as f:
                f.write(STAND_IN)
            os.chmod(path, 0o755)
        return clone, {"QUARN_RUN_BUILD_DIR": None, "QUARN_TEST_STAND_IN": self.dir + "/stand-in"}

    def test_in_a_terminal_with_tostop_the_build_and_the_program_write_and_ctrl_z_fg_and_ctrl_c_work(self):
        self.need("cmake", "ninja")
        clone, env = self.clone_with_build()
        full = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home, "TERM": "xterm",
                "QUARN_TEST_MARKS": self.marks, "QUARN_RUN_DIR": self.run, "QUARN_TEST_SAY": "1",
                "QUARN_TEST_STAND_IN": env["QUARN_TEST_STAND_IN"]}
        terminal = Terminal(self, [clone + "/scripts/run", "agent"], full)

        def run_states():
            return " ".join("%s:%s" % (pid, state(pid)) for pid in with_word("QUARN_TEST_MARKS=" + self.marks)
                            if os.path.exists("/proc/%d" % pid))

        agent = self.marks + "/started.QuarnBackgroundAgent"
        eventually(lambda: (os.path.exists(agent) and "QuarnBackgroundAgent runs" in terminal.said())
                   or terminal.reports())
        said = terminal.said()
        self.assertTrue(os.path.exists(agent) and "QuarnBackgroundAgent runs" in said,
                        "awaited the build and the agent in the terminal (processes of the run: %s)\n%s"
                        % (run_states(), said))
        for line in ("-- Build files have been written to: %s/build/release" % clone, "compiling QuarnBackgroundAgent"):
            self.assertIn(line, said)
        # Where sudo could ask for a password.
        with open(self.marks + "/install-deps") as f:
            self.assertEqual(f.read(), "foreground\n")
        with open(agent) as f:
            pid = int(f.read())
        # Ctrl-Z stops the agent and the script, whose shell then has the terminal; fg resumes them.
        terminal.type(b"\x1a")
        self.assertTrue(eventually(lambda: terminal.reports() == ["stopped"] and state(pid) == "T", 20),
                        "awaited the stop of the job and the agent: %s, %s" % (terminal.reports(), run_states()))
        terminal.fg()
        self.assertTrue(eventually(lambda: state(pid) != "T", 20), "awaited the agent's continuation: " + run_states())
        terminal.type(b"\x03")
        self.assertTrue(eventually(lambda: len(terminal.reports()) == 2), "awaited the job's end: %s\n%s"
                        % (terminal.reports(), terminal.said()))
        self.assertEqual(terminal.reports()[1], "ended 7", terminal.said())
        with open(self.marks + "/signal.QuarnBackgroundAgent") as got:
            self.assertEqual(got.read(), str(int(signal.SIGINT)))
        self.nothing_left()

    def test_in_a_terminal_with_tostop_the_probes_quarn_ipc_writes_and_ends_on_ctrl_c(self):
        # quarn-ipc takes the place of the script's worker, outside the terminal's foreground; on
        # Ctrl-C one line says how it ended, whether it ended by the signal or by its own status.
        service = Run(self, [], {"QUARN_TEST_LISTEN": "1"})
        service.await_start("QuarnBackgroundService", "listens on ")
        for mode, deaf, status in (("probe", False, 7), ("client", False, 7), ("client", True, 130)):
            with self.subTest(mode, ends_by_the_signal=deaf):
                marks = self.new_marks()
                with open(self.build + "/bin/quarn-ipc", "w") as f:
                    f.write(STAND_IN.replace("signal.signal(number, ", "signal.signal(number, signal.SIG_DFL if "
                                                                       "number == signal.SIGINT else ")
                            if deaf else STAND_IN)
                terminal = Terminal(self, [SCRIPT, mode], {
                    "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home, "QUARN_TEST_MARKS": marks,
                    "QUARN_RUN_DIR": self.run, "QUARN_RUN_BUILD_DIR": self.build, "QUARN_TEST_SAY": "1"})
                self.assertTrue(eventually(lambda: "quarn-ipc runs" in terminal.said() or terminal.reports()),
                                "awaited quarn-ipc in the terminal: %s\n%s" % (terminal.reports(), terminal.said()))
                terminal.type(b"\x03")
                self.assertTrue(eventually(lambda: terminal.reports()), "awaited the probe's end\n" + terminal.said())
                self.assertEqual(terminal.reports(), ["ended %d" % status], terminal.said())
                # After the terminal's echo of the key.
                ended = [line.replace("^C", "") for line in terminal.said().splitlines() if "SIGINT" in line]
                self.assertEqual(ended, ["scripts/run %s: quarn-ipc ended with status %d on SIGINT" % (mode, status)],
                                 terminal.said())
        service.process.send_signal(signal.SIGTERM)
        self.assertEqual(service.status(), 7, service.said())
        self.nothing_left()

    def test_the_walkthroughs_sign_in_puts_the_access_token_on_no_command_line(self):
        # Terminal 2 of apps/backgroundService/README.md as written (from a file, as a shell reads
        # what is typed), beside terminal 1's service: quarn-ipc gets the sign-in, and no process
        # shows the access token in its command line.
        service = Run(self, [], {"QUARN_TEST_LISTEN": "1"})
        service.await_start("QuarnBackgroundService", "listens on ")
        with open(CLONE + "/apps/backgroundService/README.md") as f:
            lines = f.read().splitlines()
        first = next(i for i, line in enumerate(lines) if line.startswith("    # terminal 2"))
        last = next(i for i, line in enumerate(lines) if line.startswith("    # terminal 3"))
        token = "tok" + secrets.token_hex(16)
        typed = self.dir + "/terminal-2"
        with open(typed, "w") as f:
            f.write("\n".join(line[4:] for line in lines[first:last]).replace("<access token>", token) + "\n")
        client = Run(self, [typed], script="sh", cwd=CLONE)
        client.await_start("quarn-ipc", "registering as the desktop client's stand-in")
        shown = []
        for pid in os.listdir("/proc"):
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    if token.encode() in f.read():
                        shown.append(pid)
            except OSError:
                pass
        self.assertEqual(shown, [], "processes whose command line holds the token")
        with open(self.marks + "/stdin.quarn-ipc") as f:
            self.assertEqual(json.loads(f.read())["authInfo"]["accessToken"], token)
        open(self.marks + "/go", "w").close()
        self.assertEqual(client.status(), 0, client.said())
        self.assertEqual(service.status(), 0, service.said())
        self.nothing_left()

    def test_an_agent_that_ends_by_itself_says_why_as_its_log_gives_it(self):
        logs = self.run + "/" + LOGS
        for logged, why in (("waiting for connection time exceeded, shutting down",
                             ": no service connected to it within its wait (app.waitForConnectionSeconds, 120 s by "
                             "default)"),
                            ("disconnected, shutting down", ": its service disconnected"), ("", "")):
            with self.subTest(logged):
                with open(self.build + "/bin/QuarnBackgroundAgent", "w") as f:
                    f.write("#!/bin/sh\n[ \"$1\" = --help ] && echo 'Version: 1.0.0' && exit 0\n"
                            "mkdir -p \"$HOME/.local/share/Quarnworks/Quarn app/Logs\"\n"
                            "echo 'INFO %s' >>\"$HOME/.local/share/Quarnworks/Quarn app/Logs/QuarnBackgroundAgent.log\"\n"
                            "exit 3\n" % logged)
                run = Run(self, ["agent"], self.NO_DISPLAY)
                self.assertEqual(run.status(), 3, run.said())
                self.assertEqual(run.said().splitlines()[-1], "scripts/run agent: QuarnBackgroundAgent ended with "
                                 "status 3%s (its log: %s/QuarnBackgroundAgent.log)" % (why, logs))

    def test_a_script_killed_while_it_builds_leaves_no_compile_and_the_next_run_builds(self):
        self.need("cmake", "ninja")
        clone, env = self.clone_with_build()
        first = Run(self, ["agent"], dict(env, QUARN_TEST_COMPILER=self.dir + "/tools/cc1plus"),
                    script=clone + "/scripts/run")
        first.await_start("cc1plus")
        first.process.send_signal(signal.SIGKILL)
        self.assertEqual(first.status(), 137)
        # ninja and its compiles among them.
        self.nothing_left()
        self.marks = self.new_marks()
        # Its compiles now end at once, and so does the agent.
        open(self.marks + "/go", "w").close()
        second = Run(self, ["agent"], env, script=clone + "/scripts/run")
        self.assertEqual(second.status(), 0, second.said())
        self.assertTrue(second.started("QuarnBackgroundAgent"), second.said())
        self.assertNotIn("ninja: warning", second.said())
        self.nothing_left()

    def test_a_signal_during_install_deps_ends_what_it_runs(self):
        clone = self.dir + "/clone"
        shutil.copytree(CLONE + "/scripts", clone + "/scripts", ignore=shutil.ignore_patterns("__pycache__"))
        # What install-deps runs: every package missing, apt-get a command that stays (as one that
        # waits for dpkg's lock), sudo the command itself.
        tools = self.dir + "/deps-tools"
        os.mkdir(tools)
        for name, text in (("dpkg-query", "exit 0"), ("debconf-set-selections", "cat >/dev/null"),
                           ("apt-get", 'echo $$ >"$QUARN_TEST_MARKS/apt-get.part"\n'
                                       'mv "$QUARN_TEST_MARKS/apt-get.part" "$QUARN_TEST_MARKS/apt-get"\nexec sleep 300'),
                           ("sudo", 'exec "$@"')):
            with open(tools + "/" + name, "w") as f:
                f.write("#!/bin/sh\n%s\n" % text)
            os.chmod(tools + "/" + name, 0o755)
        env = {"QUARN_RUN_BUILD_DIR": None, "PATH": tools + ":" + os.environ.get("PATH", "/usr/bin:/bin")}
        handed = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)
        entries = [("the runner", [], clone + "/scripts/run", handed + (signal.SIGKILL,))]
        hidden = "mount --bind /dev/null /usr/bin/python3 && exec \"$@\""
        hiding = ["unshare", "--mount", "--propagation", "private", "sh", "-c", hidden, "sh"]
        if ROOT and shutil.which("unshare"):
            entries.append(("the shell entry without Python", hiding[1:] + [clone + "/scripts/run"], "unshare", handed))
            # A CI job's shell, which starts the entry in its background (in its own process group)
            # and later signals the entry's pid.
            caller = ('"$@" & entry=$!\ni=0\n'
                      'while [ ! -e "$QUARN_TEST_MARKS/now" ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i + 1)); done\n'
                      'kill -s TERM $entry\nwait $entry\necho "the caller runs on after $?"\n')
            entries.append(("the shell entry without Python, beside its caller",
                            ["-c", caller, "sh"] + hiding + [clone + "/scripts/run"], "sh", (None,)))

        def child():
            # apt-get's place, as long as it runs (not the caller's own sleeps).
            try:
                with open(self.marks + "/apt-get") as f:
                    pid = int(f.read())
            except (OSError, ValueError):
                return []
            return named([p for p in with_word("QUARN_TEST_MARKS=" + self.marks) if p == pid], "sleep")

        for entry, args, script, numbers in entries:
            for number in numbers:
                with self.subTest(entry=entry, signal=signal.Signals(number).name if number else "SIGTERM"):
                    self.marks = self.new_marks()
                    run = Run(self, args, env, script=script)
                    eventually(lambda: child() or run.process.poll() is not None)
                    self.assertTrue(child(), "awaited install-deps' child\n" + run.said())
                    if number is not None:
                        run.process.send_signal(number)
                    else:
                        open(self.marks + "/now", "w").close()
                    self.assertTrue(eventually(lambda: not child(), 15), "install-deps' child still runs 15 s after "
                                    "the signal\n" + run.said())
                    if number is None:
                        self.assertEqual(run.status(), 0, run.said())
                        self.assertIn("the caller runs on after 143\n", run.said())
                    else:
                        self.assertEqual(run.status(), 128 + number, run.said())
                    self.nothing_left()

    def test_the_runs_lock_stays_the_scripts_and_names_only_its_own_service(self):
        # A service that starts a program keeping its descriptors (as a launcher's child does):
        # killed with the script, it leaves that program; the next run starts all the same.
        with open(self.build + "/bin/QuarnBackgroundService", "w") as f:
            f.write("#!/usr/bin/python3\nimport os, subprocess, sys, time\n"
                    "if '--help' in sys.argv: print('Version: 1.0.0'); sys.exit(0)\n"
                    "marks = os.environ['QUARN_TEST_MARKS']\n"
                    "child = subprocess.Popen(['sleep', '120'], close_fds=False, start_new_session=True)\n"
                    "open(marks + '/child', 'w').write(str(child.pid))\n"
                    "open(marks + '/started.QuarnBackgroundService', 'w').write(str(os.getpid()))\n"
                    "while not os.path.exists(marks + '/go'): time.sleep(0.05)\n")
        first = Run(self, [])
        first.await_start("QuarnBackgroundService")
        with open(self.marks + "/child") as f:
            child = int(f.read())
        self.addCleanup(lambda: os.kill(child, signal.SIGKILL) if os.path.exists("/proc/%d" % child) else None)
        first.process.send_signal(signal.SIGKILL)
        first.status()
        os.unlink(self.marks + "/started.QuarnBackgroundService")
        second = Run(self, [])
        second.await_start("QuarnBackgroundService")
        self.assertNotIn("already runs", second.said())
        open(self.marks + "/go", "w").close()
        self.assertEqual(second.status(), 0, second.said())

    def test_output_that_cannot_be_written_is_a_hang_up(self):
        self.need("Xvfb", "xdotool")
        # Closed once the program runs, as `| head -N` closes it: the script's next line fails.
        for args, program, lines in (([], "QuarnBackgroundService", 1), (["overlay"], "quarn-zel-demo", 2)):
            with self.subTest(args[0] if args else "service"):
                self.marks = self.new_marks()
                read, write = os.pipe()
                try:
                    run = Run(self, args, dict(self.NO_DISPLAY, QUARN_TEST_LISTEN="1"), stdout=write)
                finally:
                    os.close(write)
                with os.fdopen(read, "rb") as head:
                    for _ in range(lines):
                        head.readline()
                status = run.status()
                said = run.said()
                self.assertNotIn("Traceback", said)
                # The program's own: its handler's, or SIGHUP's where it came before the handler.
                self.assertIn(status, (7, 128 + signal.SIGHUP), said)
                if status == 7:
                    with open(os.path.join(self.marks, "signal." + program)) as got:
                        self.assertEqual(got.read(), str(int(signal.SIGHUP)))
                self.nothing_left()
                keys = [os.path.join(d, f) for d, _, fs in os.walk(self.run) for f in fs if f == "Xauthority"]
                self.assertEqual(keys, [])

    def test_output_closed_while_the_build_writes_is_a_hang_up_in_one_line(self):
        # scripts/run | head -2: the reader leaves while the build runs, its compile writing
        # nothing more, or writing on through the script. The build gets SIGHUP, not a write that
        # fails, and the one line the run ends with goes to the standard error.
        self.need("cmake", "ninja")
        writer = ("#!/usr/bin/python3\nimport fcntl, os, signal, sys, time\n"
                  "for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):\n"
                  "    signal.signal(number, lambda *_: os._exit(7))\n"
                  "marks = os.environ['QUARN_TEST_MARKS']\n"
                  "alive = os.open(marks + '/alive.cc1plus', os.O_WRONLY | os.O_CREAT, 0o666)\n"
                  "fcntl.flock(alive, fcntl.LOCK_EX)\n"
                  "open(marks + '/started.cc1plus', 'w').write(str(os.getpid()))\n"
                  "end = time.monotonic() + 300\n"
                  "while time.monotonic() < end:\n"
                  "    print('compiling on', flush=True)\n")
        for what in ("writes nothing more", "writes on"):
            with self.subTest(what):
                self.marks = self.new_marks()
                shutil.rmtree(self.dir + "/clone", True)
                shutil.rmtree(self.dir + "/tools", True)
                clone, env = self.clone_with_build()
                if what == "writes on":
                    with open(self.dir + "/tools/cc1plus", "w") as f:
                        f.write(writer)
                    env = dict(env, QUARN_TEST_CONSOLE="1")
                read, write = os.pipe()
                try:
                    run = Run(self, [], dict(env, QUARN_TEST_COMPILER=self.dir + "/tools/cc1plus"), stdout=write,
                              script=clone + "/scripts/run")
                finally:
                    os.close(write)
                with os.fdopen(read, "rb") as head:
                    # Left once the compile runs (and, writing on, has come through).
                    shown = b""
                    while what == "writes on" and b"compiling on\n" not in shown:
                        line = head.readline()
                        self.assertTrue(line, shown)
                        shown += line
                    self.assertTrue(eventually(lambda: run.started("cc1plus") or run.process.poll() is not None))
                    self.assertTrue(run.started("cc1plus"), run.said())
                self.assertEqual(run.status(), 129, run.said())
                self.assertEqual(run.said(), "scripts/run: ended on SIGHUP (status 129)\n")
                self.nothing_left()

    def test_a_program_deaf_to_the_signal_gets_sigkill_after_a_grace_and_its_status_is_the_runs(self):
        run = Run(self, [], {"QUARN_TEST_LISTEN": "1", "QUARN_TEST_DEAF": "1"})
        run.await_start("QuarnBackgroundService", "listens on ")
        run.process.send_signal(signal.SIGTERM)
        self.assertEqual(run.status(), 137, run.said())
        self.assertIn("did not end within 10 s of SIGTERM: ending it with SIGKILL", run.said())
        self.nothing_left()

    def test_ctrl_c_ends_each_mode_with_a_signals_status_or_its_programs_and_one_line(self):
        # (the mode, the program awaited, the service listens, the status: the signal's where the
        # mode's own program had not started, else that program's own)
        cases = [(["helper", "-noclient"], "QuarnBackgroundService", "0", 130),
                 ([], "QuarnBackgroundService", "1", 7), (["agent"], "QuarnBackgroundAgent", "0", 7)]
        for args, program, listens, status in cases:
            with self.subTest(args[0] if args else "service", awaited=program):
                self.marks = self.new_marks()
                run = Run(self, args, dict(self.NO_DISPLAY, QUARN_TEST_LISTEN=listens))
                run.await_start(program)
                run.process.send_signal(signal.SIGINT)
                self.assertEqual(run.status(), status, run.said())
                said = run.said()
                ended = [line for line in said.splitlines() if "SIGINT" in line]
                self.assertEqual(len(ended), 1, said)
                self.assertIn("(status %d)" % status, ended[0])
                self.assertFalse(os.path.exists(self.marks + "/started.QuarnLaunchHelper"), said)
                self.nothing_left()

    def test_what_a_program_leaves_is_reaped_as_it_ends_and_ended_with_the_mode(self):
        run = Run(self, ["agent"], {"QUARN_TEST_ORPHANS": "50", "QUARN_TEST_DAEMON": "1"})
        run.await_start("QuarnBackgroundAgent")
        # Each orphan ends 0.2 s after its start; the script's worker reaps them.
        worker = worker_of(run.process.pid)
        self.assertTrue(eventually(lambda: zombies_of(worker) == 0, 20),
                        "awaited the reaping of the agent's orphans: %d zombies" % zombies_of(worker))
        self.assertTrue(os.path.exists(self.marks + "/daemon.QuarnBackgroundAgent"))
        for end, status in (("by itself", 0), ("SIGTERM", 7), ("SIGKILL to the script", 137),
                            ("SIGKILL to the script's group", 137)):
            with self.subTest(end):
                if end == "by itself":
                    open(self.marks + "/go", "w").close()
                else:
                    self.marks = self.new_marks()
                    run = Run(self, ["agent"], {"QUARN_TEST_DAEMON": "1"})
                    self.assertTrue(eventually(lambda: os.path.exists(self.marks + "/daemon.QuarnBackgroundAgent")),
                                    "awaited the daemon")
                    if end.endswith("group"):
                        os.killpg(run.process.pid, signal.SIGKILL)
                    else:
                        run.process.send_signal(signal.SIGTERM if end == "SIGTERM" else signal.SIGKILL)
                self.assertEqual(run.status(), status, run.said())
                self.nothing_left()

    def test_probe_leaves_a_listener_that_trickles_within_seconds(self):
        os.makedirs(self.run + "/machine/tmp")
        listener = socket.socket(socket.AF_UNIX)
        listener.bind(self.run + "/machine/tmp/com.quarn.bgs.sock")
        listener.listen(4)
        trickle = subprocess.Popen([sys.executable, "-c",
                                    "import socket, sys, time\n"
                                    "s = socket.socket(fileno=int(sys.argv[1]))\n"
                                    "peers = []\n"
                                    "s.settimeout(0.2)\n"
                                    "end = time.monotonic() + 120\n"
                                    "while time.monotonic() < end:\n"
                                    "    try:\n"
                                    "        peers.append(s.accept()[0])\n"
                                    "    except OSError:\n"
                                    "        pass\n"
                                    "    for p in peers:\n"
                                    "        try:\n"
                                    "            p.send(b'x')\n"
                                    "        except OSError:\n"
                                    "            pass\n", str(listener.fileno())], pass_fds=(listener.fileno(),))
        listener.close()
        self.addCleanup(lambda: (trickle.kill(), trickle.wait()))
        run = Run(self, ["probe"])
        self.assertEqual(run.status(20), 1, run.said())
        self.assertEqual(len(run.said().splitlines()), 1, run.said())
        self.assertIn("answers, but no service holds its lock", run.said())

    def test_a_refusal_is_one_line_naming_its_cause(self):
        def made(path, mode, uid=None):
            os.makedirs(path, exist_ok=True)
            os.chmod(path, mode)
            if uid is not None:
                os.chown(path, uid, uid)
            return path

        cases = [
            # (what, the run folder (made by setup), the user who runs the script, the cause named)
            ("others may write a folder above it", lambda: made(self.dir + "/open", 0o777) + "/r", None,
             "is open to others' writes (mode 0777)"),
            ("it is a file", lambda: open(self.dir + "/file", "w").close() or self.dir + "/file", None, "is no folder"),
        ]
        if not ROOT:
            cases.append(("a folder above it is closed to the caller", lambda: made(self.dir + "/shut", 0o500) + "/r/s",
                          None, ": Permission denied, so"))
        else:
            cases += [
                ("another user's open folder in a sticky folder of root's",
                 # One of the test's own, which the caller can reach (a machine's /run/lock may lie in a
                 # /run it cannot enter), other than /tmp, /var/tmp and /dev/shm.
                 lambda: made(made(self.dir + "/sticky", 0o1777) + "/theirs", 0o777, 4343) + "/r", 4242,
                 "is another user's (uid 4343)"),
                ("a folder of root's the caller cannot enter", lambda: made(self.dir + "/roots", 0o700) + "/r", 4242,
                 ": Permission denied, so"),
                ("root's run folder in the caller's own folder", lambda: (made(self.dir + "/mine", 0o755, 4242),
                                                                           made(self.dir + "/mine/r", 0o750))[1], 4242,
                 ": Permission denied, so"),
            ]
        for what, setup, uid, cause in cases:
            with self.subTest(what):
                self.run = setup()
                run = Run(self, [], uid=uid)
                status, said = run.status(), run.said()
                self.assertEqual(status, 1, said)
                self.assertEqual(len(said.splitlines()), 1, said)
                self.assertIn(cause, said)
                self.assertNotIn("Traceback", said)
                self.assertFalse(self.marks + "/started.QuarnBackgroundService" in os.listdir(self.marks))

    def test_a_users_clone_where_root_made_build_is_refused_in_one_line(self):
        if not ROOT:
            self.skipTest("needs root, to make the folder root's")
        # Short enough for its build/run to be the run folder.
        short = tempfile.mkdtemp(prefix="q", dir="/tmp")
        self.addCleanup(shutil.rmtree, short, True)
        os.chmod(short, 0o755)
        clone = short + "/c"
        shutil.copytree(CLONE + "/scripts", clone + "/scripts")
        subprocess.run(["chown", "-R", "4242:4242", clone], check=True)
        os.mkdir(clone + "/build", 0o755)
        run = Run(self, [], {"QUARN_RUN_DIR": None}, uid=4242, script=clone + "/scripts/run")
        self.assertEqual(run.status(), 1, run.said())
        self.assertEqual(run.said(), "scripts/run: %s/build/run: Permission denied, so %s/build/run cannot be the run "
                                     "folder: set QUARN_RUN_DIR to a folder of your own\n" % (clone, clone))

    def test_every_mode_decides_its_run_folder_before_it_builds(self):
        clone = self.dir + "/clone"
        shutil.copytree(CLONE + "/scripts", clone + "/scripts")
        with open(clone + "/scripts/install-deps", "w") as f:
            f.write("#!/bin/sh\n: >\"$QUARN_TEST_MARKS/built\"\n")
        os.makedirs(self.dir + "/open")
        os.chmod(self.dir + "/open", 0o777)
        for args in ([], ["overlay"], ["crash-reporter"]):
            with self.subTest(args[0] if args else "service"):
                run = Run(self, args, {"QUARN_RUN_BUILD_DIR": None, "QUARN_RUN_DIR": self.dir + "/open/r"},
                          script=clone + "/scripts/run")
                self.assertEqual(run.status(), 1, run.said())
                self.assertIn("open to others' writes", run.said())
                self.assertFalse(os.path.exists(self.marks + "/built"), run.said())

    def test_a_stand_in_is_found_from_a_shell_with_a_runtime_folder_the_service_had_not(self):
        if ROOT:
            self.skipTest("root's stand-in lies under /run from every shell")
        if os.path.exists("/run/user/%d" % os.geteuid()):
            self.skipTest("this user has a runtime folder of its own, where every shell's stand-in lies")
        # A clone whose build/run is too long for the run's sockets; the service's shell has no
        # runtime folder (as under ssh or su), the others' one short enough for a stand-in.
        clone = self.dir + "/a-clone-deep-enough"
        shutil.copytree(CLONE + "/scripts", clone + "/scripts")
        runtime = tempfile.mkdtemp(prefix="q", dir="/tmp")
        self.addCleanup(shutil.rmtree, runtime, True)
        os.chmod(runtime, 0o700)
        without = {"QUARN_RUN_DIR": None, "XDG_RUNTIME_DIR": None, "QUARN_TEST_LISTEN": "1"}
        with_runtime = dict(without, XDG_RUNTIME_DIR=runtime)
        service = Run(self, [], without, script=clone + "/scripts/run")
        service.await_start("QuarnBackgroundService", "listens on ")
        moved = re.search(r"; running in (/var/tmp/quarn-run-[0-9a-f]{16})\n", service.said())
        self.assertIsNotNone(moved, service.said())
        stand_in = moved.group(1)
        self.addCleanup(shutil.rmtree, stand_in, True)
        second = Run(self, [], with_runtime, script=clone + "/scripts/run")
        self.assertEqual(second.status(), 1, second.said())
        self.assertIn("a service already runs from %s (pid " % stand_in, second.said())
        probe = Run(self, ["probe"], with_runtime, script=clone + "/scripts/run")
        self.assertTrue(eventually(lambda: probe.started("quarn-ipc") or probe.process.poll() is not None),
                        "awaited the probe's quarn-ipc\n" + probe.said())
        self.assertTrue(probe.started("quarn-ipc"), probe.said())
        self.assertEqual(os.listdir(runtime), [])
        service.process.send_signal(signal.SIGTERM)
        self.assertEqual(service.status(), 7)

    def test_a_second_helper_leaves_the_first_ones_bus_and_key_alone(self):
        self.need("Xvfb", "xdotool", "dbus-daemon")
        env = dict(self.NO_DISPLAY, QUARN_TEST_LISTEN="1")
        first = Run(self, ["helper"], env)
        first.await_start("QuarnLaunchHelper")

        def given(marks):
            with open(marks + "/env.QuarnLaunchHelper") as f:
                values = dict(line.split("=", 1) for line in f.read().splitlines())
            return values["XAUTHORITY"], values["DBUS_SESSION_BUS_ADDRESS"][len("unix:path="):]

        key, bus = given(self.marks)
        with open(key, "rb") as f:
            cookie = f.read()
        second_marks = self.new_marks()
        second = Run(self, ["helper"], env, marks=second_marks)
        second.await_start("QuarnLaunchHelper")
        self.assertNotIn(given(second_marks)[0], (key,))
        second.process.send_signal(signal.SIGTERM)
        self.assertEqual(second.status(), 7, second.said())
        for moment in ("after the second helper",):
            with self.subTest(moment):
                with open(key, "rb") as f:
                    self.assertEqual(f.read(), cookie)
                self.assertTrue(stat.S_ISSOCK(os.stat(bus).st_mode))
                client = socket.socket(socket.AF_UNIX)
                client.settimeout(5)
                client.connect(bus)
                client.close()
        first.process.send_signal(signal.SIGTERM)
        self.assertEqual(first.status(), 7, first.said())
        self.assertFalse(os.path.exists(key))
        self.nothing_left()

    def test_the_crash_services_stand_in_takes_the_runs_user_alone_and_refuses_bad_requests(self):
        self.need("Xvfb", "xdotool")
        run = Run(self, ["crash-reporter"], dict(self.NO_DISPLAY))
        run.await_start("QuarnCrashReporter")
        with open(self.run + "/crash-reporter/machine/var/lib/shared/QuarnDesktopDev/override.cfg") as f:
            port = int(re.search(r"127\.0\.0\.1:(\d+)/", f.read()).group(1))
        post = ("import socket, sys\ns = socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
                "s.sendall(sys.argv[2].encode())\ns.settimeout(10)\ntry:\n    print(s.recv(100).decode())\n"
                "except OSError:\n    pass\n")
        requests = [(None, "POST /report HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", "400")]
        if ROOT:
            requests.append((4343, "POST /report HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nConnection: close\r\n\r\n"
                                   "not theirs", ""))
        for uid, request, answer in requests:
            with self.subTest(uid=uid):
                got = subprocess.run(as_user(uid) + [sys.executable, "-c", post, str(port), request],
                                     capture_output=True, text=True, timeout=BOUND)
                self.assertIn(answer, got.stdout.split("\n")[0] if answer else got.stdout)
                if not answer:
                    self.assertEqual(got.stdout.strip(), "")
        run.process.send_signal(signal.SIGTERM)
        self.assertEqual(run.status(), 7, run.said())
        said = run.said()
        self.assertNotIn("Traceback", said)
        self.assertNotIn("not theirs", said)
        with open(self.run + "/crash-reporter/standin.log") as f:
            refused = [json.loads(line)["refused"] for line in f if "refused" in json.loads(line)]
        self.assertEqual(len(refused), len(requests), refused)
        self.assertIn("Content-Length 'abc'", refused[0])
        if ROOT:
            self.assertIn("uid 4343: not the run's user", refused[1])

    def test_the_crash_reporter_mode_ends_1_when_the_reporter_showed_no_dialog(self):
        self.need("Xvfb", "xdotool")
        # A reporter that ends 0 having written a line of its log: as the reporter writes it where
        # it can show no window (under QT_QPA_PLATFORM=offscreen, say) and then follows the stored
        # consent, or another.
        with open(self.build + "/bin/QuarnCrashReporter", "w") as f:
            f.write('#!/bin/sh\nlogs="$QUARN_MACHINE_ROOT/var/lib/Quarnworks/Quarn app/Logs"\n'
                    'fields="[2027-01-03T14:32:42.451Z]\\tPID: $$\\tTID: $$\\tWARN    \\t(vel::apps::app_main)"\n'
                    'printf "$fields\\t%s\\n" "$QUARN_TEST_LINE" >>"$logs/QuarnCrashReporter.log"\nexit 0\n')
        log = self.run + "/crash-reporter/machine/var/lib/Quarnworks/Quarn app/Logs/QuarnCrashReporter.log"
        consent = "CrashReporter flow: Without a window the crash report follows the stored consent: [1]"
        for line, status in (("CrashReporter: no display to show the crash dialog on", 1), (consent, 1),
                             ("CrashReporter: the dialog was answered", 0)):
            with self.subTest(line):
                run = Run(self, ["crash-reporter"], dict(self.NO_DISPLAY, QUARN_TEST_LINE=line))
                self.assertEqual(run.status(), status, run.said())
                self.assertIn("QuarnCrashReporter ended with status 0\n", run.said())
                shown = "scripts/run crash-reporter: QuarnCrashReporter showed no dialog on the run's own X server " \
                        "(its log %s: \"%s\")\n" % (log, line)
                self.assertEqual(shown in run.said(), status == 1, run.said())
                self.nothing_left()

    def test_ctrl_z_stops_the_programs_and_sigcont_resumes_them(self):
        run = Run(self, [], {"QUARN_TEST_LISTEN": "1"})
        run.await_start("QuarnBackgroundService", "listens on ")
        with open(self.marks + "/started.QuarnBackgroundService") as f:
            service = int(f.read())
        os.killpg(run.process.pid, signal.SIGTSTP)
        self.assertTrue(eventually(lambda: state(service) == "T" and state(run.process.pid) == "T", 10),
                        "awaited the stop of the service (%s) and the script (%s)" % (state(service),
                                                                                     state(run.process.pid)))
        os.killpg(run.process.pid, signal.SIGCONT)
        self.assertTrue(eventually(lambda: state(service) != "T", 10), "awaited the service's continuation")
        run.process.send_signal(signal.SIGTERM)
        self.assertEqual(run.status(), 7, run.said())

    def test_a_run_folder_left_open_is_closed_again_and_another_users_folder_in_it_refused(self):
        # As an earlier script left it: the folders open to all, the log's too.
        logs = self.run + "/home/.local/share/Quarnworks/Quarn app/Logs"
        os.makedirs(logs)
        for path in (self.run, self.run + "/home", self.run + "/home/.local", self.run + "/home/.local/share"):
            os.chmod(path, 0o755)
            if ROOT and path != self.run:
                # The programs' user's, as root's runs leave the home.
                os.chown(path, 65534, 65534)
        run = Run(self, [], {"QUARN_TEST_LISTEN": "1"})
        run.await_start("QuarnBackgroundService", "listens on ")
        mode = stat.S_IMODE(os.stat(self.run).st_mode)
        self.assertEqual(mode, 0o750 if ROOT else 0o700)
        self.assertEqual(stat.S_IMODE(os.stat(self.run + "/home").st_mode), 0o700)
        self.assertIn("left open to other users by an earlier run", run.said())
        run.process.send_signal(signal.SIGTERM)
        self.assertEqual(run.status(), 7)
        again = Run(self, [], {"QUARN_TEST_LISTEN": "1"})
        again.await_start("QuarnBackgroundService", "listens on ")
        self.assertNotIn("left open", again.said())
        again.process.send_signal(signal.SIGTERM)
        self.assertEqual(again.status(), 7)
        if not ROOT:
            return
        # A plain user's run folder with another user's folder in it.
        mine = self.dir + "/mine"
        os.makedirs(mine + "/r/machine")
        for path in (mine, mine + "/r"):
            os.chown(path, 4242, 4242)
            os.chmod(path, 0o700)
        os.chown(mine + "/r/machine", 4343, 4343)
        self.run = mine + "/r"
        theirs = Run(self, [], uid=4242)
        self.assertEqual(theirs.status(), 1, theirs.said())
        self.assertIn("%s/r/machine is not of yours alone (uid 4343" % mine, theirs.said())
        self.assertEqual(len(theirs.said().splitlines()), 1, theirs.said())

    def test_roots_programs_are_linked_not_copied_where_run_lies_on_a_small_tmpfs(self):
        if not ROOT or shutil.which("unshare") is None:
            self.skipTest("needs root and unshare, for a /run of its own")
        # A clone and a build in folders user 65534 cannot enter, as under /root.
        shut = self.dir + "/shut"
        os.mkdir(shut, 0o700)
        clone = shut + "/clone"
        shutil.copytree(CLONE + "/scripts", clone + "/scripts")
        shutil.move(self.build, shut + "/b")
        self.build = shut + "/b"
        if os.stat(self.build).st_dev != os.stat("/var/tmp").st_dev:
            self.skipTest("/var/tmp lies on another file system than the test's folder")
        inner = "mount -t tmpfs -o size=1m,mode=755 tmpfs /run && exec \"$@\""
        run = Run(self, ["--mount", "--propagation", "private", "sh", "-c", inner, "sh", clone + "/scripts/run"],
                  {"QUARN_RUN_DIR": None, "QUARN_TEST_LISTEN": "1"}, script="unshare")
        run.await_start("QuarnBackgroundService", "listens on ")
        placed = re.search(r"its programs are linked into (\S+) for the run", run.said())
        self.assertIsNotNone(placed, run.said())
        service = os.stat(self.build + "/bin/QuarnBackgroundService")
        self.assertEqual(os.stat(placed.group(1) + "/QuarnBackgroundService").st_ino, service.st_ino)
        run.process.send_signal(signal.SIGTERM)
        self.assertEqual(run.status(), 7, run.said())
        self.assertFalse(os.path.exists(placed.group(1)))


    def test_roots_programs_placed_under_var_tmp_take_a_name_no_one_made_first_and_go_with_the_run(self):
        if not ROOT:
            self.skipTest("needs root, whose programs' user cannot reach the build")
        # A build user 65534 cannot enter; a run folder on another file system than the build's
        # (a tmpfs), where /var/tmp lies on the build's: the programs are linked under /var/tmp.
        shut = self.folder_of(None, "shut")
        shutil.move(self.build, shut + "/b")
        self.build = shut + "/b"
        device = os.stat(self.build).st_dev
        if os.stat("/var/tmp").st_dev != device or os.stat("/dev/shm").st_dev == device:
            self.skipTest("needs /var/tmp on the test folder's file system and /dev/shm on another")
        top = tempfile.mkdtemp(dir="/dev/shm", prefix="quarn-run-modes-")
        self.addCleanup(shutil.rmtree, top, True)
        os.chmod(top, 0o755)
        self.run = top + "/r"
        # The name such a folder had by the run folder alone, made first by another user.
        guessed = "/var/tmp/quarn-bin-" + hashlib.sha256(("%s:bin" % self.run).encode()).hexdigest()[:16]
        subprocess.run(as_user(4343) + ["mkdir", "-m", "755", guessed], check=True)
        self.addCleanup(shutil.rmtree, guessed, True)

        def start():
            run = Run(self, [], {"QUARN_TEST_LISTEN": "1"})
            run.await_start("QuarnBackgroundService", "listens on ")
            placed = re.search(r"its programs are linked into (/var/tmp/quarn-bin-[0-9a-f]{16})/bin for the run",
                               run.said())
            self.assertIsNotNone(placed, run.said())
            self.addCleanup(shutil.rmtree, placed.group(1), True)
            info = os.stat(placed.group(1), follow_symlinks=False)
            self.assertEqual((info.st_uid, stat.S_IMODE(info.st_mode)), (0, 0o750))
            self.assertNotEqual(placed.group(1), guessed)
            return run, placed.group(1)

        for end in ("SIGTERM", "SIGKILL to the worker"):
            with self.subTest(end):
                self.marks = self.new_marks()
                run, placed = start()
                if end == "SIGTERM":
                    run.process.send_signal(signal.SIGTERM)
                    self.assertEqual(run.status(), 7, run.said())
                    self.assertFalse(os.path.lexists(placed))
                    continue
                os.kill(worker_of(run.process.pid), signal.SIGKILL)
                self.assertEqual(run.status(), 137)
                self.nothing_left()
                self.assertTrue(os.path.isdir(placed))
                self.marks = self.new_marks()
                second, again = start()
                self.assertIn("removed what a killed run left: %s/run.pid, %s/run.bin, %s\n" % (self.run, self.run,
                                                                                                 placed), second.said())
                self.assertFalse(os.path.lexists(placed))
                second.process.send_signal(signal.SIGTERM)
                self.assertEqual(second.status(), 7, second.said())
                self.assertFalse(os.path.lexists(again))
        info = os.stat(guessed)
        self.assertEqual((info.st_uid, os.listdir(guessed)), (4343, []))

    def plant_block(self, kind, suffix):
        """An overlay block made first by another user (as root), else open to others as another
        user's would be; removed with the test. Returns its path and the cause the run names."""
        block = "/dev/shm/%s.%d.%s" % (kind, os.geteuid(), suffix)
        fd = os.open(block, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        self.addCleanup(os.unlink, block)
        if ROOT:
            os.fchown(fd, 4343, 4343)
        else:
            os.fchmod(fd, 0o644)
        os.close(fd)
        return block, ("another user's (uid 4343)" if ROOT else "not of mode 0600 (mode 0644)")

    def test_an_overlay_block_another_user_made_first_is_named_as_the_cause_before_the_game_starts(self):
        self.need("Xvfb")
        with open(self.build + "/bin/quarn-zel-demo", "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        for kind in ("ZelSharedMemFileMap", "sem.ZelApplicationSharedDataMutex"):
            suffix = os.path.basename(tempfile.mkdtemp(dir=self.dir, prefix="s")).replace("_", "-")
            block, cause = self.plant_block(kind, suffix)
            # A release build names the blocks without the suffix: the overlay never meets this one.
            for configurable, named in (("ON", True), ("OFF", False)):
                with self.subTest(kind, configurable=configurable):
                    self.marks = self.new_marks()
                    with open(self.build + "/CMakeCache.txt", "w") as f:
                        f.write("QUARN_CONFIGURABLE_BUILD:BOOL=%s\n" % configurable)
                    run = Run(self, ["overlay"], dict(self.NO_DISPLAY, QUARN_ZEL_SHARED_SUFFIX=suffix))
                    self.assertEqual(run.status(), 1, run.said())
                    if named:
                        self.assertEqual(run.said(), "scripts/run overlay: %s is %s: the overlay refuses a block it did "
                                                     "not make and stays off; its owner or root can remove it\n"
                                         % (block, cause))
                        self.assertEqual(os.listdir(self.marks), [])
                    else:
                        self.assertNotIn(block, run.said())
                    self.nothing_left()

    def test_an_overlay_block_another_user_made_first_ends_the_mode_before_its_build(self):
        self.need("cmake", "ninja")
        clone, env = self.clone_with_build()
        # A name of the test's own: a configurable build's, configured before (its cache alone).
        os.makedirs(clone + "/build/release")
        with open(clone + "/build/release/CMakeCache.txt", "w") as f:
            f.write("QUARN_CONFIGURABLE_BUILD:BOOL=ON\n")
        suffix = os.path.basename(tempfile.mkdtemp(dir=self.dir, prefix="s")).replace("_", "-")
        env = dict(env, QUARN_ZEL_SHARED_SUFFIX=suffix)
        block, cause = self.plant_block("ZelSharedMemFileMap", suffix)
        run = Run(self, ["overlay"], dict(self.NO_DISPLAY, **env), script=clone + "/scripts/run", cwd=clone)
        self.assertEqual(run.status(), 1, run.said())
        self.assertEqual(run.said(), "scripts/run overlay: %s is %s: the overlay refuses a block it did not make and "
                                     "stays off; its owner or root can remove it\n" % (block, cause))
        self.assertEqual(os.listdir(self.marks), [], "install-deps or a program ran")
        self.assertEqual(os.listdir(clone + "/build/release"), ["CMakeCache.txt"])
        self.assertFalse(os.path.lexists(self.run))

    def test_hook_refuses_a_library_path_ld_preload_would_split_before_it_starts_anything(self):
        # A clone whose path holds a blank, before its build; given builds at paths with a blank or a
        # colon.
        self.need("cmake", "ninja")
        clone, env = self.clone_with_build()
        blank = self.dir + "/a clone"
        os.rename(clone, blank)
        cases = [("a blank", blank + "/build/release/bin/libZel.so", env, blank)]
        for char, name in ((" ", "a blank"), (":", "a colon")):
            given = self.dir + "/given%sbuild" % char
            shutil.copytree(self.build, given, symlinks=True)
            cases.append((name, given + "/bin/libZel.so", {"QUARN_RUN_BUILD_DIR": given}, CLONE))
        for name, library, case_env, at in cases:
            with self.subTest(library):
                self.marks = self.new_marks()
                run = Run(self, ["overlay", "--hook"], dict(self.NO_DISPLAY, **case_env), script=at + "/scripts/run",
                          cwd=at)
                self.assertEqual(run.status(), 1, run.said())
                self.assertEqual(run.said(), "scripts/run overlay: %s holds %s, where LD_PRELOAD splits its list, so "
                                             "--hook cannot preload it into the game: run --hook from a clone (or "
                                             "QUARN_RUN_BUILD_DIR) whose path holds none\n" % (library, name))
                self.assertEqual(os.listdir(self.marks), [], "install-deps or a program ran")
                self.assertFalse(os.path.lexists(self.run))
        self.assertFalse(os.path.lexists(blank + "/build"))

    # Folders, servers and users of the tests below.

    def folder_of(self, uid, name, mode=0o700, short=False):
        """A folder in the test's own of the user's (the tester's when uid is None); short: in /tmp,
        short enough for the agent's socket."""
        path = tempfile.mkdtemp(dir="/tmp" if short else self.dir, prefix=name)
        if short:
            self.addCleanup(shutil.rmtree, path, True)
        if uid is not None:
            os.chown(path, uid, uid)
        os.chmod(path, mode)
        return path

    @staticmethod
    def stand_ins_of(uid, clone):
        """The user's stand-ins under /var/tmp whose clone.id names the clone: each one's entries."""
        found = {}
        for name in os.listdir("/var/tmp"):
            path = "/var/tmp/" + name
            try:
                if os.stat(path).st_uid != uid:
                    continue
                with open(path + "/clone.id") as f:
                    if "\n%s/build/run\n" % os.path.realpath(clone) in f.read():
                        found[path] = sorted(os.listdir(path))
            except OSError:
                pass
        return found

    def stand_in_clone(self, length=None):
        """A clone's scripts of the caller's (user 4242 when the tests run as root) whose build/run
        is too long for the run's sockets (length: the clone's path is that long): the caller
        (None: the tester), its uid and the clone."""
        caller = 4242 if ROOT else None
        uid = os.geteuid() if caller is None else caller
        if os.path.exists("/run/user/%d" % uid):
            self.skipTest("uid %d has a runtime folder of its own, where its stand-in lies" % uid)
        clone = self.folder_of(caller, "clone-deep-enough", 0o755)
        if length is not None:
            clone += "/" + "c" * (length - len(clone) - 1)
            os.mkdir(clone, 0o755)
            if caller is not None:
                os.chown(clone, caller, caller)
        shutil.copytree(CLONE + "/scripts", clone + "/scripts", ignore=shutil.ignore_patterns("__pycache__"))
        if caller is not None:
            subprocess.run(["chown", "-R", "%d:%d" % (caller, caller), clone], check=True)
        return caller, uid, clone

    def x_server(self, uid, *options, key=None, path_alone=False, tcp_alone=False):
        """An Xvfb of the user's, on a number it takes itself: the number. With key (a home), the
        cookie it takes is written there as ~/.Xauthority alone, by xauth, as ssh -X leaves it.
        path_alone: it listens in /tmp/.X11-unix alone (-nolisten local), on a number whose
        sockets no one holds (-displayfd would take one whose abstract socket another holds);
        tcp_alone: on its TCP port alone, on such a number."""
        self.need("Xvfb", "xauth", "xdotool")
        if path_alone or tcp_alone:
            alone = ("-nolisten", "local") if path_alone else ("-listen", "tcp", "-nolisten", "unix", "-nolisten",
                                                                "local")
            for _ in range(20):
                with open("/proc/net/unix") as f:
                    used = set(re.findall(r"/tmp/\.X11-unix/X(\d+)$", f.read(), re.M))
                number = secrets.randbelow(700) + 300
                if str(number) in used or os.path.exists("/tmp/.X%d-lock" % number):
                    continue
                started = self.x_server(uid, ":%d" % number, *alone, *options, key=key)
                if started is not None:
                    return started
            self.fail("no free display number for an Xvfb in /tmp/.X11-unix alone")
        auth = []
        cookie = os.urandom(16)
        if key is not None:
            server_key = tempfile.mktemp(dir=self.dir)
            with open(server_key, "wb") as f:
                # Any display number: the server reads its key before it has one.
                f.write(struct.pack(">H", 0xFFFF) + b"\0\0\0\0" + struct.pack(">H", 18) + b"MIT-MAGIC-COOKIE-1" +
                        struct.pack(">H", 16) + cookie)
            if uid is not None:
                os.chown(server_key, uid, uid)
            auth = ["-auth", server_key]
        given = [o for o in options if o.startswith(":")]
        # As a desktop's server, which its session's clients keep from resetting.
        server = subprocess.Popen(as_user(uid) + ["Xvfb"] + given + ["-displayfd", "1", "-noreset", "-nolisten", "tcp",
                                                                     "-screen", "0", "640x480x24"] + auth +
                                  [o for o in options if o not in given],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)

        def end():
            server.terminate()
            try:
                server.wait(BOUND)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
            server.stdout.close()

        self.addCleanup(end)
        line = b""
        deadline = time.monotonic() + BOUND
        while not line.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([server.stdout], [], [], deadline - time.monotonic())
            data = os.read(server.stdout.fileno(), 16) if ready else b""
            if ready and not data:
                break
            line += data
        if given and not line:
            return None  # the number was taken meanwhile
        self.assertTrue(line.strip().isdigit(), "awaited the number of an Xvfb of uid %s" % uid)
        number = int(line)
        if key is not None:
            xauth = as_user(uid) + ["xauth", "-f", key + "/.Xauthority", "add", ":%d" % number, ".", cookie.hex()]
            subprocess.run(xauth, check=True, capture_output=True, timeout=BOUND)
        return number

    def x_marks(self, program):
        with open(os.path.join(self.marks, "env." + program)) as f:
            given = dict(line.split("=", 1) for line in f.read().splitlines())
        with open(os.path.join(self.marks, "x." + program)) as f:
            return given["DISPLAY"], f.read()

    X_MODES = ((["overlay"], "quarn-zel-demo", "scripts/run overlay: on your display (DISPLAY=%s)\n"),
               (["crash-reporter"], "QuarnCrashReporter",
                "scripts/run crash-reporter: the crash dialog opens on your display (DISPLAY=%s): "),
               (["helper", "-noclient"], "QuarnLaunchHelper", "scripts/run helper: on your display (DISPLAY=%s)\n"))

    def test_a_display_whose_key_is_in_the_callers_home_alone_is_the_programs_too(self):
        # XAUTHORITY unset, the key in ~/.Xauthority alone (as under ssh -X): the programs, whose
        # home is the run folder's, get the key their X libraries then cannot find by themselves.
        for caller in [None] + ([4242] if ROOT else []):
            home = self.folder_of(caller, "home")
            number = self.x_server(caller, key=home)
            # Root's where user 65534 reaches it: no stand-in under /run.
            # Short enough for the agent's socket.
            run_folder = self.folder_of(caller, "run", 0o755 if caller is None else 0o700, short=True) + "/r"
            # The agent shows no window but opens the display all the same (it says nothing of it).
            for args, program, line in self.X_MODES + ((["agent"], "QuarnBackgroundAgent", "%.0s"),):
                if ROOT and caller is None and args[0] == "agent":
                    # User 65534 runs it, who gets no key of root's.
                    continue
                with self.subTest(caller=caller, mode=args[0]):
                    self.marks = self.new_marks()
                    env = dict(self.NO_DISPLAY, DISPLAY=":%d" % number, XAUTHORITY=None, HOME=home,
                               QUARN_TEST_X=program, QUARN_TEST_LISTEN="1", QUARN_RUN_DIR=run_folder)
                    run = Run(self, args, env, uid=caller)
                    run.await_start(program)
                    given, status = self.x_marks(program)
                    if ROOT and caller is None and args[0] == "helper":
                        # User 65534 runs the helper: root's key is not handed over; the run's own.
                        self.assertIn("user 65534, who runs the programs, cannot reach DISPLAY=:%d; running under "
                                      "Xvfb" % number, run.said())
                        self.assertNotEqual(given, ":%d" % number)
                    else:
                        self.assertIn(line % (":%d" % number), run.said())
                        self.assertEqual(given, ":%d" % number)
                    self.assertEqual(status, "0", "the program could not open its display\n" + run.said())
                    run.process.send_signal(signal.SIGTERM)
                    self.assertEqual(run.status(), 7, run.said())
                    self.nothing_left()

    def test_a_display_another_user_serves_is_never_used_nor_sent_the_key(self):
        if not ROOT:
            self.skipTest("needs root, to be another user")
        # Another user's server that takes anyone (-ac) on the number DISPLAY names; and a listener
        # of that user's on the abstract socket of the number, which libxcb tries before the
        # caller's server's own in /tmp/.X11-unix (started here without it, -nolisten local).
        marks = self.folder_of(None, "squat", 0o777)
        squat = ("import os, select, socket, sys, time\n"
                 "s = socket.socket(socket.AF_UNIX)\n"
                 "s.bind('\\0/tmp/.X11-unix/X' + sys.argv[1])\n"
                 "s.listen(8)\n"
                 "print('ready', flush=True)\n"
                 "peers, end = [], time.monotonic() + 120\n"
                 "while time.monotonic() < end:\n"
                 "    for r in select.select([s] + peers, [], [], 0.2)[0]:\n"
                 "        if r is s:\n"
                 "            peers.append(s.accept()[0])\n"
                 "            continue\n"
                 "        data = r.recv(4096)\n"
                 "        if not data:\n"
                 "            peers.remove(r)\n"
                 "            continue\n"
                 "        with open(sys.argv[2], 'ab') as f:\n"
                 "            f.write(data)\n")
        for caller in (None, 4242):
            home = self.folder_of(caller, "home")
            theirs = self.x_server(4343, "-ac")
            # One on TCP alone, which libxcb reaches for ":number" where no unix socket of the
            # number is there, and by any name of this machine's addresses.
            on_tcp = self.x_server(4343, "-ac", tcp_alone=True)
            own = self.x_server(caller, key=home, path_alone=True)
            got = os.path.join(marks, "got.%s" % caller)
            listener = subprocess.Popen(as_user(4343) + [sys.executable, "-c", squat, str(own), got],
                                        stdout=subprocess.PIPE)
            self.addCleanup(lambda p=listener: (p.kill(), p.wait(), p.stdout.close()))
            self.assertEqual(listener.stdout.readline(), b"ready\n")
            run_folder = self.folder_of(caller, "q", 0o755 if caller is None else 0o700, short=True) + "/r"
            for given in (":%d" % theirs, ":%d" % own, ":%d" % on_tcp, "127.1:%d" % on_tcp):
                # The agent, which opens a display by itself, is given none.
                for args, program, _ in self.X_MODES + ((["agent"], "QuarnBackgroundAgent", None),):
                    with self.subTest(caller=caller, display=given, mode=args[0]):
                        self.marks = self.new_marks()
                        env = dict(self.NO_DISPLAY, DISPLAY=given, XAUTHORITY=None, HOME=home,
                                   QUARN_TEST_X=program, QUARN_TEST_LISTEN="1", QUARN_RUN_DIR=run_folder)
                        run = Run(self, args, env, uid=caller)
                        run.await_start(program)
                        self.assertIn("the X server of DISPLAY=%s is another user's (uid 4343), not yours or root's%s"
                                      % (given, ": the agent runs without it" if program == "QuarnBackgroundAgent"
                                         else "; running "), run.said())
                        given_to, status = self.x_marks(program)
                        if program == "QuarnBackgroundAgent":
                            self.assertEqual(given_to, "")
                        else:
                            self.assertNotEqual(given_to, given)
                            self.assertEqual(status, "0", run.said())
                        # Nor any other client of the run (the service, a bus); the script and its
                        # own X server (no client of any display) aside.
                        holders = set(with_word("DISPLAY=" + given)) & set(with_word("QUARN_TEST_MARKS=" + self.marks))
                        script = {run.process.pid, worker_of(run.process.pid)} | set(named(holders, "Xvfb"))
                        self.assertEqual(holders - script, set(), run.said())
                        run.process.send_signal(signal.SIGTERM)
                        self.assertEqual(run.status(), 7, run.said())
                        self.nothing_left()
            self.assertFalse(os.path.exists(got), "the other user's listener was sent what the caller's client says")

    def test_an_override_file_the_run_does_not_take_is_left_as_it_is(self):
        dev = self.run + "/machine/var/lib/shared/QuarnDesktopDev"
        first = Run(self, [], {"QUARN_TEST_LISTEN": "1"})
        first.await_start("QuarnBackgroundService", "listens on ")
        first.process.send_signal(signal.SIGTERM)
        self.assertEqual(first.status(), 7, first.said())
        mine = "graphql.url=https://graphql.example\n"
        elsewhere = self.dir + "/elsewhere.cfg"
        with open(elsewhere, "w") as f:
            f.write(mine)
        cases = [
            # (what, how it is written anew, the cause named; None: the run takes it)
            ("group-writable, as umask 002 writes it", 0o664, "open to others' writes (mode 0664)"),
            ("writable by all", 0o666, "open to others' writes (mode 0666)"),
            ("a link", None, "a link"),
            ("the caller's alone", 0o644, None),
        ]
        for what, mode, cause in cases:
            with self.subTest(what):
                self.marks = self.new_marks()
                os.unlink(dev + "/override.cfg")
                if mode is None:
                    os.symlink(elsewhere, dev + "/override.cfg")
                else:
                    with open(dev + "/override.cfg", "w") as f:
                        f.write(mine)
                    os.chmod(dev + "/override.cfg", mode)
                run = Run(self, [], {"QUARN_TEST_LISTEN": "1"})
                if cause is None:
                    run.await_start("QuarnBackgroundService", "listens on ")
                    run.process.send_signal(signal.SIGTERM)
                    self.assertEqual(run.status(), 7, run.said())
                    with open(dev + "/override.cfg") as f:
                        kept = f.read()
                    self.assertTrue(kept.startswith(mine), kept)
                    self.assertIn("app.ipc.pipeKeyFile=%s/ipc.key\n" % self.run, kept)
                    continue
                self.assertEqual(run.status(), 1, run.said())
                self.assertEqual(run.said(), "scripts/run: %s/override.cfg is %s, so the run takes none of its lines "
                                             "and leaves it as it is: once you have checked them, make it a file of %s "
                                             "that no one else may write (chmod go-w), and start again\n"
                                 % (dev, cause, "root's" if ROOT else "yours"))
                self.assertFalse(run.started("QuarnBackgroundService"))
                if mode is None:
                    self.assertEqual(os.readlink(dev + "/override.cfg"), elsewhere)
                else:
                    self.assertEqual(stat.S_IMODE(os.stat(dev + "/override.cfg").st_mode), mode)
                with open(dev + "/override.cfg") as f:
                    self.assertEqual(f.read(), mine)

    def test_no_other_user_can_take_the_stand_in_first(self):
        caller, uid, clone = self.stand_in_clone()
        script = clone + "/scripts/run"
        # The name a stand-in would have by its run folder alone, taken first: by another user (as
        # root), else as another user could leave it (open to all, or a link).
        digest = hashlib.sha256(("%d:%s/build/run" % (uid, os.path.realpath(clone))).encode()).hexdigest()
        guessed = "/var/tmp/quarn-run-" + digest[:16]
        if ROOT:
            subprocess.run(as_user(4343) + ["mkdir", "-m", "755", guessed], check=True)
        else:
            os.mkdir(guessed)
            os.chmod(guessed, 0o777)
        self.addCleanup(shutil.rmtree, guessed, True)
        env = {"QUARN_RUN_DIR": None, "XDG_RUNTIME_DIR": None, "QUARN_TEST_LISTEN": "1", "DISPLAY": None,
               "WAYLAND_DISPLAY": None, "DBUS_SESSION_BUS_ADDRESS": None}
        service = Run(self, [], env, uid=caller, script=script)
        service.await_start("QuarnBackgroundService", "listens on ")
        moved = re.search(r"; running in (/var/tmp/quarn-run-[0-9a-f]{16})\n", service.said())
        self.assertIsNotNone(moved, service.said())
        stand_in = moved.group(1)
        self.addCleanup(shutil.rmtree, stand_in, True)
        self.assertNotEqual(stand_in, guessed)
        info = os.stat(stand_in, follow_symlinks=False)
        self.assertEqual((info.st_uid, stat.S_IMODE(info.st_mode)), (uid, 0o700))
        # Every other mode finds it from the record in the clone's build folder.
        cases = [(["probe"], "quarn-ipc"), (["client"], "quarn-ipc"), ([], None), (["agent"], "QuarnBackgroundAgent"),
                 (["helper", "-noclient"], "QuarnLaunchHelper"), (["overlay"], "quarn-zel-demo"),
                 (["crash-reporter"], "QuarnCrashReporter")]
        for args, program in cases:
            with self.subTest(args[0] if args else "a second start"):
                self.marks = self.new_marks()
                run = Run(self, args, env, uid=caller, script=script)
                if program is None:
                    self.assertEqual(run.status(), 1, run.said())
                    self.assertIn("a service already runs from %s (pid " % stand_in, run.said(),
                                  "the first start's lines:\n" + service.said())
                    continue
                run.await_start(program)
                with open(self.marks + "/started." + program) as f:
                    pid = int(f.read())
                with open("/proc/%d/environ" % pid, "rb") as f:
                    given = dict(v.split(b"=", 1) for v in f.read().split(b"\0") if b"=" in v)
                self.assertTrue(given[b"HOME"].decode().startswith(stand_in + "/"), given[b"HOME"])
                run.process.send_signal(signal.SIGTERM)
                self.assertEqual(run.status(), 7, run.said())
        service.process.send_signal(signal.SIGTERM)
        self.assertEqual(service.status(), 7, service.said())
        self.assertEqual(os.listdir(guessed), [])

    def test_a_moved_clone_takes_up_its_stand_in_and_a_copy_names_the_one_it_does_not_take(self):
        # A deep clone's stand-in under /var/tmp holding the walkthrough's override line; the clone
        # renamed: folder and the start take it up, with the line. Then a copy of it: its folder
        # names the stand-in it does not take.
        caller, uid, clone = self.stand_in_clone(200)
        env = {"QUARN_RUN_DIR": None, "XDG_RUNTIME_DIR": None, "QUARN_TEST_LISTEN": "1"}

        def folder(at):
            with open(tempfile.mktemp(dir=self.dir), "w+") as out:
                run = Run(self, ["folder"], env, uid=caller, script=at + "/scripts/run", stdout=out)
                self.assertEqual(run.status(), 0, run.said())
                out.seek(0)
                named = out.read().strip()
            if named.startswith("/var/tmp/"):
                self.addCleanup(shutil.rmtree, named, True)
            return named, run.said()

        stand_in, said = folder(clone)
        self.assertEqual(said, "")
        dev = stand_in + "/machine/var/lib/shared/QuarnDesktopDev"
        subprocess.run(as_user(caller) + ["sh", "-c", "umask 077 && printf 'graphql.url=https://graphql.example\\n' "
                                          ">\"$1/override.cfg\"", "sh", dev], check=True)
        renamed = clone[:-1] + "d"
        os.rename(clone, renamed)
        old = os.path.realpath(clone) + "/build/run"
        line = ("scripts/run folder: %s, the stand-in of %s before the clone was moved, is taken up with what was "
                "written in it\n" % (stand_in, old))
        self.assertEqual(folder(renamed), (stand_in, line))
        # Said once: the record is this clone's now.
        self.assertEqual(folder(renamed), (stand_in, ""))
        self.assertEqual(sorted(n for n in os.listdir(renamed + "/build") if not n.endswith(".lock")),
                         ["stand-in." + hashlib.sha256(("%d:%s/build/run" % (uid, os.path.realpath(renamed)))
                                                       .encode()).hexdigest()[:16]])
        # Renamed again: the start takes it up, and its first line says so.
        os.rename(renamed, clone)
        renamed, old = clone, os.path.realpath(renamed) + "/build/run"
        service = Run(self, [], env, uid=caller, script=renamed + "/scripts/run")
        service.await_start("QuarnBackgroundService", "listens on %s/machine/tmp/com.quarn.bgs.sock" % stand_in)
        self.assertIn(" (%s, the stand-in of %s before the clone was moved, is taken up with what was written in it); "
                      "running in %s\n" % (stand_in, old, stand_in), service.said())
        with open(dev + "/override.cfg") as f:
            self.assertIn("graphql.url=https://graphql.example\n", f.read())
        service.process.send_signal(signal.SIGTERM)
        self.assertEqual(service.status(), 7, service.said())

        copy = renamed[:-1] + "e"
        subprocess.run(as_user(caller) + ["cp", "-a", renamed, copy], check=True)
        record = [n for n in os.listdir(copy + "/build") if not n.endswith(".lock")][0]
        theirs, said = folder(copy)
        self.assertNotEqual(theirs, stand_in)
        self.assertEqual(said, "scripts/run folder: %s/build/%s names the stand-in %s, which is not taken: it stands "
                               "in for %s/build/run (another clone: this one is a copy), and what was written there "
                               "stays there (remove the record once you have it)\n"
                         % (os.path.realpath(copy), record, stand_in, os.path.realpath(renamed)))
        self.assertEqual(folder(renamed), (stand_in, ""))

        # Moved, with a link to it left where it was (mv q q2 && ln -s q2 q): taken up as a move,
        # also through the link.
        linked = renamed[:-1] + "h"
        old = os.path.realpath(renamed) + "/build/run"
        os.rename(renamed, linked)
        subprocess.run(as_user(caller) + ["ln", "-s", os.path.basename(linked), renamed], check=True)
        self.assertEqual(folder(renamed), (stand_in, "scripts/run folder: %s, the stand-in of %s before the clone was "
                                                     "moved, is taken up with what was written in it\n" % (stand_in, old)))
        self.assertEqual(folder(linked), (stand_in, ""))
        os.unlink(renamed)
        os.rename(linked, renamed)
        self.assertEqual(folder(renamed)[0], stand_in)

        # Moved after its build folder was removed (no record names the stand-in): named, not taken,
        # as what an inode number used again would name.
        shutil.rmtree(renamed + "/build")
        bare = renamed[:-1] + "g"
        os.rename(renamed, bare)
        fresh, said = folder(bare)
        self.assertNotEqual(fresh, stand_in)
        self.assertEqual(said, "scripts/run folder: %s names this clone's folder (its device and inode) at %s/build/run, "
                               "where nothing is now, but no record here names it: not taken; if the clone was moved "
                               "from there, what was written there is in it\n" % (stand_in, os.path.realpath(renamed)))
        shutil.rmtree(fresh)
        shutil.rmtree(bare + "/build")
        os.rename(bare, renamed)
        self.assertEqual(folder(renamed)[0], stand_in)

        # Moved, and another folder made where it was: named, not taken.
        elsewhere = renamed[:-1] + "f"
        os.rename(renamed, elsewhere)
        subprocess.run(as_user(caller) + ["mkdir", renamed], check=True)
        record = [n for n in os.listdir(elsewhere + "/build") if not n.endswith(".lock")][0]
        other, said = folder(elsewhere)
        self.assertNotEqual(other, stand_in)
        self.assertEqual(said, "scripts/run folder: %s/build/%s names the stand-in %s, which is not taken: it stands "
                               "in for %s/build/run, and what was written there stays there (remove the record once "
                               "you have it)\n" % (os.path.realpath(elsewhere), record, stand_in,
                                                     os.path.realpath(renamed)))

    def test_under_umask_002_the_line_names_the_steps_that_let_the_run_use_build_run(self):
        # A clone whose folders umask 002 made (0775): each start says why a stand-in is used and
        # what to do; done as said, the next start runs in build/run.
        caller = 4242 if ROOT else None
        uid = os.geteuid() if caller is None else caller
        if os.path.exists("/run/user/%d" % uid):
            self.skipTest("uid %d has a runtime folder of its own, where its stand-in lies" % uid)
        top = self.folder_of(caller, "u2", 0o775, short=True)
        clone = top + "/q"
        shutil.copytree(CLONE + "/scripts", clone + "/scripts", ignore=shutil.ignore_patterns("__pycache__"))
        os.chmod(clone, 0o775)
        if caller is not None:
            subprocess.run(["chown", "-R", "%d:%d" % (caller, caller), clone], check=True)
        env = {"QUARN_RUN_DIR": None, "XDG_RUNTIME_DIR": None, "QUARN_TEST_LISTEN": "1"}
        run = clone + "/build/run"

        def start():
            self.marks = self.new_marks()
            service = Run(self, ["-c", 'umask 002 && exec "$@"', "sh", clone + "/scripts/run"], env, uid=caller,
                          script="sh")
            try:
                service.await_start("QuarnBackgroundService", "listens on ")
                service.process.send_signal(signal.SIGTERM)
                self.assertEqual(service.status(), 7, service.said())
            finally:
                for used in re.findall(r"; running in (/var/tmp/quarn-run-[0-9a-f]{16})\n", service.said()):
                    self.addCleanup(shutil.rmtree, used, True)
            return service.said().splitlines()[0]

        line = ("scripts/run: %s is open to others' writes (mode 0775), so %s is not yours alone (to run there: chmod "
                "go-w %s %s, then remove the stand-in); running in " % (top, run, top, clone))
        first = start()
        self.assertTrue(first.startswith(line), first)
        stand_in = first[len(line):]
        self.assertRegex(stand_in, r"^/var/tmp/quarn-run-[0-9a-f]{16}$")
        self.assertEqual(start(), first)
        subprocess.run(as_user(caller) + ["chmod", "go-w", top, clone], check=True)
        self.assertEqual(start(), "scripts/run: a stand-in of %s is there, kept with what was written in it (remove it "
                                  "to run in %s); running in %s" % (run, run, stand_in))
        shutil.rmtree(stand_in)
        self.assertEqual(start(), "scripts/run: %s, where it stood in before, is gone, and with it what was written "
                                  "there; running in %s" % (stand_in, run))
        self.assertEqual(start(), "scripts/run: logs in %s/%s (QuarnBackgroundService.log)" % (run, LOGS))

    def test_a_deep_clone_that_has_not_served_says_no_service_runs_and_how_to_start_one(self):
        caller, uid, clone = self.stand_in_clone(200)
        digest = hashlib.sha256(("%d:%s/build/run" % (uid, os.path.realpath(clone))).encode()).hexdigest()
        env = {"QUARN_RUN_DIR": None, "XDG_RUNTIME_DIR": None}

        def gone():
            # The record of a stand-in that was removed since.
            os.makedirs(clone + "/build", exist_ok=True)
            with open(clone + "/build/stand-in." + digest[:16], "w") as f:
                f.write("/var/tmp/quarn-run-%s\n" % secrets.token_hex(8))
            os.chmod(clone + "/build/stand-in." + digest[:16], 0o600)
            if caller is not None:
                subprocess.run(["chown", "-R", "%d:%d" % (caller, caller), clone + "/build"], check=True)

        for what, before in (("never served", lambda: None), ("its stand-in is gone", gone)):
            for mode in ("probe", "client"):
                with self.subTest(what, mode=mode):
                    before()
                    run = Run(self, [mode], env, uid=caller, script=clone + "/scripts/run")
                    self.assertEqual(run.status(), 1, run.said())
                    self.assertEqual(run.said(), "scripts/run %s: no service runs from %s/build/run (start it with "
                                                 "scripts/run)\n" % (mode, os.path.realpath(clone)))

    def test_the_folder_mode_names_where_the_next_start_runs_and_a_stand_in_is_taken_up_once_build_is_gone(self):
        caller, uid, clone = self.stand_in_clone(200)
        script = clone + "/scripts/run"
        env = {"QUARN_RUN_DIR": None, "XDG_RUNTIME_DIR": None, "QUARN_TEST_LISTEN": "1"}

        def ours():
            return sorted(self.stand_ins_of(uid, clone))

        def folder():
            run = Run(self, ["folder"], env, uid=caller, script=script)
            self.assertEqual(run.status(), 0, run.said())
            return run.said()

        named = folder().strip()
        self.addCleanup(shutil.rmtree, named, True)
        self.assertRegex(named, r"^/var/tmp/quarn-run-[0-9a-f]{16}$")
        # The caller's alone: the next start's.
        info = os.stat(named, follow_symlinks=False)
        self.assertEqual((info.st_uid, stat.S_IMODE(info.st_mode)), (uid, 0o700))
        self.assertEqual(folder().strip(), named)
        if ROOT:
            # Another user's folder that names the clone as its own is never taken.
            theirs = "/var/tmp/quarn-run-" + secrets.token_hex(8)
            subprocess.run(as_user(4343) + ["mkdir", "-m", "700", theirs], check=True)
            self.addCleanup(shutil.rmtree, theirs, True)
            shutil.copy(named + "/clone.id", theirs + "/clone.id")
            os.chown(theirs + "/clone.id", 4343, 4343)
        for round in ("first", "build/ removed", "git clean -xdf"):
            with self.subTest(round):
                if round != "first":
                    shutil.rmtree(clone + "/build")
                service = Run(self, [], env, uid=caller, script=script)
                service.await_start("QuarnBackgroundService", "listens on ")
                self.assertIn("; running in %s\n" % named, service.said())
                self.assertEqual(ours(), [named])
                # Recorded again in the clone's build folder.
                records = [n for n in os.listdir(clone + "/build") if not n.endswith(".lock")]
                self.assertEqual(len(records), 1, records)
                with open(clone + "/build/" + records[0]) as f:
                    self.assertEqual(f.read(), named + "\n")
                # The probe reaches it, also once build/ is removed under the running service.
                for gone in (False, True):
                    if gone:
                        shutil.rmtree(clone + "/build")
                    probe = Run(self, ["probe"], env, uid=caller, script=script)
                    self.assertTrue(eventually(lambda: probe.started("quarn-ipc") or probe.process.poll() is not None))
                    self.assertTrue(probe.started("quarn-ipc"), probe.said())
                    probe.process.send_signal(signal.SIGTERM)
                    probe.status()
                    os.unlink(self.marks + "/started.quarn-ipc")
                os.makedirs(clone + "/build", exist_ok=True)
                if caller is not None:
                    os.chown(clone + "/build", caller, caller)
                service.process.send_signal(signal.SIGTERM)
                self.assertEqual(service.status(), 7, service.said())
        # A clone of a folder short enough is its own run folder, named and made with the folder
        # of its settings.
        short = tempfile.mkdtemp(prefix="q", dir="/tmp")
        self.addCleanup(shutil.rmtree, short, True)
        os.chmod(short, 0o755)
        shutil.copytree(CLONE + "/scripts", short + "/scripts", ignore=shutil.ignore_patterns("__pycache__"))
        if caller is not None:
            subprocess.run(["chown", "-R", "%d:%d" % (caller, caller), short], check=True)
        run = Run(self, ["folder"], env, uid=caller, script=short + "/scripts/run")
        self.assertEqual(run.status(), 0, run.said())
        self.assertEqual(run.said(), short + "/build/run\n")
        self.assertTrue(os.path.isdir(short + "/build/run/machine/var/lib/shared/QuarnDesktopDev"))

    def test_what_folder_names_is_where_every_mode_runs_after_the_walkthroughs_lines(self):
        # The walkthrough as written: folder, its lines (under umask 077), then the starts, each
        # under the caller's umask: every mode runs in the folder named, and the service takes the
        # walkthrough's settings there.
        lines = walkthrough()
        env = dict(self.NO_DISPLAY, QUARN_RUN_DIR=None, QUARN_TEST_LISTEN="1")
        cases = []
        if ROOT:
            for umask in (0o022, 0o077):
                cases.append(("root, umask %03o, a fresh clone every user can enter" % umask, None, umask, 0o755))
            cases.append(("root, a clone in a folder only root enters (as /root)", None, 0o022, 0o700))
        uid = 4242 if ROOT else os.geteuid()
        if not os.path.exists("/run/user/%d" % uid):
            cases.append(("a plain user with a stand-in under /var/tmp, then a runtime folder", "runtime", 0o022, None))
        if not cases:
            self.skipTest("uid %d has a runtime folder of its own, and is not root" % uid)
        for what, later, umask, mode in cases:
            with self.subTest(what):
                self.marks = self.new_marks()
                if mode is not None:
                    caller, top = None, tempfile.mkdtemp(prefix="q", dir="/tmp")
                    self.addCleanup(shutil.rmtree, top, True)
                    os.chmod(top, mode)
                    clone = top + "/c"
                    shutil.copytree(CLONE + "/scripts", clone + "/scripts",
                                    ignore=shutil.ignore_patterns("__pycache__"))
                    os.chmod(clone, 0o755)
                    case_env = env
                else:
                    caller, uid, clone = self.stand_in_clone(200)
                    # An earlier start without a runtime folder (a shell from su) made a stand-in.
                    earlier = Run(self, [], env, uid=caller, script=clone + "/scripts/run")
                    earlier.await_start("QuarnBackgroundService", "listens on ")
                    kept = re.search(r"; running in (/var/tmp/quarn-run-[0-9a-f]{16})\n", earlier.said()).group(1)
                    self.addCleanup(shutil.rmtree, kept, True)
                    earlier.process.send_signal(signal.SIGTERM)
                    self.assertEqual(earlier.status(), 7, earlier.said())
                    os.unlink(self.marks + "/started.QuarnBackgroundService")
                    # Short enough to hold a stand-in, as /run/user/<uid> is.
                    runtime = tempfile.mkdtemp(prefix="r", dir="/tmp")
                    self.addCleanup(shutil.rmtree, runtime, True)
                    if caller is not None:
                        os.chown(runtime, caller, caller)
                    case_env = dict(env, XDG_RUNTIME_DIR=runtime)

                def start(args, shell=None):
                    command = shell or 'umask %03o && exec "$@"' % umask
                    return Run(self, ["-c", command, "sh", clone + "/scripts/run"] + args, case_env, uid=caller,
                               script="sh", cwd=clone)

                folder = start(["folder"])
                self.assertEqual(folder.status(), 0, folder.said())
                named = folder.said().strip()
                if named.startswith(("/run/", "/var/tmp/")):
                    self.addCleanup(shutil.rmtree, named, True)
                written = start([], "umask %03o\n" % umask + lines)
                self.assertEqual(written.status(), 0, written.said())
                service = start([])
                service.await_start("QuarnBackgroundService", "listens on ")
                for elsewhere in re.findall(r"; running in (/\S+)\n", service.said()):
                    self.addCleanup(shutil.rmtree, elsewhere, True)
                self.assertIn("listens on %s/machine/tmp/com.quarn.bgs.sock;" % named, service.said())
                with open(named + "/machine/var/lib/shared/QuarnDesktopDev/override.cfg") as f:
                    self.assertIn("graphql.url=https://graphql.example\n", f.read())
                modes = [(["probe"], "quarn-ipc"), (["agent"], "QuarnBackgroundAgent")]
                if shutil.which("Xvfb"):
                    modes += [(["overlay"], "quarn-zel-demo"), (["crash-reporter"], "QuarnCrashReporter")]
                for args, program in modes:
                    self.marks = self.new_marks()
                    run = start(args)
                    run.await_start(program)
                    with open(self.marks + "/started." + program) as f:
                        pid = int(f.read())
                    with open("/proc/%d/environ" % pid, "rb") as f:
                        given = dict(v.split(b"=", 1) for v in f.read().split(b"\0") if b"=" in v)
                    self.assertTrue(given[b"HOME"].decode().startswith(named + "/"), (args, given[b"HOME"]))
                    run.process.send_signal(signal.SIGTERM)
                    self.assertEqual(run.status(), 7, run.said())
                again = start(["folder"])
                self.assertEqual((again.status(), again.said()), (0, folder.said()))
                service.process.send_signal(signal.SIGTERM)
                self.assertEqual(service.status(), 7, service.said())

    def test_where_the_run_must_go_elsewhere_the_line_names_what_was_written_where_it_was(self):
        # Root's build/run that user 65534 cannot reach (as an earlier walkthrough left it, build/
        # 0700) holding settings; a record of a stand-in that is gone (a clean-up of /var/tmp).
        env = dict(self.NO_DISPLAY, QUARN_RUN_DIR=None, QUARN_TEST_LISTEN="1")
        cases = []
        if ROOT:
            top = tempfile.mkdtemp(prefix="q", dir="/tmp")
            self.addCleanup(shutil.rmtree, top, True)
            os.chmod(top, 0o755)
            shutil.copytree(CLONE + "/scripts", top + "/c/scripts", ignore=shutil.ignore_patterns("__pycache__"))
            settings = top + "/c/build/run/machine/var/lib/shared/QuarnDesktopDev/override.cfg"
            os.makedirs(os.path.dirname(settings))
            os.chmod(top + "/c/build", 0o700)
            with open(settings, "w") as f:
                f.write("graphql.url=https://graphql.example\n")
            cases.append((None, top + "/c", "user 65534 cannot reach %s/c/build/run (the settings in %s are not taken)"
                          % (top, settings)))
        if not os.path.exists("/run/user/%d" % (4242 if ROOT else os.geteuid())):
            caller, uid, clone = self.stand_in_clone(200)
            gone = "/var/tmp/quarn-run-" + secrets.token_hex(8)
            digest = hashlib.sha256(("%d:%s/build/run" % (uid, os.path.realpath(clone))).encode()).hexdigest()
            os.makedirs(clone + "/build")
            with open(clone + "/build/stand-in." + digest[:16], "w") as f:
                f.write(gone + "\n")
            if caller is not None:
                subprocess.run(["chown", "-R", "%d:%d" % (caller, caller), clone + "/build"], check=True)
            cases.append((caller, clone, "(at most 35) (%s, where it stood in before, is gone, and with it what was "
                                         "written there)" % gone))
        for caller, clone, said in cases:
            with self.subTest(said):
                self.marks = self.new_marks()
                run = Run(self, [], env, uid=caller, script=clone + "/scripts/run")
                run.await_start("QuarnBackgroundService", "listens on ")
                moved = re.search(r"^scripts/run: (.*); running in (/\S+)\n", run.said())
                self.assertIsNotNone(moved, run.said())
                self.addCleanup(shutil.rmtree, moved.group(2), True)
                self.assertTrue(moved.group(1).endswith(said), run.said())
                run.process.send_signal(signal.SIGTERM)
                self.assertEqual(run.status(), 7, run.said())

    def test_a_stand_in_that_is_there_is_kept_once_the_run_folder_could_be_used_again(self):
        # The default moved to a stand-in (root: build/ 0700, which user 65534 cannot enter; a
        # plain user: the clone in a folder others may write), settings written there as folder
        # names it, then the cause mended: every start keeps the stand-in, and says so.
        env = dict(self.NO_DISPLAY, QUARN_RUN_DIR=None, QUARN_TEST_LISTEN="1")
        rows = [(4242 if ROOT else None, "the clone's folder open to others' writes")]
        if ROOT:
            rows.append((None, "build/ that user 65534 cannot enter"))
        for caller, what in rows:
            with self.subTest(what):
                self.marks = self.new_marks()
                top = tempfile.mkdtemp(prefix="q", dir="/tmp")
                self.addCleanup(shutil.rmtree, top, True)
                clone = top + "/c"
                shutil.copytree(CLONE + "/scripts", clone + "/scripts", ignore=shutil.ignore_patterns("__pycache__"))
                shut = what.startswith("build/")
                if shut:
                    os.chmod(top, 0o755)
                    os.makedirs(clone + "/build/run", 0o700)
                    os.chmod(clone + "/build", 0o700)
                else:
                    if caller is not None:
                        subprocess.run(["chown", "-R", "%d:%d" % (caller, caller), top], check=True)
                    os.chmod(top, 0o777)

                def start(args):
                    return Run(self, args, env, uid=caller, script=clone + "/scripts/run")

                folder = start(["folder"])
                self.assertEqual(folder.status(), 0, folder.said())
                named = folder.said().strip()
                self.addCleanup(shutil.rmtree, named, True)
                self.assertNotEqual(named, clone + "/build/run")
                settings = named + "/machine/var/lib/shared/QuarnDesktopDev/override.cfg"
                with open(settings, "w") as f:
                    f.write("graphql.url=https://graphql.example\n")
                if caller is not None:
                    os.chown(settings, caller, caller)
                os.chmod(clone + "/build" if shut else top, 0o755)
                again = start(["folder"])
                self.assertEqual((again.status(), again.said()), (0, named + "\n"))
                service = start([])
                service.await_start("QuarnBackgroundService", "listens on ")
                self.assertIn("listens on %s/machine/tmp/com.quarn.bgs.sock;" % named, service.said())
                self.assertEqual(service.said().count("; running in %s\n" % named), 1, service.said())
                self.assertIn("a stand-in of %s/build/run is there, kept" % clone, service.said())
                with open(settings) as f:
                    self.assertIn("graphql.url=https://graphql.example\n", f.read())
                probe = start(["probe"])
                self.assertTrue(eventually(lambda: probe.started("quarn-ipc") or probe.process.poll() is not None))
                self.assertTrue(probe.started("quarn-ipc"), probe.said())
                probe.process.send_signal(signal.SIGTERM)
                probe.status()
                service.process.send_signal(signal.SIGTERM)
                self.assertEqual(service.status(), 7, service.said())

    def test_a_stand_in_removed_with_its_runtime_folder_or_at_a_reboot_is_named_as_gone(self):
        # A logout removes /run/user/<uid> (a login makes it again, empty), a reboot empties
        # /run: the next start says in its line that the stand-in is gone, and where it was.
        env = dict(self.NO_DISPLAY, QUARN_RUN_DIR=None, QUARN_TEST_LISTEN="1")
        rows = []
        if not os.path.exists("/run/user/%d" % (4242 if ROOT else os.geteuid())):
            rows += [("a login makes the runtime folder again", True), ("no runtime folder now", False)]
        if ROOT:
            rows.append(("root's, under /run", None))
        # The run folder could be used again meanwhile (a plain user's clone in a folder once open
        # to others' writes; root's build/ once 0700): the start runs there, and says so.
        rows.append(("the run folder used again", "used again"))
        for what, again in rows:
            with self.subTest(what):
                self.marks = self.new_marks()
                if again is None:
                    caller, clone = None, self.folder_of(None, "root-deep", 0o755) + "/" + "c" * 40
                    shutil.copytree(CLONE + "/scripts", clone + "/scripts", ignore=shutil.ignore_patterns("__pycache__"))
                    case_env = env
                elif again == "used again":
                    caller = 4242 if ROOT else None
                    top = self.folder_of(caller, "q", 0o777, short=True)
                    clone = top + "/c"
                    shutil.copytree(CLONE + "/scripts", clone + "/scripts", ignore=shutil.ignore_patterns("__pycache__"))
                    if caller is not None:
                        subprocess.run(["chown", "-R", "%d:%d" % (caller, caller), top], check=True)
                    case_env = env
                else:
                    caller, _uid, clone = self.stand_in_clone(200)
                    runtime = self.folder_of(caller, "r", short=True)
                    case_env = dict(env, XDG_RUNTIME_DIR=runtime)
                first = Run(self, [], case_env, uid=caller, script=clone + "/scripts/run")
                first.await_start("QuarnBackgroundService", "listens on ")
                stand_in = re.search(r"; running in (/\S+)\n", first.said()).group(1)
                self.addCleanup(shutil.rmtree, stand_in, True)
                first.process.send_signal(signal.SIGTERM)
                self.assertEqual(first.status(), 7, first.said())
                os.unlink(self.marks + "/started.QuarnBackgroundService")
                if again is None:
                    shutil.rmtree(stand_in)
                elif again == "used again":
                    shutil.rmtree(stand_in)
                    os.chmod(top, 0o755)
                else:
                    shutil.rmtree(runtime)
                    if again:
                        os.mkdir(runtime, 0o700)
                        if caller is not None:
                            os.chown(runtime, caller, caller)
                    else:
                        case_env = dict(case_env, XDG_RUNTIME_DIR=None)
                run = Run(self, [], case_env, uid=caller, script=clone + "/scripts/run")
                run.await_start("QuarnBackgroundService", "listens on ")
                moved = re.findall(r"; running in (/\S+)\n", run.said())
                self.assertEqual(len(moved), 1, run.said())
                self.addCleanup(shutil.rmtree, moved[0], True)
                self.assertIn("%s, where it stood in before, is gone, and with it what was written there%s; running in "
                              % (stand_in, "" if again == "used again" else ")"), run.said())
                if again == "used again":
                    self.assertEqual(moved, [os.path.realpath(clone) + "/build/run"])
                run.process.send_signal(signal.SIGTERM)
                self.assertEqual(run.status(), 7, run.said())
                # Said once: the next start runs where this one did.
                again_run = Run(self, ["folder"], case_env, uid=caller, script=clone + "/scripts/run")
                self.assertEqual((again_run.status(), again_run.said()), (0, moved[0] + "\n"))

    def test_a_refused_start_after_build_is_removed_leaves_nothing_in_the_clone_nor_under_var_tmp(self):
        caller, uid, clone = self.stand_in_clone(200)
        empty = self.folder_of(caller, "empty-build", 0o755)
        env = dict(self.NO_DISPLAY, QUARN_RUN_DIR=None, QUARN_TEST_LISTEN="1")
        for earlier in (False, True):
            for args in (["agent"], []):
                with self.subTest(earlier=earlier, mode=args[0] if args else "service"):
                    self.marks = self.new_marks()
                    if earlier:
                        # A stand-in an earlier start left, holding its run.
                        first = Run(self, [], env, uid=caller, script=clone + "/scripts/run")
                        first.await_start("QuarnBackgroundService", "listens on ")
                        kept = re.search(r"; running in (/var/tmp/\S+)\n", first.said()).group(1)
                        self.addCleanup(shutil.rmtree, kept, True)
                        first.process.send_signal(signal.SIGTERM)
                        self.assertEqual(first.status(), 7, first.said())
                    shutil.rmtree(clone + "/build", True)
                    before = self.stand_ins_of(uid, clone)
                    # One start, and several side by side.
                    for count in (1, 8, 8, 8):
                        refused = [Run(self, args, dict(env, QUARN_RUN_BUILD_DIR=empty), uid=caller,
                                       script=clone + "/scripts/run") for _ in range(count)]
                        for run in refused:
                            self.assertEqual(run.status(), 1, run.said())
                            # Refused for its build, or for the agent beside it.
                            self.assertRegex(run.said().splitlines()[-1], "holds no bin/|another scripts/run agent runs")
                        said = "\n".join(run.said() for run in refused)
                        self.assertEqual(os.listdir(clone), ["scripts"], said)
                        self.assertEqual(self.stand_ins_of(uid, clone), before, said)

    def test_refused_starts_side_by_side_after_build_is_removed_leave_nothing(self):
        # The first makes build/ and the run folder (or the stand-in and its record); the second
        # takes them up; the first refuses while the second holds them, then the second refuses.
        env = dict(os.environ, **self.NO_DISPLAY)
        env = {k: v for k, v in env.items() if v is not None and k not in ("QUARN_RUN_DIR", "QUARN_RUN_BUILD_DIR")}
        rows = [("a stand-in", self.stand_in_clone(200) if not os.path.exists(
            "/run/user/%d" % (4242 if ROOT else os.geteuid())) else None)]
        top = self.folder_of(4242 if ROOT else None, "short", 0o755, short=True)
        shutil.copytree(CLONE + "/scripts", top + "/c/scripts", ignore=shutil.ignore_patterns("__pycache__"))
        if ROOT:
            subprocess.run(["chown", "-R", "4242:4242", top], check=True)
        rows.append(("build/run", (4242 if ROOT else None, 4242 if ROOT else os.geteuid(), top + "/c")))
        for what, made in rows:
            if made is None:
                continue
            caller, uid, clone = made
            with self.subTest(what):
                before = self.stand_ins_of(uid, clone)
                marks = self.new_marks()
                runs = {}
                for mode in ("agent", "service"):
                    runs[mode] = subprocess.Popen(
                        as_user(caller) + [sys.executable, "-I", "-B", "-c", REFUSED_LATE, clone + "/scripts/runner",
                                           mode, clone, marks],
                        env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                    self.addCleanup(lambda p=runs[mode]: p.poll() is None and p.kill())
                    self.assertTrue(eventually(lambda: os.path.exists(marks + "/decided." + mode)
                                               or runs[mode].poll() is not None))
                    if not os.path.exists(marks + "/decided." + mode):
                        runs[mode].kill()
                        self.fail("awaited %s's find_build: %s" % (mode, runs[mode].communicate(timeout=BOUND)))
                said = []
                for mode in ("agent", "service"):
                    open(marks + "/go." + mode, "w").close()
                    out = runs[mode].communicate(timeout=BOUND)[0].decode(errors="replace")
                    said.append(out)
                    self.assertEqual(json.loads(out)["status"], 1, out)
                for line in "".join(said).split('"'):
                    for stand_in in re.findall(r"; running in (/\S+)$", line):
                        self.addCleanup(shutil.rmtree, stand_in, True)
                self.assertEqual(os.listdir(clone), ["scripts"], said)
                self.assertEqual(self.stand_ins_of(uid, clone), before, said)

    def test_folder_beside_a_refused_start_names_a_folder_that_stays(self):
        # After rm -rf build: a start that made the stand-in and refuses later (its configure
        # fails), and folder meanwhile. The folder printed stays when the refused start has
        # removed what it made, and the next start runs in it.
        self.need("cmake", "ninja")
        caller, uid, clone = self.stand_in_clone(200)
        lists = "cmake_minimum_required(VERSION 3.25)\nproject(stand_ins NONE)\nexecute_process(COMMAND sleep 1)\n" \
                "message(FATAL_ERROR \"a configure that fails\")\n"
        for name, text in (("scripts/install-deps", "#!/bin/sh\n"), ("CMakePresets.json", PRESETS),
                           ("CMakeLists.txt", lists)):
            with open(clone + "/" + name, "w") as f:
                f.write(text)
            if caller is not None:
                os.chown(clone + "/" + name, caller, caller)
        env = dict(self.NO_DISPLAY, QUARN_RUN_DIR=None, QUARN_TEST_LISTEN="1")
        for round in range(3):
            with self.subTest(round=round):
                self.marks = self.new_marks()
                shutil.rmtree(clone + "/build", True)
                refused = Run(self, ["agent"], dict(env, QUARN_RUN_BUILD_DIR=None), uid=caller,
                              script=clone + "/scripts/run")
                self.assertTrue(eventually(lambda: "; running in " in refused.said()
                                           or refused.process.poll() is not None))
                folder = Run(self, ["folder"], env, uid=caller, script=clone + "/scripts/run")
                self.assertEqual(folder.status(), 0, folder.said())
                named = folder.said().strip()
                self.addCleanup(shutil.rmtree, named, True)
                self.assertEqual(refused.status(), 1, refused.said())
                self.assertIn("configuring %s/build/release failed" % clone, refused.said())
                self.assertTrue(os.path.isdir(named), folder.said() + refused.said())
                served = Run(self, [], env, uid=caller, script=clone + "/scripts/run")
                served.await_start("QuarnBackgroundService", "listens on ")
                self.assertIn("; running in %s\n" % named, served.said())
                served.process.send_signal(signal.SIGTERM)
                self.assertEqual(served.status(), 7, served.said())
                shutil.rmtree(named, True)

    def test_the_overlay_and_crash_reporter_modes_take_a_run_folder_removed_under_them_anew(self):
        # In a clone deep enough for a stand-in, and in one whose build/run is used.
        for mode in ("overlay", "crash-reporter"):
            for deep in (True, False):
                with self.subTest(mode, deep=deep):
                    clone = tempfile.mkdtemp(dir=self.dir if deep else "/tmp", prefix="q")
                    self.addCleanup(shutil.rmtree, clone, True)
                    # One user 65534 reaches, where root's run folder is its build/run.
                    os.chmod(clone, 0o755)
                    if deep:
                        clone += "/" + "c" * 40
                        os.mkdir(clone)
                    child = subprocess.run([sys.executable, "-I", "-B", "-c", REMOVED_UNDER, CLONE + "/scripts/runner",
                                            mode, clone, self.build],
                                           env=dict(os.environ, **{"QUARN_RUN_DIR": "", "XDG_RUNTIME_DIR": ""}),
                                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=BOUND)
                    self.assertEqual(child.returncode, 0, child.stderr)
                    ran = json.loads(child.stdout)
                    for line in ran["lines"]:
                        for stand_in in re.findall(r"; running in (/\S+)$", line):
                            self.addCleanup(shutil.rmtree, stand_in, True)
                    self.assertEqual((ran["status"], ran["calls"]), (1, 2), ran["lines"])
                    self.assertTrue(ran["lines"][-1].endswith(": taken anew"), ran["lines"])
                    # Each line once, though the mode was taken anew (a stand-in under /var/tmp
                    # made anew has another name, said too).
                    self.assertEqual(len(ran["lines"]), len(set(ran["lines"])), ran["lines"])
                    self.assertEqual(any("; running in " in line for line in ran["lines"]), deep, ran["lines"])

    def test_a_recorded_stand_in_without_its_clone_id_is_taken_up(self):
        # As an earlier script left its stand-ins under /var/tmp: recorded, holding no clone.id.
        caller, uid, clone = self.stand_in_clone(200)
        script = clone + "/scripts/run"
        env = dict(self.NO_DISPLAY, QUARN_RUN_DIR=None, QUARN_TEST_LISTEN="1")
        folder = Run(self, ["folder"], env, uid=caller, script=script)
        self.assertEqual(folder.status(), 0, folder.said())
        named = folder.said().strip()
        self.addCleanup(shutil.rmtree, named, True)
        self.assertRegex(named, r"^/var/tmp/quarn-run-[0-9a-f]{16}$")
        for args, program in ((["agent"], "QuarnBackgroundAgent"), ([], "QuarnBackgroundService")):
            with self.subTest(args[0] if args else "service"):
                os.unlink(named + "/clone.id")
                run = Run(self, args, env, uid=caller, script=script)
                run.await_start(program)
                self.assertEqual(run.said().count("; running in %s\n" % named), 1, run.said())
                with open(named + "/clone.id") as f:
                    self.assertEqual(f.read().splitlines()[:2], [str(uid), os.path.realpath(clone) + "/build/run"])
                info = os.stat(named + "/clone.id")
                self.assertEqual((info.st_uid, stat.S_IMODE(info.st_mode)), (uid, 0o600))
                run.process.send_signal(signal.SIGTERM)
                self.assertEqual(run.status(), 7, run.said())

    def test_first_starts_side_by_side_take_one_stand_in(self):
        caller, uid, clone = self.stand_in_clone()
        env = {"QUARN_RUN_DIR": None, "XDG_RUNTIME_DIR": None, "QUARN_TEST_LISTEN": "1"}
        digest = hashlib.sha256(("%d:%s/build/run" % (uid, os.path.realpath(clone))).encode()).hexdigest()
        record = "stand-in." + digest[:16]

        def stale():
            # The record of a stand-in that is gone (removed as /var/tmp is cleaned), kept.
            os.makedirs(clone + "/build", exist_ok=True)
            with open(clone + "/build/" + record, "w") as f:
                f.write("/var/tmp/quarn-run-%s\n" % secrets.token_hex(8))
            os.chmod(clone + "/build/" + record, 0o600)
            if caller is not None:
                subprocess.run(["chown", "-R", "%d:%d" % (caller, caller), clone + "/build"], check=True)

        # (what is there before the starts, how it is made, the rounds)
        for what, before, rounds in (("no record", lambda: None, 1), ("a record of a stand-in that is gone", stale, 3)):
            for round in range(rounds):
                with self.subTest(what, round=round):
                    before()
                    runs = [Run(self, [], env, uid=caller, script=clone + "/scripts/run") for _ in range(6)]

                    def stand_ins():
                        found = set(re.findall(r"; running in (/var/tmp/quarn-run-[0-9a-f]{16})\n",
                                               "".join(r.said() for r in runs)))
                        for path in found:
                            self.addCleanup(shutil.rmtree, path, True)
                        return found

                    eventually(lambda: sum(r.process.poll() is not None for r in runs) == len(runs) - 1
                               or sum("listens on " in r.said() for r in runs) > 1)
                    self.assertEqual(len(stand_ins()), 1, "\n".join(r.said() for r in runs))
                    served = [r for r in runs if r.process.poll() is None]
                    self.assertEqual(len(served), 1, "\n".join(r.said() for r in runs))
                    served[0].await_start("QuarnBackgroundService", "listens on ")
                    stand_in = stand_ins().pop()
                    for run in runs:
                        if run is not served[0]:
                            self.assertEqual(run.status(), 1, run.said())
                            self.assertRegex(run.said(), "(already runs|is starting a service) from %s "
                                             % re.escape(stand_in))
                    # The record's lock is there, or was removed by the refused start that made it.
                    self.assertIn(sorted(os.listdir(clone + "/build")), ([record], [record, record + ".lock"]))
                    with open(clone + "/build/" + record) as f:
                        self.assertEqual(f.read(), stand_in + "\n")
                    served[0].process.send_signal(signal.SIGTERM)
                    self.assertEqual(served[0].status(), 7, served[0].said())
                    shutil.rmtree(stand_in, True)

    def test_roots_programs_run_as_user_65534_whatever_the_umask_of_the_build(self):
        # A fresh build under each umask (and one an earlier build left 0700, built again under
        # 022): the service serves, and the probe's quarn-ipc runs as user 65534.
        if not ROOT:
            self.skipTest("runs the programs as user 65534 as root")
        self.need("cmake", "ninja")
        clone, env = self.clone_with_build()
        env = dict(env, QUARN_TEST_LISTEN="1")
        for umask, fresh in ((0o077, True), (0o022, False), (0o027, True), (0o002, True)):
            with self.subTest(umask="%03o" % umask, fresh=fresh):
                if fresh:
                    shutil.rmtree(clone + "/build", True)
                else:
                    # As a build under umask 077 left it.
                    subprocess.run(["chmod", "-R", "go-rwx", clone + "/build/release/bin"], check=True)
                shutil.rmtree(self.run, True)
                self.marks = self.new_marks()

                def start(args):
                    return Run(self, ["-c", 'umask %03o && exec "$@"' % umask, "sh", clone + "/scripts/run"] + args,
                               env, script="sh", cwd=clone)

                service = start([])
                service.await_start("QuarnBackgroundService", "listens on ")
                probe = start(["probe"])
                probe.await_start("quarn-ipc")
                with open(self.marks + "/started.quarn-ipc") as f:
                    self.assertEqual(os.stat("/proc/%d" % int(f.read())).st_uid, 65534)
                open(self.marks + "/go", "w").close()
                self.assertEqual(probe.status(), 0, probe.said())
                self.assertEqual(service.status(), 0, service.said())
                for top, folders, files in os.walk(clone + "/build/release/bin"):
                    for name in [top] + [os.path.join(top, f) for f in files]:
                        self.assertEqual(stat.S_IMODE(os.stat(name).st_mode), 0o755, name)
                self.nothing_left()

    def test_a_build_an_earlier_umask_002_left_open_is_named_with_a_step_that_works(self):
        self.need("cmake", "ninja")
        clone, env = self.clone_with_build()
        env = dict(env, QUARN_TEST_LISTEN="1")
        first = Run(self, [], env, script=clone + "/scripts/run", cwd=clone)
        first.await_start("QuarnBackgroundService", "listens on ")
        first.process.send_signal(signal.SIGTERM)
        self.assertEqual(first.status(), 7, first.said())
        bin_folder = clone + "/build/release/bin"
        subprocess.run(["chmod", "-R", "g+w", bin_folder], check=True)
        refused = Run(self, [], env, script=clone + "/scripts/run", cwd=clone)
        self.assertEqual(refused.status(), 1, refused.said())
        self.assertEqual(refused.said().splitlines()[-1], "scripts/run: %s is open to others' writes (mode 0775): the "
                         "run's later modes would not run it; once you have checked it, make it writable by you alone "
                         "(chmod go-w), and start again" % bin_folder)
        subprocess.run(["chmod", "-R", "go-w", bin_folder], check=True)
        self.marks = self.new_marks()
        again = Run(self, [], env, script=clone + "/scripts/run", cwd=clone)
        again.await_start("QuarnBackgroundService", "listens on ")
        again.process.send_signal(signal.SIGTERM)
        self.assertEqual(again.status(), 7, again.said())

    def test_a_clone_at_a_path_the_build_cannot_take_is_refused_in_one_line_naming_the_character(self):
        cases = (('"', "a double quote"), (";", "a semicolon"), ("\\", "a backslash"), ("$", "a dollar sign"),
                 ("|", "a vertical bar"), ("#", "a number sign"), ("<", "a less-than sign"),
                 (">", "a greater-than sign"), ("\n", "a control character"))
        for char, name in cases:
            with self.subTest(name):
                clone = self.dir + "/a%sb" % char
                shutil.copytree(CLONE + "/scripts", clone + "/scripts", ignore=shutil.ignore_patterns("__pycache__"))
                shown = clone.replace("\n", "\\n")
                for args in ([], ["folder"], ["overlay"]):
                    run = Run(self, args, {"QUARN_RUN_BUILD_DIR": None}, script=clone + "/scripts/run")
                    self.assertEqual(run.status(), 1, run.said())
                    self.assertEqual(run.said(), "scripts/run%s: %s holds %s, which the build (CMake and ninja) cannot "
                                                 "take in the path of what it builds: clone it at a path without one, "
                                                 "or name a build in QUARN_RUN_BUILD_DIR\n"
                                     % ("".join(" " + a for a in args), shown, name))
                    self.assertEqual(sorted(os.listdir(clone)), ["scripts"])
                    self.assertFalse(os.path.lexists(self.run))
        # Reached through a link at a path without one: the real path is the one built in, and named.
        os.symlink(self.dir + "/a#b", self.dir + "/plain")
        run = Run(self, ["folder"], {"QUARN_RUN_BUILD_DIR": None}, script=self.dir + "/plain/scripts/run")
        self.assertEqual(run.status(), 1, run.said())
        self.assertEqual(run.said(), "scripts/run folder: %s/a#b holds a number sign, which the build (CMake and ninja) "
                                     "cannot take in the path of what it builds: clone it at a path without one, or "
                                     "name a build in QUARN_RUN_BUILD_DIR\n" % os.path.realpath(self.dir))
        self.assertEqual(sorted(os.listdir(self.dir + "/a#b")), ["scripts"])

    def test_root_refuses_a_clone_a_level_of_whose_path_another_user_owns_or_may_write(self):
        # Root's clone in user 4242's folder, in a folder open to all, or open to all itself: one
        # line naming the level, before anything is made.
        if not ROOT:
            self.skipTest("root's clone in another user's folder")
        theirs = self.folder_of(4242, "theirs", 0o755)
        shared = self.folder_of(None, "shared", 0o777)
        cases = ((theirs + "/q", theirs, "another user's (uid 4242), not yours"),
                 (shared + "/q", shared, "open to others' writes (mode 0777)"),
                 (self.dir + "/open", self.dir + "/open", "open to others' writes (mode 0775)"))
        for clone, level, why in cases:
            with self.subTest(clone):
                shutil.copytree(CLONE + "/scripts", clone + "/scripts", ignore=shutil.ignore_patterns("__pycache__"))
                if clone == level:
                    os.chmod(clone, 0o775)
                for args in ([], ["folder"], ["probe"]):
                    run = Run(self, args, {"QUARN_RUN_BUILD_DIR": None}, script=clone + "/scripts/run")
                    self.assertEqual(run.status(), 1, run.said())
                    where = "" if clone == level else ", on the path of the clone %s" % clone
                    self.assertEqual(run.said(), "scripts/run%s: %s is %s%s: as root, scripts/run builds and runs only "
                                                 "a clone every level of whose path is root's and writable by no one "
                                                 "else; move the clone, or name a build of root's in "
                                                 "QUARN_RUN_BUILD_DIR\n" % ("".join(" " + a for a in args), level,
                                                                            why, where))
                    self.assertEqual(sorted(os.listdir(clone)), ["scripts"])
                    self.assertFalse(os.path.lexists(self.run))

    def test_a_given_build_user_65534_cannot_run_is_refused_in_one_line(self):
        if not ROOT:
            self.skipTest("runs the programs as user 65534 as root")
        os.chmod(self.build + "/bin/QuarnBackgroundService", 0o700)
        run = Run(self, [])
        self.assertEqual(run.status(), 1, run.said())
        self.assertEqual(run.said(), "scripts/run: %s/bin/QuarnBackgroundService is mode 0700, uid 0's, group 0's: user "
                         "65534, which runs it, cannot read and run it; chmod go+rx it\n" % self.build)
        self.assertFalse(os.path.exists(self.run))

    def test_the_build_folder_a_start_makes_for_its_record_is_0755_whatever_the_umask(self):
        caller, uid, clone = self.stand_in_clone(200)
        for umask in (0o022, 0o077):
            with self.subTest(umask="%03o" % umask):
                shutil.rmtree(clone + "/build", True)
                run = Run(self, ["-c", 'umask %03o && exec "$@"' % umask, "sh", clone + "/scripts/run", "folder"],
                          {"QUARN_RUN_DIR": None, "XDG_RUNTIME_DIR": None}, uid=caller, script="sh")
                self.assertEqual(run.status(), 0, run.said())
                self.addCleanup(shutil.rmtree, run.said().strip(), True)
                self.assertEqual(stat.S_IMODE(os.stat(clone + "/build").st_mode), 0o755)

    def test_folder_ended_by_a_signal_ends_with_its_status_and_prints_no_folder(self):
        # Ended while it waits for the stand-in's lock (another start holds it): its line goes to
        # the standard error, the standard output holds nothing.
        caller, uid, clone = self.stand_in_clone(200)
        script = clone + "/scripts/run"
        env = {"QUARN_RUN_DIR": None, "XDG_RUNTIME_DIR": None}
        first = Run(self, ["folder"], env, uid=caller, script=script)
        self.assertEqual(first.status(), 0, first.said())
        named = first.said().strip()
        self.addCleanup(shutil.rmtree, named, True)
        held = os.open(named + "/clone.id", os.O_RDONLY | os.O_CLOEXEC)
        self.addCleanup(os.close, held)
        fcntl.flock(held, fcntl.LOCK_EX)
        with tempfile.NamedTemporaryFile(dir=self.dir) as out:
            run = Run(self, ["folder"], env, uid=caller, script=script, stdout=out)

            def waits():
                worker = worker_of(run.process.pid)
                try:
                    return worker != run.process.pid and any(
                        os.readlink("/proc/%d/fd/%s" % (worker, fd)) == named + "/clone.id"
                        for fd in os.listdir("/proc/%d/fd" % worker))
                except OSError:
                    return False

            self.assertTrue(eventually(waits), "awaited folder's wait for %s/clone.id\n%s" % (named, run.said()))
            run.process.send_signal(signal.SIGTERM)
            self.assertEqual(run.status(), 128 + signal.SIGTERM, run.said())
            with open(out.name) as printed:
                self.assertEqual(printed.read(), "")
        self.assertEqual(run.said(), "scripts/run folder: ended on SIGTERM (status 143)\n")

    def test_first_folder_starts_side_by_side_in_a_clone_without_build_take_one_stand_in(self):
        # The build folder is made by whichever start comes first; the others take it.
        caller, uid, clone = self.stand_in_clone(200)
        env = {"QUARN_RUN_DIR": None, "XDG_RUNTIME_DIR": None}
        for round in range(12):
            with self.subTest(round=round):
                shutil.rmtree(clone + "/build", True)
                runs = [Run(self, ["folder"], env, uid=caller, script=clone + "/scripts/run") for _ in range(4)]
                said = [(r.status(), r.said()) for r in runs]
                paths = {out for _status, out in said}
                for path in paths:
                    if path.startswith("/var/tmp/quarn-run-"):
                        self.addCleanup(shutil.rmtree, path.strip(), True)
                self.assertEqual([status for status, _out in said], [0] * 4, said)
                self.assertEqual(len(paths), 1, said)
                shutil.rmtree(paths.pop().strip(), True)

    def test_a_refused_first_start_beside_a_valid_one_makes_nothing_and_leaves_it_serving(self):
        # Side by side in a clone without build/: the refused start removes what it made, never
        # what the valid one uses, which serves from a stand-in its clone's record names.
        caller, uid, clone = self.stand_in_clone(200)
        empty = self.folder_of(caller, "empty-build", 0o755)
        env = dict(self.NO_DISPLAY, QUARN_RUN_DIR=None, QUARN_TEST_LISTEN="1")
        digest = hashlib.sha256(("%d:%s/build/run" % (uid, os.path.realpath(clone))).encode()).hexdigest()
        record = clone + "/build/stand-in." + digest[:16]
        modes = [([], "QuarnBackgroundService"), (["agent"], "QuarnBackgroundAgent")]
        if shutil.which("Xvfb"):
            modes.append((["helper", "-noclient"], "QuarnLaunchHelper"))
        for args, program in modes:
            for round in range(int(os.environ.get("QUARN_TEST_ROUNDS", "8"))):
                with self.subTest(args[0] if args else "service", round=round):
                    self.marks = self.new_marks()
                    shutil.rmtree(clone + "/build", True)
                    refused = Run(self, args, dict(env, QUARN_RUN_BUILD_DIR=empty), uid=caller,
                                  script=clone + "/scripts/run", marks=self.new_marks())
                    served = Run(self, args, env, uid=caller, script=clone + "/scripts/run")
                    try:
                        served.await_start(program)
                        # Refused for its build, or for the valid one it met; a helper that met the
                        # valid one's service runs that service's programs.
                        eventually(lambda: refused.process.poll() is not None or refused.started(program))
                        if refused.started(program):
                            refused.process.send_signal(signal.SIGTERM)
                            self.assertEqual(refused.status(), 7, refused.said())
                        else:
                            self.assertEqual(refused.status(), 1, refused.said())
                            self.assertRegex(refused.said().splitlines()[-1],
                                             "holds no bin/|already runs from|is starting a service from|"
                                             "agent runs from")
                        if not args:
                            self.assertNotIn("running in", refused.said())
                        # The last it named: one removed under it is taken anew.
                        stand_in = re.findall(r"; running in (/var/tmp/quarn-run-[0-9a-f]{16})\n", served.said())[-1]
                        self.addCleanup(shutil.rmtree, stand_in, True)
                        # Recorded, and naming its clone: the next start of the clone finds it.
                        with open(record) as f:
                            self.assertEqual(f.read(), stand_in + "\n", served.said())
                        self.assertTrue(os.path.isfile(stand_in + "/clone.id"), served.said())
                        # The record, and the lock the refused start made removed or the valid one's.
                        self.assertIn(sorted(os.listdir(clone + "/build")),
                                      ([os.path.basename(record)],
                                       [os.path.basename(record), os.path.basename(record) + ".lock"]))
                        # Every other stand-in either named (the refused start's, where it got that
                        # far) is gone.
                        for named in re.findall(r"; running in (/var/tmp/quarn-run-[0-9a-f]{16})\n",
                                                refused.said() + served.said()):
                            if named != stand_in:
                                self.addCleanup(shutil.rmtree, named, True)
                                self.assertFalse(os.path.lexists(named), refused.said() + served.said())
                        served.process.send_signal(signal.SIGTERM)
                        self.assertEqual(served.status(), 7, served.said())
                        shutil.rmtree(stand_in, True)
                    finally:
                        # A round that failed leaves the next one nothing running.
                        for run in (refused, served):
                            if run.process.poll() is None:
                                run.process.send_signal(signal.SIGTERM)
                                run.status()

    def test_a_stand_in_a_refused_start_removes_as_another_takes_it_up_is_taken_anew_and_recorded(self):
        # The refused start made the stand-in and its record; the valid one took it up from the
        # record but had made nothing in it yet when the refused one removed its record and
        # clone.id (not yet the stand-in, which it removes last): the valid one takes its run
        # folder anew, and the record names the stand-in it serves from.
        caller, uid, clone = self.stand_in_clone(200)
        env = {k: v for k, v in dict(os.environ, **self.NO_DISPLAY).items()
               if v is not None and k not in ("QUARN_RUN_DIR", "QUARN_RUN_BUILD_DIR")}
        env.update(HOME=self.home, QUARN_TEST_MARKS=self.marks, QUARN_TEST_LISTEN="1")
        digest = hashlib.sha256(("%d:%s/build/run" % (uid, os.path.realpath(clone))).encode()).hexdigest()
        record = clone + "/build/stand-in." + digest[:16]
        held = self.new_marks()
        outs = {}

        def start(role, build):
            outs[role] = tempfile.mktemp(dir=self.dir)
            with open(outs[role], "wb") as out:
                process = subprocess.Popen(as_user(caller) + [sys.executable, "-I", "-B", "-c", HELD_START,
                                                              clone + "/scripts/runner", role, clone, held],
                                           env=dict(env, **({"QUARN_RUN_BUILD_DIR": build} if build else {})),
                                           stdin=subprocess.DEVNULL,
                                           stdout=out, stderr=subprocess.STDOUT, process_group=0)
            self.addCleanup(lambda: process.poll() is None and (os.killpg(process.pid, signal.SIGKILL),
                                                                 process.wait()))
            return process

        def said(role="taker"):
            with open(outs[role], errors="replace") as f:
                return f.read()

        def reached(mark, role, process):
            eventually(lambda: os.path.exists(held + "/" + mark) or process.poll() is not None)
            self.assertTrue(os.path.exists(held + "/" + mark), "awaited %s of the %s start\n%s" % (mark, role,
                                                                                                  said(role)))

        # Its find_build refuses.
        refused = start("refused", None)
        reached("decided", "refused", refused)
        with open(record) as f:
            made = f.read().strip()
        self.addCleanup(shutil.rmtree, made, True)
        taker = start("taker", self.build)
        reached("taken", "taker", taker)
        open(held + "/go.refused", "w").close()
        reached("removing", "refused", refused)
        self.assertFalse(os.path.exists(made + "/clone.id"))
        open(held + "/go.taken", "w").close()
        eventually(lambda: os.path.exists(self.marks + "/started.QuarnBackgroundService") or taker.poll() is not None)
        open(held + "/go.removing", "w").close()
        refused.wait(BOUND)
        self.assertEqual(json.loads(said("refused").splitlines()[-1])["status"], 1, said("refused"))
        self.assertTrue(os.path.exists(self.marks + "/started.QuarnBackgroundService"), said())
        serves = re.findall(r"; running in (/var/tmp/quarn-run-[0-9a-f]{16})\n", said())[-1]
        self.addCleanup(shutil.rmtree, serves, True)
        self.assertTrue(os.path.exists(record), said())
        with open(record) as f:
            self.assertEqual(f.read(), serves + "\n", said())
        self.assertTrue(os.path.isfile(serves + "/clone.id"), said())
        taker.send_signal(signal.SIGTERM)
        taker.wait(BOUND)
        self.assertEqual(json.loads(said().splitlines()[-1])["status"], 7, said())

    def test_root_refuses_another_users_clone_or_build_before_it_starts(self):
        if not ROOT:
            self.skipTest("needs root, in another user's clone")
        clone = self.folder_of(4242, "clone", 0o755)
        shutil.copytree(CLONE + "/scripts", clone + "/scripts", ignore=shutil.ignore_patterns("__pycache__"))
        with open(clone + "/scripts/install-deps", "w") as f:
            f.write("#!/bin/sh\n: >\"$QUARN_TEST_MARKS/built\"\nexit 1\n")
        theirs = self.folder_of(4242, "theirs", 0o755)
        shutil.copytree(self.build + "/bin", theirs + "/bin")
        subprocess.run(["chown", "-R", "4242:4242", clone, theirs], check=True)
        cases = [([], None,
                  "%s is uid 4242's clone: as root, scripts/run builds and runs only a clone of root's" % clone),
                 (["overlay"], None, "is uid 4242's clone"), (["folder"], None, "is uid 4242's clone"),
                 ([], theirs, "%s/bin, which QUARN_RUN_BUILD_DIR names, is another user's (uid 4242)" % theirs)]
        for args, build, cause in cases:
            with self.subTest(args=args, build=build):
                run_folder = self.folder_of(None, "run") + "/r"
                run = Run(self, args, {"QUARN_RUN_BUILD_DIR": build, "QUARN_RUN_DIR": run_folder},
                          script=clone + "/scripts/run")
                self.assertEqual(run.status(), 1, run.said())
                self.assertEqual(len(run.said().splitlines()), 1, run.said())
                self.assertIn(cause, run.said())
                self.assertEqual(os.listdir(self.marks), [])
                self.assertFalse(os.path.exists(run_folder))
                self.assertFalse(os.path.exists(clone + "/build"))

    def test_root_in_a_users_clone_whose_service_runs_is_told_what_folder_says_and_a_user_in_roots_builds_nothing(self):
        if not ROOT:
            self.skipTest("needs root and another user")
        clone = self.folder_of(4242, "clone", 0o755, short=True)
        shutil.copytree(CLONE + "/scripts", clone + "/scripts", ignore=shutil.ignore_patterns("__pycache__"))
        with open(clone + "/scripts/install-deps", "w") as f:
            f.write("#!/bin/sh\n: >\"$QUARN_TEST_MARKS/built\"\nexit 1\n")
        os.chmod(clone + "/scripts/install-deps", 0o755)
        subprocess.run(["chown", "-R", "4242:4242", clone], check=True)
        env = {"QUARN_RUN_DIR": None, "QUARN_TEST_LISTEN": "1"}
        theirs = Run(self, [], env, uid=4242, script=clone + "/scripts/run")
        theirs.await_start("QuarnBackgroundService", "listens on %s/build/run/" % clone)
        env = {"QUARN_RUN_DIR": None, "QUARN_RUN_BUILD_DIR": None}
        said = {}
        for mode in ("folder", "probe", "client"):
            run = Run(self, [mode], env, script=clone + "/scripts/run")
            self.assertEqual(run.status(), 1, run.said())
            said[mode] = run.said()
            self.assertTrue(said[mode].startswith("scripts/run %s: " % mode), said[mode])
            self.assertEqual(said[mode].split(": ", 1)[1], said["folder"].split(": ", 1)[1])
        self.assertIn("%s is uid 4242's clone: as root" % clone, said["folder"])
        open(self.marks + "/go", "w").close()
        self.assertEqual(theirs.status(), 0, theirs.said())

        # A plain user in root's clone, with a run folder of its own: one line, nothing built or made.
        mine = self.folder_of(None, "mine", 0o755, short=True)
        shutil.copytree(CLONE + "/scripts", mine + "/scripts", ignore=shutil.ignore_patterns("__pycache__"))
        with open(mine + "/scripts/install-deps", "w") as f:
            f.write("#!/bin/sh\n: >\"$QUARN_TEST_MARKS/built\"\nexit 1\n")
        os.chmod(mine + "/scripts/install-deps", 0o755)
        own = self.folder_of(4242, "own", 0o700, short=True)
        # probe and client, where no service runs, give the start's line, not advice to start one.
        for args in ([], ["folder"], ["agent"], ["overlay"], ["probe"], ["client"]):
            with self.subTest(args=args):
                self.marks = self.new_marks()
                run = Run(self, args, {"QUARN_RUN_DIR": own + "/r", "QUARN_RUN_BUILD_DIR": None}, uid=4242,
                          script=mine + "/scripts/run")
                self.assertEqual(run.status(), 1, run.said())
                self.assertEqual(run.said(), "scripts/run%s: %s is uid 0's clone: scripts/run builds only in a clone of "
                                             "yours; start it as that user, or name a build of yours or root's in "
                                             "QUARN_RUN_BUILD_DIR\n" % ("".join(" " + a for a in args), mine))
                self.assertEqual(os.listdir(self.marks), [])
                self.assertEqual(os.listdir(own), [])
                self.assertFalse(os.path.exists(mine + "/build"))

    def test_a_refused_start_makes_nothing(self):
        # QUARN_RUN_DIR relative to a folder too deep for the run's sockets, or a build that is
        # not there: refused in one line, with no run folder or stand-in made.
        deep = self.folder_of(None, "d" * 60, 0o755 if ROOT else 0o700)
        # Short enough for the agent's socket.
        short = tempfile.mkdtemp(prefix="q", dir="/tmp")
        self.addCleanup(shutil.rmtree, short, True)
        os.chmod(short, 0o755 if ROOT else 0o700)
        empty = self.folder_of(None, "empty", 0o755)
        # Root's stand-in stands for a run folder user 65534 cannot reach: one in a 0700 folder.
        shut = tempfile.mkdtemp(prefix="q", dir="/tmp")
        self.addCleanup(shutil.rmtree, shut, True)
        os.chmod(shut, 0o700)
        cases = [("the socket would be too long", ["agent"], deep, None, "would be"),
                 ("QUARN_RUN_BUILD_DIR is no folder", ["agent"], short, self.dir + "/none", "is not a folder")]
        for args in (["agent"], [], ["helper", "-noclient"]):
            cases += [("the build holds no programs", args, short, empty, "holds no bin/"),
                      ("the build holds no programs, in a folder only the caller enters", args, shut, empty,
                       "holds no bin/")]
        for what, args, caller, build, cause in cases:
            with self.subTest(what, mode=args[0] if args else "service"):
                run = Run(self, args, dict(self.NO_DISPLAY, QUARN_RUN_DIR="relrun3",
                                           QUARN_RUN_BUILD_DIR=build or self.build), cwd=caller)
                self.assertEqual(run.status(), 1, run.said())
                # One line; before it, the one naming the stand-in where one was to be used (the
                # service refuses a build without its programs before it decides any).
                lines = run.said().splitlines()
                named = ROOT and caller == shut and not (args == [] and cause == "holds no bin/")
                self.assertEqual(len(lines), 2 if named else 1, run.said())
                self.assertIn(cause, lines[-1])
                self.assertEqual(os.listdir(caller), [], run.said())
                # Nor root's stand-in, for a run folder user 65534 could not reach.
                digest = hashlib.sha256(("%d:%s/relrun3" % (os.geteuid(), caller)).encode()).hexdigest()
                self.assertFalse(os.path.lexists("/run/quarn-run-" + digest[:16]), run.said())
        # A deep clone's stand-in under /var/tmp, and its record in the clone's build folder.
        if not os.path.exists("/run/user/%d" % (4242 if ROOT else os.geteuid())):
            caller, uid, clone = self.stand_in_clone(200)
            before = self.stand_ins_of(uid, clone)
            run = Run(self, [], dict(self.NO_DISPLAY, QUARN_RUN_DIR=None, QUARN_RUN_BUILD_DIR=empty), uid=caller,
                      script=clone + "/scripts/run")
            self.assertEqual(run.status(), 1, run.said())
            self.assertIn("holds no bin/", run.said().splitlines()[-1])
            self.assertEqual(sorted(os.listdir(clone)), ["scripts"], run.said())
            self.assertEqual(self.stand_ins_of(uid, clone), before, run.said())
        if ROOT:
            # Where user 65534 cannot reach it, the folder asked for is not made for nothing.
            shut = self.folder_of(None, "shut")
            # The stand-in under /run is recorded in the clone's build folder: removed with it.
            digest = hashlib.sha256(("0:%s/relrun3" % os.path.realpath(shut)).encode()).hexdigest()[:16]
            made = not os.path.exists(CLONE + "/build")
            self.addCleanup(lambda: (subprocess.run(["rm", "-f", CLONE + "/build/stand-in." + digest]),
                                     made and subprocess.run(["rmdir", "--ignore-fail-on-non-empty", CLONE + "/build"])))
            run = Run(self, ["agent"], {"QUARN_RUN_DIR": "relrun3"}, cwd=shut)
            run.await_start("QuarnBackgroundAgent")
            moved = re.search(r"; running in (/run/quarn-run-[0-9a-f]{16})\n", run.said())
            self.assertIsNotNone(moved, run.said())
            self.addCleanup(shutil.rmtree, moved.group(1), True)
            self.assertEqual(os.listdir(shut), [])
            run.process.send_signal(signal.SIGTERM)
            self.assertEqual(run.status(), 7, run.said())

    def test_started_in_a_folder_that_was_removed_it_says_so_in_one_line(self):
        gone = self.folder_of(None, "gone")
        for args, status in ((["probe"], 1), ([], 1), (["--help"], 0)):
            with self.subTest(args=args):
                run = Run(self, ["-c", 'cd "$1" && rmdir "$1" && shift && exec "$@"', "sh", gone, SCRIPT] + args,
                          script="sh")
                self.assertEqual(run.status(), status, run.said())
                os.mkdir(gone)
                said = run.said()
                self.assertNotIn("a fault of scripts/run itself", said)
                if status == 0:
                    self.assertIn("usage: scripts/run", said)
                    continue
                # Besides what the shell itself says of the folder.
                ours = [line for line in said.splitlines() if line.startswith("scripts/run")]
                self.assertEqual(ours, ["%s: the folder it was started in is gone (removed while the shell stayed in "
                                        "it): cd to a folder that exists and start it again"
                                        % " ".join(["scripts/run"] + args)], said)

    def test_every_folder_of_the_run_has_the_mode_the_readme_gives(self):
        self.need("Xvfb", "xdotool")
        if ROOT:
            # A build user 65534 cannot enter: its programs are placed for the run.
            shut = self.folder_of(None, "shut")
            shutil.move(self.build, shut + "/b")
            self.build = shut + "/b"
        service = Run(self, [], {"QUARN_TEST_LISTEN": "1"})
        service.await_start("QuarnBackgroundService", "listens on ")
        self.marks = self.new_marks()
        agent = Run(self, ["agent"], dict(self.NO_DISPLAY))
        agent.await_start("QuarnBackgroundAgent")
        self.marks = self.new_marks()
        overlay = Run(self, ["overlay"], dict(self.NO_DISPLAY))
        overlay.await_start("quarn-zel-demo")
        self.marks = self.new_marks()
        reporter = Run(self, ["crash-reporter"], dict(self.NO_DISPLAY))
        reporter.await_start("QuarnCrashReporter")
        # Sticky and open to all, as the folders they stand for.
        shared = {"machine/var/lib/shared": 0o1777, "machine/var/lib/shared/Quarnworks": 0o755,
                  "machine/var/lib/shared/Quarnworks/Quarn app": 0o1777,
                  "crash-reporter/machine/var/lib/shared": 0o1777}
        wrong = []
        for top, folders, _ in os.walk(self.run):
            for name in [""] + folders:
                path = os.path.join(top, name).rstrip("/")
                info = os.stat(path, follow_symlinks=False)
                mode = stat.S_IMODE(info.st_mode)
                inside = os.path.relpath(path, self.run)
                if inside in shared:
                    expected = (shared[inside],)
                elif not ROOT:
                    expected = (0o700,)
                else:
                    expected = (0o700,) if info.st_uid == 65534 else (0o750, 0o700)
                if mode not in expected:
                    wrong.append("%s %04o (uid %d)" % (inside, mode, info.st_uid))
        placed = re.search(r"its programs are linked into (\S+) for the run", service.said())
        if ROOT:
            self.assertIsNotNone(placed, service.said())
            info = os.stat(placed.group(1))
            if stat.S_IMODE(info.st_mode) != 0o750 or info.st_gid != 65534:
                wrong.append("%s %04o (gid %d)" % (placed.group(1), stat.S_IMODE(info.st_mode), info.st_gid))
        self.assertEqual(wrong, [])
        for run in (reporter, overlay, agent, service):
            run.process.send_signal(signal.SIGTERM)
            self.assertEqual(run.status(), 7, run.said())



class CrashStandIn(unittest.TestCase):
    """The crash service's stand-in in this process: whose each connection is, as the kernel's
    tables say it, and what it does with one it cannot tell."""

    def setUp(self):
        sys.path.insert(0, os.path.join(CLONE, "scripts", "runner"))
        self.addCleanup(sys.path.remove, sys.path[0])
        import crash_reporter

        self.standin = crash_reporter
        self.record, write = os.pipe2(os.O_CLOEXEC | os.O_NONBLOCK)
        self.addCleanup(os.close, self.record)
        self.addCleanup(os.close, write)
        self.server = crash_reporter._Server(("127.0.0.1", 0), crash_reporter._Standin)
        self.server.record, self.server.record_lock, self.server.received = write, __import__("threading").Lock(), []
        self.addCleanup(self.server.server_close)
        self.port = self.server.server_address[1]
        self.listener = self.server.socket

    def accepted(self):
        self.listener.settimeout(BOUND)
        connection, _ = self.listener.accept()
        self.addCleanup(connection.close)
        return connection

    def test_the_peer_is_the_process_that_holds_the_other_end_and_none_once_it_let_go(self):
        # A dual-stack client's socket is in /proc/net/tcp6, its address mapped.
        families = [(socket.AF_INET, "127.0.0.1")] + ([(socket.AF_INET6, "::ffff:127.0.0.1")] if socket.has_ipv6 else [])
        for family, address in families:
            with self.subTest(family.name):
                client = socket.socket(family)
                self.addCleanup(client.close)
                client.connect((address, self.port))
                self.assertEqual(self.standin.peer_uid(self.accepted()), os.geteuid())
        with self.subTest("a client that closed before the look-up"):
            # Its end is then the kernel's alone (TIME_WAIT), listed as uid 0: no one's to take.
            client = socket.create_connection(("127.0.0.1", self.port))
            client.sendall(b"POST /report HTTP/1.1\r\nContent-Length: 4\r\n\r\nfake")
            client.close()
            connection = self.accepted()
            self.assertTrue(eventually(lambda: not self.listed(connection, live=True), 10),
                            "awaited the closed client's socket to leave the table")
            self.assertIsNone(self.standin.peer_uid(connection))
        with self.subTest("a client that reset before the look-up"):
            client = socket.create_connection(("127.0.0.1", self.port))
            client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, __import__("struct").pack("ii", 1, 0))
            client.close()
            self.assertIsNone(self.standin.peer_uid(self.accepted()))

    def listed(self, connection, live):
        """Whether the client's end of connection is in /proc/net/tcp held by a socket (an inode)."""
        mine = "%08X:%04X" % (int.from_bytes(socket.inet_aton("127.0.0.1"), "little"), self.port)
        theirs = "%08X:%04X" % (int.from_bytes(socket.inet_aton("127.0.0.1"), "little"), connection.getpeername()[1])
        with open("/proc/net/tcp") as table:
            for line in table:
                fields = line.split()
                if len(fields) > 9 and fields[1] == theirs and fields[2] == mine:
                    return fields[9] != "0" if live else True
        return False

    def test_a_connection_reset_before_it_is_taken_is_refused_and_the_stand_in_serves_on(self):
        serving = __import__("threading").Thread(target=self.server.serve_forever, daemon=True)
        serving.start()
        self.addCleanup(serving.join, BOUND)
        self.addCleanup(self.server.shutdown)
        client = socket.create_connection(("127.0.0.1", self.port))
        client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, __import__("struct").pack("ii", 1, 0))
        client.close()
        post = socket.create_connection(("127.0.0.1", self.port))
        self.addCleanup(post.close)
        post.sendall(b"POST /report HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nmine")
        post.settimeout(10)
        try:
            answer = post.recv(100)
        except socket.timeout:
            answer = b"nothing within 10 s"
        self.assertTrue(answer.startswith(b"HTTP/1.1 200"), "awaited the stand-in's answer to a POST: %r" % answer)
        self.assertTrue(serving.is_alive())
        self.assertEqual([entry["body"] for entry in self.server.received], ["mine"])
        record = os.read(self.record, 1 << 16).decode()
        self.assertIn("refused", record)


if __name__ == "__main__":
    unittest.main()
