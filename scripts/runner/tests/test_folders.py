"""Folders held by descriptor: the checks on the way down, and uses that never follow a name."""

import errno
import fcntl
import os
import resource
import stat
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import build  # noqa: E402
import folders  # noqa: E402
import runfolder  # noqa: E402


class RemoveTree(unittest.TestCase):
    def test_a_tree_deeper_than_the_stack_and_the_descriptors_is_removed_without_following_a_link(self):
        # As another user can fill a folder of its own that the run removes: deeper than Python's
        # recursion and than the descriptors a process may hold, a link to what must stay at the
        # bottom and on the way.
        top = tempfile.mkdtemp()
        self.addCleanup(subprocess.run, ["rm", "-rf", top])
        os.mkdir(top + "/kept")
        with open(top + "/kept/file", "w"):
            pass
        fd = os.open(top, os.O_DIRECTORY)
        os.mkdir("deep", dir_fd=fd)
        at = os.open("deep", os.O_DIRECTORY, dir_fd=fd)
        for level in range(1500):
            if level % 500 == 0:
                os.symlink(top + "/kept", "link", dir_fd=at)
                os.close(os.open("file", os.O_WRONLY | os.O_CREAT, dir_fd=at))
            os.mkdir("d", dir_fd=at)
            below = os.open("d", os.O_DIRECTORY, dir_fd=at)
            os.close(at)
            at = below
        os.symlink(top + "/kept", "link", dir_fd=at)
        os.close(at)
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (256, hard))
        try:
            folders.Folder(fd, top).remove_tree("deep")
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        self.assertEqual(sorted(os.listdir(top)), ["kept"])
        self.assertEqual(os.listdir(top + "/kept"), ["file"])

    def deep_and_wide(self, depth, width):
        """A tree of a folder depth levels deep and one holding width folders: its top."""
        top = tempfile.mkdtemp()
        self.addCleanup(subprocess.run, ["rm", "-rf", top])
        fd = os.open(top, os.O_DIRECTORY)
        self.addCleanup(os.close, fd)
        os.mkdir("tree", dir_fd=fd)
        at = os.open("tree", os.O_DIRECTORY, dir_fd=fd)
        for index in range(width):
            os.mkdir("w%d" % index, dir_fd=at)
        for _ in range(depth):
            os.mkdir("d", dir_fd=at)
            below = os.open("d", os.O_DIRECTORY, dir_fd=at)
            os.close(at)
            at = below
        os.close(at)
        return top, fd

    def test_removing_costs_steps_linear_in_the_trees_size(self):
        # Counted, not timed: the opens and listings it takes for a deep and a wide folder.
        depth, width = 4000, 4000
        top, fd = self.deep_and_wide(depth, width)
        steps = [0]
        real_open, real_scandir = os.open, os.scandir

        def counted(real):
            def call(*args, **kwargs):
                steps[0] += 1
                return real(*args, **kwargs)
            return call

        os.open, os.scandir = counted(real_open), counted(real_scandir)
        try:
            folders.Folder(fd, top).remove_tree("tree")
        finally:
            os.open, os.scandir = real_open, real_scandir
        self.assertEqual(os.listdir(top), [])
        self.assertLess(steps[0], 4 * (depth + width), "steps for %d folders" % (depth + width))

    def test_a_signal_ends_the_removal_at_once(self):
        top, fd = self.deep_and_wide(2000, 0)
        folders.stopped = lambda: 130
        try:
            with self.assertRaises(folders.Stopped) as stopped:
                folders.Folder(fd, top).remove_tree("tree", stoppable=True)
        finally:
            folders.stopped = folders._not_stopped
        self.assertEqual(stopped.exception.status, 130)
        self.assertEqual(os.listdir(top), ["tree"])


