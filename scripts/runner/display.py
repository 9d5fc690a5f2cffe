"""The display a mode's programs use: the caller's when it answers, else an X server of the run's
own.

The run's own server takes its number itself (Xvfb -displayfd), where no other server holds the
sockets, and is used only once both of its sockets are seen to be its own (the peer of a
connection is its process) and it answers. Its key, MIT-MAGIC-COOKIE-1 from os.urandom, lies in a
folder of the caller's alone, named for that number only. It never resets (an X server without
-noreset resets when its last client leaves, and refuses the next one meanwhile), and it runs in a
session of its own, out of reach of the terminal's Ctrl-C (an X server ends on SIGINT, under its
clients' feet): the mode ends it after its programs.
"""

import os
import shutil
import socket
import struct
import subprocess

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
        client.settimeout(10)
        try:
            client.connect(address)
        except OSError:
            return None
        pid, _uid, _gid = struct.unpack("3i", client.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))
        return pid


class OwnXvfb:
    """An Xvfb of the run's own, its key and log in folder (a Folder of the caller's alone)."""

    def __init__(self, sup, folder, me, key_owner=None):
        self.sup = sup
        self.folder = folder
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
        folder = self.folder
        folder.remove("xvfb.log", "Xauthority")
        folder.write("Xauthority", xauthority(None, cookie), 0o600, self.key_owner)
        log = os.open("xvfb.log", os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600,
                      dir_fd=folder.fd)
        read, write = os.pipe2(os.O_CLOEXEC)
        try:
            self.server = self.sup.start(
                ["Xvfb", "-displayfd", str(write), "-screen", "0", SCREEN + "x24", "-nolisten", "tcp", "-noreset",
                 "-auth", folder.proc("Xauthority")],
                name="Xvfb", handed=False, session=True, stdout=log, stderr=log, pass_fds=(write, folder.fd))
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
            self.stop()
            raise Refused("Xvfb did not start: %s (see %s)" % (why, folder.at("xvfb.log")))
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
            self.stop()
            if self.sup.stopping is not None:
                return False
            raise Refused("Xvfb did not answer as :%d (see %s)" % (self.number, folder.at("xvfb.log")))
        print("%s: Xvfb (pid %d) answers as DISPLAY=:%d; its log: %s" % (self.me, self.server.pid, self.number,
                                                                       folder.at("xvfb.log")), flush=True)
        return True

    def stop(self):
        if self.server is not None:
            self.sup.end([self.server])
        self.folder.remove("Xauthority")
