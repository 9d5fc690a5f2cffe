"""The run's own X server: its key as the X libraries read it, and a server that is its own."""

import errno
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import display  # noqa: E402
import folders  # noqa: E402
import processes  # noqa: E402


class Key(unittest.TestCase):
    @unittest.skipUnless(shutil.which("xauth"), "needs xauth")
    def test_xauth_reads_the_key_for_the_number_or_for_every_display(self):
        cookie = bytes(range(16))
        with tempfile.TemporaryDirectory() as dir:
            for number, listed in ((42, "#ffff##:42"), (None, "#ffff##:")):
                with self.subTest(number=number):
                    path = os.path.join(dir, "Xauthority")
                    with open(path, "wb") as f:
                        f.write(display.xauthority(number, cookie))
                    out = subprocess.run(["xauth", "-f", path, "list"], capture_output=True, text=True, check=True)
                    self.assertEqual(out.stdout.split(), [listed, "MIT-MAGIC-COOKIE-1", cookie.hex()])


class Owner(unittest.TestCase):
    def test_a_tcp_display_is_the_listeners_on_its_port_and_another_hosts_none_of_this_machines(self):
        # A listener on loopback at 6000 + the number, as ssh -X's sshd has for DISPLAY=localhost:10:
        # the caller's own, or (as root) another user's. Every name the X libraries take for this
        # machine leads there: inet_aton's numbers, /etc/hosts' names; and ":number" too, where
        # no unix socket of the number is there (libxcb then tries TCP on localhost).
        listen = ("import socket, sys\ns = socket.socket()\ns.bind(('127.0.0.1', 0))\ns.listen(1)\n"
                  "print(s.getsockname()[1], flush=True)\nsys.stdin.read()\n")
        names = ["localhost", "127.1", "0x7f000001", "2130706433", "127.0.0.2", "0"]
        try:
            socket.getaddrinfo(socket.gethostname(), None)
            names.append(socket.gethostname())
        except OSError:
            pass
        users = [None] + ([4343] if os.geteuid() == 0 else [])
        for uid in users:
            with self.subTest(uid=uid):
                who = [] if uid is None else ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups"]
                listener = subprocess.Popen(who + [sys.executable, "-c", listen], stdin=subprocess.PIPE,
                                            stdout=subprocess.PIPE)
                try:
                    port = int(listener.stdout.readline())
                    number = port - 6000
                    given = ["%s:%d" % (name, number) for name in names] + ["tcp/127.0.0.1:%d.0" % number,
                                                                             ":%d" % number]
                    for display_name in given:
                        self.assertEqual(display.server_owners(*display.parse(display_name)),
                                         [os.geteuid() if uid is None else uid], display_name)
                    # The unix sockets alone, which are not there.
                    self.assertEqual(display.server_owners(*display.parse("unix:%d" % number)), [])
                    fault = display.owner_fault("127.1:%d" % number)
                    if uid is None:
                        self.assertIsNone(fault)
                    else:
                        self.assertEqual(fault, "the X server of DISPLAY=127.1:%d is another user's (uid %d), not "
                                                "yours or root's" % (number, uid))
                finally:
                    listener.stdin.close()
                    listener.wait(60)
                    listener.stdout.close()
        # Another host's (an address of no machine, TEST-NET-1): none of this machine's users'.
        self.assertIsNone(display.server_owners(*display.parse("192.0.2.1:0")))
        # A host that cannot be looked up is never taken for another's.
        with self.assertRaises(display.Unresolved):
            display.server_owners(*display.parse("elsewhere.invalid:0"))
        self.assertEqual(display.owner_fault("elsewhere.invalid:0"), "the host of DISPLAY=elsewhere.invalid:0 cannot "
                         "be looked up, so its X server cannot be checked as yours or root's")
        self.assertIsNone(display.parse("/tmp/launch-x/org.x:0"))
        self.assertEqual(display.parse("unix:3.1"), ("unix", 3))
        self.assertEqual(display.parse(":3.1"), ("", 3))


