"""The display a mode's programs use: the caller's when its server is the caller's or root's (the
process at the socket a client of DISPLAY reaches) and it answers the programs as they will run,
else an X server of the run's own.

The run's own server takes its number itself (Xvfb -displayfd), where no other server holds the
sockets, and is used only once both of its sockets are seen to be its own (the peer of a
connection is its process) and it answers. Its key, MIT-MAGIC-COOKIE-1 from os.urandom, and its
log lie in a folder of that server's own (fresh, the caller's alone), named for that number only,
and go with it. It never resets (an X server without
-noreset resets when its last client leaves, and refuses the next one meanwhile), and it runs in a
session of its own, out of reach of the terminal's Ctrl-C (an X server ends on SIGINT, under its
clients' feet): the mode ends it after its programs.
"""

import errno
import ipaddress
import os
import shutil
import socket
import struct
import subprocess
import threading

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


def _peer(address):
    """(pid, uid) of the process that listens at a unix socket address; else (None, the errno)."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM | socket.SOCK_CLOEXEC) as client:
        client.settimeout(3)
        try:
            client.connect(address)
        except socket.timeout:
            return None, errno.ETIMEDOUT
        except OSError as error:
            return None, error.errno
        pid, uid, _gid = struct.unpack("3i", client.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))
        return pid, uid


def peer_pid(address):
    """The pid of the process that listens at a unix socket address, None when none does."""
    pid, _ = _peer(address)
    return pid


# The highest display number whose TCP port (6000 + the number, which libxcb keeps in 16 bits)
# does not wrap round to another display's.
_HIGHEST = 65535 - 6000


def parse(given):
    """DISPLAY as libxcb reads it, [protocol/][host]:number[.screen]: (host, number), host "" for
    this machine's unix sockets and then, where neither answers, its TCP port on localhost (as
    libxcb falls back for ":number"), "unix" for the unix sockets alone; None for a form this run
    does not know, a number with a sign or blanks (libxcb's strtoul reads them) or one whose port
    wraps round."""
    head, colon, tail = given.rpartition(":")
    number = tail.split(".", 1)[0]
    if not colon or not (number.isascii() and number.isdigit()) or int(number) > _HIGHEST:
        return None
    protocol, slash, host = head.rpartition("/")
    if not slash:
        protocol = None
    if protocol == "unix" or (protocol is None and host == "unix"):
        return "unix", int(number)
    if protocol is None and host == "":
        return "", int(number)
    if protocol not in (None, "tcp", "inet", "inet6") or not host:
        return None
    return host.strip("[]"), int(number)


class Unresolved(Exception):
    """A TCP display's host that cannot be looked up: where its server lies is not known."""


class Unanswered(Exception):
    """A unix socket of the display that a check's connect could not reach for another cause than
    that none listens there (a full queue, no right to it): a client of the X libraries, whose
    connect waits, may still reach whoever listens."""


# How long a host's look-up may take (the name servers', where /etc/hosts has no line for it).
_LOOK_UP_SECONDS = 10


def _addresses(host, port):
    """The addresses a client of the X libraries tries for host, as libxcb asks getaddrinfo (any
    family; numbers as inet_aton reads them, 127.1 or 0x7f000001; /etc/hosts, then the name
    servers), within _LOOK_UP_SECONDS; Unresolved when there are none."""
    found = []

    def look_up():
        try:
            found.append(socket.getaddrinfo(host, port, socket.AF_UNSPEC, socket.SOCK_STREAM))
        except (OSError, UnicodeError, ValueError):
            found.append([])

    # A thread of its own, so that a name server that does not answer holds the run for a bound.
    asker = threading.Thread(target=look_up, daemon=True)
    asker.start()
    asker.join(_LOOK_UP_SECONDS)
    if not found or not found[0]:
        raise Unresolved(host)
    return [(family, address) for family, _type, _proto, _name, address in found[0]]


def _this_machine(family, address):
    """Whether a connect to address reaches this machine: a loopback or unspecified address (an
    IPv4 one mapped too), or one a socket can be bound to."""
    try:
        ip = ipaddress.ip_address(address[0].split("%", 1)[0])
    except ValueError:
        return False
    if getattr(ip, "ipv4_mapped", None) is not None:
        ip = ip.ipv4_mapped
    if ip.is_loopback or ip.is_unspecified:
        return True
    try:
        with socket.socket(family, socket.SOCK_STREAM | socket.SOCK_CLOEXEC) as probe:
            probe.bind((address[0], 0) + tuple(address[2:]))
            return True
    except OSError:
        return False


def _tcp_listeners(port):
    """The uids of the sockets that listen on a TCP port of this machine (any address)."""
    uids = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as lines:
                next(lines, None)
                for line in lines:
                    fields = line.split()
                    if len(fields) > 7 and fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                        uids.append(int(fields[7]))
        except (OSError, ValueError):
            pass
    return uids


def server_owners(host, number):
    """The uids of the processes a client of display number on host reaches on this machine, as
    libxcb picks the socket: for this machine's sockets the abstract one first, the one in
    /tmp/.X11-unix only where that is missing, and for host "" where neither answers, the TCP
    port on localhost; for a TCP host, its port when any address of the host is this machine's.
    [] when none listens; None for a display of another host (none of this machine's users can
    hold it). Raises Unresolved for a host that cannot be looked up, Unanswered for a unix socket
    whose connect fails for another cause than that none listens."""
    port = 6000 + number
    if host not in ("", "unix"):
        if any(_this_machine(family, address) for family, address in _addresses(host, port)):
            return _tcp_listeners(port)
        return None
    for address in ("\0" + _X_SOCKETS % number, _X_SOCKETS % number):
        pid, found = _peer(address)
        if pid is not None:
            return [found]
        if found not in (errno.ENOENT, errno.ECONNREFUSED):
            raise Unanswered("%s: %s" % ("@" + address[1:] if address[0] == "\0" else address, os.strerror(found)))
    if host == "unix":
        return []
    return _tcp_listeners(port)


def _checked(given):
    """(the uids server_owners gives for DISPLAY=given, why no program may reach it or None)."""
    parsed = parse(given)
    if parsed is None:
        return None, "DISPLAY=%s is no display name this run can check" % given
    try:
        owners = server_owners(*parsed)
    except Unresolved:
        return None, ("the host of DISPLAY=%s cannot be looked up, so its X server cannot be checked as yours or "
                      "root's" % given)
    except Unanswered as error:
        return None, "the X server of DISPLAY=%s cannot be checked as yours or root's (%s)" % (given, error)
    theirs = [uid for uid in owners or [] if uid not in (0, os.geteuid())]
    if theirs:
        return owners, "the X server of DISPLAY=%s is another user's (uid %d), not yours or root's" % (given, theirs[0])
    return owners, None


def owner_fault(given):
    """Why no program may reach DISPLAY=given (it would hand the X server what it says, its key
    too): the server is another user's, or it cannot be told whose (a name of a form this run
    does not read as the X libraries do, a host that cannot be looked up, a socket the check
    cannot reach); None when DISPLAY is unset or empty, or the server is the caller's or root's,
    or another host's, or none listens."""
    return _checked(given)[1] if given else None


def callers_key(as_user=None):
    """The key file the caller's X libraries find with XAUTHORITY unset (~/.Xauthority), which
    programs that run as the caller, with the run folder's home, would not find: its path; None
    for programs of another user, or where there is none."""
    home = os.environ.get("HOME", "")
    if as_user or "XAUTHORITY" in os.environ or not home.startswith("/") or not os.path.isfile(home + "/.Xauthority"):
        return None
    return home + "/.Xauthority"


def judge(sup, given, env, as_user=None):
    """Why the programs cannot use DISPLAY=given, or None when they can. Its server must be the
    caller's or root's (a socket another user holds, or one of a host that cannot be looked up,
    is never sent the caller's key), and answer the caller, then the programs as they will run:
    with env (their home), as as_user when given. A key the caller's X libraries found in the
    caller's home, with XAUTHORITY unset, is handed to programs that run as the caller: env then
    names it."""
    if not given:
        return "no display reachable (DISPLAY=)"
    owners, fault = _checked(given)
    if fault is not None:
        return fault
    if owners == []:
        return "no display reachable (DISPLAY=%s)" % given
    handed = callers_key(as_user)
    if handed:
        env["XAUTHORITY"] = handed
    # One client where the programs can use it: a server whose last client leaves resets, and
    # refuses the next one meanwhile.
    if answers(sup, env, as_user):
        return None
    if handed:
        del env["XAUTHORITY"]
    if not answers(sup, dict(os.environ)):
        return "no display reachable (DISPLAY=%s)" % given
    if as_user:
        return "user %d, who runs the programs, cannot reach DISPLAY=%s" % (as_user.get("user", 0), given)
    return "DISPLAY=%s answers you but not the programs, with their home %s" % (given, env.get("HOME", ""))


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
