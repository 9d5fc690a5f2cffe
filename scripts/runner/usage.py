"""scripts/run's usage and the words each mode takes, checked before anything else is done."""

import re
import sys

MODES = ("folder", "probe", "client", "agent", "helper", "overlay", "crash-reporter")

# The options of each program a mode runs, as the programs' --help lists them: a name alone is a
# flag, "name=" takes a value (after '=' or as the next argument), one or two dashes.
SERVICE_OPTIONS = "runasexe smokeTestingOverride enableMultipleInstances Ambrel_MultipleInstances profile="
AGENT_OPTIONS = "enableMultipleInstances Ambrel_MultipleInstances profile="
HELPER_OPTIONS = ("runbgsasexe noclient restartBgs userAccepted clearUserCache ktcuNoSkip recovery silent silentOs "
                  "minimized ITD authCode= cookieIniValues= launchHelperArgument= mode= SetupConfig= contentIds= "
                  "contentLocation= gameSdkPort= PemxPort= ls= enableMultipleInstances Ambrel_MultipleInstances "
                  "profile=")
# quarn-ipc's, two dashes, each value as the next argument (--send takes a type and a JSON object,
# or - for one on standard input).
IPC_OPTIONS = "subscribe= send== wait= timeout= verbose"

# The name under which a client counts as the desktop client in the run ("scripts/run client").
STANDIN = "quarn-desktop"


