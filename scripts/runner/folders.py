"""Folders held by descriptor: opened a level at a time without following a link, checked on the
descriptor (fstat: a folder, its owner, who may write it), and then reached only through it.

Under /tmp, /var/tmp and /dev/shm, which every user writes, a folder is used only once it and each
folder above it there is a folder of the caller's own (those above it may be root's) that no one
else may write (sticky ones above it aside: no one else can replace what lies in them). The
stand-in of a run folder that cannot be used where it is lies in the caller's runtime folder, for
root under /run, and only where neither will do under /var/tmp.
"""

import errno
import hashlib
import os
import shutil
import stat

SHARED = ("/tmp", "/var/tmp", "/dev/shm")
# The user who runs the programs when the script runs as root.
PROGRAMS_USER = 65534

_DIR = os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC


class Refused(Exception):
    """A refusal: its one line names the cause; the run ends with status 1."""


def others_write(mode):
    return mode & 0o022 != 0


def shared_top(path):
    """The folder every user writes that path lies in, or None."""
    for top in SHARED:
        if path == top or path.startswith(top + "/"):
            return top
    return None


class Folder:
    """A folder held by its descriptor; path is what the lines and the programs are given."""

    def __init__(self, fd, path):
        self.fd = fd
        self.path = path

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

    def open_folder(self, name):
        """The folder name in this one, never through a link; None when it is missing, a link or
        no folder."""
        try:
            fd = os.open(name, _DIR, dir_fd=self.fd)
        except OSError as error:
            if error.errno in (errno.ENOENT, errno.ELOOP, errno.ENOTDIR):
                return None
            raise
        return Folder(fd, self.at(name))

    def make_folder(self, name, mode, owner=None):
        """Makes name (mode exactly, then owner=(uid, gid) when given) unless something is there;
        True when it made it."""
        try:
            os.mkdir(name, 0o700, dir_fd=self.fd)
        except FileExistsError:
            return False
        made = os.open(name, _DIR, dir_fd=self.fd)
        try:
            if owner is not None:
                os.fchown(made, *owner)
            os.fchmod(made, mode)
        finally:
            os.close(made)
        return True

    def read(self, name):
        """The bytes of a file (no link) in the folder; None when there is none."""
        try:
            fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=self.fd)
        except OSError as error:
            if error.errno in (errno.ENOENT, errno.ELOOP, errno.ENXIO):
                return None
            raise
        try:
            if not stat.S_ISREG(os.fstat(fd).st_mode):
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
        part = name + ".new"
        self.remove(part)
        fd = os.open(part, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600, dir_fd=self.fd)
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

    def remove(self, *names):
        for name in names:
            try:
                os.unlink(name, dir_fd=self.fd)
            except FileNotFoundError:
                pass
            except IsADirectoryError:
                shutil.rmtree(name, dir_fd=self.fd)

    def remove_tree(self, name):
        """Removes name and all below it; links are removed, never followed."""
        info = self.stat(name)
        if info is None:
            return
        if stat.S_ISDIR(info.st_mode):
            shutil.rmtree(name, dir_fd=self.fd)
        else:
            self.remove(name)

    def lock(self, name, mode):
        """The lock file's descriptor once its flock is taken; None while another holds it."""
        import fcntl

        fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_NOFOLLOW | os.O_CLOEXEC, mode, dir_fd=self.fd)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(fd)
            return None
        return fd


def walk_below(top, path, mode, make, owner=None, own_uid=None):
    """Opens path, which lies below the folder top, a level at a time (no link followed), making
    the missing levels when make (mode, owner). Each level must be a folder no one else may
    write, the caller's (those above the last may be root's, and sticky). Returns (Folder, None);
    (None, the first path at fault); or (None, None) when a level is missing."""
    uid = os.geteuid() if own_uid is None else own_uid
    fd = os.open(top, os.O_DIRECTORY | os.O_CLOEXEC)
    # The folder it starts from (as opened) is root's or the caller's, and no one else may
    # replace what lies in it.
    info = os.fstat(fd)
    if info.st_uid not in (0, uid) or (others_write(info.st_mode) and not info.st_mode & stat.S_ISVTX):
        os.close(fd)
        return None, top
    at = top
    parts = [part for part in path[len(top):].split("/") if part]
    if not parts:
        os.close(fd)
        return None, top
    try:
        for index, part in enumerate(parts):
            last = index == len(parts) - 1
            at = at + "/" + part
            if make:
                try:
                    os.mkdir(part, 0o700, dir_fd=fd)
                    made = os.open(part, _DIR, dir_fd=fd)
                    if owner is not None:
                        os.fchown(made, *owner)
                    os.fchmod(made, mode)
                    os.close(made)
                except FileExistsError:
                    pass
            try:
                below = os.open(part, _DIR, dir_fd=fd)
            except OSError as error:
                if error.errno == errno.ENOENT:
                    return None, None
                if error.errno in (errno.ELOOP, errno.ENOTDIR):
                    return None, at
                raise
            info = os.fstat(below)
            sticky = info.st_mode & stat.S_ISVTX
            if (others_write(info.st_mode) and (last or not sticky)) or (
                    info.st_uid != uid and (last or info.st_uid != 0)):
                os.close(below)
                return None, at
            os.close(fd)
            fd = below
        held = Folder(fd, path)
        fd = -1
        return held, None
    finally:
        if fd >= 0:
            os.close(fd)


def stand_in_places(uid, run, room):
    """Where the stand-in of run may lie, in order: (the folder it lies in, its path)."""
    digest = hashlib.sha256(("%d:%s" % (uid, run)).encode()).hexdigest()
    places = []

    def place(top):
        length = min(16, room - len(top) - len("/quarn-run-"))
        if length >= 8:
            places.append((top, "%s/quarn-run-%s" % (top, digest[:length])))

    if uid != 0:
        runtime = os.environ.get("XDG_RUNTIME_DIR", "")
        try:
            info = os.stat(runtime, follow_symlinks=False) if runtime.startswith("/") else None
        except OSError:
            info = None
        # The caller's own, as logind makes it: no one else may enter it.
        if info is not None and stat.S_ISDIR(info.st_mode) and info.st_uid == uid and info.st_mode & 0o077 == 0:
            place(os.path.normpath(runtime))
    else:
        try:
            info = os.stat("/run", follow_symlinks=False)
        except OSError:
            info = None
        if info is not None and stat.S_ISDIR(info.st_mode) and info.st_uid == 0 and not others_write(info.st_mode):
            place("/run")
    place("/var/tmp")
    return places