class Unchecked(unittest.TestCase):
    def test_a_display_whose_server_cannot_be_told_is_a_fault(self):
        # libxcb reads the number with strtoul (blanks and a sign taken), keeps it in an int and
        # its TCP port in 16 bits: each of these reaches display 57's server (its TCP port 6057 where
        # no unix socket is there) without being display 57 to a check that reads digits alone.
        for given in (":+57", ": 57", ":-65479", "localhost:+57", "tcp/localhost: 57", ":65593", "localhost:65593",
                      ":4294967353", "unix:4294967353"):
            with self.subTest(given=given):
                fault = "DISPLAY=%s is no display name this run can check" % given
                self.assertEqual(display.owner_fault(given), fault)
                self.assertEqual(display.judge(None, given, {}), fault)
        self.assertEqual(display.parse(":59535"), ("", 59535))

    def test_a_socket_whose_connect_waits_is_a_fault_not_an_empty_display(self):
        # A server whose queue is full: the check's connect fails at once (EAGAIN), a client's
        # blocking connect waits until it accepts, and then hands it the key.
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        waiting = []
        try:
            for number in range(48000, 48200):
                try:
                    listener.bind("\0/tmp/.X11-unix/X%d" % number)
                    break
                except OSError:
                    continue
            listener.listen(0)
            with self.assertRaises(BlockingIOError):
                for _ in range(8):
                    client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    waiting.append(client)
                    client.setblocking(False)
                    client.connect(listener.getsockname())
            fault = display.owner_fault(":%d" % number)
            self.assertEqual(fault, "the X server of DISPLAY=:%d cannot be checked as yours or root's (@/tmp/.X11-unix/"
                             "X%d: %s)" % (number, number, os.strerror(errno.EAGAIN)))
        finally:
            for client in waiting:
                client.close()
            listener.close()


@unittest.skipUnless(shutil.which("Xvfb") and shutil.which("xdotool"), "needs Xvfb and xdotool")
class OwnServer(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.sup = processes.Supervisor()

    def tearDown(self):
        self.sup.end_all()
        for number in processes.HANDED:
            signal.signal(number, signal.SIG_DFL)
        signal.set_wakeup_fd(-1)
        self.dir.cleanup()

    def test_it_takes_a_number_of_its_own_answers_there_with_its_key_alone_and_ends_with_its_key(self):
        held, _ = folders.walk_below(os.path.dirname(self.dir.name), self.dir.name, 0o700, False)
        server = display.OwnXvfb(self.sup, held, "test")
        self.assertTrue(server.start())
        number = server.number
        for address in ("\0/tmp/.X11-unix/X%d" % number, "/tmp/.X11-unix/X%d" % number):
            self.assertEqual(display.peer_pid(address), server.server.pid)
        env = dict(os.environ, **server.env)
        self.assertEqual(subprocess.run(["xdotool", "getdisplaygeometry"], env=env, capture_output=True).stdout,
                         b"1280 800\n")
        without = dict(env, XAUTHORITY=os.path.join(self.dir.name, "none"))
        self.assertNotEqual(subprocess.run(["xdotool", "getdisplaygeometry"], env=without,
                                           capture_output=True).returncode, 0)
        self.assertEqual(os.stat(server.env["XAUTHORITY"]).st_mode & 0o777, 0o600)
        server.stop()
        self.assertFalse(server.server.running)
        self.assertFalse(os.path.exists(server.env["XAUTHORITY"]))
        # The number is free again, for anyone's server.
        self.assertNotEqual(display.peer_pid("\0/tmp/.X11-unix/X%d" % number), server.server.pid)
        held.close()

    def test_a_number_whose_sockets_another_server_holds_is_refused(self):
        # Another server (here one without access control) holds a number; an "Xvfb" that says
        # it took that number all the same is the run's server only if the sockets are its own.
        theirs = self.sup.start(["Xvfb", "-displayfd", "1", "-ac", "-nolisten", "tcp", "-screen", "0", "640x480x24"],
                                handed=False, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = b""
        while not line.endswith(b"\n"):
            data = os.read(theirs.popen.stdout.fileno(), 16)
            self.assertTrue(data, "awaited the other server's number")
            line += data
        number = int(line)
        liar = os.path.join(self.dir.name, "bin")
        os.mkdir(liar)
        with open(liar + "/Xvfb", "w") as f:
            f.write("#!/usr/bin/python3\nimport os, sys\nfd = int(sys.argv[sys.argv.index('-displayfd') + 1])\n"
                    "os.write(fd, b'%d\\n')\nos.execvp('sleep', ['sleep', '60'])\n" % number)
        os.chmod(liar + "/Xvfb", 0o755)
        old = os.environ["PATH"]
        os.environ["PATH"] = liar + ":" + old
        try:
            held, _ = folders.walk_below("/", self.dir.name, 0o700, False)
            server = display.OwnXvfb(self.sup, held, "test")
            with self.assertRaises(folders.Refused) as raised:
                server.start()
            self.assertIn("took :%d, but @/tmp/.X11-unix/X%d there is not its own" % (number, number),
                          str(raised.exception))
            self.assertFalse(server.server.running)
            held.close()
        finally:
            os.environ["PATH"] = old


if __name__ == "__main__":
    unittest.main()
