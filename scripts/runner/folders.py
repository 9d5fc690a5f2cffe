"""Folders held by descriptor: opened a level at a time without following a link, checked on the
descriptor (fstat: a folder, its owner, who may write it), and then reached only through it.

A run folder is used only once every level of its path, from /, is a folder (no link) of root's
or the caller's that no one else may write, sticky folders of root's or the caller's above it aside
(no one else can replace what lies in them: /tmp, /var/tmp, /run/lock); the run folder itself is the caller's
(root's for root) and no one else may write it, and so is what the run then uses in it. The
stand-in of a run folder that cannot be used where it is lies in the caller's runtime folder, for
root under /run, and only where neither will do under /var/tmp, by a fresh random name that the
clone's build folder records.
"""

import errno
import hashlib
import os
import secrets
import stat

# The user who runs the programs when the script runs as root.
PROGRAMS_USER = 65534

_DIR = os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC


class Refused(Exception):
    """A refusal: its one line names the cause; the run ends with status 1."""


class Gone(Exception):
    """The folder held was removed (by a refused start that had made it) before a lock was taken
    in it: the start takes its run folder anew."""


class Stopped(Exception):
    """A signal ended the step; status is the script's."""

    def __init__(self, status):
        super().__init__(status)
        self.status = status


def _not_stopped():
    return None


# The status a signal the script got ends it with, else None: asked by the long steps here, so
# that they answer a signal at once (the supervisor sets it).
stopped = _not_stopped


def _flock_by(fd, end, still=lambda: True):
    """Takes fd's flock, tried every 20 ms while still() holds: True once taken, False once
    still() fails; None when end (of time.monotonic()) passed or a stop came first."""
    import fcntl
    import time

    while still():
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return True
        except BlockingIOError:
            if time.monotonic() > end or stopped() is not None:
                return None
            time.sleep(0.02)
    return False


class Fault(str):
    """The path at fault (compared as that path), why: what is wrong with it, in words."""

    def __new__(cls, path, why):
        fault = super().__new__(cls, path)
        fault.why = why
        return fault

    def line(self):
        return "%s is %s" % (self, self.why) if not self.why[0].isupper() else "%s: %s" % (self, self.why)


def others_write(mode):
    return mode & 0o022 != 0


def level_fault(info, uid, last):
    """What is wrong with a folder on the way to (last: at) the folder used, or None."""
    if not stat.S_ISDIR(info.st_mode):
        return "no folder"
    if info.st_uid != uid and (last or info.st_uid != 0):
        return "another user's (uid %d), not yours%s" % (info.st_uid, "" if last or uid == 0 else " or root's")
    # Only its owner may move what another made in a sticky folder: root's (/tmp) or the caller's
    # own (a test's temporary folder) is as sound above the run folder as one no one else writes.
    if others_write(info.st_mode) and (last or info.st_uid not in (0, uid) or not info.st_mode & stat.S_ISVTX):
        return "open to others' writes (mode %04o)" % stat.S_IMODE(info.st_mode)
    return None


def os_fault(path, error):
    if error.errno in (errno.ELOOP,):
        return Fault(path, "a link")
    if error.errno == errno.ENOTDIR:
        return Fault(path, "no folder")
    return Fault(path, os.strerror(error.errno))


def path_fault(path, uid=None):
    """The first level of path (as written, links kept) that is at fault: a link of another
    user's, or a folder another may write or replace; None when none is. A link is followed only
    where its owner is root or the caller and its folder is sound."""
    uid = os.geteuid() if uid is None else uid
    at = "/"
    for part in [p for p in path.split("/") if p]:
        try:
            info = os.stat(at, follow_symlinks=False)
        except OSError as error:
            return os_fault(at, error)
        why = level_fault(os.stat(at) if stat.S_ISLNK(info.st_mode) else info, uid, False)
        if why is not None:
            return Fault(at, why)
        at = os.path.join(at, part)
        try:
            info = os.stat(at, follow_symlinks=False)
        except FileNotFoundError:
            return None
        except OSError as error:
            return os_fault(at, error)
        if stat.S_ISLNK(info.st_mode) and info.st_uid not in (0, uid):
            return Fault(at, "a link of another user's (uid %d)" % info.st_uid)
    return None


