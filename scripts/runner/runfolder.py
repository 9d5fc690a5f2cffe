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
or (the default one) lies where another user may replace it, a stand-in of the run's own is used.
Where user 65534 cannot reach the build, the programs are hard-linked for the run into a folder of
root's on the build's file system that it reaches (the run folder, else one made fresh under
/var/tmp by a random name that the run folder records); only where neither lies there is what the
mode runs copied, when it fits. What a killed run made for itself is removed by the next run once
it holds the lock under which that was made, so never a live run's.
"""

import base64
import hashlib
import os
import re
import secrets
import shlex
import socket
import stat
import struct
import subprocess
import time

import display
import folders
import terminal
from folders import Stopped
from folders import Folder, Refused, PROGRAMS_USER

# The run folders this start decided: what they made goes again when the start refuses.
started = []
# The lines a start said of its stand-in.
_said = set()

DATA_SOCKETS = "home/.local/share/Quarnworks/Quarn app/sockets"
# The longest socket of the run is the agent's, in the programs' data folder; a pipe's path holds
# at most 103 bytes, the overlay's ports' and a session bus's 107.
RUN_ROOM = 103 - 1 - len(DATA_SOCKETS + "/com.quarn.agent.sock")
SOCKET = "machine/tmp/com.quarn.bgs.sock"
LOGS = "home/.local/share/Quarnworks/Quarn app/Logs"
DEV = "machine/var/lib/shared/QuarnDesktopDev"
GONE = "%s, where it stood in before, is gone, and with it what was written there"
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


def parent_of(pid):
    """The parent's pid of a process (0 when it is gone)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, ValueError, IndexError):
        return 0


def recorded_child(folder, lock, record):
    """The pid the record names, when the holder of the lock is its parent: the process a run
    holding the lock started (a number alone could be any process's by now); else 0."""
    holder = lock_holder(folder, lock)
    if not holder:
        return 0
    recorded = (folder.read(record) or b"").decode(errors="replace").strip()
    if recorded.isdigit() and parent_of(int(recorded)) == holder:
        return int(recorded)
    return 0


def programs_fault(path):
    """What keeps the run's modes from running the program or folder at path: a link, another
    user's (but root's, for a plain user), or open to others' writes; "" when nothing does (a
    missing one too)."""
    try:
        info = os.stat(path, follow_symlinks=False)
    except FileNotFoundError:
        return ""
    owners = (0,) if os.geteuid() == 0 else (os.geteuid(), 0)
    if stat.S_ISLNK(info.st_mode):
        return "a link"
    if info.st_uid not in owners:
        return "another user's (uid %d)" % info.st_uid
    if folders.others_write(info.st_mode):
        return "open to others' writes (mode %04o)" % stat.S_IMODE(info.st_mode)
    return ""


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
        # Whose folders and files in the run folder may be used.
        self.owners = {0, PROGRAMS_USER} if os.geteuid() == 0 else {os.geteuid()}


