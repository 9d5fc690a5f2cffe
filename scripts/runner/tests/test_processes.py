"""The run's programs held by pidfd: their statuses, the signals handed to them, their ends."""

import fcntl
import os
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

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
        server = self.sup.start(["sleep", "60"], handed=False, session=True)
        self.sup.wait(until=lambda: os.path.exists(self.path("first.up")), timeout=30)
        os.kill(os.getpid(), signal.SIGINT)
        self.sup.wait([first], timeout=30)
        self.assertEqual(self.sup.stopping, signal.SIGINT)
        self.assertEqual(self.sup.finish(first), 5)
        with open(self.path("first")) as got:
            self.assertEqual(got.read(), str(int(signal.SIGINT)))
        # Started while the mode stops: it gets the signal at once.
        later = self.sup.start([PYTHON, "-c", stub, self.path("later")])
        self.sup.wait([later], timeout=30, stop_on_signal=False)
        self.assertIn(later.status, (5, 128 + signal.SIGINT))
        # A server of the run's is ended after its programs, not by the signal.
        self.assertTrue(server.running)
        self.sup.end([server])
        self.assertEqual(server.status, 128 + signal.SIGTERM)

    def test_the_signal_reaches_what_the_program_started_in_its_group(self):
        self.sup.start(["sh", "-c", "sleep 60 & wait"])
        child = self.sup.programs[0]
        self.sup.wait(timeout=0.3)
        os.kill(os.getpid(), signal.SIGTERM)
        self.sup.wait([child], timeout=30)
        self.assertEqual(self.sup.finish(child), 143)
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

    def test_capture_takes_the_whole_output_and_bounds_a_program_that_stays(self):
        status, out = self.sup.capture([PYTHON, "-c", "import sys; sys.stdout.write('x' * 300000)"])
        self.assertEqual((status, len(out)), (0, 300000))
        status, out = self.sup.capture(["sh", "-c", "echo early; exec sleep 60"], timeout=0.5,
                                       stderr=subprocess.DEVNULL)
        self.assertEqual((status, out), (None, b"early\n"))


if __name__ == "__main__":
    unittest.main()
