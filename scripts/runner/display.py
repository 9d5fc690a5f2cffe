"""The display a mode's programs use: the caller's when it answers, else an X server of the run's
own.

The run's own server takes its number itself (Xvfb -displayfd), where no other server holds the
sockets, and is used only once both of its sockets are seen to be its own (the peer of a
connection is its process) and it answers. Its key, MIT-MAGIC-COOKIE-1 from os.urandom, and its
log lie in a folder of that server's own (fresh, the caller's alone), named for that number only,
and go with it. It never resets (an X server without
-noreset resets when its last client leaves, and refuses the next one meanwhile), and it runs in a
session of its own, out of reach of the terminal's Ctrl-C (an X server ends on SIGINT, under its
clients' feet): the mode ends it after its programs.
"""

import os
import shutil
import socket
import struct
import subprocess

import terminal
from folders import Refused
from processes import Missing

SCREEN = "1280x800"
_COOKIE = b"MIT-MAGIC-COOKIE-1"
_FAMILY_WILD = 0xFFFF
_X_SOCKETS = "/tmp/.X11-unix/X%d"


def xauthority(number, cookie):
    """One entry of an Xauthority file: the cookie for display number (any host), or for every
    display when number is None (what the server reads before it has its number)."""
    def counted(data):
        return struct.pack(">H", len(data)) + data

    return struct.pack(">H", _FAMILY_WILD) + counted(b"") + counted(b"" if number is None else str(number).encode()) + \
        counted(_COOKIE) + counted(cookie)


def answers(sup, env, as_user=None):
    """Whether the display env names answers a client (run as as_user, when given)."""
    try:
        status, _ = sup.capture(["xdotool", "getdisplaygeometry"], env=env, stderr=subprocess.DEVNULL, timeout=60,
                                **(as_user or {}))
    except Missing:
        return False
    return status == 0


def peer_pid(address):
    """The pid of the process that listens at a unix socket address, None when none does."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM | socket.SOCK_CLOEXEC) as client:
        client.settimeout(3)
        try:
            client.connect(address)
        except OSError:
            return None
        pid, _uid, _gid = struct.unpack("3i", client.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))
        return pid


def _said(folder):
    """The server's own words on why it ended (its fatal error, else its last line)."""
    lines = [line.strip() for line in (folder.read("xvfb.log") or b"").decode(errors="replace").splitlines()]
    lines = [line for line in lines if line and not line.startswith("(EE) Please consult")]
    for index, line in enumerate(lines):
        if "Fatal server error" in line and index + 1 < len(lines):
            return lines[index + 1].lstrip("(EE) ")
    return lines[-1] if lines else "nothing in its log"


class OwnXvfb:
    """An Xvfb of the run's own, its key and log in a folder of its own made in parent (a Folder
    of the caller's alone), removed with it."""

    def __init__(self, sup, parent, me, key_owner=None):
        self.sup = sup
        self.parent = parent
        self.folder = None
        self.me = me
        self.key_owner = key_owner  # (uid, gid) of the programs' user, who reads the key
        self.server = None
        self.number = None
        self.env = {}

    def start(self):
        """Starts the server; once it answers as its own, env holds DISPLAY and XAUTHORITY."""
        if shutil.which("Xvfb") is None:
            raise Refused("no Xvfb (scripts/install-deps installs it)")
        cookie = os.urandom(16)
        self.folder = folder = self.parent.make_private("xvfb.", self.key_owner)
        folder.write("Xauthority", xauthority(None, cookie), 0o600, self.key_owner)
        log = folder.new_file("xvfb.log")
        read, write = os.pipe2(os.O_CLOEXEC)
        try:
            self.server = self.sup.start(
                ["Xvfb", "-displayfd", str(write), "-screen", "0", SCREEN + "x24", "-nolisten", "tcp", "-noreset",
                 "-auth", folder.proc("Xauthority")],
                name="Xvfb", handed=False, stdout=log, stderr=log, pass_fds=(write, folder.fd))
        finally:
            os.close(write)
            os.close(log)
        said = []

        def take(fd):
            data = os.read(fd, 64)
            said.append(data)
            if not data:
                self.sup.unwatch(fd)

        self.sup.watch(read, take)
        try:
            self.sup.wait([self.server], until=lambda: b"\n" in b"".join(said) or (said and not said[-1]),
                          timeout=120)
        finally:
            self.sup.unwatch(read)
            os.close(read)
        if self.sup.stopping is not None:
            return False
        text = b"".join(said).decode(errors="replace").strip()
        if not text.isdigit() or not self.server.running:
            why = "it ended (status %d)" % self.server.status if not self.server.running else "it gave no display number"
            self.stop(keep_log=True)
            said = _said(folder)
            self.stop()
            raise Refused("Xvfb did not start: %s: %s" % (why, said))
        self.number = int(text)
        # Both sockets a client may reach for the number (libxcb tries the abstract one first) are
        # this server's: no one else listens where the programs will connect.
        for address in ("\0" + _X_SOCKETS % self.number, _X_SOCKETS % self.number):
            if peer_pid(address) != self.server.pid:
                number = self.number
                self.stop()
                raise Refused("Xvfb (pid %d) took :%d, but %s there is not its own; another X server took the number"
                              % (self.server.pid, number, "@" + address[1:] if address[0] == "\0" else address))
        folder.write("Xauthority", xauthority(self.number, cookie), 0o600, self.key_owner)
        self.env = {"DISPLAY": ":%d" % self.number, "XAUTHORITY": folder.at("Xauthority")}
        env = dict(os.environ, **self.env)
        if not answers(self.sup, env) or not self.server.running:
            self.stop(keep_log=True)
            said = _said(folder)
            self.stop()
            if self.sup.stopping is not None:
                return False
            raise Refused("Xvfb did not answer as :%d: %s" % (self.number, said))
        terminal.say("%s: Xvfb (pid %d) answers as DISPLAY=:%d; its log: %s" % (self.me, self.server.pid, self.number,
                                                                              folder.at("xvfb.log")))
        return True

    def stop(self, keep_log=False):
        """Ends the server; its folder goes with it (but for its log, until the line naming why it
        failed is said)."""
        if self.server is not None:
            self.sup.end([self.server])
        if self.folder is not None and self.folder.fd >= 0:
            self.folder.remove("Xauthority")
            if not keep_log:
                self.folder.close()
                self.parent.remove_tree(os.path.basename(self.folder.path))
