"""scripts/run's modes: the background service (no mode), probe, client, agent and helper here;
overlay and crash-reporter in their own modules. Each mode checks its words first, then decides
the run folder, builds (or takes QUARN_RUN_BUILD_DIR's programs) and runs its program until it
ends, handing it the script's signals; it ends with the program's status."""

import os
import signal
import stat
import sys
import time

import build
import display
import folders
import runfolder
import front
import terminal
import usage
from folders import Refused, Stopped
from processes import Missing, Supervisor, signal_name
from runfolder import LOGS, SOCKET, Run, describe, programs_fault, recorded_child

SERVICE_PROGRAMS = ["QuarnBackgroundService", "quarn-ipc"]
TARGETS = ["quarn_background_service", "quarn_ipc", "quarn_background_agent", "quarn_launch_helper"]


class Context:
    """What every mode shares: its name in the lines, the clone, the caller's folder."""

    def __init__(self, mode, args, clone, caller):
        self.mode = mode
        self.args = args
        self.clone = clone
        self.caller = caller
        self.me = "scripts/run" if mode == "service" else "scripts/run " + mode
        self.told = False  # the mode said how a signal ended it

    def say(self, line):
        terminal.say("%s: %s" % (self.me, line))

    def warn(self, line):
        terminal.warn("%s: %s" % (self.me, line))


def main(argv, clone):
    mode = "service"
    args = list(argv)
    if args and args[0] in usage.MODES:
        mode = args.pop(0)
    ctx = Context(mode, args, clone, None)
    try:
        usage.check(mode, args)
    except usage.Help:
        usage.print_usage()
        return 0
    except usage.UsageError as error:
        ctx.warn(str(error))
        usage.print_usage(sys.stderr)
        return 2
    try:
        ctx.caller = os.getcwd()
    except FileNotFoundError:
        ctx.warn("the folder it was started in is gone (removed while the shell stayed in it): cd to a folder that "
                 "exists and start it again")
        return 1
    except OSError as error:
        ctx.warn("the folder it was started in cannot be named (%s): cd to another and start it again"
                 % os.strerror(error.errno))
        return 1
    sup = Supervisor(ctx.me)
    if mode in ("probe", "client"):
        return _told(ctx, sup, _refusing(ctx, sup, lambda: _check_clone(ctx) or probe(ctx, sup)))
    try:
        status = _refusing(ctx, sup, lambda: _run_mode(ctx, sup))
    finally:
        # Whatever the mode left running ends with it, however it ended.
        sup.end_all()
    return _told(ctx, sup, status)


def _told(ctx, sup, status):
    """A run a signal ended says so in one line (unless the mode said its own); folder's goes to
    the standard error, whose standard output holds the path alone."""
    if sup.stopping is not None and not ctx.told:
        (ctx.warn if ctx.mode == "folder" else ctx.say)("ended on %s (status %d)" % (signal_name(sup.stopping), status))
    return status


def _refusing(ctx, sup, body):
    try:
        return body()
    except Refused as refusal:
        _undo()
        ctx.warn(str(refusal))
        return 1
    except Stopped as stopped:
        return stopped.status
    except Missing as missing:
        _undo()
        ctx.warn("%s is not there (or cannot be run)" % missing)
        return 1
    except OSError as error:
        _undo()
        # What the system refused where no refusal of the script's own names it: its cause.
        where = error.filename if error.filename is not None else "a step of the run"
        ctx.warn("%s: %s" % (where, os.strerror(error.errno) if error.errno else error))
        return 1


def _undo():
    """A refused start leaves nothing it made."""
    import runfolder

    for run in runfolder.started:
        run.undo()


def _check_programs(ctx):
    """Before anything is made: QUARN_RUN_BUILD_DIR must name a folder, and the programs the run
    would start must be ones its later modes run too (a build of yours or root's; as root, of
    root's alone): root builds nothing in another user's clone."""
    given = build.given_build(ctx.caller)
    if given is not None:
        fault = programs_fault(given + "/bin")
        if fault:
            raise Refused("%s, which QUARN_RUN_BUILD_DIR names, is %s: the run's later modes would not run its "
                          "programs; name a build of %s" % (given + "/bin", fault,
                                                            "root's" if os.geteuid() == 0 else "yours or root's"))
        if ctx.mode == "service":
            # The service always runs the given build's programs: one missing there refuses the
            # start before it makes anything.
            build.check_built(given, TARGETS, SERVICE_PROGRAMS)
    else:
        _check_clone(ctx)
        _check_source_path(ctx.clone)