class Walk(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.top = self.dir.name
        os.chmod(self.top, 0o755)

    def tearDown(self):
        self.dir.cleanup()

    def at(self, *names):
        return os.path.join(self.top, *names)

    def test_each_level_is_made_as_asked_and_held(self):
        old = os.umask(0o077)
        try:
            held, fault = folders.walk_below(self.top, self.at("a", "b"), 0o750, True)
        finally:
            os.umask(old)
        self.assertIsNone(fault)
        self.assertEqual(stat.S_IMODE(os.stat(self.at("a", "b")).st_mode), 0o750)
        self.assertEqual(os.path.samestat(os.fstat(held.fd), os.stat(self.at("a", "b"))), True)
        held.close()

    def test_a_level_at_fault_is_named(self):
        os.mkdir(self.at("elsewhere"))
        cases = {
            "a link": lambda: os.symlink(self.at("elsewhere"), self.at("a")),
            "no folder": lambda: open(self.at("a"), "w").close(),
            "others may write it": lambda: (os.mkdir(self.at("a")), os.chmod(self.at("a"), 0o777)),
        }
        for name, plant in cases.items():
            with self.subTest(name):
                plant()
                for path in (self.at("a"), self.at("a", "b")):
                    held, fault = folders.walk_below(self.top, path, 0o700, True)
                    self.assertEqual((held, fault), (None, self.at("a")))
                self.assertEqual(os.listdir(self.at("elsewhere")), [])
                if os.path.isdir(self.at("a")) and not os.path.islink(self.at("a")):
                    os.rmdir(self.at("a"))
                else:
                    os.unlink(self.at("a"))

    def test_a_sticky_level_of_roots_or_the_callers_above_is_taken_but_not_the_folder_itself_nor_anothers(self):
        # A sticky folder open to all, as the test kit's temporary folder is: no one but its owner
        # (root or the caller) may replace what another made in it, as in /tmp.
        os.mkdir(self.at("shared"))
        os.chmod(self.at("shared"), 0o1777)
        held, fault = folders.walk_below(self.top, self.at("shared", "run"), 0o700, True)
        self.assertIsNone(fault)
        held.close()
        held, fault = folders.walk_below(self.top, self.at("shared"), 0o700, False)
        self.assertEqual((held, fault), (None, self.at("shared")))
        self.assertEqual(fault.why, "open to others' writes (mode 1777)")
        if os.geteuid() == 0:
            # Another user's sticky folder: its owner may move the run folder away.
            os.mkdir(self.at("theirs"))
            os.chmod(self.at("theirs"), 0o1777)
            os.chown(self.at("theirs"), 4343, 4343)
            held, fault = folders.walk_below(self.top, self.at("theirs", "run"), 0o700, True)
            self.assertEqual((held, fault), (None, self.at("theirs")))
            self.assertEqual(os.listdir(self.at("theirs")), [])

    def test_every_level_from_the_root_is_checked_and_the_systems_cause_named(self):
        # /run/lock is open to all as /tmp is, and no different here.
        held, fault = folders.walk_below("/", self.at("a", "b"), 0o700, True)
        self.assertIsNone(fault)
        held.close()
        os.chmod(self.at("a"), 0o777)
        self.assertEqual(folders.walk_below("/", self.at("a", "b"), 0o700, False)[1], self.at("a"))
        os.chmod(self.at("a"), 0o700)
        if os.geteuid() != 0:
            os.chmod(self.at("a"), 0o500)
            held, fault = folders.walk_below("/", self.at("a", "c"), 0o700, True)
            os.chmod(self.at("a"), 0o700)
            self.assertEqual((held, fault, fault.why), (None, self.at("a", "c"), "Permission denied"))

    def test_a_folder_left_open_is_closed_when_asked(self):
        os.mkdir(self.at("run"), 0o755)
        os.chmod(self.at("run"), 0o755)
        held, fault = folders.walk_below("/", self.at("run"), 0o700, False, fix=True)
        self.assertIsNone(fault)
        self.assertTrue(held.fixed)
        self.assertEqual(stat.S_IMODE(os.stat(self.at("run")).st_mode), 0o700)
        held.close()

    @unittest.skipUnless(os.geteuid() == 0, "needs root, to make another user's folder")
    def test_another_users_folder_is_refused(self):
        os.mkdir(self.at("theirs"), 0o755)
        os.chown(self.at("theirs"), 4343, 4343)
        for path in (self.at("theirs"), self.at("theirs", "run")):
            self.assertEqual(folders.walk_below(self.top, path, 0o700, True), (None, self.at("theirs")))
        self.assertEqual(os.listdir(self.at("theirs")), [])

    def test_a_missing_level_is_no_fault_when_nothing_is_made(self):
        self.assertEqual(folders.walk_below(self.top, self.at("a", "b"), 0o700, False), (None, None))
        self.assertFalse(os.path.exists(self.at("a")))

    def test_a_level_removed_while_it_is_made_is_gone_never_a_fault(self):
        # A refused start beside this one removes the levels it made: the one it made first and
        # removed before this start opened it, or the one above a level this start makes.
        real = os.mkdir

        def made_then_removed(part, mode, dir_fd):
            if part != "b":
                return real(part, mode, dir_fd=dir_fd)
            real(part, mode, dir_fd=dir_fd)
            os.rmdir(part, dir_fd=dir_fd)
            raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST))

        def above_removed(part, mode, dir_fd):
            if part == "c":
                os.rmdir(self.at("a", "b"))
            return real(part, mode, dir_fd=dir_fd)

        for name, racing in (("made by another, then removed", made_then_removed),
                             ("the level above removed", above_removed)):
            with self.subTest(name):
                with mock.patch.object(folders.os, "mkdir", racing):
                    with self.assertRaises(folders.Gone):
                        folders.walk_below(self.top, self.at("a", "b", "c"), 0o700, True)
                subprocess.run(["rm", "-rf", self.at("a")], check=True)

    def test_a_folder_swapped_for_a_link_after_its_check_is_not_followed(self):
        held, fault = folders.walk_below(self.top, self.at("run"), 0o700, True)
        self.assertIsNone(fault)
        held.make_folder("home", 0o700)
        os.mkdir(self.at("elsewhere"))
        os.rename(self.at("run"), self.at("moved"))
        os.symlink(self.at("elsewhere"), self.at("run"))
        held.write("ipc.key", b"key\n", 0o600)
        held.make_folder("machine", 0o700)
        self.assertEqual(held.read("ipc.key"), b"key\n")
        home = held.open_folder("home")
        home.write("a", b"b", 0o600)
        home.close()
        self.assertEqual(sorted(os.listdir(self.at("moved"))), ["home", "ipc.key", "machine"])
        self.assertEqual(os.listdir(self.at("elsewhere")), [])
        # A link planted inside is removed, never followed.
        open(self.at("elsewhere", "kept"), "w").close()
        os.symlink(self.at("elsewhere"), self.at("moved", "bin"))
        held.remove_tree("bin")
        self.assertEqual(os.listdir(self.at("elsewhere")), ["kept"])
        self.assertIsNone(held.open_folder("bin"))
        held.close()

    def test_a_file_is_written_whole_with_its_mode_exactly(self):
        held, _ = folders.walk_below(self.top, self.at("run"), 0o700, True)
        old = os.umask(0o077)
        try:
            held.write("override.cfg", b"a=b\n", 0o640)
        finally:
            os.umask(old)
        self.assertEqual(stat.S_IMODE(os.stat(self.at("run", "override.cfg")).st_mode), 0o640)
        os.symlink(self.at("run", "override.cfg"), self.at("run", "linked"))
        self.assertIsNone(held.read("linked"))
        self.assertIsNone(held.file_info("linked"))
        held.close()


