"""The run folder: where it lies, how it is held, and the developer machine laid out in it.

Everything the run writes lies in the run folder, build/run (or QUARN_RUN_DIR): the programs' home,
XDG folders and machine root, made a developer machine, so that the service listens on the pipe (a
socket in the machine root's "tmp") with a fresh key at each start. The folder is decided before
anything is built; once checked it is held by its descriptor, and the script reaches what lies in
it only through descriptors (the programs are given its path: it is theirs, and nothing on it can be
swapped by another user once checked).

One service runs from a run folder at a time: it is found by the run's lock and by its socket (the
socket's lock is held, or a connect answers), never by a file alone, and a socket a live service
holds is never removed. Started as root the programs run as user 65534, who reaches the run folder
through its group (root's folders 0750, the files it reads 0640, group 65534) and its own folders
(0700); where it cannot reach the run folder, or the run folder is too long for the run's sockets,
a stand-in of the run's own is used, and where it cannot reach the build, the programs are linked
(or copied) into the run folder for the run.
"""

import base64
import os
import shlex
import socket
import stat
import struct
import subprocess

import folders
from folders import Folder, Refused, PROGRAMS_USER

DATA_SOCKETS = "home/.local/share/Quarnworks/Quarn app/sockets"
# The longest socket of the run is the agent's, in the programs' data folder; a pipe's path holds
# at most 103 bytes, the overlay's ports' and a session bus's 107.
RUN_ROOM = 103 - 1 - len(DATA_SOCKETS + "/com.quarn.agent.sock")
SOCKET = "machine/tmp/com.quarn.bgs.sock"
LOGS = "home/.local/share/Quarnworks/Quarn app/Logs"
DEV = "machine/var/lib/shared/QuarnDesktopDev"
UNIT = "machine/etc/systemd/system/com.quarn.app.backgroundservice.service"


def _prefix(profile):
    if not profile:
        return ""
    return base64.urlsafe_b64encode(profile.encode()).decode().rstrip("=") + "."


def socket_of(mode, profile):
    """(the path of this mode's own socket in the run folder, the limit of its length)."""
    prefix = _prefix(profile)
    if mode == "agent":
        return DATA_SOCKETS + "/com.quarn.%sagent.sock" % prefix, 103
    if mode == "overlay":
        return "overlay/runtime/quarn/quarn.ambrel.zel", 107
    if mode == "crash-reporter":
        return "crash-reporter/home/runtime/bus", 107
    if prefix:
        return DATA_SOCKETS + "/com.quarn.%sbgs.sock" % prefix, 103
    return SOCKET, 103


def lock_holder(folder, name):
    """The pid /proc/locks names for a flock on the file (none: 0)."""
    info = folder.stat(name)
    if info is None:
        return 0
    try:
        with open("/proc/locks") as locks:
            for line in locks:
                f = line.split()
                if len(f) < 6 or f[1] != "FLOCK":
                    continue
                try:
                    pid = int(f[4])
                    major, minor, inode = f[5].split(":")
                    same = (int(inode), int(major, 16), int(minor, 16)) == (
                        info.st_ino, os.major(info.st_dev), os.minor(info.st_dev))
                except ValueError:
                    continue
                if same and pid > 0:
                    return pid
    except OSError:
        pass
    return 0


def describe(pid):
    """What a process is, for the lines that name one."""
    try:
        exe = os.readlink("/proc/%d/exe" % pid)
    except OSError:
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                exe = f.read().split(b"\0")[0].decode(errors="replace")
        except OSError:
            exe = ""
    return "pid %d%s" % (pid, ", " + exe if exe else "")


class Layout:
    """The modes and owners of what the run makes: the caller's alone; root's open to user 65534
    by its group, so that the programs' user reaches root's folders and the files it reads."""

    def __init__(self):
        if os.geteuid() == 0:
            self.folder_mode, self.file_mode = 0o750, 0o640
            self.shared_owner = (0, PROGRAMS_USER)
            self.programs_owner = (PROGRAMS_USER, PROGRAMS_USER)
        else:
            self.folder_mode, self.file_mode = 0o700, 0o600
            self.shared_owner = None
            self.programs_owner = None
        # What the programs make: readable by no other user; the script's own files the caller's alone.
        self.umask = 0o077
        self.own_mode = 0o600