class Folder:
    """A folder held by its descriptor; path is what the lines and the programs are given. owners:
    the users whose folders and files in it may be used (None: any); what others may write is
    never used, but for a sticky folder of the run's own making."""

    def __init__(self, fd, path, owners=None):
        self.fd = fd
        self.path = path
        self.owners = owners
        # What a name is made under in this folder, when it may be removed as a refused start's
        # (a stand-in under /var/tmp): guard(make) makes it, or raises Gone.
        self.guard = None
        # Found holding nothing a run keeps (a start beside this one may have just made it): the
        # lock files this start opens there are removed as its own when it refuses.
        self.fresh = False

    def _guarded(self, make):
        return make() if self.guard is None else self.guard(make)

    def close(self):
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1

    def at(self, name):
        return self.path + "/" + name

    def proc(self, name=""):
        """The path of name through this descriptor, for a program started with pass_fds holding
        it: a name in the folder that the program cannot be handed swapped."""
        return "/proc/self/fd/%d%s" % (self.fd, "/" + name if name else "")

    def stat(self, name):
        try:
            return os.stat(name, dir_fd=self.fd, follow_symlinks=False)
        except FileNotFoundError:
            return None

    def exists(self, name):
        return self.stat(name) is not None

    def sound(self, info):
        """Whether what fstat gave may be used: one of owners', and no one else may write it."""
        if self.owners is not None and info.st_uid not in self.owners:
            return False
        return not others_write(info.st_mode) or (stat.S_ISDIR(info.st_mode) and info.st_mode & stat.S_ISVTX != 0)

    def open_folder(self, name):
        """The folder name in this one, never through a link; None when it is missing, a link or
        no folder. A folder of another user's, or one others may write, is refused."""
        try:
            fd = os.open(name, _DIR, dir_fd=self.fd)
        except OSError as error:
            if error.errno in (errno.ENOENT, errno.ELOOP, errno.ENOTDIR):
                return None
            raise Refused("%s cannot be opened: %s" % (self.at(name), os.strerror(error.errno))) from None
        if not self.sound(os.fstat(fd)):
            info = os.fstat(fd)
            os.close(fd)
            raise Refused("%s is not of yours alone (uid %d, mode %04o): remove it and start again"
                          % (self.at(name), info.st_uid, stat.S_IMODE(info.st_mode)))
        return Folder(fd, self.at(name), self.owners)

    def make_folder(self, name, mode, owner=None):
        """Makes name (mode exactly, then owner=(uid, gid) when given) unless something is there;
        True when it made it."""
        try:
            self._guarded(lambda: os.mkdir(name, 0o700, dir_fd=self.fd))
        except FileExistsError:
            return False
        except FileNotFoundError:
            if os.fstat(self.fd).st_nlink == 0:
                raise Gone(self.path) from None
            raise
        made = os.open(name, _DIR, dir_fd=self.fd)
        try:
            if owner is not None:
                os.fchown(made, *owner)
            os.fchmod(made, mode)
        finally:
            os.close(made)
        return True

    def make_private(self, prefix, owner=None):
        """A folder of a fresh name (prefix and random letters, as mkdtemp makes them), 0700, of
        owner=(uid, gid) when given: held."""
        while True:
            name = prefix + secrets.token_hex(4)
            if self.make_folder(name, 0o700, owner):
                held = os.open(name, _DIR, dir_fd=self.fd)
                return Folder(held, self.at(name), self.owners)

    def read(self, name):
        """The bytes of a file (no link) in the folder; None when there is none, or when it is not
        of the owners' or others may write it."""
        try:
            fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=self.fd)
        except OSError as error:
            if error.errno in (errno.ENOENT, errno.ELOOP, errno.ENXIO):
                return None
            raise
        try:
            info = os.fstat(fd)
            if not stat.S_ISREG(info.st_mode) or not self.sound(info):
                return None
            chunks = []
            while True:
                data = os.read(fd, 1 << 16)
                if not data:
                    return b"".join(chunks)
                chunks.append(data)
        finally:
            os.close(fd)

    def file_info(self, name):
        """(owner, mode) of a regular file (no link) there, else None."""
        info = self.stat(name)
        if info is None or not stat.S_ISREG(info.st_mode):
            return None
        return info.st_uid, stat.S_IMODE(info.st_mode)

    def write(self, name, data, mode, owner=None):
        """Writes the file whole under another name and renames it into place, so no reader sees
        it half-written; its mode exactly, its owner=(uid, gid) when given."""
        # A part of its own: starts side by side write the same file.
        while True:
            part = "%s.%s.new" % (name, secrets.token_hex(8))
            try:
                fd = os.open(part, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600,
                             dir_fd=self.fd)
                break
            except FileExistsError:
                continue
        try:
            try:
                if owner is not None:
                    os.fchown(fd, *owner)
                os.fchmod(fd, mode)
                view = memoryview(data)
                while view:
                    view = view[os.write(fd, view):]
            finally:
                os.close(fd)
            os.rename(part, name, src_dir_fd=self.fd, dst_dir_fd=self.fd)
        except BaseException:
            try:
                os.unlink(part, dir_fd=self.fd)
            except OSError:
                pass
            raise

    def new_file(self, name, append=False):
        """A file made afresh for writing (0600; what was there under the name is removed first, so
        that no link of an earlier time is written through): its descriptor."""
        if not append:
            self.remove(name)
        flags = os.O_WRONLY | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC | (os.O_APPEND if append else os.O_EXCL)
        fd = os.open(name, flags, 0o600, dir_fd=self.fd)
        info = os.fstat(fd)
        if append and (not stat.S_ISREG(info.st_mode) or info.st_nlink != 1 or not self.sound(info)):
            os.close(fd)
            self.remove(name)
            return self.new_file(name)
        return fd

    def remove(self, *names):
        for name in names:
            try:
                os.unlink(name, dir_fd=self.fd)
            except FileNotFoundError:
                pass
            except IsADirectoryError:
                remove_below(self.fd, name)

    def remove_tree(self, name, stoppable=False):
        """Removes name and all below it; links are removed, never followed. stoppable: a signal
        the script got ends it (Stopped), for what a killed run left."""
        remove_below(self.fd, name, stoppable)

    def lock_file(self, name, mode):
        """The lock file's descriptor, made when missing (never through a link; what this start
        made is noted, for undo_made), its flock not taken. One that is not a file of the caller's
        is refused; its mode is made mode."""
        flags = os.O_WRONLY | os.O_APPEND | os.O_NOFOLLOW | os.O_CLOEXEC

        def make():
            try:
                fd = os.open(name, flags | os.O_CREAT | os.O_EXCL, mode, dir_fd=self.fd)
            except FileExistsError:
                fd = os.open(name, flags | os.O_CREAT, mode, dir_fd=self.fd)
                if not self.fresh:
                    return fd
            note_made(self, name, fd, lock=True)
            return fd

        try:
            fd = self._guarded(make)
        except FileNotFoundError:
            if os.fstat(self.fd).st_nlink == 0:
                raise Gone(self.path) from None
            raise
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode) or info.st_uid != os.geteuid():
            os.close(fd)
            raise Refused("%s is not a lock file of yours (uid %d): remove it and start again"
                          % (self.at(name), info.st_uid))
        if stat.S_IMODE(info.st_mode) != mode:
            os.fchmod(fd, mode)
        return fd

    def lock(self, name, mode):
        """The lock file's descriptor once its flock is taken; None while another holds it. A
        refused start removes a lock it made only while it holds it: one held that leaves its name
        within a second is taken anew, and so is one that left it while this start took it."""
        import time

        while True:
            fd = self.lock_file(name, mode)
            held = _flock_by(fd, time.monotonic() + 1, lambda: self.still_named(name, fd))
            if held is None:
                os.close(fd)
                return None
            if held and self.still_named(name, fd):
                note_taken(fd)
                return fd
            os.close(fd)

    def still_named(self, name, fd):
        """Whether name in the folder is still the file fd holds."""
        info, there = os.fstat(fd), self.stat(name)
        return there is not None and (there.st_dev, there.st_ino) == (info.st_dev, info.st_ino)