# What CMake and ninja cannot take in the path of the tree they build.
_UNBUILDABLE = (('"', "a double quote"), (";", "a semicolon"), ("\\", "a backslash"), ("$", "a dollar sign"),
                ("|", "a vertical bar"), ("#", "a number sign"), ("<", "a less-than sign"),
                (">", "a greater-than sign"))


def _check_source_path(clone):
    # CMake builds in the clone's real path: its characters are the ones that count.
    real = os.path.realpath(clone)
    for char, name in _UNBUILDABLE + tuple((chr(n), "a control character") for n in range(32)):
        if char in real:
            raise Refused("%s holds %s, which the build (CMake and ninja) cannot take in the path of what it builds: "
                          "clone it at a path without one, or name a build in QUARN_RUN_BUILD_DIR"
                          % (real.encode("unicode_escape").decode() if name == "a control character" else real, name))


def _check_clone(ctx):
    """Without QUARN_RUN_BUILD_DIR: as root, only a clone of root's, every level of whose path is
    root's and writable by no one else, is built and run (its service reached); a plain user builds
    only in a clone of its own (probe and client build nothing)."""
    if os.environ.get("QUARN_RUN_BUILD_DIR", ""):
        return
    if os.geteuid() == 0:
        # Another user who may write or owns a level of the path could swap what root builds,
        # and what root makes open to others in it.
        fault = folders.path_fault(ctx.clone, 0)
        if fault is not None:
            raise Refused("%s, on the path of the clone %s: as root, scripts/run builds and runs only a clone every "
                          "level of whose path is root's and writable by no one else; move the clone, or name a "
                          "build of root's in QUARN_RUN_BUILD_DIR" % (fault.line(), ctx.clone))
    info = os.stat(ctx.clone)
    owner = info.st_uid
    if os.geteuid() == 0 and owner != 0:
        raise Refused("%s is uid %d's clone: as root, scripts/run builds and runs only a clone of root's; start it "
                      "as that user, or name a build of root's in QUARN_RUN_BUILD_DIR" % (ctx.clone, owner))
    if os.geteuid() == 0 and folders.others_write(info.st_mode):
        raise Refused("%s is open to others' writes (mode %04o): as root, scripts/run builds and runs only a clone "
                      "every level of whose path is root's and writable by no one else; move the clone, or name a "
                      "build of root's in QUARN_RUN_BUILD_DIR" % (ctx.clone, stat.S_IMODE(info.st_mode)))
    if os.geteuid() != 0 and ctx.mode not in ("probe", "client"):
        _check_mine(ctx, owner)


def _check_mine(ctx, owner=None):
    """A plain user's start builds only in a clone of its own."""
    owner = os.stat(ctx.clone).st_uid if owner is None else owner
    if owner != os.geteuid() and not os.environ.get("QUARN_RUN_BUILD_DIR", ""):
        raise Refused("%s is uid %d's clone: scripts/run builds only in a clone of yours; start it as that user, or "
                      "name a build of yours or root's in QUARN_RUN_BUILD_DIR" % (ctx.clone, owner))


def _run_mode(ctx, sup):
    _check_programs(ctx)
    return _anew(ctx, lambda: _mode(ctx, sup))


def _mode(ctx, sup):
    if ctx.mode == "folder":
        return run_folder(ctx, sup)
    if ctx.mode == "overlay":
        import overlay

        return overlay.run(ctx, sup)
    if ctx.mode == "crash-reporter":
        import crash_reporter

        return crash_reporter.run(ctx, sup)
    run = Run(sup, ctx.mode, ctx.me, ctx.clone, ctx.caller,
              usage.given_profile(ctx.args) if ctx.mode in ("service", "agent", "helper") else "")
    if ctx.mode == "agent":
        return agent(ctx, sup, run)
    if ctx.mode == "helper":
        return helper(ctx, sup, run)
    return service(ctx, sup, run)