class Run:
    """The run folder of this mode, decided and held."""

    def __init__(self, sup, mode, me, clone, caller, profile):
        self.sup = sup
        self.mode = mode
        self.me = me
        self.clone = clone
        self.caller = caller
        self.uid = os.geteuid()
        self.makes_run = mode not in ("probe", "client")
        self.as_user = self.uid == 0 and mode not in ("overlay", "crash-reporter")
        given = os.environ.get("QUARN_RUN_DIR", "")
        run = given or clone + "/build/run"
        if not run.startswith("/"):
            run = caller + "/" + run
        written = os.path.normpath(run)
        run = os.path.realpath(run)
        self.given = given
        self.path = run
        self.default = os.path.realpath(clone + "/build/run")
        self.run_prefix = "" if run == self.default else "QUARN_RUN_DIR=%s " % shlex.quote(run)
        self.stand_in = False
        self.folder = None
        self.layout = Layout()
        moved = ""
        if not given and len(run) > RUN_ROOM:
            moved = "%s is %d characters long, too long for the run's sockets (at most %d)" % (run, len(run), RUN_ROOM)
        if not moved:
            self.folder = self._hold_given(written)
            if self.folder is None:
                self._no_run_folder()
            if self.as_user and self.folder is not None and not self._programs_reach(self.path):
                moved = "user %d cannot reach %s" % (PROGRAMS_USER, self.path)
                self.folder.close()
                self.folder = None
        if moved:
            self._hold_stand_in(moved)
        under, limit = socket_of(mode, profile)
        length = len(self.path) + 1 + len(under)
        if length > limit:
            room = limit - 1 - len(under)
            fix = ("set QUARN_RUN_DIR to a folder of at most %d characters" % room) if room >= 1 else \
                "give a shorter --profile"
            raise Refused("the socket %s/%s would be %d bytes long, over the limit of %d for a unix socket path: %s"
                          % (self.path, under, length, limit, fix))
        if self.folder is None:
            self._no_run_folder()
        if moved and self.makes_run:
            print("%s: %s; running in %s" % (me, moved, self.path), flush=True)

    # Deciding.

    def _programs_reach(self, path):
        status = self.sup.run(["test", "-x", path], handed=False, **self.as_programs())
        return status == 0

    def _hold_given(self, written):
        """The run folder given (or the default), held; None when it is missing and the mode makes
        none."""
        run = self.path
        for path in (written, run):
            top = folders.shared_top(path)
            if top is None:
                continue
            held, fault = folders.walk_below(top, path, self.layout.folder_mode, self.makes_run, self.layout.shared_owner)
            if fault is not None:
                raise Refused("%s is not a folder of yours alone (a link, another user's, or others may write it), so "
                              "%s cannot be the run folder: set QUARN_RUN_DIR to a folder of your own" % (fault, written))
            if held is None:
                return None
            held.path = run
            if path == run:
                return held
            held.close()
        if self.makes_run:
            parent = os.path.dirname(run)
            os.makedirs(parent, exist_ok=True)
            try:
                os.mkdir(run, 0o700)
                made = True
            except FileExistsError:
                made = False
        try:
            fd = os.open(run, os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
        except FileNotFoundError:
            return None
        except OSError:
            raise Refused("%s is not a folder (a link, or no folder): set QUARN_RUN_DIR to a folder of your own" % run)
        folder = Folder(fd, run)
        if self.makes_run and made:
            if self.layout.shared_owner is not None:
                os.fchown(fd, *self.layout.shared_owner)
            os.fchmod(fd, self.layout.folder_mode)
        if self.uid == 0:
            self._root_alone(folder)
        return folder

    def _root_alone(self, folder):
        info = os.fstat(folder.fd)
        if info.st_uid != 0 or (folders.others_write(info.st_mode) and not info.st_mode & stat.S_ISVTX):
            raise Refused("%s is not a folder of root's alone (a link, another user's, or others may write it; an "
                          "earlier scripts/run gave its run folder to user 65534): remove it and start again"
                          % folder.path)

    def _hold_stand_in(self, moved):
        # The first place that will do, in every mode: the probe looks where the service runs, and
        # never at a folder of the same name elsewhere.
        top, stand_in = folders.stand_in_places(self.uid, self.path, RUN_ROOM)[0]
        self.path = stand_in
        self.stand_in = True
        mode = self.layout.folder_mode
        held, fault = folders.walk_below(top, stand_in, mode, self.makes_run, self.layout.shared_owner)
        why = ""
        if fault is not None:
            why = "it is a link, another user's, or others may write it"
        elif held is None and self.makes_run:
            why = "it cannot be made"
        if why:
            raise Refused("%s, and %s cannot stand in (%s): set QUARN_RUN_DIR to a folder of at most %d characters"
                          % (moved, stand_in, why, RUN_ROOM))
        if held is not None:
            # A stand-in of an earlier run is made the caller's alone again.
            if self.layout.shared_owner is not None:
                os.fchown(held.fd, *self.layout.shared_owner)
            os.fchmod(held.fd, mode)
        self.folder = held

    def _no_run_folder(self):
        if self.makes_run:
            return
        if self.given:
            raise Refused("no service runs from %s: QUARN_RUN_DIR=%s names no folder (start one with %sscripts/run)"
                          % (self.path, self.given, self.run_prefix))
        raise Refused("no service runs from %s: the folder is not there (start one with scripts/run)" % self.path)

    # The programs.

    def as_programs(self):
        """Popen's settings that run a program as the programs' user."""
        if not self.as_user:
            return {}
        return {"user": PROGRAMS_USER, "group": PROGRAMS_USER, "extra_groups": []}

    def sandbox(self, extra=None):
        """The programs' environment: the run folder's home, XDG folders and machine root."""
        home = self.folder.at("home")
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=home + "/.config", XDG_DATA_HOME=home + "/.local/share",
                   XDG_CACHE_HOME=home + "/.cache", XDG_STATE_HOME=home + "/.local/state",
                   XDG_RUNTIME_DIR=self.folder.at("runtime"), QUARN_MACHINE_ROOT=self.folder.at("machine"))
        env.update(extra or {})
        return env

    def start_program(self, argv, env, **popen):
        self.sup.subreap()
        return self.sup.start(argv, env=env, umask=self.layout.umask, **self.as_programs(), **popen)

    # Folders in the run folder.

    def own(self, parent, name, mode=None):
        """A folder of the caller's (root's: open to user 65534 by group), made when missing."""
        mode = self.layout.folder_mode if mode is None else mode
        parent.make_folder(name, mode, self.layout.shared_owner)
        held = parent.open_folder(name)
        if held is None:
            raise Refused("%s is not a folder of %s (a link, or no folder): remove it and start again"
                          % (parent.at(name), "root's alone" if self.uid == 0 else "yours"))
        if self.uid == 0:
            self._root_alone(held)
        return held

    def programs_own(self, parent, name, mode=0o700):
        """A folder the programs write: as root made here and given to user 65534 (or one that user
        has already, never a link); the caller's otherwise."""
        if not self.as_user:
            return self.own(parent, name, 0o700)
        parent.make_folder(name, mode, self.layout.programs_owner)
        held = parent.open_folder(name)
        if held is None or os.fstat(held.fd).st_uid != PROGRAMS_USER:
            raise Refused("%s is not a folder of user %d (remove it and start again)" % (parent.at(name), PROGRAMS_USER))
        return held

    def chain(self, path):
        """The folder at path below the run folder, each level opened without a link; None when
        one is missing."""
        held = Folder(os.dup(self.folder.fd), self.folder.path)
        for part in path.split("/"):
            below = held.open_folder(part)
            held.close()
            if below is None:
                return None
            held = below
        return held

    # The service of the run folder.

    def socket_answers(self):
        """(whether the run's socket answers, the pid that listens there). A socket counts only as
        a socket (not a link) of the programs' user."""
        tmp = self.chain("machine/tmp")
        if tmp is None:
            return False, 0
        try:
            info = tmp.stat("com.quarn.bgs.sock")
            users = {self.uid, PROGRAMS_USER} if self.as_user else {self.uid}
            if info is None or not stat.S_ISSOCK(info.st_mode) or info.st_uid not in users:
                return False, 0
            client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM | socket.SOCK_CLOEXEC)
            try:
                client.settimeout(2)
                try:
                    client.connect(tmp.proc("com.quarn.bgs.sock"))
                except OSError:
                    return False, 0
                pid = struct.unpack("3i", client.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))[0]
                # Ended as a peer ends: what the server sent is read first, so the close resets
                # nothing (the service logs a reset as an error). A listener that never answers
                # has answered the connect all the same.
                try:
                    client.shutdown(socket.SHUT_WR)
                    while client.recv(4096):
                        pass
                except OSError:
                    pass
                return True, pid
            finally:
                client.close()
        finally:
            tmp.close()

    def socket_holder(self):
        tmp = self.chain("machine/tmp")
        if tmp is None:
            return 0
        try:
            return lock_holder(tmp, "com.quarn.bgs.sock.lock")
        finally:
            tmp.close()

    def running_service(self):
        """("service", pid) for the service that runs from the run folder; ("listener", pid or
        0) for a socket that answers there with no service's lock held; (None, 0) for none."""
        holder = self.socket_holder()
        if holder:
            return "service", holder
        live, peer = self.socket_answers()
        if live:
            return "listener", peer
        if lock_holder(self.folder, "run.lock"):
            recorded = (self.folder.read("run.pid") or b"").decode(errors="replace").strip()
            if recorded.isdigit():
                return "service", int(recorded)
        return None, 0

    def listener_line(self, peer):
        who = describe(peer) if peer else "a process this user cannot name"
        return ("%s answers, but no service holds its lock (%s, no service started by scripts/run, listens there): "
                "stop it first%s" % (self.folder.at(SOCKET), who, " (kill %d)" % peer if peer else ""))

    def running_bin(self, programs):
        """(the install folder the service's start recorded in run.bin, the programs given that are
        not there); (None, []) without a record. A program or folder that is there but not of the
        caller's or root's alone ends the mode."""
        info = self.folder.file_info("run.bin")
        if info is None or info[0] != self.uid:
            return None, []
        recorded = (self.folder.read("run.bin") or b"").decode(errors="replace").strip()
        service = recorded + "/QuarnBackgroundService"
        if not recorded or not (os.path.isfile(service) and os.access(service, os.X_OK)):
            return None, []
        missing = []
        for path in [recorded] + [recorded + "/" + p for p in programs]:
            try:
                info = os.stat(path, follow_symlinks=False)
            except FileNotFoundError:
                missing.append(os.path.basename(path))
                continue
            if not stat.S_ISLNK(info.st_mode) and info.st_uid in (self.uid, 0) and not folders.others_write(
                    info.st_mode):
                continue
            raise Refused("%s, which %s/run.bin names, is not of yours or root's alone (a link, another user's, or "
                          "others may write it), and runs from nowhere else: stop the service of %s, and start it "
                          "with %sscripts/run" % (path, self.path, self.path, self.run_prefix))
        return recorded, missing

    def key_is_the_runs(self):
        info = self.folder.file_info("ipc.key")
        return info is not None and info[0] == (PROGRAMS_USER if self.as_user else self.uid)

    # The developer machine.

    def prepare(self, fresh):
        """The developer machine: its override file, writable by its owner alone (root, or the
        caller), names the pipe's key and the desktop client's stand-in; other settings a developer
        wrote there are kept. A fresh key only for a service of its own (fresh). As root the
        machine root's own folders and the service's job are root's, as on a machine; the home, the
        runtime folder and the machine root's folders the programs write are user 65534's, and so
        is the key."""
        run = self.folder
        home = self.programs_own(run, "home")
        home.close()
        # Made by the programs' user, in its own folder, through the run folder's descriptor.
        self.sup.run(["mkdir", "-p"] + [run.proc("home/" + name) for name in (".config", ".local/share", ".cache",
                                                                               ".local/state")],
                     handed=False, umask=self.layout.umask, pass_fds=(run.fd,), **self.as_programs())
        self.programs_own(run, "runtime").close()
        at = run
        held = []
        for name in ("machine", "etc", "systemd", "system"):
            at = self.own(at, name)
            held.append(at)
        etc_systemd = held[2]
        self.programs_own(etc_systemd, "user").close()
        machine = held[0]
        var = self.own(machine, "var")
        lib = self.own(var, "lib")
        shared = self.own(lib, "shared", 0o1777)
        # Sticky and open to every user, like the folder it stands for.
        os.fchmod(shared.fd, 0o1777)
        dev = self.own(shared, "QuarnDesktopDev")
        for name in ("opt", "System", "tmp"):
            self.programs_own(machine, name).close()
        self.programs_own(lib, "Quarnworks").close()
        if fresh or self.folder.file_info("ipc.key") is None:
            run.write("ipc.key", (os.urandom(32).hex() + "\n").encode(), 0o600, self.layout.programs_owner)
        kept = []
        if dev.file_info("override.cfg") is not None:
            for line in (dev.read("override.cfg") or b"").decode(errors="replace").splitlines(True):
                if not line.startswith(("app.ipc.pipeKeyFile=", "app.developer.desktopClientName=")):
                    kept.append(line if line.endswith("\n") else line + "\n")
        kept.append("app.ipc.pipeKeyFile=%s\n" % run.at("ipc.key"))
        kept.append("app.developer.desktopClientName=%s\n" % "quarn-desktop")
        dev.write("override.cfg", "".join(kept).encode(), self.layout.file_mode, self.layout.shared_owner)
        self._system = held[3]
        for folder in held[1:3] + [var, lib, shared, dev]:
            folder.close()
        machine.close()

    def install_service_job(self, bin_folder):
        """The background service's system job, as an install leaves it: naming the run's service
        and its version, root's own (the launch helper checks both). Only root can make it so."""
        system = getattr(self, "_system", None)
        if self.uid != 0 or system is None:
            return
        status, out = self.sup.capture([bin_folder + "/QuarnBackgroundService", "--help"], handed=False)
        version = ""
        for line in out.decode(errors="replace").splitlines():
            if line.startswith("Version: "):
                version = line[len("Version: "):]
        if status != 0 or not version:
            return
        system.write("com.quarn.app.backgroundservice.service",
                     ('[Unit]\nDescription=com.quarn.app.backgroundservice\nX-ProgramVersion=%s\n\n[Service]\n'
                      'ExecStart="%s"\n' % (version, bin_folder + "/QuarnBackgroundService")).encode(),
                     self.layout.file_mode, self.layout.shared_owner)

    def place_programs(self, name, bin_folder):
        """Where user 65534 cannot reach the build, its programs go into the run folder for the
        run: hard links where the file system allows them (nothing is copied), else a copy. The
        folder to use, and the name placed there (None when nothing was placed)."""
        if not self.as_user or self._programs_reach(bin_folder + "/QuarnBackgroundService"):
            return bin_folder, None
        self.folder.remove_tree(name)
        # cp is handed the held folder: the name it makes cannot lead elsewhere.
        target = self.folder.proc(name)
        status = self.sup.run(["cp", "-al", bin_folder, target], handed=False, pass_fds=(self.folder.fd,),
                              stderr=subprocess.DEVNULL)
        if status != 0:
            self.folder.remove_tree(name)
            status = self.sup.run(["cp", "-a", bin_folder, target], handed=False, pass_fds=(self.folder.fd,))
            if status != 0:
                self.folder.remove_tree(name)
                raise Refused("the programs of %s could not be placed in %s" % (bin_folder, self.folder.at(name)))
        print("%s: user %d cannot reach %s; its programs are placed in %s for the run"
              % (self.me, PROGRAMS_USER, bin_folder, self.folder.at(name)), flush=True)
        return self.folder.at(name), name
