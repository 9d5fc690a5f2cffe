"""The programs a mode runs: from QUARN_RUN_BUILD_DIR as they are, else built here (release).

The build runs as the caller, with the caller's home and compiler cache (only the programs get the
run folder's). It configures only a build folder that is not configured (CMake reconfigures itself
when a CMakeLists changes), has no build.ninja, whose last configure here failed or was
interrupted, or whose job count QUARN_JOBS changes; without QUARN_JOBS the build keeps the one it
was configured with. What it makes no one else may write, and as root every user may read and
run (user 65534 runs root's programs), whatever the caller's umask.
"""

import os
import stat

import folders
import terminal
from folders import Refused, Stopped


def build_release(sup, clone, me, targets):
    """Installs what the build needs and builds the targets; the build folder."""
    def step(argv, env=None, relay=True, **start):
        status = (sup.relay if relay else sup.run)(argv, cwd=clone, env=env, **start)
        if sup.stopping is not None:
            raise Stopped(status if status else 128 + sup.stopping)
        return status

    # In the terminal's foreground, where sudo can ask for a password.
    status = step([clone + "/scripts/install-deps"], relay=False, job=True, stdin=None)
    if status != 0:
        raise Stopped(status)
    # What the build leaves (ninja, where cmake ended first; its compiles) comes back to the script.
    sup.subreap()
    folder = clone + "/build/release"
    mask = build_umask()
    env = dict(os.environ, CCACHE_BASEDIR=clone)
    jobs = os.environ.get("QUARN_JOBS", "")
    cache = read(folder + "/CMakeCache.txt")
    unfinished = folder + "/.configure-unfinished"
    if cache is None or not os.path.isfile(folder + "/build.ninja") or os.path.lexists(unfinished) or (
            jobs and "QUARN_JOB_POOL_SIZE:INTERNAL=%s" % jobs not in cache.splitlines()):
        # CMake writes its cache before it fails: the mark says the configure did not end.
        for level in (clone + "/build", folder):
            try:
                os.mkdir(level)
                # 0755 whatever the umask, as every level a start makes.
                os.chmod(level, 0o755)
            except FileExistsError:
                pass
        open(unfinished, "w").close()
        try:
            status = step(["cmake", "--preset", "release"], env, umask=mask)
        except Stopped:
            terminal.warn("%s: configuring %s failed or was interrupted; the next start configures it again" % (me, folder))
            raise
        if status != 0:
            raise Refused("configuring %s failed or was interrupted; the next start configures it again" % folder)
        os.unlink(unfinished)
    argv = ["cmake", "--build", "--preset", "release"]
    if jobs:
        argv += ["-j", jobs]
    status = step(argv + ["--target"] + list(targets), env, umask=mask)
    if status != 0:
        raise Stopped(status)
    if os.geteuid() == 0:
        open_to_programs(folder + "/bin")
    return folder


def build_umask():
    """The build's umask: as root 022 (user 65534 reads and runs what it makes); else the
    caller's, with writes by others masked."""
    mask = os.umask(0o022)
    os.umask(mask)
    return 0o022 if os.geteuid() == 0 else mask | 0o022


def open_to_programs(path):
    """What an earlier build left in bin/ under a narrower umask (0700) made readable, and where
    its owner may run it runnable, by every user, as a build under umask 022 makes it: root's own
    files, where every level of the path from / is root's and no one else may write it, reached a
    level at a time from / without following a link."""
    # Links on the way only of root's, in root's folders (the run folder's rule): their real path
    # is then opened from / with no link followed.
    if folders.path_fault(path, 0) is not None:
        return
    opened, _fault = folders.walk_below("/", os.path.realpath(path), 0o755, False, own_uid=0)
    if opened is None:
        return
    top, opened.fd = opened.fd, -1
    try:
        for _at, below, names, fd in os.fwalk(".", dir_fd=top, follow_symlinks=False):
            info = os.fstat(fd)
            if info.st_uid != 0 or info.st_mode & 0o022:
                # What others may write in is left as it is (the start refuses it).
                below[:] = []
                continue
            _open_up(fd)
            for name in names:
                try:
                    if not stat.S_ISREG(os.stat(name, dir_fd=fd, follow_symlinks=False).st_mode):
                        continue
                    held = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=fd)
                except OSError:
                    continue
                try:
                    _open_up(held)
                finally:
                    os.close(held)
    finally:
        os.close(top)


def _open_up(fd):
    info = os.fstat(fd)
    if info.st_uid != 0:
        return
    mode = stat.S_IMODE(info.st_mode)
    wanted = mode | 0o044 | (0o011 if mode & 0o100 else 0)
    if wanted != mode:
        os.fchmod(fd, wanted)


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return None


def given_build(caller):
    """The build QUARN_RUN_BUILD_DIR names (relative to the caller's folder), or None."""
    given = os.environ.get("QUARN_RUN_BUILD_DIR", "")
    if not given:
        return None
    path = given if given.startswith("/") else caller + "/" + given
    if not os.path.isdir(path):
        raise Refused("QUARN_RUN_BUILD_DIR=%s is not a folder" % given)
    return os.path.abspath(path)


def find_build(sup, clone, caller, me, targets, programs, them="them"):
    """The build's folder, whose bin/ holds programs (each runnable, or each there when a name
    ends in .rcc or .so): the given build's, else the release build's once built. them names
    the targets in the hint."""
    given = given_build(caller)
    if given is not None:
        build = given
        hint = _given_hint(build, targets, them)
    else:
        build = build_release(sup, clone, me, targets)
        hint = "the build did not make %s" % them
    sup.subreap()
    _check(build, programs, hint)
    return build


def _given_hint(build, targets, them="them"):
    return "build %s there (cmake --build %s --target %s) or unset QUARN_RUN_BUILD_DIR" % (
        them, build, " ".join(targets))


def check_built(given, targets, programs):
    """Refuses a given build whose bin/ does not hold programs, as find_build would."""
    _check(given, programs, _given_hint(given, targets))


def _check(build, programs, hint):
    for program in programs:
        path = build + "/bin/" + program
        runnable = os.path.exists(path) if program.endswith((".rcc", ".so")) else (
            os.path.isfile(path) and os.access(path, os.X_OK))
        if not runnable:
            raise Refused("%s holds no bin/%s; %s" % (build, program, hint))