def _anew(ctx, body):
    """The mode, taken anew while a refused start beside it removes the run folder (or stand-in)
    it had made, which this one had found."""
    for _ in range(20):
        try:
            return body()
        except folders.Gone:
            _undo()
            del runfolder.started[:]
    raise Refused("the run folder of %s was removed under this start again and again: start again" % ctx.clone)


def stopped_status(sup):
    return 128 + sup.stopping


# The service.


class Service:
    """The run's own service, started in the background (as the programs' user); the run's lock
    goes with it, so that it holds the run folder as long as it runs."""

    def __init__(self, ctx, sup, run):
        self.ctx = ctx
        self.sup = sup
        self.run = run
        self.lock = None
        self.program = None
        self.placed = None
        self.bin = None

    def take_lock(self):
        """One service a run folder: the run's lock is held until the service and this script
        are gone. A service found otherwise is named and left as it is."""
        run = self.run
        self.lock = run.folder.lock("run.lock", run.layout.own_mode)
        if self.lock is None:
            run.say_closed()
            kind, other = run.running_service()
            if kind == "service":
                raise Refused("a service already runs from %s (pid %d); stop it first (Ctrl-C in its terminal, or kill "
                              "%d)" % (run.path, other, other))
            raise Refused("another scripts/run is starting a service from %s (it holds %s/run.lock); wait for it or "
                          "stop it" % (run.path, run.path))
        # The run's lock is ours now: only the socket can tell of another service.
        holder = run.socket_holder()
        if holder:
            raise Refused("a service already runs from %s (%s, not started by scripts/run), holding %s; stop it first "
                          "(kill %d)" % (run.path, describe(holder), run.folder.at(SOCKET), holder))
        live, peer = run.socket_answers()
        if live:
            raise Refused(run.listener_line(peer))
        # The lock is ours: what a service's run wrote for itself is a killed run's.
        run.remove_left(run.folder, ["run.pid", "run.bin"])
        run.remove_placed("bin")

    def find(self, programs):
        build_folder = build.find_build(self.sup, self.ctx.clone, self.ctx.caller, self.ctx.me, TARGETS, programs)
        self.run.check_programs(build_folder + "/bin", programs)
        self.bin, self.placed = self.run.place_programs("bin", build_folder + "/bin", programs)

    def start(self, args, env):
        """Starts it; True once it listens, False when it ended first (or a signal came). The
        run's lock stays the script's (the service's children would hold it past the run): the
        service is found by it as the child of its holder that run.pid names."""
        run = self.run
        # Its programs are recorded before it starts: a mode beside it that finds it by its
        # socket's lock finds them too.
        run.folder.write("run.bin", (self.bin + "\n").encode(), run.layout.own_mode)
        self.program = run.start_program([self.bin + "/QuarnBackgroundService", "--runasexe"] + args, env,
                                         name="QuarnBackgroundService")
        run.folder.write("run.pid", b"%d\n" % self.program.pid, run.layout.own_mode)

        def listens():
            # Our own child's number: it stays its own until this script reaps it.
            return run.socket_holder() == self.program.pid and run.socket_answers()[0]

        self.sup.wait([self.program], until=listens)
        return self.program.running and self.sup.stopping is None

    def stop(self):
        if self.program is not None and self.program.running:
            self.program.send(signal.SIGTERM)
            self.sup.finish(self.program)
        self.forget()

    def forget(self):
        if self.run.folder is not None:
            self.run.folder.remove("run.pid", "run.bin")
            self.run.unplace(self.placed)
            self.placed = None


def service(ctx, sup, run):
    own = Service(ctx, sup, run)
    # Nothing is built before it is clear that none runs from the run folder.
    own.take_lock()
    run.hold_helpers(keep=False)
    run.say_left()
    run.check_override()
    try:
        own.find(SERVICE_PROGRAMS)
        env = run.sandbox({"QUARN_INSTALL_DIR": own.bin})
        run.prepare(True)
        run.install_service_job(own.bin)
        ctx.say("logs in %s (QuarnBackgroundService.log)" % run.folder.at(LOGS))
        listened = own.start(ctx.args, env)
        if listened:
            ctx.say("the service (pid %d) listens on %s; in another terminal: %sscripts/run probe; Ctrl-C stops it"
                    % (own.program.pid, run.folder.at(SOCKET), run.run_prefix))
        # Until the service ends: its own status ends the run (a signal is only handed on).
        status = sup.finish(own.program)
        if not listened and sup.stopping is None:
            ctx.warn("the service ended before it listened (status %d); its log: %s/QuarnBackgroundService.log"
                     % (status, run.folder.at(LOGS)))
        return status
    finally:
        own.stop()