# What this start made (a folder's descriptor, the name, its device and inode), for undo_made:
# a start that refuses leaves nothing behind.
_made = []


def note_made(folder, name, fd=None, with_folder=None, lock=False):
    """Notes name in folder as this start's. with_folder: (the path of a stand-in that the file
    goes with, a descriptor of it): removed only under the stand-in's own flock, while it holds
    nothing but its clone.id (another start may have taken it up). lock: a lock file, removed only
    while this start holds its flock."""
    info = os.fstat(fd) if fd is not None else folder.stat(name)
    if info is not None:
        _made.append((os.dup(folder.fd), name, (info.st_dev, info.st_ino), with_folder, lock))
    elif with_folder is not None:
        os.close(with_folder[1])


# The locks this start holds: (device, inode) -> the descriptor it holds it by.
_taken = {}


def note_taken(fd):
    info = os.fstat(fd)
    _taken[(info.st_dev, info.st_ino)] = fd


def _holds_more(fd, alone):
    try:
        return not set(os.listdir(fd)) <= set(alone)
    except OSError:
        return True


def _own_lock(identity):
    """The descriptor by which this start holds the lock of that identity, else None."""
    fd = _taken.get(identity)
    if fd is None:
        return None
    try:
        info = os.fstat(fd)
    except OSError:
        return None
    return fd if (info.st_dev, info.st_ino) == identity else None