class StandIn(unittest.TestCase):
    def test_the_callers_runtime_folder_first_for_root_run_else_var_tmp(self):
        with tempfile.TemporaryDirectory() as runtime:
            old = os.environ.get("XDG_RUNTIME_DIR")
            try:
                for mode, usable in ((0o700, True), (0o755, False)):
                    with self.subTest(mode=oct(mode)):
                        os.chmod(runtime, mode)
                        os.environ["XDG_RUNTIME_DIR"] = runtime
                        places = [top for top, _, _ in folders.stand_in_places(os.geteuid(), "/r", 35)]
                        if os.geteuid() == 0:
                            self.assertEqual(places, ["/run", "/var/tmp"] if os.path.isdir("/run") else ["/var/tmp"])
                        else:
                            # The user's runtime folder from logind, where there is one, comes first.
                            places = [top for top in places if top != "/run/user/%d" % os.geteuid()]
                            self.assertEqual(places, ([runtime] if usable and len(runtime) <= 16 else []) +
                                             ["/var/tmp"])
            finally:
                if old is None:
                    os.environ.pop("XDG_RUNTIME_DIR", None)
                else:
                    os.environ["XDG_RUNTIME_DIR"] = old
        for top, path, recorded in folders.stand_in_places(os.geteuid(), "/some/run", 35):
            self.assertLessEqual(len(path), 35)
            self.assertTrue(path.startswith(top + "/quarn-run-"))
            # Under /var/tmp, where anyone makes any name, a name no one can foresee: a fresh one each time.
            again = [p for t, p, _ in folders.stand_in_places(os.geteuid(), "/some/run", 35) if t == top][0]
            self.assertEqual((recorded, again != path), (top == "/var/tmp", top == "/var/tmp"))