# folder.


def run_folder(ctx, sup):
    """The run folder the next start of every mode uses, printed: what a walkthrough writes its
    settings into. Made as a start makes it, with the folder of its settings, so that the next
    start finds it there (and a refused start beside this one leaves it)."""
    run = Run(sup, ctx.mode, ctx.me, ctx.clone, ctx.caller, "")
    run.settings_folder().close()
    run.folder.close()
    if sup.stopping is not None:
        raise Stopped(128 + sup.stopping)
    # The standard output holds the path alone.
    run.say_closed(terminal.warn)
    if run.notes:
        ctx.warn("; ".join(run.notes))
    terminal.say(run.path)
    return 0


# probe and client.


def _no_start(ctx):
    """Where no service runs, the advice to start one holds only where a start would not refuse."""
    if os.geteuid() != 0:
        _check_mine(ctx)


def probe(ctx, sup):
    try:
        run = Run(sup, ctx.mode, ctx.me, ctx.clone, ctx.caller, "")
    except Refused:
        # No run folder to reach (its line says to start one).
        _no_start(ctx)
        raise
    kind, pid = run.running_service()
    if kind is None:
        _no_start(ctx)
        raise Refused("no service runs from %s (start it with %sscripts/run)" % (run.path, run.run_prefix))
    # Another user's programs named by the run's record are refused before anything else.
    recorded, missing = run.running_bin(["quarn-ipc"])
    if kind == "listener":
        raise Refused("no service runs from %s: %s" % (run.path, run.listener_line(pid)))
    if not run.key_is_the_runs():
        _no_start(ctx)
        raise Refused("no service runs from %s (start it with %sscripts/run)" % (run.path, run.run_prefix))
    if recorded is None:
        raise Refused("the service that runs from %s (%s) left no record of its programs; it was not started by "
                      "scripts/run: stop it and start it with %sscripts/run" % (run.path, describe(pid), run.run_prefix))
    if missing:
        raise Refused("the service that runs from %s (%s) was started from %s, which holds no quarn-ipc: stop it and "
                      "start it with %sscripts/run" % (run.path, describe(pid), recorded, run.run_prefix))
    env = run.sandbox({"QUARN_INSTALL_DIR": recorded})
    key = run.folder.at("ipc.key")
    expect = ["--expect-uid", "65534"] if run.as_user else []
    argv = [recorded + "/quarn-ipc", "--name", "quarn-ipc", "--pipe-key", key] + expect + ["--timeout", "10000"]
    if ctx.mode == "client":
        # The stand-in stays until it is stopped or the service asks every client to go.
        stay = []
        if "--wait" not in ctx.args:
            stay += ["--subscribe", "vel::domain::messages::application::ShutdownClient", "--wait",
                     "vel::domain::messages::application::ShutdownClient"]
        if "--timeout" not in ctx.args:
            stay += ["--timeout", "2147483647"]
        argv = [recorded + "/quarn-ipc", "--name", usage.STANDIN, "--pipe-key", key] + expect + stay
        ctx.say("registering as the desktop client's stand-in \"%s\" with the service (%s); Ctrl-C ends it"
                % (usage.STANDIN, describe(pid)))
    # quarn-ipc becomes this process: the signals reach it as they reach the script. One that
    # came before is the run's end.
    if sup.stopping is not None:
        return 128 + sup.stopping
    os.umask(run.layout.umask)
    if run.as_user:
        os.setgroups([])
        os.setgid(65534)
        os.setuid(65534)
        front.rearm()
    # The front says how it ended, where a signal ended it.
    front.hand_over(ctx.me, "quarn-ipc")
    try:
        os.execve(argv[0], argv + ctx.args, env)
    except OSError:
        raise Missing(argv[0]) from None


