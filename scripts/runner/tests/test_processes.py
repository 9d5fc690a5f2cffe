"""The run's programs held by pidfd: their statuses, the signals handed to them, their ends."""

import fcntl
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import folders  # noqa: E402
import processes  # noqa: E402

PYTHON = "/usr/bin/python3"


class Held(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.sup = processes.Supervisor()
        self.sup.subreap()

    def tearDown(self):
        self.sup.end_all()
        for number in processes.HANDED:
            signal.signal(number, signal.SIG_DFL)
        signal.set_wakeup_fd(-1)
        self.dir.cleanup()

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def test_the_status_is_the_programs_own_as_the_shell_gives_it(self):
        for argv, status in ((["sh", "-c", "exit 7"], 7), (["sh", "-c", "kill -TERM $$"], 143), (["true"], 0)):
            with self.subTest(argv=argv):
                self.assertEqual(self.sup.run(argv), status)
        self.assertEqual(self.sup.programs, [])

    def test_a_program_that_ended_before_the_signal_is_told_apart_from_one_the_signal_ended(self):
        done = self.sup.start(["true"])
        end = time.monotonic() + 10
        while os.waitid(os.P_PIDFD, done.pidfd, os.WEXITED | os.WNOHANG | os.WNOWAIT) is None:
            self.assertLess(time.monotonic(), end, "awaited the end of true")
            time.sleep(0.01)
        running = self.sup.start(["sleep", "30"])
        os.kill(os.getpid(), signal.SIGINT)
        self.assertEqual(self.sup.finish(done), 0)
        self.assertTrue(done.ended_first)
        self.assertEqual(self.sup.finish(running), 128 + signal.SIGINT)
        self.assertFalse(running.ended_first)
        self.assertIsNotNone(running.signalled_at)

    def test_a_program_that_is_not_there_is_named_missing(self):
        with self.assertRaises(processes.Missing) as raised:
            self.sup.start([self.path("nothing-here")])
        self.assertEqual(str(raised.exception), self.path("nothing-here"))

    def test_the_scripts_signal_goes_to_every_program_started_before_and_after_it(self):
        # Each writes the signal it got and ends with 5.
        stub = ("import signal, sys, time\n"
                "def got(n, f):\n"
                "    open(sys.argv[1], 'w').write(str(n))\n"
                "    sys.exit(5)\n"
                "signal.signal(signal.SIGINT, got)\n"
                "signal.signal(signal.SIGTERM, got)\n"
                "open(sys.argv[1] + '.up', 'w').close()\n"
                "time.sleep(60)\n")
        first = self.sup.start([PYTHON, "-c", stub, self.path("first")])
        server = self.sup.start(["sleep", "60"], handed=False)
        self.sup.wait(until=lambda: os.path.exists(self.path("first.up")), timeout=30)
        self.assertTrue(os.path.exists(self.path("first.up")), "awaited the program's start")
        os.kill(os.getpid(), signal.SIGINT)
        self.sup.wait([first], timeout=10, stop_on_signal=False)
        self.assertEqual(self.sup.stopping, signal.SIGINT)
        self.assertEqual(first.status, 5, "awaited the end of the program handed SIGINT")
        with open(self.path("first")) as got:
            self.assertEqual(got.read(), str(int(signal.SIGINT)))
        # Once the mode stops, nothing more starts: the run ends by the signal.
        with self.assertRaises(folders.Stopped) as stopped:
            self.sup.start(["sh", "-c", ": >" + self.path("later")])
        self.assertEqual(stopped.exception.status, 128 + signal.SIGINT)
        self.sup.sleep(0.2)
        self.assertFalse(os.path.exists(self.path("later")))
        # A server of the run's is ended after its programs, not by the signal.
        self.assertTrue(server.running)
        self.sup.end([server])
        self.assertEqual(server.status, 128 + signal.SIGTERM)

    def test_the_signal_reaches_what_the_program_started_in_its_group(self):
        self.sup.start(["sh", "-c", "sleep 60 & wait"])
        child = self.sup.programs[0]
        self.sup.wait(timeout=0.3)
        os.kill(os.getpid(), signal.SIGTERM)
        self.sup.wait([child], timeout=10, stop_on_signal=False)
        self.assertEqual(child.status, 143, "awaited the end of the group handed SIGTERM")
        self.sup.end_all()
        self.assertEqual(self.sup.programs, [])

    def test_a_program_that_ignores_sigterm_is_killed_after_the_grace(self):
        up = self.path("up")
        program = self.sup.start(["sh", "-c", "trap '' TERM; : >\"$1\"; while :; do sleep 0.05; done", "sh", up])
        self.sup.wait([program], until=lambda: os.path.exists(up), timeout=30)
        self.sup.end([program], grace=1)
        self.assertEqual(program.status, 128 + signal.SIGKILL)

    def test_what_a_program_left_behind_is_ended_with_the_run(self):
        # The program ends at once; what it forked holds a lock until it is ended.
        lock = self.path("lock")
        leaver = ("import fcntl, os, sys, time\n"
                  "fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT)\n"
                  "fcntl.flock(fd, fcntl.LOCK_EX)\n"
                  "if os.fork():\n"
                  "    os._exit(0)\n"
                  "os.setsid()\n"
                  "time.sleep(120)\n")
        self.assertEqual(self.sup.run([PYTHON, "-c", leaver, lock]), 0)
        fd = os.open(lock, os.O_RDONLY)
        try:
            with self.assertRaises(BlockingIOError):
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            self.sup.end_all()
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        finally:
            os.close(fd)

    def test_a_program_deaf_to_the_scripts_signal_gets_sigkill_after_the_grace(self):
        # Deaf to SIGTERM, alone or with a child as deaf in a process group of its own (as ninja
        # runs a compile), which the signal to the program's group never reached: the grace's
        # SIGKILL reaches every process of the program's session.
        deaf = "trap '' TERM; : >\"$1\"; while :; do sleep 0.05; done"
        child = ("import os, signal, sys, time\nos.setpgid(0, 0)\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                 "open(sys.argv[1] + '.part', 'w').write(str(os.getpid()))\n"
                 "os.rename(sys.argv[1] + '.part', sys.argv[1])\ntime.sleep(60)\n")
        with_child = "%s -c \"$2\" \"$1.child\" & %s" % (PYTHON, deaf)
        for what, script in (("alone", deaf), ("with a deaf child in a group of its own", with_child)):
            with self.subTest(what):
                # Each case a run of its own: no signal has come yet.
                self.sup.stopping = None
                up = self.path("up." + what[:5])
                program = self.sup.start(["sh", "-c", script, "sh", up, child])
                ready = (lambda: os.path.exists(up) and os.path.exists(up + ".child")) if script != deaf else \
                    (lambda: os.path.exists(up))
                self.sup.wait([program], until=ready, timeout=30)
                self.assertTrue(ready(), "awaited the program's start")
                others = []
                if script != deaf:
                    with open(up + ".child") as f:
                        others.append(os.pidfd_open(int(f.read())))
                old, processes.GRACE = processes.GRACE, 0.5
                try:
                    os.kill(os.getpid(), signal.SIGTERM)
                    self.sup.wait([program], timeout=10, stop_on_signal=False)
                    self.assertIsNone(program.status)
                    self.assertEqual(self.sup.finish(program), 128 + signal.SIGKILL)
                    for fd in others:
                        poller = select.poll()
                        poller.register(fd, select.POLLIN)
                        self.assertTrue(poller.poll(10000), "awaited the end of the deaf child in a group of its own")
                finally:
                    processes.GRACE = old
                    for fd in others:
                        os.close(fd)

    def test_the_grace_runs_from_when_the_program_got_the_signal(self):
        # The script's signal came long before (while it removed a large tree, say); the program
        # deaf to it then has the whole grace, from its own signal.
        up = self.path("up.late")
        program = self.sup.start(["sh", "-c", "trap '' TERM; : >\"$1\"; while :; do sleep 0.05; done", "sh", up])
        self.sup.wait([program], until=lambda: os.path.exists(up), timeout=30)
        self.assertTrue(os.path.exists(up), "awaited the program's start")
        old, processes.GRACE = processes.GRACE, 1.0
        try:
            self.sup.stopping, self.sup.stopped_at = signal.SIGTERM, time.monotonic() - 60
            program.send(signal.SIGTERM)
            signalled = time.monotonic()
            self.assertEqual(self.sup.finish(program), 128 + signal.SIGKILL)
            self.assertGreaterEqual(time.monotonic() - signalled, processes.GRACE)
        finally:
            processes.GRACE = old

    def test_a_killed_program_takes_what_it_started_in_groups_of_its_own_along(self):
        # As ninja runs each compile: in a process group of its own, which a signal to the
        # program's group does not reach.
        leaver = ("import os, sys, time\n"
                  "child = os.fork()\n"
                  "if child == 0:\n"
                  "    os.setpgid(0, 0)\n"
                  "    open(sys.argv[1] + '.part', 'w').write(str(os.getpid()))\n"
                  "    os.rename(sys.argv[1] + '.part', sys.argv[1])\n"
                  "    time.sleep(60)\n"
                  "    os._exit(0)\n"
                  "time.sleep(60)\n")
        program = self.sup.start([PYTHON, "-c", leaver, self.path("up")])
        self.sup.wait([program], until=lambda: os.path.exists(self.path("up")), timeout=30)
        self.assertTrue(os.path.exists(self.path("up")), "awaited the program's child")
        with open(self.path("up")) as f:
            child = os.pidfd_open(int(f.read()))
        try:
            program.kill()
            self.sup.wait([program], timeout=10)
            self.assertEqual(program.status, 128 + signal.SIGKILL, "awaited the end of the killed program")
            poller = select.poll()
            poller.register(child, select.POLLIN)
            self.assertTrue(poller.poll(10000), "awaited the end of the program's child in a group of its own")
        finally:
            os.close(child)

    def test_orphans_are_reaped_as_they_end(self):
        orphans = ("import os, sys, time\n"
                   "for _ in range(20):\n"
                   "    if os.fork() == 0:\n"
                   "        if os.fork() == 0:\n"
                   "            time.sleep(0.2)\n"
                   "            os._exit(0)\n"
                   "        os._exit(0)\n"
                   "    os.wait()\n"
                   "time.sleep(1)\n"
                   "open(sys.argv[1], 'w').close()\n"
                   "time.sleep(60)\n")
        # Each orphan has ended by the time the file is there.
        program = self.sup.start([PYTHON, "-c", orphans, self.path("up")])
        self.sup.wait([program], until=lambda: os.path.exists(self.path("up")), timeout=30)

        def zombies():
            found = 0
            for task in os.listdir("/proc/self/task"):
                with open("/proc/self/task/%s/children" % task) as listing:
                    for pid in listing.read().split():
                        try:
                            with open("/proc/%s/stat" % pid) as f:
                                found += f.read().rsplit(")", 1)[1].split()[0] == "Z"
                        except OSError:
                            pass
            return found

        self.sup.wait(until=lambda: zombies() == 0 and os.path.exists(self.path("up")), timeout=20)
        self.assertEqual(zombies(), 0, "awaited the reaping of the orphans")
        self.assertTrue(program.running)

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"), "needs root, for a pid namespace")
    def test_a_program_reaped_elsewhere_is_not_the_process_that_took_its_pid(self):
        # In a pid namespace of its own: a held program is reaped behind the supervisor's back,
        # another process takes its pid (ns_last_pid), and the script's signal comes: the other
        # process gets nothing, and its status is not taken for the program's.
        body = ("import os, signal, subprocess, sys, time\n"
                "sys.path.insert(0, sys.argv[1])\n"
                "import processes\n"
                "sup = processes.Supervisor()\n"
                "program = sup.start(['sh', '-c', 'exit 3'], job=True)\n"
                "os.waitpid(program.pid, 0)\n"
                "impostor = None\n"
                "for _ in range(2000):\n"
                "    with open('/proc/sys/kernel/ns_last_pid', 'w') as last:\n"
                "        last.write(str(program.pid - 1))\n"
                "    other = subprocess.Popen([sys.executable, '-c', 'import signal, sys, time\\n'\n"
                "        'signal.signal(signal.SIGTERM, lambda n, f: open(sys.argv[1], \"w\").write(\"got\"))\\n'\n"
                "        'open(sys.argv[1] + \".up\", \"w\").close()\\ntime.sleep(5)\\n', sys.argv[2]])\n"
                "    if other.pid == program.pid:\n"
                "        impostor = other\n"
                "        break\n"
                "    other.kill()\n"
                "    other.wait()\n"
                "if impostor is None:\n"
                "    sys.exit('no process took the pid')\n"
                "end = time.monotonic() + 30\n"
                "while not os.path.exists(sys.argv[2] + '.up') and time.monotonic() < end:\n"
                "    time.sleep(0.05)\n"
                "os.kill(os.getpid(), signal.SIGTERM)\n"
                "sup.wait([program], timeout=5, stop_on_signal=False)\n"
                "print('status', program.status, 'impostor', impostor.poll())\n"
                "impostor.kill()\n"
                "impostor.wait()\n")
        got = self.path("got")
        out = subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", PYTHON, "-c", body,
                              os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."), got],
                             capture_output=True, text=True, timeout=120)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertFalse(os.path.exists(got), "the process that took the pid got the script's signal")
        # Not the impostor's status (it still ran): the program's is lost, never another's.
        self.assertEqual(out.stdout.split(), ["status", str(128 + signal.SIGKILL), "impostor", "None"], out.stdout)

    def test_capture_takes_the_whole_output_and_bounds_a_program_that_stays(self):
        status, out = self.sup.capture([PYTHON, "-c", "import sys; sys.stdout.write('x' * 300000)"])
        self.assertEqual((status, len(out)), (0, 300000))
        status, out = self.sup.capture(["sh", "-c", "echo early; exec sleep 60"], timeout=0.5,
                                       stderr=subprocess.DEVNULL)
        self.assertEqual((status, out), (None, b"early\n"))


if __name__ == "__main__":
    unittest.main()