def text():
    return """\
usage: scripts/run [service options]      the background service
       scripts/run folder
       scripts/run probe [quarn-ipc options]
       scripts/run client [quarn-ipc options]
       scripts/run agent [agent options]
       scripts/run helper [helper options] [request URL]
       scripts/run overlay [--hook] [quarn-zel-host options]
       scripts/run crash-reporter
scripts/run (no mode) installs what the build needs, builds the release configuration and runs
  QuarnBackgroundService --runasexe until Ctrl-C, SIGTERM or SIGHUP; one line says when it
  listens. A second start while one runs from the run folder names it and exits 1, before any
  build.
folder: prints the run folder the next start of every mode uses (the stand-in where one is
  used), which probe and client reach, and makes it as a start does, with the folder of your
  settings in it, so that what you write there is what the next start takes; it refuses where
  every start would. E.g. your settings go in
  "$(scripts/run folder)/machine/var/lib/shared/QuarnDesktopDev/override.cfg".
probe: in a second terminal, registers with the running service as "quarn-ipc", prints its
  answer (and what the options ask for) and exits with quarn-ipc's status.
client: the same, registered as the desktop client's stand-in "{standin}" (the run folder's
  developer override file names it, "app.developer.desktopClientName"; only a developer machine
  reads it): it stays until Ctrl-C, SIGTERM or the service's ShutdownClient and prints every
  message of the types it subscribes to; while it is there, the service installs and updates.
  --send <type> - takes the message from standard input (a here-document, or - <file>): a
  message holding a secret (an access token) goes that way, as every local user may read a
  command line.
agent: QuarnBackgroundAgent in the run folder, QUARN_MACH_SERVICES set to "quarn.ambrel.zel"; it
  says where its port file and log are and ends by itself when no service connects in time,
  saying so.
  Without an X display it can reach it runs on Qt's offscreen platform (it shows no window); a
  DISPLAY whose X server is another user's it is not given (it says so).
helper: QuarnLaunchHelper -runbgsasexe, on your display, else (no WAYLAND_DISPLAY, and DISPLAY
  unset, served by another user, or not reachable by the programs, as root by user 65534) on an X
  server of the run's own, which it names with the reason.
  With no service running it first starts the run's service itself (it says so) and stops it
  when the helper ends. -noclient only connects to the service and exits; without it the helper
  ends where it would start the desktop client, which this tree does not hold (it says so).
overlay: the overlay's stand-in host (quarn-zel-host --show) and the demo game quarn-zel-demo,
  four coloured quadrants drawn with GL, their sockets and logs in <run folder>/overlay. The host
  sends one blue window; the script opens the overlay (Shift+F1; again closes it), saves the
  screenshot as <run folder>/overlay/overlay.png and prints its path, then both run until Ctrl-C.
  Where the overlay does not open (at the game's start or at Shift+F1) it says at which step and
  why, as the game's overlay log gives it, stops both and exits 1. The overlay keeps its flags
  block and semaphore in /dev/shm under your uid; one there that it would refuse (another user's,
  or not a file of yours of mode 0600) ends the mode before it builds or starts anything, in one
  line naming it.
  On your display the game's window opens there; without one (DISPLAY unset, served by another
  user, or not reachable with the programs' home) both run on an X server of the run's own
  (1280x800). --hook runs the demo in the hook mode instead:
  it draws the quadrants alone, with libZel.so preloaded (LD_PRELOAD), and the overlay comes in
  through its frame presentation (glXSwapBuffers) and the game's X events. LD_PRELOAD splits at
  blanks and colons: where libZel.so's path holds one, --hook ends before it builds, saying so.
crash-reporter: QuarnCrashReporter on a sample crash (a crash report, logs and a hand-over file)
  in <run folder>/crash-reporter, posting to a stand-in of the crash service on 127.0.0.1 that the
  run's developer override file names (the service's addresses are deployment data, empty by
  default). On your display you answer the dialog; without one (DISPLAY unset, served by another
  user, or not reachable with the reporter's home) it runs on an X server of the run's own, presses
  Return itself and saves the dialog's screenshot as dialog.png. It prints what the stand-in
  received (also in standin.log) and the reporter's exit status; it exits 1 when the reporter
  showed no dialog (its log says it followed the stored consent).
Your display is used only when its X server is yours or root's (the process at the socket a
  client of DISPLAY reaches on this machine, unix or TCP, by any name of this machine) and it
  answers the programs as they will run; with XAUTHORITY unset, the key your X libraries find in
  ~/.Xauthority is handed to programs that run as you. No program is given a DISPLAY whose X
  server is another user's, or cannot be told whose (a host that cannot be looked up, a socket
  the check cannot connect to, a name not read as the X libraries do, a number past 59535).
Every mode hands Ctrl-C (SIGINT), SIGTERM and SIGHUP to its programs at once, whatever it is doing
  (installing, building, starting, running), and SIGKILL to one still running 10 s after it was
  handed the signal; once a signal came it starts no program, and it ends with the signal's status
  (its program's own, where that had started and ended by it) and one line saying so (for
  probe and client, "quarn-ipc ended with status N on SIGINT"). Output it can no longer write (a
  closed pipe, also one whose reader left while nothing was written, or a closed terminal) counts
  as SIGHUP, and its lines then go to the standard error; Ctrl-Z stops its programs too. The
  build and the programs write to the terminal whatever its foreground is (stty tostop stops
  none of them). It ends the servers it started for them (its X server, its session
  bus) after them and ends with its program's status. Killed itself (SIGKILL), the script is gone
  at once and the rest of the run ends within seconds as on SIGTERM: the build with its compiles,
  what the programs left, the servers, and what the run made for itself. SIGKILL to the run too
  (pkill -9 -f scripts/run matches both of its processes) ends its programs and servers at once
  (SIGTERM) and leaves a build's compiles to their end; the next run removes what it made for
  itself, in one line.
Options of the programs (one or two dashes; "=" marks a value):
  service:  {service}
  agent:    {agent}
  helper:   {helper}
  probe, client (quarn-ipc, two dashes, values as the next arguments): {ipc}
  overlay (--hook is the script's; the rest quarn-zel-host's, two dashes, values as the next
            arguments): hook service= telemetry-service= no-telemetry proxy commands debug
  --help    prints this text and does nothing else
Environment: QUARN_RUN_DIR (the run folder, default build/run, decided before any build; where the
  default is longer than the run's sockets allow, over 35 characters, lies where another user
  could replace it, or, as root, user 65534 cannot reach it, a stand-in that the first line names
  is used: in your runtime folder (/run/user/<uid> or XDG_RUNTIME_DIR, when yours alone), for root
  under /run, else under /var/tmp by a fresh random name that the clone's build/stand-in.<digits>
  records (a file of yours alone, made under the lock of build/stand-in.<digits>.lock, so that
  first starts side by side take one stand-in; the stand-in's own clone.id names the clone, so
  that once build/ is removed, or the clone is moved, the next start takes it up again, saying
  so; a record naming a stand-in it does not take, as a copy's, is named); a stand-in that is
  there is kept (a runtime folder that comes later moves nothing, nor a run folder that could be used again)
  until a logout removes /run/user/<uid>, a
  reboot /run, or a clean-up of /var/tmp (where the machine runs one; Debian 12 runs none by
  default) removes it, with what you wrote in it; a start names a stand-in that is gone,
  and settings left in a run folder it no longer uses; every level of a run folder's path must be yours
  or root's, no link, and writable by no one else (root's or your sticky folders above it aside);
  the run folder and what the run uses in it are yours alone, root's open to user 65534 alone, but
  for the machine root's var/lib/shared, open to all, 1777, as the folder it stands for),
  QUARN_RUN_BUILD_DIR (a built tree used as it is: yours or root's; as root, root's, and without
  it root builds only a clone of root's every level of whose path is root's and writable by no
  one else, a plain user only a clone of its own), QUARN_JOBS (the
  build's job count; without it the build keeps the one it was configured with). The build runs
  as you, with your compiler cache, under umask 022 as root (user 65534 runs its programs), else
  under yours with others' writes masked; only the programs get the run folder's home, XDG
  folders and machine root. Settings of your own go in the run folder's
  machine/var/lib/shared/QuarnDesktopDev/override.cfg (key=value lines); each start keeps them. A
  file there that others may write, a link or another user's is left as it is, and the start ends
  naming it.
""".format(standin=STANDIN, service=SERVICE_OPTIONS, agent=AGENT_OPTIONS, helper=HELPER_OPTIONS, ipc=IPC_OPTIONS)