# The agent.


def agent(ctx, sup, run):
    # One agent a run folder, beside its service; held as the service's lock is.
    lock = run.folder.lock("agent.lock", run.layout.own_mode)
    if lock is None:
        other = recorded_child(run.folder, "agent.lock", "agent.pid")
        if other:
            raise Refused("an agent already runs from %s (pid %d); stop it first (Ctrl-C in its terminal, or kill %d)"
                          % (run.path, other, other))
        raise Refused("another scripts/run agent runs from %s (it holds %s/agent.lock); stop it first (Ctrl-C in its "
                      "terminal)" % (run.path, run.path))
    run.remove_left(run.folder, ["agent.pid"])
    run.remove_placed("agent-bin")
    run.say_left()
    placed = None
    run.check_override()
    try:
        # Beside a running service, the agent runs from the service's install folder; where that
        # holds none, from the build.
        bin_folder = None
        kind, _pid = run.running_service()
        if kind == "service":
            recorded, missing = run.running_bin(["QuarnBackgroundAgent"])
            if recorded is not None and not missing:
                bin_folder = recorded
        if bin_folder is None:
            build_folder = build.find_build(sup, ctx.clone, ctx.caller, ctx.me, TARGETS, ["QuarnBackgroundAgent"])
            run.check_programs(build_folder + "/bin", ["QuarnBackgroundAgent"])
            bin_folder, placed = run.place_programs("agent-bin", build_folder + "/bin", ["QuarnBackgroundAgent"])
        env = run.sandbox({"QUARN_INSTALL_DIR": bin_folder, "QUARN_MACH_SERVICES": "quarn.ambrel.zel"})
        if run.foreign_display():
            ctx.say("%s: the agent runs without it" % run.foreign_display())
        elif env.get("DISPLAY") and display.callers_key(run.as_programs()):
            # As the helper's: its X libraries would look for the key in the run folder's home.
            env["XAUTHORITY"] = display.callers_key(run.as_programs())
        run.prepare(False)
        # The port file's folder is shared by every user's agent, like the folder it stands in;
        # made by the programs' user, in a folder every user writes.
        shared = run.folder.at("machine/var/lib/shared/Quarnworks/Quarn app")
        through = run.folder.proc("machine/var/lib/shared/Quarnworks/Quarn app")
        sup.run(["mkdir", "-p", through], handed=False, umask=0o022, pass_fds=(run.folder.fd,), **run.as_programs())
        sup.run(["chmod", "1777", through], handed=False, pass_fds=(run.folder.fd,), **run.as_programs())
        port_file = shared + "/backgroundagent.ini"
        ctx.say("logs in %s (QuarnBackgroundAgent.log)" % run.folder.at(LOGS))
        logged = len(_log_lines(run, "QuarnBackgroundAgent.log"))
        program = run.start_program([bin_folder + "/QuarnBackgroundAgent"] + ctx.args, env,
                                    name="QuarnBackgroundAgent")
        run.folder.write("agent.pid", b"%d\n" % program.pid, run.layout.own_mode)

        def wrote():
            folder = run.chain("machine/var/lib/shared/Quarnworks/Quarn app")
            if folder is None:
                return False
            try:
                text = (folder.read("backgroundagent.ini") or b"").decode(errors="replace")
            finally:
                folder.close()
            return "BackgroundAgentPid=%d" % program.pid in text.splitlines()

        sup.wait([program], until=wrote)
        if program.running and sup.stopping is None:
            ctx.say("the agent (pid %d) wrote its port file %s; Ctrl-C stops it" % (program.pid, port_file))
        status = sup.finish(program)
        if sup.stopping is None:
            # Ended by itself: why, as its log gives it.
            added = b"\n".join(_log_lines(run, "QuarnBackgroundAgent.log")[logged:])
            why = ""
            if b"waiting for connection time exceeded" in added:
                why = ": no service connected to it within its wait (app.waitForConnectionSeconds, 120 s by default)"
            elif b"disconnected, shutting down" in added:
                why = ": its service disconnected"
            ctx.told = True
            ctx.say("QuarnBackgroundAgent ended with status %d%s (its log: %s)"
                    % (status, why, run.folder.at(LOGS + "/QuarnBackgroundAgent.log")))
        return status
    finally:
        run.folder.remove("agent.pid")
        run.unplace(placed)