def _remove_lock(folder_fd, name, identity):
    """Unlinks the lock file this start made, only while it holds its flock (its own, or taken
    now without waiting): a start that took it keeps it, and one that takes it later finds its
    name gone and takes it anew."""
    import fcntl

    fd = _own_lock(identity)
    opened = fd is None
    if opened:
        try:
            fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=folder_fd)
        except OSError:
            return
    try:
        info = os.fstat(fd)
        if (info.st_dev, info.st_ino) != identity:
            return
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return
        there = os.stat(name, dir_fd=folder_fd, follow_symlinks=False)
        if (there.st_dev, there.st_ino) == identity:
            os.unlink(name, dir_fd=folder_fd)
    finally:
        if opened:
            os.close(fd)


def hold_stand_in(fd, seconds=10):
    """The flock of a stand-in's clone.id (fd: the stand-in's descriptor), under which a name is
    first made in the stand-in and a refused start removes the stand-in it made. Of clone.id, a
    file of the caller's alone, so that no other user can hold it (user 65534 enters root's
    stand-in). The descriptor it is held by, once taken while the stand-in and its clone.id are
    still there; False when either was removed; None when it could not be taken within seconds or
    a signal came first."""
    import time

    try:
        lock = os.open("clone.id", os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=fd)
    except OSError:
        return False
    taken = _flock_by(lock, time.monotonic() + seconds)
    if taken:
        try:
            there = os.stat("clone.id", dir_fd=fd, follow_symlinks=False)
        except OSError:
            there = None
        held = os.fstat(lock)
        if os.fstat(fd).st_nlink > 0 and there is not None and os.path.samestat(there, held):
            return lock
    os.close(lock)
    return None if taken is None else False


def undo_made(also=()):
    """Removes what this start made, newest first: its files while they are the ones it made
    (a lock only while it holds it; a file that goes with a stand-in only under the flock of the
    stand-in's clone.id, held to the end), then the folders given in also (paths, made by it,
    newest last) where they are empty."""
    guards = {}  # a stand-in's path -> (its descriptor, the flock's), or None where it cannot be held
    try:
        while _made:
            fd, name, identity, with_folder, lock = _made.pop()
            try:
                if lock:
                    _remove_lock(fd, name, identity)
                    continue
                info = os.stat(name, dir_fd=fd, follow_symlinks=False)
                if with_folder is not None:
                    path, held = with_folder
                    if path not in guards:
                        taken = hold_stand_in(held)
                        guards[path] = (held, taken) if taken else None
                        if not taken:
                            os.close(held)
                    else:
                        os.close(held)
                    # Another start that takes the stand-in up makes its own name there under
                    # the same flock first: left to it.
                    if guards[path] is None or _holds_more(guards[path][0], ("clone.id",)):
                        continue
                if (info.st_dev, info.st_ino) == identity:
                    os.unlink(name, dir_fd=fd)
            except OSError:
                pass
            finally:
                os.close(fd)
        for path in reversed(list(also)):
            try:
                os.rmdir(path)
            except OSError:
                pass
    finally:
        for held in guards.values():
            if held is not None:
                for descriptor in held:
                    os.close(descriptor)