class UsageError(Exception):
    """A word the mode does not take: the line, then the usage, status 2."""


class Help(Exception):
    """--help: the usage, status 0."""


def check_program_options(table, parameters, args):
    """The programs' grammar: an argument of two or more characters that begins with '-' is an
    option. The helper's one parameter (parameters) is a request URL ("<scheme>:...")."""
    names = table.split()
    skip = False
    urls = 0
    for arg in args:
        if skip:
            skip = False
            continue
        if len(arg) < 2 or not arg.startswith("-"):
            if not parameters:
                raise UsageError("unexpected argument [%s]" % arg)
            if not re.match(r"^[A-Za-z][-A-Za-z0-9+.]*:", arg):
                raise UsageError("unexpected argument [%s] (the helper's one parameter is a request URL, "
                                 "<scheme>:...)" % arg)
            urls += 1
            if urls != 1:
                raise UsageError("unexpected argument [%s] (the helper takes one request URL)" % arg)
            continue
        name = arg[2:] if len(arg) >= 3 and arg.startswith("--") else arg[1:]
        bare = name.split("=", 1)[0]
        if bare + "=" in names:
            if "=" not in name:
                skip = True
        elif bare not in names:
            if name in ("help", "h"):
                raise Help()
            raise UsageError("unknown option [%s]" % arg)


def _check_values(args, flags, values):
    """Two-dash options: flags alone, values[name] the count of words after it."""
    owed = 0
    last = None
    for arg in args:
        if owed:
            owed -= 1
            continue
        last = arg
        if arg in ("-h", "-help", "--help"):
            raise Help()
        if arg in flags:
            continue
        if arg in values:
            owed = values[arg]
            continue
        raise UsageError("unknown option [%s]" % arg)
    if owed:
        raise UsageError("[%s] takes a value" % last)


def check(mode, args):
    if mode == "service":
        check_program_options(SERVICE_OPTIONS, False, args)
    elif mode == "agent":
        check_program_options(AGENT_OPTIONS, False, args)
    elif mode == "helper":
        check_program_options(HELPER_OPTIONS, True, args)
    elif mode in ("probe", "client"):
        _check_values(args, {"--verbose"}, {"--subscribe": 1, "--wait": 1, "--timeout": 1, "--send": 2})
    elif mode == "overlay":
        # quarn-zel-host's options as the script hands them over (it sets --ready-file and starts
        # --game); --hook is the script's own.
        _check_values(args, {"--hook", "--no-telemetry", "--proxy", "--commands", "--debug"},
                      {"--service": 1, "--telemetry-service": 1})
    elif mode in ("crash-reporter", "folder"):
        check_program_options("", False, args)


def given_profile(args):
    """The profile a program of this mode is given (--profile=<name>, -profile <name>...)."""
    after = False
    for arg in args:
        if after:
            return arg
        if not arg.startswith("-"):
            continue
        name = arg[1:]
        if name.startswith("-"):
            name = name[1:]
        if name.startswith("profile="):
            return name[len("profile="):]
        if name == "profile":
            after = True
    return ""


def print_usage(stream=sys.stdout):
    stream.write(text())
    stream.flush()