def _log_lines(run, name):
    """The lines of a program's log in the run's logs folder (none when it is not there)."""
    logs = run.chain(LOGS)
    if logs is None:
        return []
    try:
        return (logs.read(name) or b"").splitlines()
    finally:
        logs.close()


# The helper.


def helper(ctx, sup, run):
    own = None
    xvfb = None
    bus = None
    # This helper's own bus and X key, apart from those of another helper on the run folder.
    mine = None
    helpers = None
    run.check_override()
    try:
        kind, pid = run.running_service()
        if kind is not None:
            # The helper must lie in the install folder of the service it reaches.
            recorded, missing = run.running_bin(["QuarnLaunchHelper"])
            if kind == "listener":
                raise Refused(run.listener_line(pid))
            if recorded is None or missing:
                where = " in %s" % recorded if recorded else ""
                raise Refused("the service that runs from %s (%s) has no QuarnLaunchHelper beside it%s (it was not "
                              "started by scripts/run); stop it first" % (run.path, describe(pid), where))
            bin_folder = recorded
            helpers = run.hold_helpers()
            run.say_left()
            run.prepare(False)
            mine = run.folder.make_private("helper.", run.layout.programs_owner)
            bus = _helper_bus(ctx, sup, run, mine)
            ctx.say("the helper reaches the service that runs from %s (%s)" % (run.path, describe(pid)))
        else:
            own = Service(ctx, sup, run)
            own.take_lock()
            helpers = run.hold_helpers()
            run.say_left()
            own.find(["QuarnLaunchHelper", "QuarnBackgroundService"])
            bin_folder = own.bin
            run.prepare(True)
            run.install_service_job(bin_folder)
            mine = run.folder.make_private("helper.", run.layout.programs_owner)
            bus = _helper_bus(ctx, sup, run, mine)
            ctx.say("no service runs from %s: starting QuarnBackgroundService --runasexe for the helper; it stops "
                    "when the helper ends" % run.path)
            env = run.sandbox({"QUARN_INSTALL_DIR": bin_folder, **bus.env})
            if not own.start([], env):
                status = sup.finish(own.program)
                if sup.stopping is not None:
                    # Stopped before the helper started: the signal's status.
                    return stopped_status(sup)
                ctx.warn("the service ended before it listened (status %d); its log: %s/QuarnBackgroundService.log"
                         % (status, run.folder.at(LOGS)))
                return 1
            ctx.say("the service (pid %d) listens on %s" % (own.program.pid, run.folder.at(SOCKET)))
        env = run.sandbox({"QUARN_INSTALL_DIR": bin_folder, **bus.env})
        # A Wayland session is a display too; else the X display when it answers, else an X
        # server of the run's own, whose key (made just now, in a folder of root's alone) goes to
        # the programs' user.
        if os.environ.get("WAYLAND_DISPLAY"):
            ctx.say("on your Wayland display (WAYLAND_DISPLAY=%s)" % os.environ["WAYLAND_DISPLAY"])
        else:
            xvfb = use_display_or_own(ctx, sup, mine, env, run.as_programs(),
                                      run.layout.programs_owner if run.as_user else None)
            if xvfb is False:
                return stopped_status(sup)
            if xvfb is not None:
                env.update(xvfb.env)
        ctx.say("logs in %s (QuarnLaunchHelper.log)" % run.folder.at(LOGS))
        noclient = any(arg in ("-noclient", "--noclient") for arg in ctx.args)
        logs = run.chain(LOGS)
        logged = 0
        if logs is not None:
            logged = len((logs.read("QuarnLaunchHelper.log") or b"").splitlines())
            logs.close()
        program = run.start_program([bin_folder + "/QuarnLaunchHelper", "-runbgsasexe"] + ctx.args, env,
                                    name="QuarnLaunchHelper")
        status = sup.finish(program)
        helper_log = run.folder.at(LOGS + "/QuarnLaunchHelper.log")
        logs = run.chain(LOGS)
        added = []
        if logs is not None:
            added = (logs.read("QuarnLaunchHelper.log") or b"").splitlines()[logged:]
            logs.close()
        if sup.stopping is not None and program.signalled_at is not None and not program.ended_first:
            ctx.told = True
            ctx.say("QuarnLaunchHelper ended with status %d on %s (its log: %s)"
                    % (status, signal_name(sup.stopping), helper_log))
        elif noclient and status == 0:
            ctx.told = True
            ctx.say("QuarnLaunchHelper connected to the service and ended (status %d)" % status)
        elif not noclient and any(b"Missing executable" in line for line in added):
            ctx.say("QuarnLaunchHelper ran its start-up with the service and ended (status %d); the desktop client it "
                    "starts last (QuarnDesktop) is not part of this tree, so none started (its log: \"Missing "
                    "executable\")" % status)
        else:
            ctx.told = True
            ctx.say("QuarnLaunchHelper ended with status %d (its log: %s)" % (status, helper_log))
        return status
    finally:
        if own is not None:
            own.stop()
        if bus is not None:
            bus.stop()
        if xvfb:
            xvfb.stop()
        if mine is not None:
            mine.close()
            try:
                run.folder.remove_tree(os.path.basename(mine.path))
            except OSError as error:
                ctx.say("%s could not be removed (%s); the next start removes it" % (mine.path,
                                                                                     error.strerror or error))
        if helpers is not None:
            os.close(helpers)