class Run:
    """The run folder of this mode, decided and held."""

    def __init__(self, sup, mode, me, clone, caller, profile):
        self.sup = sup
        self.mode = mode
        self.me = me
        self.clone = clone
        self.caller = caller
        self.uid = os.geteuid()
        # folder makes its run folder as a start does, so that what is written there is kept.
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
        self.wanted = run  # the run folder asked for, also where a stand-in is used
        self.default = os.path.realpath(clone + "/build/run")
        self.run_prefix = "" if run == self.default else "QUARN_RUN_DIR=%s " % shlex.quote(run)
        self.folder = None
        self.closed = []  # what an earlier run left open to others, closed by this one
        self.left = []  # what a killed run left, removed by this one
        self.layout = Layout()
        # What this start made of the run folder's path (or the stand-in), removed again when it
        # refuses: a refused start leaves nothing behind.
        self._made = []
        self._found_by_scan = set()  # stand-ins no record named, found by their clone.id
        self._moved_from = {}  # of those, the ones whose clone.id names this clone where it was before a move
        self._unsure = {}  # stand-ins whose clone.id names this clone's inode at a path gone, with no record here
        self.notes = []  # what the line naming a stand-in adds: settings left where the run no longer goes
        self._gone = None  # a stand-in the record names that is gone
        started.append(self)
        try:
            self._decide(me, written, profile)
        except (Refused, Stopped, folders.Gone):
            self.undo()
            raise

    def _decide(self, me, written, profile):
        """One answer for every mode: the run folder asked for, where it can be used; else its
        stand-in. What folder makes and prints is what the next start finds and keeps."""
        run = self.path
        moved = ""
        if not self.given and len(run) > RUN_ROOM:
            moved = "%s is %d characters long, too long for the run's sockets (at most %d)" % (run, len(run), RUN_ROOM)
        elif self.uid == 0 and not self._programs_reach(self._made_in(os.path.dirname(run))):
            # Root's programs run as user 65534. The levels a start makes are open to it (the run
            # folder by its group), so the nearest level above the run folder that is there
            # decides, before the first start as after it.
            moved = "user %d cannot reach %s" % (PROGRAMS_USER, run)
        kept = None
        if not moved:
            # A stand-in that is there is kept, with what was written in it, though the run folder
            # could be used again.
            kept = self._kept(folders.stand_in_places(self.uid, self.wanted, RUN_ROOM))
            fault = None if kept is None else self._fault_of(written)
            if fault is not None:
                # The run folder cannot be used yet: the line says why, as the first start's did.
                moved = self._not_alone(fault)
            elif kept is not None:
                moved = "a stand-in of %s is there, kept with what was written in it (remove it to run in %s)" % (
                    run, run)
            else:
                self.folder, moved = self._hold_given(written)
        if moved:
            passed = run + "/" + DEV + "/override.cfg"
            if os.path.lexists(passed):
                # What a user wrote where the run no longer goes: named, never taken silently.
                self.notes.append("the settings in %s are not taken" % passed)
            self._hold_stand_in(moved, profile, kept)
        else:
            self._check_sockets(profile)
            if self.makes_run and self._gone_stand_in():
                # Said once: its record goes.
                self.notes.append(GONE % self._gone)
                self._drop_record(self._gone)
        if self.folder is None:
            self._no_run_folder()
        if self.makes_run:
            self._note_untaken()
            for path, before in sorted(self._unsure.items()):
                if path != self.path:
                    self.notes.append("%s names this clone's folder (its device and inode) at %s, where nothing is "
                                      "now, but no record here names it: not taken; if the clone was moved from "
                                      "there, what was written there is in it" % (path, before))
        self.folder.owners = self.layout.owners
        if (moved or self.notes) and self.makes_run and self.mode != "folder":
            # The path last, as every such line ends.
            said = moved + "".join(" (%s)" % note for note in self.notes) if moved else "; ".join(self.notes)
            line = "%s: %s; running in %s" % (me, said, self.path)
            # Once, though the start takes its run folder anew.
            if line not in _said:
                _said.add(line)
                terminal.say(line)
        if getattr(self.folder, "fixed", False):
            self.closed.append(self.path)
        if self.makes_run:
            names = os.listdir(self.folder.fd)
            self.folder.fresh = all(n == "clone.id" or n.endswith(".lock") for n in names)
            if not self.given and not moved:
                # Removed, when this start refuses, where they are empty.
                self._made[:0] = [p for p in (self._record()[0], self.path) if p not in self._made]

    def _check_sockets(self, profile):
        """Refuses a run folder whose sockets would be longer than a unix socket's path may be."""
        under, limit = socket_of(self.mode, profile)
        length = len(self.path) + 1 + len(under)
        if length > limit:
            room = limit - 1 - len(under)
            fix = ("set QUARN_RUN_DIR to a folder of at most %d characters" % room) if room >= 1 else \
                "give a shorter --profile"
            raise Refused("the socket %s/%s would be %d bytes long, over the limit of %d for a unix socket path: %s"
                          % (self.path, under, length, limit, fix))

    def undo(self):
        """What this start made, removed again: it refused."""
        if self.folder is not None:
            self.folder.close()
            self.folder = None
        # Each was checked the caller's own, in a folder no one else may write (or a sticky one);
        # the files this start made in them go first.
        folders.undo_made(self._made)
        self._made = []

    # Deciding.

    @staticmethod
    def _made_in(path):
        """The nearest folder above path that is there."""
        while not os.path.isdir(path) and path != "/":
            path = os.path.dirname(path)
        return path

    def _programs_reach(self, path):
        status = self.sup.run(["test", "-x", path], handed=False, user=PROGRAMS_USER, group=PROGRAMS_USER,
                              extra_groups=[])
        return status == 0

    def _hold_given(self, written):
        """The run folder given (or the default), held, every level of its path checked from /:
        (Folder, None); (None, None) when it is missing and the mode makes none; (None, why) when
        the default cannot be used where it is and a stand-in is to be used."""
        run = self.path
        fault = folders.path_fault(written, self.uid)
        held = None
        if fault is None:
            held, fault = folders.walk_below("/", run, self.layout.folder_mode, self.makes_run,
                                             self.layout.shared_owner, fix=self.makes_run, made=self._made)
        if fault is not None:
            # The default where another user may replace it: a stand-in of the run's own. A cause
            # the system gives (permission denied, say) is named as it is.
            if not self.given and not fault.why[0].isupper():
                self.undo()
                return None, self._not_alone(fault)
            raise Refused("%s, so %s cannot be the run folder: set QUARN_RUN_DIR to a folder of your own"
                          % (fault.line(), written))
        if held is not None:
            held.path = run
        return held, None

    def _fault_of(self, written):
        """What keeps the run folder asked for from being used (a level of its path that others may
        write or replace), looked at without making anything; None when nothing does."""
        fault = folders.path_fault(written, self.uid)
        if fault is None:
            held, fault = folders.walk_below("/", self.wanted, self.layout.folder_mode, False, self.layout.shared_owner)
            if held is not None:
                held.close()
        return fault

    def _not_alone(self, fault):
        """Why a stand-in is used for the run folder asked for, with the steps that let the run use
        it, where the caller can take them."""
        line = "%s, so %s is not yours alone" % (fault.line(), self.wanted)
        if not fault.why.startswith("open to others' writes") or not self.wanted.startswith(fault.rstrip("/") + "/"):
            return line
        # The levels of the caller's from there down that others may write: one chmod for all.
        opened = []
        at = str(fault)
        for part in [""] + self.wanted[len(fault.rstrip("/")) + 1:].split("/"):
            at = at + "/" + part if part else at
            try:
                info = os.stat(at, follow_symlinks=False)
            except OSError:
                break
            if not stat.S_ISDIR(info.st_mode) or info.st_uid != self.uid:
                break
            if folders.others_write(info.st_mode):
                opened.append(shlex.quote(at))
        if opened and opened[0] == shlex.quote(fault):
            line += " (to run there: chmod go-w %s, then remove the stand-in)" % " ".join(opened)
        return line

    def _record(self):
        """The clone's build folder, where a stand-in under /var/tmp is recorded, and the name of
        this run folder's record there."""
        digest = hashlib.sha256(("%d:%s" % (self.uid, self.wanted)).encode()).hexdigest()[:16]
        return self.clone + "/build", "stand-in." + digest

    def _recorded(self, top):
        """The stand-in under top that this run folder's record names: only a record of the
        caller's that no one else may write, naming a stand-in of the caller's that no one else may
        write; else None."""
        path = self._read_record()
        if re.fullmatch(re.escape(top) + r"/quarn-run-[0-9a-f]{8,16}", path) and len(path) <= RUN_ROOM:
            held, _fault = folders.walk_below("/", path, self.layout.folder_mode, False, self.layout.shared_owner)
            if held is not None:
                held.close()
                return path
        # No record names one (build/ was removed, say): the caller's own stand-in that names this
        # clone in its clone.id.
        found = self._unrecorded(top)
        if found is not None:
            self._found_by_scan.add(found)
        return found

    def _read_record(self):
        """The stand-in the clone's build folder records for this run folder, in any place: only a
        record of the caller's that no one else may write; else ""."""
        build, name = self._record()
        try:
            folder = Folder(os.open(build, os.O_DIRECTORY | os.O_CLOEXEC), build, {self.uid})
        except OSError:
            return ""
        try:
            data = folder.read(name)
        except OSError:
            data = None
        finally:
            folder.close()
        return (data or b"").decode(errors="replace").strip()

    def _gone_stand_in(self):
        """The stand-in the record names, when it is gone (a logout, a reboot, a clean-up), else None."""
        named = self._read_record()
        if re.fullmatch(r"/.+/quarn-run-[0-9a-f]{8,16}", named) and not os.path.lexists(named):
            self._gone = named
        return self._gone

    def _drop_record(self, named):
        """The record of a stand-in, removed while it still names that one."""
        build, name = self._record()
        try:
            folder = Folder(os.open(build, os.O_DIRECTORY | os.O_CLOEXEC), build, {self.uid})
        except OSError:
            return
        try:
            if (folder.read(name) or b"").decode(errors="replace").strip() == named:
                folder.remove(name)
        except OSError:
            pass
        finally:
            folder.close()

    def _build_folder(self):
        """The clone's build folder, where the records lie, made 0755 (whatever the umask) when
        missing: held."""
        build = self._record()[0]
        made = False
        try:
            os.mkdir(build, 0o755)
            made = True
            self._made.append(build)
        except FileExistsError:
            # Another start side by side made it first.
            pass
        folder = Folder(os.open(build, os.O_DIRECTORY | os.O_CLOEXEC), build)
        if made:
            os.fchmod(folder.fd, 0o755)
        folder.fresh = all(re.fullmatch(r"stand-in\.[0-9a-f]{16}(\.lock)?", n) for n in os.listdir(folder.fd))
        return folder

    def _note_in_record(self, path):
        """A stand-in of a place of a fixed name recorded too, so that the next start can say
        that it is gone (a logout, a reboot), and where it was. Where build/ cannot hold the
        record (or it is another user's clone), nothing more is said."""
        if self._read_record() == path or os.stat(self.clone).st_uid != self.uid:
            return
        try:
            folder = self._build_folder()
        except OSError:
            return
        try:
            name = self._record()[1]
            folder.write(name, (path + "\n").encode(), 0o600)
            folders.note_made(folder, name)
        except OSError:
            pass
        finally:
            folder.close()

    def _note_with_stand_in(self):
        """The stand-in's clone.id and its record, noted as this start's: removed when it refuses,
        only under the flock of the clone.id, while the stand-in holds nothing more."""
        folders.note_made(self.folder, "clone.id", with_folder=(self.path, os.dup(self.folder.fd)))
        if self._read_record() != self.path:
            return
        build, name = self._record()
        try:
            record = Folder(os.open(build, os.O_DIRECTORY | os.O_CLOEXEC), build)
        except OSError:
            return
        try:
            folders.note_made(record, name, with_folder=(self.path, os.dup(self.folder.fd)))
        finally:
            record.close()

    def _other_records(self, build, named=None):
        """The records in the held build folder other than this run folder's (the caller's files that no
        one else may write): (name, the stand-in it names), those naming named alone where given."""
        own = self._record()[1]
        found = []
        for name in sorted(os.listdir(build.fd)):
            if name == own or not re.fullmatch(r"stand-in\.[0-9a-f]{16}", name):
                continue
            info = build.file_info(name)
            if info is None or info[0] != self.uid:
                continue
            try:
                path = (build.read(name) or b"").decode(errors="replace").strip()
            except OSError:
                continue
            if re.fullmatch(r"/.+/quarn-run-[0-9a-f]{8,16}", path) and (named is None or path == named):
                found.append((name, path))
        return found

    def _note_untaken(self):
        """A record in the clone's build folder that names a stand-in of the caller's this start
        does not take, which stands in for another clone (this one is a copy) or for this one
        where it was before a move: named, with where its settings are."""
        build, _name = self._record()
        try:
            held = Folder(os.open(build, os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC), build, {self.uid})
        except OSError:
            return
        try:
            if os.fstat(held.fd).st_uid != self.uid:
                return
            records = self._other_records(held)
        finally:
            held.close()
        mine = (self._clone_id() or b"").split(b"\n")
        for record, path in records:
            if path == self.path:
                continue
            other, _fault = folders.walk_below("/", path, self.layout.folder_mode, False, self.layout.shared_owner)
            if other is None:
                continue
            other.owners = {self.uid}
            try:
                recorded = other.read("clone.id")
            except OSError:
                recorded = None
            finally:
                other.close()
            parts = (recorded or b"").split(b"\n")
            if len(parts) != 4 or parts[0] != mine[0]:
                continue
            if parts[2] != mine[2] or self._moved_clone(recorded, gone_only=False) is not None:
                self.notes.append("%s/%s names the stand-in %s, which is not taken: it stands in for %s%s, and "
                                  "what was written there stays there (remove the record once you have it)" % (
                                      build, record, path, parts[1].decode(errors="replace"),
                                      " (another clone: this one is a copy)" if parts[2] != mine[2] else ""))

    def _clone_id(self):
        """What a stand-in under /var/tmp records of the run folder it stands for: the caller, the
        run folder asked for and the clone's device and inode (a clone made anew at the path is
        another)."""
        try:
            info = os.stat(self.clone)
        except OSError:
            return None
        return ("%d\n%s\n%d:%d\n" % (self.uid, self.wanted, info.st_dev, info.st_ino)).encode()

    def _unrecorded(self, top):
        """The stand-in under top whose clone.id names this run folder: only a folder of the
        caller's, no link, that no one else may write, whose clone.id is a file of the caller's
        that no one else may write; the first by name, else None."""
        wanted = self._clone_id()
        if wanted is None:
            return None
        try:
            names = sorted(os.listdir(top))
        except OSError:
            return None
        moved = None
        for name in names:
            if not re.fullmatch(r"quarn-run-[0-9a-f]{8,16}", name) or len(top) + 1 + len(name) > RUN_ROOM:
                continue
            try:
                info = os.stat(top + "/" + name, follow_symlinks=False)
            except OSError:
                continue
            # Only the caller's own is opened at all.
            if not stat.S_ISDIR(info.st_mode) or info.st_uid != self.uid or folders.others_write(info.st_mode):
                continue
            held, _fault = folders.walk_below("/", top + "/" + name, self.layout.folder_mode, False,
                                              self.layout.shared_owner)
            if held is None:
                continue
            held.owners = {self.uid}
            try:
                recorded = held.read("clone.id")
            except OSError:
                recorded = None
            finally:
                held.close()
            if recorded == wanted:
                return top + "/" + name
            before = self._moved_clone(recorded)
            # Its record came along in build/: an inode number used again for a new folder is not
            # taken for the clone.
            if before is not None and self._records_naming(top + "/" + name):
                if moved is None:
                    moved = top + "/" + name
                    self._moved_from[moved] = before
            elif before is not None:
                self._unsure[top + "/" + name] = before
        return moved

    def _records_naming(self, path):
        """The records in the clone's build folder (the caller's) that name the stand-in at path."""
        build, _name = self._record()
        try:
            held = Folder(os.open(build, os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC), build, {self.uid})
        except OSError:
            return []
        try:
            return self._other_records(held, path) if os.fstat(held.fd).st_uid == self.uid else []
        finally:
            held.close()

    def _moved_clone(self, recorded, gone_only=True):
        """The run folder a clone.id names where it names this clone (the caller, its device and
        inode) at the default run folder of a path where this clone no longer is: nothing is there
        (it was moved or renamed), or, unless gone_only, another folder; else None. Only for this
        clone's default run folder."""
        if recorded is None or self.given or self.wanted != self.default:
            return None
        parts = recorded.decode(errors="replace").split("\n")
        mine = (self._clone_id() or b"").decode(errors="replace").split("\n")
        if len(parts) != 4 or parts[3] or parts[0] != mine[0] or parts[2] != mine[2] or parts[1] == self.wanted:
            return None
        if not parts[1].endswith("/build/run"):
            return None
        try:
            there = os.stat(parts[1][:-len("/build/run")], follow_symlinks=False)
        except FileNotFoundError:
            return parts[1]
        except OSError:
            return None
        if stat.S_ISLNK(there.st_mode):
            # A link left where the clone was (mv q q2 && ln -s q2 q): the clone was moved.
            return parts[1]
        if gone_only or "%d:%d" % (there.st_dev, there.st_ino) == mine[2]:
            return None
        return parts[1]

    def _rewrite_clone_id(self, held):
        """The clone.id of a stand-in taken up from this clone's earlier path, written anew in place
        (its flock is the stand-in's lock) under that flock."""
        lock = folders.hold_stand_in(held.fd, 30)
        if lock is None or lock is False:
            if self.sup.stopping is not None:
                raise Stopped(128 + self.sup.stopping)
            raise Refused("another scripts/run has held %s/clone.id for 30 s: wait for it or stop it" % held.path)
        try:
            fd = os.open("clone.id", os.O_WRONLY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=held.fd)
            try:
                info = os.fstat(fd)
                if not stat.S_ISREG(info.st_mode) or info.st_uid != self.uid or not os.path.samestat(info,
                                                                                                   os.fstat(lock)):
                    raise Refused("%s/clone.id changed while it was taken up: start again" % held.path)
                os.ftruncate(fd, 0)
                os.write(fd, self._clone_id() or b"")
            finally:
                os.close(fd)
        finally:
            os.close(lock)

    def _make_recorded(self, top, path, moved):
        """A stand-in made fresh under top (another random name while one is there already) and
        recorded in the clone's build folder; held. The record is looked at again and made under
        the record's lock, so that of first starts side by side one makes the stand-in and the
        others take it (a record of a stand-in that is gone is replaced)."""
        mode = self.layout.folder_mode
        build, name = self._record()

        def unrecorded(error):
            return Refused("%s, and the stand-in %s cannot be recorded in %s (%s): set QUARN_RUN_DIR to a folder of at "
                           "most %d characters" % (moved, path, build, os.strerror(error.errno), RUN_ROOM))

        try:
            folder = self._build_folder()
        except FileNotFoundError as error:
            if os.path.isdir(self.clone):
                # Removed again by the refused start beside this one that had made it.
                raise folders.Gone(build) from None
            raise unrecorded(error) from None
        except OSError as error:
            raise unrecorded(error) from None
        try:
            lock = self._record_lock(folder, name + ".lock")
            try:
                theirs = self._recorded(top)
                if theirs is not None:
                    other, _fault = folders.walk_below("/", theirs, mode, False, self.layout.shared_owner)
                    if other is not None:
                        other.path = theirs
                        # Taken up again where build/ no longer names it; a refused start removes
                        # the record again (the next start finds the stand-in by its clone.id).
                        if (folder.read(name) or b"").decode(errors="replace").strip() != theirs:
                            folder.write(name, (theirs + "\n").encode(), 0o600)
                            folders.note_made(folder, name)
                        if theirs in self._moved_from:
                            # The clone was moved: the stand-in is this clone's where it is now.
                            self._rewrite_clone_id(other)
                            for record, _named in self._other_records(folder, theirs):
                                folder.remove(record)
                            self.notes.append("%s, the stand-in of %s before the clone was moved, is taken up with "
                                              "what was written in it" % (theirs, self._moved_from[theirs]))
                        return other, theirs
                for _ in range(100):
                    held, fault = folders.walk_below("/", path, mode, True, self.layout.shared_owner, fresh=True,
                                                     made=self._made)
                    if held is not None or fault is None or fault.why != "there already":
                        break
                    path = [p for t, p, recorded in folders.stand_in_places(self.uid, self.wanted, RUN_ROOM)
                            if t == top][0]
                if held is None:
                    raise Refused("%s, and %s cannot stand in (%s): set QUARN_RUN_DIR to a folder of at most %d "
                                  "characters" % (moved, path, fault.line() if fault is not None else
                                                  "it cannot be made", RUN_ROOM))
                try:
                    # The stand-in names its clone, so that it is found once build/ is gone.
                    # Removed again, when this start refuses, only under the flock of its clone.id.
                    held.write("clone.id", self._clone_id() or b"", 0o600)
                    folders.note_made(held, "clone.id", with_folder=(path, os.dup(held.fd)))
                    folder.write(name, (path + "\n").encode(), 0o600)
                    folders.note_made(folder, name, with_folder=(path, os.dup(held.fd)))
                except OSError as error:
                    held.close()
                    raise unrecorded(error) from None
            finally:
                os.close(lock)
        finally:
            folder.close()
        held.path = path
        return held, path

    def _guard(self, make):
        """Makes a name in the stand-in under /var/tmp (make()) under the flock of its clone.id,
        once the stand-in is still there: a refused start beside this one removes the stand-in it
        made only under that flock, while it holds nothing but its clone.id. Else the stand-in was
        removed: Gone, and the start takes its run folder anew."""
        if self.folder.file_info("clone.id") is None:
            # Recorded by an earlier script, which wrote none: taken up, while the record still
            # names it. A refused start beside this one removes the record before the clone.id:
            # gone then.
            if self._read_record() != self.path:
                raise folders.Gone(self.path)
            self.folder.write("clone.id", self._clone_id() or b"", 0o600)
        lock = folders.hold_stand_in(self.folder.fd, 30)
        if lock is None:
            if self.sup.stopping is not None:
                raise Stopped(128 + self.sup.stopping)
            raise Refused("another scripts/run has held %s/clone.id for 30 s: wait for it or stop it" % self.path)
        if lock is False or os.fstat(lock).st_uid != self.uid:
            if lock is not False:
                os.close(lock)
            raise folders.Gone(self.path)
        try:
            return make()
        finally:
            os.close(lock)

    def _record_lock(self, folder, name):
        """The lock on the records of the clone's build folder (a file of the caller's there, never
        through a link), awaited while another start holds it, for a bound."""
        end = time.monotonic() + 30
        while True:
            lock = folder.lock(name, 0o600)
            if lock is not None:
                return lock
            if self.sup.stopping is not None:
                raise Stopped(128 + self.sup.stopping)
            if time.monotonic() > end:
                raise Refused("another scripts/run has held %s for 30 s, while it records a stand-in: wait for it or "
                              "stop it" % folder.at(name))
            self.sup.sleep(0.05)

    def _kept(self, places):
        """The stand-in that is there (top, path, held): where a service of this run folder runs,
        in any of its places (one shell may have a runtime folder that another has not); else the
        first that is there (a runtime folder that came since moves it nowhere, nor what was
        written in it); None when none is."""
        mode = self.layout.folder_mode
        there = []
        for top, path, recorded in places:
            # Under /var/tmp only what the record names, or the clone.id.
            path = self._recorded(top) if recorded else path
            held, _fault = (None, None) if path is None else folders.walk_below(
                "/", path, mode, False, self.layout.shared_owner)
            if held is not None:
                held.owners = self.layout.owners
                there.append((top, path, held))
        chosen = there[0] if there else None
        for place in there:
            self.folder, self.path = place[2], place[1]
            if self.running_service()[0] is not None:
                chosen = place
                break
        for place in there:
            if place is not chosen:
                place[2].close()
        self.folder = None
        return chosen

    def _hold_stand_in(self, moved, profile, chosen=None):
        """The stand-in: the one that is there (chosen, else as _kept finds it), else one made in
        the first place that will do. A probe or client makes none."""
        mode = self.layout.folder_mode
        places = folders.stand_in_places(self.uid, self.wanted, RUN_ROOM)
        self._gone_stand_in()
        if chosen is None:
            chosen = self._kept(places)
        if chosen is not None:
            top, self.path, self.folder = chosen
            self._check_sockets(profile)
            if self.makes_run and self.path in self._found_by_scan:
                # Taken up again: recorded anew in the clone's build folder, under its lock.
                self.folder.close()
                self.folder, self.path = self._make_recorded(top, self.path, moved)
        elif not self.makes_run:
            # Nothing stands in yet (or what did is gone): no service of the clone has served.
            raise Refused("no service runs from %s (start it with %sscripts/run)" % (self.wanted, self.run_prefix))
        else:
            top, self.path, recorded = places[0]
            self._check_sockets(profile)
            if recorded:
                self.folder, self.path = self._make_recorded(top, self.path, moved)
            else:
                self.folder, fault = folders.walk_below("/", self.path, mode, True, self.layout.shared_owner,
                                                        fix=True, made=self._made)
                if self.folder is None:
                    raise Refused("%s, and %s cannot stand in (%s): set QUARN_RUN_DIR to a folder of at most %d "
                                  "characters" % (moved, self.path, fault.line() if fault is not None else
                                                  "it cannot be made", RUN_ROOM))
        if self._gone is not None:
            # Made anew by the same name where it lay in a runtime folder that went with it.
            self.notes.append(GONE % self._gone)
        if not self.makes_run:
            return
        if top in [t for t, _path, recorded in places if recorded]:
            self.folder.guard = self._guard
            # Maybe taken up beside the start that made it, which leaves what goes with it to this
            # one: removed under the same rule when this one refuses.
            self._note_with_stand_in()
        else:
            self._note_in_record(self.path)
        # Removed, when this start refuses, where it is empty, and build/ where it holds nothing more.
        self._made[:0] = [p for p in (self._record()[0], self.path) if p not in self._made]
        # A stand-in of an earlier run is made the caller's alone again.
        info = os.fstat(self.folder.fd)
        if self.layout.shared_owner is not None and (info.st_uid, info.st_gid) != self.layout.shared_owner:
            os.fchown(self.folder.fd, *self.layout.shared_owner)
        if stat.S_IMODE(info.st_mode) != mode:
            os.fchmod(self.folder.fd, mode)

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
        """The programs' environment: the run folder's home, XDG folders and machine root; no
        DISPLAY (nor its key) whose X server is another user's, or cannot be told."""
        home = self.folder.at("home")
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=home + "/.config", XDG_DATA_HOME=home + "/.local/share",
                   XDG_CACHE_HOME=home + "/.cache", XDG_STATE_HOME=home + "/.local/state",
                   XDG_RUNTIME_DIR=self.folder.at("runtime"), QUARN_MACHINE_ROOT=self.folder.at("machine"))
        if self.foreign_display():
            env.pop("DISPLAY", None)
            env.pop("XAUTHORITY", None)
        env.update(extra or {})
        return env

    def foreign_display(self):
        """Why no program may be given DISPLAY (its X server another user's, or one that cannot
        be told: a program that reached it would hand it what it says, its key too), else "";
        asked once a run."""
        if not hasattr(self, "_foreign"):
            self._foreign = display.owner_fault(os.environ.get("DISPLAY", "")) or ""
        return self._foreign

    def start_program(self, argv, env, **popen):
        self.sup.subreap()
        return self.sup.start(argv, env=env, umask=self.layout.umask, **self.as_programs(), **popen)

    # Folders in the run folder.

    def own(self, parent, name, mode=None):
        """A folder of the caller's (root's: open to user 65534 by group), made when missing; one
        an earlier run left open to others is closed again (its mode and group made as made)."""
        mode = self.layout.folder_mode if mode is None else mode
        return self._held(parent, name, mode, self.uid, self.layout.shared_owner,
                          "of root's alone" if self.uid == 0 else "of yours alone")

    def programs_own(self, parent, name, mode=0o700):
        """A folder the programs write: as root made here and given to user 65534 (or one that user
        has already, never a link); the caller's otherwise."""
        if not self.as_user:
            return self.own(parent, name, 0o700)
        return self._held(parent, name, mode, PROGRAMS_USER, self.layout.programs_owner,
                          "of user %d alone" % PROGRAMS_USER)

    def _held(self, parent, name, mode, uid, owner, whose):
        parent.make_folder(name, mode, owner)
        held = parent.open_folder(name)
        info = None if held is None else os.fstat(held.fd)
        if info is None or info.st_uid != uid or (folders.others_write(info.st_mode) and not mode & stat.S_ISVTX):
            if held is not None:
                held.close()
            raise Refused("%s is not a folder %s (a link, another user's, or others may write it): remove it and "
                          "start again" % (parent.at(name), whose))
        if owner is not None and info.st_gid != owner[1]:
            os.fchown(held.fd, -1, owner[1])
        if stat.S_IMODE(info.st_mode) != mode:
            os.fchmod(held.fd, mode)
            if stat.S_IMODE(info.st_mode) & ~mode:
                self.closed.append(held.path)
        return held

    def say_closed(self, say=None):
        """One line for what an earlier run left open to other users, and this one closed (said by
        say, else on the standard output)."""
        if self.closed:
            (say or terminal.say)("%s: %s: left open to other users by an earlier run, made %s again"
                                  % (self.me, ", ".join(self.closed),
                                     "root's and user %d's alone" % PROGRAMS_USER if self.uid == 0 else "yours alone"))
            self.closed = []

    def chain(self, path):
        """The folder at path below the run folder, each level opened without a link; None when
        one is missing."""
        held = Folder(os.dup(self.folder.fd), self.folder.path, self.layout.owners)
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
                # has answered the connect all the same; one that trickles is left after 3 s, and
                # a signal to the script ends the read.
                end = time.monotonic() + 3
                client.settimeout(0.2)
                try:
                    client.shutdown(socket.SHUT_WR)
                    while time.monotonic() < end and self.sup.stopping is None:
                        try:
                            if not client.recv(4096):
                                break
                        except socket.timeout:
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
        started = recorded_child(self.folder, "run.lock", "run.pid")
        if started:
            return "service", started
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
            if not os.path.lexists(path):
                missing.append(os.path.basename(path))
                continue
            if not programs_fault(path):
                continue
            raise Refused("%s, which %s/run.bin names, is not of yours or root's alone (a link, another user's, or "
                          "others may write it), and runs from nowhere else: stop the service of %s, and start it "
                          "with %sscripts/run" % (path, self.path, self.path, self.run_prefix))
        return recorded, missing

    def check_programs(self, bin_folder, programs):
        """Before a start: the programs must be ones the later modes run from its record."""
        for path in [bin_folder] + [bin_folder + "/" + p for p in programs]:
            fault = programs_fault(path)
            if fault.startswith("open to others' writes"):
                # As an earlier build under umask 002 left it; a build now writes none so.
                raise Refused("%s is %s: the run's later modes would not run it; once you have checked it, make it "
                              "writable by you alone (chmod go-w), and start again" % (path, fault))
            if fault:
                raise Refused("%s is %s: the run's later modes would not run it; build as %s, or name a build of %s in "
                              "QUARN_RUN_BUILD_DIR" % (path, fault, "root" if self.uid == 0 else "yourself",
                                                       "root's" if self.uid == 0 else "yours or root's"))

    def key_is_the_runs(self):
        info = self.folder.file_info("ipc.key")
        return info is not None and info[0] == (PROGRAMS_USER if self.as_user else self.uid)

    # The developer machine.

    def check_override(self, dev=None):
        """A developer override file the run will not take (others may write it, a link, or not
        the caller's) is left as it is: the start ends, naming it and why."""
        held = dev or self.chain(DEV)
        if held is None:
            return
        try:
            info = held.stat("override.cfg")
            if info is None:
                return
            why = ""
            if stat.S_ISLNK(info.st_mode):
                why = "a link"
            elif not stat.S_ISREG(info.st_mode):
                why = "no file"
            elif info.st_uid not in self.layout.owners:
                why = "another user's (uid %d)" % info.st_uid
            elif folders.others_write(info.st_mode):
                why = "open to others' writes (mode %04o)" % stat.S_IMODE(info.st_mode)
            if why:
                raise Refused("%s is %s, so the run takes none of its lines and leaves it as it is: once you have "
                              "checked them, make it a file of %s that no one else may write (chmod go-w), and start "
                              "again" % (held.at("override.cfg"), why, "root's" if self.uid == 0 else "yours"))
        finally:
            if dev is None:
                held.close()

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
        dev = self.settings_folder()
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
        for name in ("opt", "System", "tmp"):
            self.programs_own(machine, name).close()
        self.programs_own(lib, "Quarnworks").close()
        if fresh or self.folder.file_info("ipc.key") is None:
            run.write("ipc.key", (os.urandom(32).hex() + "\n").encode(), 0o600, self.layout.programs_owner)
        else:
            # The running service's key, kept: readable by its owner alone.
            key = os.open("ipc.key", os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=run.fd)
            try:
                if stat.S_IMODE(os.fstat(key).st_mode) != 0o600:
                    os.fchmod(key, 0o600)
                    self.closed.append(run.at("ipc.key"))
            finally:
                os.close(key)
        kept = []
        self.check_override(dev)
        if dev.file_info("override.cfg") is not None:
            for line in (dev.read("override.cfg") or b"").decode(errors="replace").splitlines(True):
                if not line.startswith(("app.ipc.pipeKeyFile=", "app.developer.desktopClientName=")):
                    kept.append(line if line.endswith("\n") else line + "\n")
        kept.append("app.ipc.pipeKeyFile=%s\n" % run.at("ipc.key"))
        kept.append("app.developer.desktopClientName=%s\n" % "quarn-desktop")
        dev.write("override.cfg", "".join(kept).encode(), self.layout.file_mode, self.layout.shared_owner)
        self._system = held[3]
        for folder in held[1:3] + [var, lib, dev]:
            folder.close()
        machine.close()
        self.say_closed()

    def settings_folder(self):
        """The folder of the developer override file (machine/var/lib/shared/QuarnDesktopDev),
        made as the machine root has it (var/lib/shared sticky and open to every user, like the
        folder it stands for): held."""
        at = self.folder
        for name in ("machine", "var", "lib", "shared", "QuarnDesktopDev"):
            below = self.own(at, name, 0o1777 if name == "shared" else None)
            if at is not self.folder:
                at.close()
            at = below
        return at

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

    def place_programs(self, name, bin_folder, programs):
        """Where user 65534 cannot reach the build, its programs are placed for the run where it
        can: hard-linked (nothing is copied) into the run folder when it lies on the build's file
        system, else into a folder of root's made fresh under /var/tmp (by a random name, which
        the run folder's <name>.placed records until it is removed) when that does; else the
        programs the mode runs are copied into the run folder, when they fit. The folder to use,
        and what was placed (None: the build is used as it is), for unplace()."""
        if not self.as_user:
            return bin_folder, None
        self._check_runnable(bin_folder, programs)
        if self._programs_reach(bin_folder + "/QuarnBackgroundService"):
            return bin_folder, None
        device = os.stat(bin_folder).st_dev
        placed = None
        if os.fstat(self.folder.fd).st_dev == device:
            self._record_place(name, self.folder.path)
            if self._link(self.folder, name, bin_folder):
                placed = (self.folder, name, False)
        try:
            var_tmp = os.stat("/var/tmp").st_dev
        except OSError:
            var_tmp = None
        if placed is None and var_tmp == device:
            holder = self._bin_holder(name)
            if holder is not None:
                if self._link(holder, name, bin_folder):
                    placed = (holder, name, True)
                else:
                    self._drop_holder(holder, name)
        if placed is not None:
            terminal.say("%s: user %d cannot reach %s; its programs are linked into %s for the run"
                         % (self.me, PROGRAMS_USER, bin_folder, placed[0].at(name)))
            return placed[0].at(name), placed
        # A copy: of what the mode runs alone, and only where it fits.
        size = sum(os.stat(bin_folder + "/" + program).st_size for program in programs)
        room = os.statvfs(self.folder.proc())
        free = room.f_bavail * room.f_frsize
        if size + (16 << 20) > free:
            raise Refused("user %d cannot reach %s, and what the mode runs of it (%d MB) does not fit in %s (%d MB "
                          "free), where a copy would go: set QUARN_RUN_DIR to a folder on the build's file system"
                          % (PROGRAMS_USER, bin_folder, (size + (1 << 20) - 1) >> 20, self.path, free >> 20))
        self._record_place(name, self.folder.path)
        self.folder.remove_tree(name)
        target = self.own(self.folder, name)
        try:
            status = self.sup.run(["cp", "-a", "--"] + [bin_folder + "/" + p for p in programs] + [target.proc()],
                                  handed=False, pass_fds=(target.fd,))
        finally:
            target.close()
        if status != 0:
            self.folder.remove_tree(name)
            self.folder.remove(name + ".placed")
            raise Refused("the programs of %s could not be copied into %s" % (bin_folder, self.folder.at(name)))
        terminal.say("%s: user %d cannot reach %s; %s copied into %s for the run"
                     % (self.me, PROGRAMS_USER, bin_folder, ", ".join(programs), self.folder.at(name)))
        return self.folder.at(name), (self.folder, name, False)

    def _check_runnable(self, bin_folder, programs):
        """A program user 65534 cannot read and run (a build made under umask 077, say) refuses
        the start in one line: a link to it would not run either."""
        for program in programs:
            path = bin_folder + "/" + program
            try:
                info = os.stat(path)
            except OSError:
                continue
            mode = info.st_mode
            bits = mode >> 6 if info.st_uid == PROGRAMS_USER else mode >> 3 if info.st_gid == PROGRAMS_USER else mode
            need = 0o4 if program.endswith((".rcc", ".so")) else 0o5
            if bits & need != need:
                raise Refused("%s is mode %04o, uid %d's, group %d's: user %d, which runs it, cannot %s it; chmod go+%s "
                              "it" % (path, stat.S_IMODE(mode), info.st_uid, info.st_gid, PROGRAMS_USER,
                                      "read and run" if need == 0o5 else "read", "rx" if need == 0o5 else "r"))

    def _link(self, holder, name, bin_folder):
        """The build's bin folder hard-linked into holder as name, root's, open to user 65534 alone;
        whether it could be."""
        holder.remove_tree(name)
        # cp is handed the held folder: the name it makes cannot lead elsewhere.
        status = self.sup.run(["cp", "-al", bin_folder, holder.proc(name)], handed=False, pass_fds=(holder.fd,),
                              stderr=subprocess.DEVNULL)
        if status != 0:
            holder.remove_tree(name)
            return False
        # cp keeps the build's mode (0755): made root's again, open to user 65534 alone.
        held = os.open(name, os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=holder.fd)
        try:
            os.fchown(held, -1, PROGRAMS_USER)
            os.fchmod(held, self.layout.folder_mode)
        finally:
            os.close(held)
        return True

    def _bin_holder(self, name):
        """A folder of root's made fresh under /var/tmp (sticky: no one else can replace it) for
        the programs placed as name, by a random name no one can make first; recorded in the run
        folder before it is made, so that the next run finds what a killed run left there."""
        for _ in range(100):
            path = "/var/tmp/quarn-bin-" + secrets.token_hex(8)
            self._record_place(name, path)
            holder, fault = folders.walk_below("/", path, self.layout.folder_mode, True, self.layout.shared_owner,
                                               fresh=True)
            if holder is not None:
                holder.owners = self.layout.owners
                return holder
            if fault is None or fault.why != "there already":
                break
        self.folder.remove(name + ".placed")
        return None

    def _record_place(self, name, where):
        """The run folder's record of where the programs are placed as name, written before they
        are: what a killed run placed is found from it."""
        self.folder.write(name + ".placed", (where + "\n").encode(), self.layout.own_mode)

    def unplace(self, placed):
        """Removes what place_programs placed, and its record."""
        if placed is None:
            return
        holder, name, own = placed
        if holder.fd < 0:
            return
        holder.remove_tree(name)
        if own:
            self._drop_holder(holder, name)
        elif self.folder.fd >= 0:
            self.folder.remove(name + ".placed")

    def _drop_holder(self, holder, name):
        holder.close()
        try:
            os.rmdir(holder.path)
        except OSError:
            pass
        if self.folder is not None and self.folder.fd >= 0 and not os.path.lexists(holder.path):
            self.folder.remove(name + ".placed")

    # What a killed run left.

    def remove_left(self, held, names):
        """Removes what a killed run left in held, a folder whose lock this run holds (so that
        nothing there is a live run's): each name there, named in say_left's line."""
        for name in names:
            if held.stat(name) is not None:
                try:
                    held.remove_tree(name, stoppable=True)
                except OSError as error:
                    terminal.say("%s: %s, which a killed run left, could not be removed (%s); the run goes on"
                                 % (self.me, held.at(name), error.strerror or error))
                    continue
                self.left.append(held.at(name))

    @staticmethod
    def made_in(held, pattern):
        """The names in held of what a run makes there by a fresh name (pattern)."""
        try:
            return sorted(name for name in os.listdir(held.fd) if re.fullmatch(pattern, name))
        except OSError:
            return []

    def remove_placed(self, name):
        """What a killed run placed as name, where the run folder's record names: the run folder,
        or a folder under /var/tmp (only one of root's alone is touched)."""
        record = name + ".placed"
        recorded = (self.folder.read(record) or b"").decode(errors="replace").strip()
        if recorded and recorded == self.folder.path:
            self.remove_left(self.folder, [name])
        elif re.fullmatch(r"/var/tmp/quarn-bin-[0-9a-f]{16}", recorded):
            holder, _fault = folders.walk_below("/", recorded, self.layout.folder_mode, False, self.layout.shared_owner)
            if holder is not None:
                for below in os.listdir(holder.fd):
                    holder.remove_tree(below, stoppable=True)
                self.left.append(recorded)
                self._drop_holder(holder, name)
        self.folder.remove(record)

    def hold_helpers(self, keep=True):
        """The lock each helper holds (shared) while its helper.* folder is there. Taken by this
        run alone (no helper lives), the helper.* folders there are a killed run's: removed, named
        in say_left's line. The lock's descriptor (kept: shared, for this run's own helper)."""
        import fcntl

        fd = self.folder.lock_file("helpers.lock", self.layout.own_mode)
        try:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                pass
            else:
                # Only while it is still the lock helpers take: one removed under this start (by
                # a refused start that made it) is not theirs any more.
                if self.folder.still_named("helpers.lock", fd):
                    self.remove_left(self.folder, self.made_in(self.folder, r"helper\.[0-9a-f]{8}"))
            if not keep:
                os.close(fd)
                return None
            # Only a run that removes them holds it alone, and only for that while.
            end = time.monotonic() + 30
            while True:
                try:
                    fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
                    if self.folder.still_named("helpers.lock", fd):
                        folders.note_taken(fd)
                        return fd
                    # Removed by a refused start that made it: taken anew.
                    os.close(fd)
                    fd = None
                    fd = self.folder.lock_file("helpers.lock", self.layout.own_mode)
                except BlockingIOError:
                    if self.sup.stopping is not None:
                        raise Stopped(128 + self.sup.stopping) from None
                    if time.monotonic() > end:
                        raise Refused("another scripts/run has held %s for 30 s: wait for it or stop it"
                                      % self.folder.at("helpers.lock")) from None
                    self.sup.sleep(0.05)
        except BaseException:
            if fd is not None:
                try:
                    os.close(fd)
                except OSError:
                    pass
            raise

    def say_left(self):
        """One line for what a killed run left, and this one removed."""
        if self.left:
            terminal.say("%s: removed what a killed run left: %s" % (self.me, ", ".join(self.left)))
            self.left = []
