"""The scripts beside scripts/run, as a developer runs them: in a terminal of their own settings
(a pager, LESS), where they end by themselves and leave the home as it was."""

import os
import pty
import re
import select
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

CLONE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
BOUND = 60


def in_terminal(argv, env, bound=BOUND):
    """Runs argv on a pty of its own, typing nothing: (its status, or None when it was still
    running after bound seconds and was killed; what it showed)."""
    master, slave = pty.openpty()
    process = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, env=env, cwd=CLONE,
                               start_new_session=True)
    os.close(slave)
    shown = b""
    end = time.monotonic() + bound
    try:
        while process.poll() is None and time.monotonic() < end:
            ready, _, _ = select.select([master], [], [], 0.1)
            if ready:
                try:
                    shown += os.read(master, 65536)
                except OSError:
                    pass
        status = process.poll()
        if status is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
        return status, shown.decode(errors="replace")
    finally:
        os.close(master)


class Scripts(unittest.TestCase):
    def test_git_starts_no_pager_in_a_terminal_and_the_home_stays_empty(self):
        if shutil.which("git") is None or not os.path.exists(CLONE + "/.git"):
            self.skipTest("needs git and a clone")
        # scripts/test's listing builds nothing and runs no git: it ends by itself too. It lists the
        # test pass alone: the suite runs this while the next pass's build links its binaries,
        # which ctest cannot list meanwhile.
        only_the_test_pass = {"QUARN_TSAN": "0", "QUARN_RELEASE_TESTS": "0"}
        for argv, extra in ((["scripts/check-includes"], {}),
                            (["scripts/test", "-N", "-R", "^RunScriptPieces"], only_the_test_pass)):
            for less in ("-R", None):
                with self.subTest(argv[0], LESS=less):
                    self.in_a_fresh_home(argv, less, extra)

    def test_the_top_of_the_tree_holds_only_what_the_readmes_layout_names(self):
        if shutil.which("git") is None or not os.path.exists(CLONE + "/.git"):
            self.skipTest("needs git and a clone")
        listed = subprocess.run(["git", "--no-pager", "-C", CLONE, "ls-files"], capture_output=True, text=True,
                                timeout=BOUND, check=True).stdout.splitlines()
        tops = {path.split("/")[0] + ("/" if "/" in path else "") for path in listed}
        with open(CLONE + "/README.md") as f:
            readme = f.read()
        layout = readme[readme.index("\n## Layout\n"):]
        layout = layout[:layout.index("\n## ", 1)]
        named = set(re.findall(r"`([^`/ ]+/?)`", layout)) | {"README.md"}
        self.assertEqual(sorted(tops - named), [])

    def in_a_fresh_home(self, argv, less, extra):
        home = tempfile.mkdtemp(prefix="quarn-scripts-home-")
        self.addCleanup(shutil.rmtree, home, True)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "TERM": "xterm", **extra}
        if less is not None:
            env["LESS"] = less
        status, shown = in_terminal([CLONE + "/" + argv[0]] + argv[1:], env)
        self.assertIsNotNone(status, "%s waited on a key:\n%s" % (" ".join(argv), shown))
        self.assertEqual(status, 0, shown)
        self.assertEqual(os.listdir(home), [], shown)


if __name__ == "__main__":
    unittest.main()