class Bus:
    """A session bus of the run's own, for programs that have none to reach: else D-Bus starts
    one for them on the display, which outlives the run with its socket in /tmp."""

    def __init__(self, sup):
        self.sup = sup
        self.program = None
        self.env = {}

    def start(self, path, log=None, **popen):
        """Starts dbus-daemon at the socket path; env names it once it listens."""
        import shutil

        if shutil.which("dbus-daemon") is None:
            return self
        read, write = os.pipe2(os.O_CLOEXEC)
        try:
            self.program = self.sup.start(
                ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + path,
                 "--print-address=%d" % write], name="dbus-daemon", handed=False, pass_fds=(write,),
                stderr=log, **popen)
        finally:
            os.close(write)
        said = []

        def take(fd):
            data = os.read(fd, 4096)
            said.append(data)
            if not data:
                self.sup.unwatch(fd)

        self.sup.watch(read, take)
        try:
            # It prints its address once it listens.
            self.sup.wait([self.program], until=lambda: b"\n" in b"".join(said) or (said and not said[-1]),
                          timeout=60)
        finally:
            self.sup.unwatch(read)
            os.close(read)
        if self.program.running and b"\n" in b"".join(said):
            self.env = {"DBUS_SESSION_BUS_ADDRESS": "unix:path=" + path}
        return self

    def stop(self):
        if self.program is not None:
            self.sup.end([self.program])


def _helper_bus(ctx, sup, run, mine):
    """The programs' own bus, in the helper's own folder, where they have none of their own to
    reach (as root, or with none in the environment)."""
    bus = Bus(sup)
    if not run.as_user and os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        return bus
    return bus.start(mine.at("bus"), env=run.sandbox(), umask=run.layout.umask, **run.as_programs())


def use_display_or_own(ctx, sup, folder, env, as_user=None, key_owner=None):
    """The caller's display when the programs can use it (display.judge; env then holds the key
    they need); else an X server of the run's own, started: its OwnXvfb (False when a signal came
    while it started). None: the caller's display is used. A line names the display either way,
    and why not the caller's."""
    given = os.environ.get("DISPLAY", "")
    unreachable = display.judge(sup, given, env, as_user)
    if unreachable is None:
        ctx.say("on your display (DISPLAY=%s)" % given)
        return None
    import shutil

    if shutil.which("Xvfb") is None:
        raise Refused("%s and no Xvfb (scripts/install-deps installs it)" % unreachable)
    ctx.say("%s; running under Xvfb, %s" % (unreachable, display.SCREEN))
    own = display.OwnXvfb(sup, folder, ctx.me, key_owner)
    try:
        started = own.start()
    except Stopped:
        started = False
    if not started:
        own.stop()
        return False
    return own