def walk_below(top, path, mode, make, owner=None, own_uid=None, fix=False, fresh=False, made=None):
    """Opens path, which lies below the folder top, a level at a time (no link followed), making
    the missing levels when make (the last of mode and owner, those above it 0755). Each level
    must be a folder no one else may write, the caller's or root's (sticky ones of root's or the
    caller's aside), and the last the caller's. With fix, the last is given mode and owner when it
    has others. With fresh, the last must be made now (a Fault "there already" when it is
    not). The levels it made are added to made (a list), in order. Returns (Folder, None); (None,
    the Fault); or (None, None) when a level is missing. A level removed while make makes the
    path raises Gone: the start takes its run folder anew."""
    uid = os.geteuid() if own_uid is None else own_uid
    try:
        fd = os.open(top, os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError as error:
        return None, os_fault(top, error)
    why = level_fault(os.fstat(fd), uid, False)
    if why is not None:
        os.close(fd)
        return None, Fault(top, why)
    at = top.rstrip("/")
    parts = [part for part in path[len(top):].split("/") if part]
    if not parts:
        os.close(fd)
        return None, Fault(top, "not a folder of its own")
    try:
        for index, part in enumerate(parts):
            last = index == len(parts) - 1
            at = at + "/" + part
            made_now = False
            if make:
                try:
                    os.mkdir(part, 0o700, dir_fd=fd)
                    made_now = True
                    if made is not None:
                        made.append(at)
                except FileExistsError:
                    if last and fresh:
                        return None, Fault(at, "there already")
                except OSError as error:
                    if error.errno == errno.ENOENT and os.fstat(fd).st_nlink == 0:
                        # The level above was removed since it was opened: by a refused start
                        # beside this one that had made it.
                        raise Gone(at) from None
                    return None, os_fault(at, error)
            try:
                below = os.open(part, _DIR, dir_fd=fd)
            except OSError as error:
                if error.errno == errno.ENOENT:
                    if make:
                        raise Gone(at) from None
                    return None, None
                return None, os_fault(at, error)
            if made_now:
                # Whatever the caller's umask, a level on the way is made as under umask 022, so
                # that whether user 65534 reaches root's run folder does not hang on it.
                if last and owner is not None:
                    os.fchown(below, *owner)
                os.fchmod(below, mode if last else 0o755)
            info = os.fstat(below)
            why = level_fault(info, uid, last)
            if why is not None:
                os.close(below)
                return None, Fault(at, why)
            fixed = False
            if last and fix:
                if owner is not None and (info.st_uid, info.st_gid) != owner:
                    os.fchown(below, *owner)
                    # Open to another group than the one it is given: it was open to others.
                    fixed = info.st_gid != owner[1] and info.st_mode & 0o070 != 0
                if stat.S_IMODE(info.st_mode) != mode:
                    os.fchmod(below, mode)
                    fixed = fixed or stat.S_IMODE(info.st_mode) & ~mode != 0
            os.close(fd)
            fd = below
        held = Folder(fd, path)
        held.fixed = fixed
        fd = -1
        return held, None
    finally:
        if fd >= 0:
            os.close(fd)


def runtime_folders(uid):
    """The caller's runtime folders, as logind makes them (the caller's, no one else may enter):
    /run/user/<uid> first, the same from every shell of the user, then XDG_RUNTIME_DIR."""
    found = []
    for path in ("/run/user/%d" % uid, os.environ.get("XDG_RUNTIME_DIR", "")):
        if not path.startswith("/"):
            continue
        path = os.path.normpath(path)
        try:
            info = os.stat(path, follow_symlinks=False)
        except OSError:
            continue
        if stat.S_ISDIR(info.st_mode) and info.st_uid == uid and info.st_mode & 0o077 == 0 and path not in found:
            found.append(path)
    return found


def stand_in_places(uid, run, room):
    """Where the stand-in of run may lie, in order: (the folder it lies in, its path, recorded).
    In a folder no one else may write (the caller's runtime folder, root's /run) its name is
    fixed, so that every shell finds it by name; under /var/tmp, where anyone may make any name
    first, the path is a fresh random one (recorded): a stand-in there is made under a name no
    one can foresee and found only through the record of it in the clone's build folder."""
    digest = hashlib.sha256(("%d:%s" % (uid, run)).encode()).hexdigest()
    places = []

    def place(top, recorded=False):
        length = min(16, room - len(top) - len("/quarn-run-"))
        if length >= 8:
            name = secrets.token_hex(8)[:length] if recorded else digest[:length]
            places.append((top, "%s/quarn-run-%s" % (top, name), recorded))

    if uid != 0:
        for runtime in runtime_folders(uid):
            place(runtime)
    else:
        try:
            info = os.stat("/run", follow_symlinks=False)
        except OSError:
            info = None
        if info is not None and stat.S_ISDIR(info.st_mode) and info.st_uid == 0 and not others_write(info.st_mode):
            place("/run")
    place("/var/tmp", True)
    return places


# How many folders of a tree being removed are held open at once; the others are opened again
# from the nearest held one, a level at a time.
_HELD_LEVELS = 32


def remove_below(top, name, stoppable=False):
    """Removes name in the folder top (a descriptor) and all below it, at any depth, in time linear
    in its size: a loop over the levels, never a recursion, each folder listed once (and once more
    for what was made in it meanwhile); a link is removed, never followed, and a folder opened
    again is the one left there (the same device and inode), else OSError. A signal the script
    got ends it at once (Stopped) when stoppable."""
    # The levels below top: [name, (st_dev, st_ino), descriptor or None, folders left to enter].
    levels = []
    counted = [0]

    def fd_of(index):
        return top if index < 0 else levels[index][2]

    def reopen():
        start = len(levels) - 1
        while start >= 0 and levels[start][2] is None:
            start -= 1
        for index in range(start + 1, len(levels)):
            fd = os.open(levels[index][0], _DIR, dir_fd=fd_of(index - 1))
            info = os.fstat(fd)
            if (info.st_dev, info.st_ino) != levels[index][1]:
                os.close(fd)
                raise OSError(errno.ESTALE, "%s was moved while it was removed" % levels[index][0])
            levels[index][2] = fd

    def enter(parent, entry):
        """Opens the folder entry of parent as the next level; False when it is no folder (a link)."""
        try:
            fd = os.open(entry, _DIR, dir_fd=parent)
        except (NotADirectoryError, FileNotFoundError):
            return False
        except OSError as error:
            if error.errno != errno.ELOOP:
                raise
            return False
        info = os.fstat(fd)
        levels.append([entry, (info.st_dev, info.st_ino), fd, []])
        if len(levels) > _HELD_LEVELS and levels[-1 - _HELD_LEVELS][2] is not None:
            os.close(levels[-1 - _HELD_LEVELS][2])
            levels[-1 - _HELD_LEVELS][2] = None
        return True

    def unlink(parent, entry):
        try:
            os.unlink(entry, dir_fd=parent)
        except FileNotFoundError:
            pass

    def listed(fd):
        """Removes what is no folder in fd; the names of the folders left."""
        below = []
        with os.scandir(fd) as entries:
            for entry in entries:
                counted[0] += 1
                if stoppable and counted[0] % 256 == 0 and stopped() is not None:
                    raise Stopped(stopped())
                if entry.is_dir(follow_symlinks=False):
                    below.append(entry.name)
                    continue
                try:
                    unlink(fd, entry.name)
                except IsADirectoryError:
                    # Made a folder since it was listed.
                    below.append(entry.name)
        return below

    def leave():
        """The deepest level is empty: removed from its parent, held again when it is not."""
        entry, _identity, fd, _left = levels.pop()
        if levels and levels[-1][2] is None:
            # The parent again through "..", the same folder or none: a level at a time, so that
            # going back up costs no more than going down.
            try:
                parent = os.open("..", _DIR, dir_fd=fd)
            finally:
                os.close(fd)
            info = os.fstat(parent)
            if (info.st_dev, info.st_ino) != levels[-1][1]:
                os.close(parent)
                raise OSError(errno.ESTALE, "%s was moved while it was removed" % levels[-1][0])
            levels[-1][2] = parent
        else:
            os.close(fd)
        try:
            os.rmdir(entry, dir_fd=fd_of(len(levels) - 1))
        except FileNotFoundError:
            pass

    try:
        if not enter(top, name):
            unlink(top, name)
            return
        while levels:
            if levels[-1][2] is None:
                reopen()
            level = levels[-1]
            if not level[3]:
                # Listed when entered, and again once its folders are gone: what came meanwhile.
                level[3] = listed(level[2])
                if not level[3]:
                    leave()
                    continue
            entry = level[3].pop()
            if not enter(level[2], entry):
                try:
                    unlink(level[2], entry)
                except IsADirectoryError:
                    level[3].append(entry)
    finally:
        for level in levels:
            if level[2] is not None:
                os.close(level[2])