class SideBySide(unittest.TestCase):
    """Steps of starts side by side, each injected at the moment that shows it."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.top = self.dir.name
        os.chmod(self.top, 0o700)
        self.addCleanup(self.dir.cleanup)
        self.addCleanup(folders._made.clear)
        self.addCleanup(folders._taken.clear)

    def at(self, *names):
        return os.path.join(self.top, *names)

    def held(self, *names):
        path = self.at(*names)
        os.makedirs(path, 0o700, exist_ok=True)
        folder = folders.Folder(os.open(path, os.O_DIRECTORY), path, {os.geteuid()})
        self.addCleanup(folder.close)
        return folder

    def test_writers_side_by_side_each_rename_a_whole_part_of_their_own(self):
        one, other = self.held("run"), self.held("run")
        real = os.write
        beside = []

        def another_writes_meanwhile(fd, data):
            if not beside:
                beside.append(True)
                other.write("override.cfg", b"b" * 4096, 0o600)
            return real(fd, data)

        with mock.patch.object(folders.os, "write", another_writes_meanwhile):
            one.write("override.cfg", b"a" * 4096, 0o600)
        self.assertEqual(os.listdir(self.at("run")), ["override.cfg"])
        self.assertEqual(one.read("override.cfg"), b"a" * 4096)

    def test_a_write_that_fails_leaves_the_file_as_it_was_and_no_part(self):
        run = self.held("run")
        run.write("override.cfg", b"kept\n", 0o600)

        def full(fd, data):
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

        with mock.patch.object(folders.os, "write", full):
            with self.assertRaises(OSError):
                run.write("override.cfg", b"new\n", 0o600)
        self.assertEqual(os.listdir(self.at("run")), ["override.cfg"])
        self.assertEqual(run.read("override.cfg"), b"kept\n")

    def test_a_name_made_in_a_folder_removed_under_the_start_is_gone_not_a_fault(self):
        run = self.held("run")
        os.rmdir(self.at("run"))
        with self.assertRaises(folders.Gone):
            run.make_folder("overlay", 0o700)

    def test_what_goes_with_a_stand_in_is_removed_only_under_the_lock_of_its_clone_id(self):
        build, stand_in = self.held("build"), self.held("stand-in")
        build.write("record", b"stand-in\n", 0o600)
        stand_in.write("clone.id", b"id\n", 0o600)
        folders.note_made(stand_in, "clone.id", with_folder=(stand_in.path, os.dup(stand_in.fd)))
        folders.note_made(build, "record", with_folder=(stand_in.path, os.dup(stand_in.fd)))
        real = os.unlink
        beside = []

        def another_takes_it_up(name, dir_fd):
            # Another start, between this one's look and its unlink, makes its first name in the
            # stand-in under the flock of its clone.id, once it holds it.
            if not beside:
                other = os.open(self.at("stand-in", "clone.id"), os.O_RDONLY)
                try:
                    fcntl.flock(other, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    os.mkdir(self.at("stand-in", "home"))
                    beside.append("took it up")
                except BlockingIOError:
                    beside.append("waited")
                finally:
                    os.close(other)
            return real(name, dir_fd=dir_fd)

        with mock.patch.object(folders.os, "unlink", another_takes_it_up):
            folders.undo_made()
        self.assertEqual(beside, ["waited"])
        self.assertEqual(os.listdir(self.at("stand-in")), [])
        self.assertEqual(os.listdir(self.at("build")), [])
        # Once another start made its name there first, it is left whole, its record too.
        build.write("record", b"stand-in\n", 0o600)
        stand_in.write("clone.id", b"id\n", 0o600)
        folders.note_made(stand_in, "clone.id", with_folder=(stand_in.path, os.dup(stand_in.fd)))
        folders.note_made(build, "record", with_folder=(stand_in.path, os.dup(stand_in.fd)))
        os.mkdir(self.at("stand-in", "machine"))
        folders.undo_made()
        self.assertEqual(sorted(os.listdir(self.at("stand-in"))), ["clone.id", "machine"])
        self.assertEqual(os.listdir(self.at("build")), ["record"])

    def test_a_lock_a_refused_start_made_is_removed_only_while_it_holds_it(self):
        run = self.held("run")
        os.close(run.lock_file("run.lock", 0o600))
        real = os.stat
        other = []

        def another_takes_it(name, *args, **kwargs):
            # Another start takes the lock between this one's open and its unlink.
            if name == "run.lock" and not other:
                fd = os.open(self.at("run", "run.lock"), os.O_RDONLY)
                self.addCleanup(os.close, fd)
                try:
                    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    other.append(True)
                except BlockingIOError:
                    other.append(False)
            return real(name, *args, **kwargs)

        with mock.patch.object(folders.os, "stat", another_takes_it):
            folders.undo_made()
        # One it holds stays named, so that no third start takes a lock of its own beside it.
        self.assertEqual(os.path.exists(self.at("run", "run.lock")), other == [True], other)

    def test_the_programs_user_cannot_hold_the_guard_of_roots_stand_in(self):
        if os.geteuid() != 0:
            self.skipTest("needs root, whose stand-in user 65534 enters")
        os.chmod(self.top, 0o755)
        stand_in = self.held("stand-in")
        os.chown(stand_in.path, 0, runfolder.PROGRAMS_USER)
        os.chmod(stand_in.path, 0o750)
        stand_in.write("clone.id", b"id\n", 0o600)
        # What user 65534 can open there, flocked for as long as the look takes.
        holder = subprocess.Popen(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", sys.executable,
                                   "-c", "import fcntl, os, sys, time\nfor name in ('.', 'clone.id'):\n"
                                   "    try:\n        fd = os.open(name, os.O_RDONLY)\n"
                                   "        fcntl.flock(fd, fcntl.LOCK_EX)\n        print(name, flush=True)\n"
                                   "    except OSError:\n        pass\nprint('held', flush=True)\ntime.sleep(60)\n"],
                                  cwd=stand_in.path, stdout=subprocess.PIPE, text=True)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)
        self.assertEqual([holder.stdout.readline() for _ in range(2)], [".\n", "held\n"])
        lock = folders.hold_stand_in(stand_in.fd, 2)
        self.assertIsInstance(lock, int)
        os.close(lock)

    def test_waiting_for_a_stand_ins_guard_answers_a_signal_at_once(self):
        stand_in = self.held("stand-in")
        stand_in.write("clone.id", b"id\n", 0o600)
        holder = os.open(self.at("stand-in", "clone.id"), os.O_RDONLY)
        self.addCleanup(os.close, holder)
        fcntl.flock(holder, fcntl.LOCK_EX)
        waits = []

        def sleep(seconds):
            waits.append(seconds)
            if len(waits) > 3:
                raise AssertionError("went on waiting for the guard after a signal")

        with mock.patch.object(folders, "stopped", lambda: 130), mock.patch("time.sleep", sleep):
            self.assertIsNone(folders.hold_stand_in(stand_in.fd))

    def test_a_helpers_lock_removed_under_a_start_leaves_a_live_helpers_folder(self):
        def start():
            folder = self.held("run")
            run = runfolder.Run.__new__(runfolder.Run)
            run.folder, run.layout, run.left, run.me = folder, runfolder.Layout(), [], "scripts/run"
            run.layout.own_mode = 0o600
            run.sup = mock.Mock(stopping=None, sleep=lambda seconds: None)
            return run

        refused, slow, helper = start(), start(), start()
        runfolder.Run.hold_helpers(refused, keep=False)
        real = fcntl.flock
        beside = []

        def meanwhile(fd, operation):
            # Between the slow start's open of helpers.lock and its flock: the refused start that
            # made it removes it, and a helper takes the new one and makes its folder.
            if operation == fcntl.LOCK_EX | fcntl.LOCK_NB and not beside:
                beside.append(True)
                folders.undo_made()
                self.addCleanup(os.close, runfolder.Run.hold_helpers(helper, keep=True))
                beside.append(helper.folder.make_private("helper.").path)
            return real(fd, operation)

        with mock.patch.object(fcntl, "flock", meanwhile):
            self.addCleanup(os.close, runfolder.Run.hold_helpers(slow, keep=True))
        self.assertTrue(os.path.isdir(beside[1]), slow.left)
        self.assertEqual(slow.left, [])


@unittest.skipUnless(os.geteuid() == 0, "root opens its build's programs to user 65534")
class OpenToPrograms(unittest.TestCase):
    def test_only_a_bin_every_level_of_whose_path_is_roots_alone_is_opened_no_link_of_anothers_followed(self):
        # A key (0600) and a program (0750) of root's in a bin/ reached through a folder of user
        # 4242's above it, or a link of 4242's on the way: left as they are. Reached through
        # root's own folders and link: made 0644 and 0755.
        top = tempfile.mkdtemp()
        self.addCleanup(subprocess.run, ["rm", "-rf", top])
        os.chmod(top, 0o755)

        def secret(at):
            os.makedirs(at + "/bin")
            for name, mode in (("key", 0o600), ("program", 0o750)):
                with open(at + "/bin/" + name, "w"):
                    pass
                os.chmod(at + "/bin/" + name, mode)
            return at + "/bin"

        theirs = top + "/theirs"
        os.mkdir(theirs, 0o755)
        os.chown(theirs, 4242, 4242)
        below = secret(theirs + "/clone/build/release")
        linked = secret(top + "/root-folder")
        os.makedirs(top + "/clone/build")
        os.symlink(top + "/root-folder", top + "/clone/build/release")
        os.lchown(top + "/clone/build/release", 4242, 4242)
        own = secret(top + "/own/real")
        os.makedirs(top + "/own/clone/build")
        os.symlink(top + "/own/real", top + "/own/clone/build/release")
        for path, opened, left in ((theirs + "/clone/build/release/bin", False, below),
                                   (top + "/clone/build/release/bin", False, linked),
                                   (top + "/own/clone/build/release/bin", True, own)):
            with self.subTest(path):
                build.open_to_programs(path)
                self.assertEqual([stat.S_IMODE(os.stat(left + "/" + n).st_mode) for n in ("key", "program")],
                                 [0o644, 0o755] if opened else [0o600, 0o750])


if __name__ == "__main__":
    unittest.main()
