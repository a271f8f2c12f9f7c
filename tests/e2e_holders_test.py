"""End-to-end runs against other processes that hold the installation's
files: nodes on line, locks, and what is seen without a readable /proc or
with too few descriptors left."""

import os
import resource
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from e2e_safety_test import sanitized  # noqa: E402
from e2e_support import PROGRAM, Installation, need_strace, snapshot  # noqa: E402

RECORD = 272


def start(test, script, *args):
    """A Python process running SCRIPT that prints one line once it holds
    what it should; stopped when the test ends."""
    p = subprocess.Popen([sys.executable, "-c", script] + list(args), stdout=subprocess.PIPE)
    test.addCleanup(p.wait)
    test.addCleanup(p.kill)
    test.addCleanup(p.stdout.close)
    p.stdout.readline()
    return p


# A node on line: keeps MESSAGES.TVX open and appends a record with a
# letter code every few milliseconds until it is told to stop (its input
# closes); then it prints how many it wrote.
WRITING_NODE = (
    "import os, select, sys\n"
    "f = open(sys.argv[1], 'ab', buffering=0)\n"
    "print('on line', flush=True)\n"
    "n = 0\n"
    "while not select.select([sys.stdin], [], [], 0.005)[0]:\n"
    "    f.write(b'N' * 219 + b'B' + b'N' * 52)\n"
    "    n += 1\n"
    "print(n, flush=True)\n")

HOLD_OPEN = ("import sys, time\n"
             "f = open(sys.argv[1], 'rb')\n"
             "print('open', flush=True)\n"
             "time.sleep(120)\n")

HOLD_FLOCK = ("import fcntl, os, sys, time\n"
              "fd = os.open(sys.argv[1], os.O_RDONLY)\n"
              "fcntl.flock(fd, fcntl.LOCK_EX)\n"
              "print('locked', flush=True)\n"
              "time.sleep(120)\n")


def in_namespace_without_proc(test, i, args, answers=b""):
    """Runs the program in a mount namespace whose /proc is an empty tmpfs;
    skips where none can be made."""
    if shutil.which("unshare") is None:
        test.skipTest("unshare is not available")
    probe = subprocess.run(["unshare", "-m", "sh", "-c", "mount -t tmpfs none /proc"],
                           capture_output=True, timeout=30)
    if probe.returncode != 0:
        test.skipTest("no mount namespace here: " + probe.stderr.decode(errors="replace"))
    script = 'mount -t tmpfs none /proc && exec "$0" "$@"'
    return subprocess.run(["unshare", "-m", "sh", "-c", script, PROGRAM] + list(args),
                          input=answers, capture_output=True, cwd=i.work, env=i.env(), timeout=60)


class NodesOnLine(unittest.TestCase):
    def test_a_writing_node_stops_the_run_and_nothing_is_changed(self):
        i = Installation(self, messages=300)
        before = snapshot(i.root)
        node = subprocess.Popen([sys.executable, "-c", WRITING_NODE, i.path("MESSAGES.TVX")],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(node.kill)
        node.stdout.readline()
        p = subprocess.run([PROGRAM], input=b"YYY", capture_output=True, cwd=i.work,
                           env=i.env(), timeout=60)
        node.stdin.close()
        written = int(node.stdout.readline())
        node.wait(timeout=30)
        node.stdout.close()
        self.assertEqual(p.returncode, 1, p.stdout)
        self.assertEqual(p.stdout, (
            "\xfe %s is in use by process %d (python3); take every node off line first; this run "
            "changes nothing.\r\n" % (i.path("MESSAGES.TVX"), node.pid)).encode("latin-1"))
        self.assertEqual(p.stderr, b"")
        self.assertEqual(i.read("MESSAGES.TVX"),
                         i.before["MESSAGES.TVX"] + (b"N" * 219 + b"B" + b"N" * 52) * written)
        after = snapshot(i.root)
        del before["sys/MESSAGES.TVX"], after["sys/MESSAGES.TVX"]
        self.assertEqual(after, before)
        self.assertEqual(i.utility_calls(), [])

    def test_every_node_file_is_looked_at_and_only_regular_files(self):
        for name in ("FILES.TVX", "CONFIG.TVX", "CONSTANT.TVX", "config.7"):
            i = Installation(self)
            if name == "config.7":
                shutil.copy(i.path("CONFIG.TVX"), i.path(name))
            holder = start(self, HOLD_OPEN, i.path(name))
            out, rc = i.run(b"YYY")
            self.assertEqual(rc, 1, name)
            self.assertIn(b"%s is in use by process %d (python3)"
                          % (i.path(name).encode(), holder.pid), out, name)
            self.assertNotIn(b"Tolvex 1.20", out, name)
            self.assertEqual(i.read("MESSAGES.TVX"), i.before["MESSAGES.TVX"], name)
        # FILES.TVX linked to /dev/null, which many processes have open, is
        # no node's file: it fails the check for what it is, and no holder of
        # /dev/null is listed.
        i = Installation(self)
        os.unlink(i.path("FILES.TVX"))
        os.symlink("/dev/null", i.path("FILES.TVX"))
        out, rc = i.run(args=["--check"])
        self.assertEqual(rc, 1)
        self.assertNotIn(b"in use by", out)

    def test_node_1_holding_its_configuration_fails_the_check_of_node_2(self):
        i = Installation(self)
        for node in ("1", "2"):
            shutil.copy(i.path("CONFIG.TVX"), i.path("CONFIG." + node))
        holder = start(self, HOLD_OPEN, i.path("CONFIG.1"))
        out, rc = i.run(args=["--check"], TASK="2")
        text = out.decode("latin-1")
        self.assertEqual(rc, 1, text)
        self.assertIn("ok    configuration %s, version" % i.path("CONFIG.2"), text)
        self.assertIn("FAIL  %s is in use by process %d (python3); take every node off line first, "
                      "or the run loses what they write\r\n" % (i.path("CONFIG.1"), holder.pid), text)
        self.assertTrue(text.endswith("\xfe A run would not complete.\r\n"))
        holder.kill()
        holder.wait()
        out, rc = i.run(args=["--check"], TASK="2")
        self.assertEqual(rc, 0, out)


class WithoutProc(unittest.TestCase):
    def test_the_kernel_still_answers_and_what_needs_proc_says_so(self):
        i = Installation(self)
        p = in_namespace_without_proc(self, i, ["--check"])
        self.assertEqual(p.returncode, 0, p.stdout)
        self.assertNotIn(b"could not", p.stdout)
        holder = start(self, HOLD_OPEN, i.path("MESSAGES.TVX"))
        p = in_namespace_without_proc(self, i, ["--check"])
        self.assertEqual(p.returncode, 1, p.stdout)
        self.assertIn(("FAIL  %s is in use by a process that could not be named (/proc shows no "
                       "processes); take every node off line first" % i.path("MESSAGES.TVX"))
                      .encode(), p.stdout)
        p = in_namespace_without_proc(self, i, [], b"YYY")
        self.assertEqual(p.returncode, 1, p.stdout)
        self.assertIn(b"in use by a process that could not be named", p.stdout)
        self.assertEqual(i.read("MESSAGES.TVX"), i.before["MESSAGES.TVX"])
        holder.kill()
        holder.wait()

    def test_a_lease_that_cannot_be_asked_and_no_proc_is_could_not_look(self):
        # Leases switched off for the whole machine cannot be had here; a
        # user who does not own the files cannot take one either.
        i = Installation(self)
        if os.geteuid() != 0 or shutil.which("setpriv") is None:
            self.skipTest("needs root and setpriv to run the check as another user")
        os.chmod(i.root, 0o755)
        for top, dirs, files in os.walk(i.root):
            for d in dirs:
                os.chmod(os.path.join(top, d), 0o777)
        os.chmod(i.path("FILES.TVX"), 0o666)
        os.chmod(i.path("MESSAGES.TVX"), 0o666)
        script = ('mount -t tmpfs none /proc && exec setpriv --reuid=65534 --regid=65534 '
                  '--clear-groups "$0" --check')
        p = subprocess.run(["unshare", "-m", "sh", "-c", script, PROGRAM], capture_output=True,
                           cwd=i.work, env=i.env(), timeout=60)
        if b"Check of" not in p.stdout:
            self.skipTest("no mount namespace here: " + p.stderr.decode(errors="replace"))
        self.assertEqual(p.returncode, 1, p.stdout)
        self.assertRegex(p.stdout, rb"WARN  could not look whether other processes have .*MESSAGES"
                         rb"\.TVX.* open \(/proc shows no processes\); make sure every node is off "
                         rb"line before a run\r\n")

    def test_another_users_node_is_seen_by_the_kernel_but_not_named(self):
        i = Installation(self)
        if os.geteuid() != 0 or shutil.which("setpriv") is None:
            self.skipTest("needs root and setpriv to run the check as another user")
        os.chmod(i.root, 0o755)
        for top, dirs, files in os.walk(i.root):
            for name in dirs + files:
                os.chown(os.path.join(top, name), 65534, 65534)
        holder = start(self, HOLD_OPEN, i.path("MESSAGES.TVX"))  # root's, hidden from nobody
        as_nobody = 'exec setpriv --reuid=65534 --regid=65534 --clear-groups "$0" "$@"'
        # Descriptors of root's processes that nobody may not read; then /proc
        # mounted with hidepid=2, where root's processes are not even listed.
        for label, script in (("plain /proc", as_nobody),
                              ("hidepid=2", "mount -t proc -o hidepid=2 proc /proc && " + as_nobody)):
            argv = ["sh", "-c", script, PROGRAM] if label == "plain /proc" else [
                "unshare", "-m", "sh", "-c", script, PROGRAM]
            p = subprocess.run(argv + ["--check"], capture_output=True, cwd=i.work, env=i.env(),
                               timeout=60)
            if label == "hidepid=2" and b"Check of" not in p.stdout:
                self.skipTest("no /proc with hidepid here: " + p.stderr.decode(errors="replace"))
            self.assertEqual(p.returncode, 1, (label, p.stdout))
            self.assertIn(("FAIL  %s is in use by a process that could not be named (other users' "
                           "processes are hidden in /proc)" % i.path("MESSAGES.TVX")).encode(),
                          p.stdout, label)
            self.assertIn(b"note  other users' processes are hidden in /proc; run the check as "
                          b"root", p.stdout, label)
            p = subprocess.run(argv, input=b"YYY", capture_output=True, cwd=i.work, env=i.env(),
                               timeout=60)
            self.assertEqual(p.returncode, 1, (label, p.stdout))
            self.assertIn(b"tvxconv: other users' processes are hidden in /proc", p.stderr, label)
            self.assertEqual(i.read("MESSAGES.TVX"), i.before["MESSAGES.TVX"], label)
        holder.kill()
        holder.wait()

    def test_locks_are_seen_by_the_probe_and_their_holders_could_not_be_named(self):
        i = Installation(self)
        start(self, HOLD_FLOCK, i.path("CONFIG.TVX"))
        p = in_namespace_without_proc(self, i, ["--check"])
        self.assertEqual(p.returncode, 1, p.stdout)
        self.assertIn(("FAIL  %s is held by a process that could not be named (/proc/locks cannot "
                       "be read: No such file or directory); a run waits up to 60 s"
                       % i.path("CONFIG.TVX")).encode(), p.stdout)

    def test_a_run_waits_for_a_locked_configuration_it_sees_without_proc(self):
        i = Installation(self)
        start(self, HOLD_FLOCK.replace("120", "2"), i.path("CONFIG.TVX"))
        p = in_namespace_without_proc(self, i, [], b"YYY")
        self.assertEqual(p.returncode, 0, p.stdout)
        self.assertIn(("tvxconv: waiting for %s, held by a process that could not be named "
                       "(/proc/locks cannot be read: No such file or directory); giving up after "
                       "60 s\n" % i.path("CONFIG.TVX")).encode(), p.stderr)
        self.assertTrue(p.stdout.endswith(b"\xfe Conversion Completed OK\r\n"))

    def test_a_conversion_under_way_is_seen_without_proc(self):
        i = Installation(self)
        start(self, HOLD_FLOCK, i.sys)  # as a run holds the installation
        p = in_namespace_without_proc(self, i, ["--check"])
        self.assertEqual(p.returncode, 1, p.stdout)
        self.assertIn(b"FAIL  another conversion of this installation is under way, by a process "
                      b"that could not be named (/proc/locks cannot be read: No such file or "
                      b"directory); a run now ends at once with exit code 1", p.stdout)
        p = in_namespace_without_proc(self, i, [], b"YYY")
        self.assertEqual(p.returncode, 1, p.stdout)
        self.assertIn(b"is under way, by a process that could not be named", p.stdout)
        self.assertEqual(i.read("MESSAGES.TVX"), i.before["MESSAGES.TVX"])


class StartPath(unittest.TestCase):
    def test_a_plain_run_reads_nothing_of_proc(self):
        # The first read of /proc/locks in a process waits on the kernel for
        # tens of milliseconds: a run that finds nobody holding its files
        # reads no /proc at all, the look included.
        need_strace(self)
        if sanitized():
            self.skipTest("the AddressSanitizer run-time reads /proc of its own")
        i = Installation(self)
        trace = os.path.join(i.root, "trace")
        out, rc = i.run(b"YYY", prefix=["strace", "-o", trace, "-e", "trace=%file,%desc"])
        self.assertEqual(rc, 0, out)
        with open(trace) as f:
            calls = f.read()
        self.assertIn("F_SETLEASE", calls)
        self.assertNotIn("/proc", calls)


def limited(n):
    return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (n, n))


class DescriptorLimit(unittest.TestCase):
    def setUp(self):
        if sanitized():
            self.skipTest("the AddressSanitizer run-time needs descriptors of its own")

    def run_at(self, i, n, args=(), answers=b""):
        return subprocess.run([PROGRAM] + list(args), input=answers, capture_output=True,
                              cwd=i.work, env=i.env(), timeout=60, preexec_fn=limited(n))

    def test_the_check_fails_exactly_where_a_run_would_run_out(self):
        # A run holds at most four besides the standard files: the
        # installation lock, the backup directory, a data file and its copy,
        # or the failure report's log and the catalogue that gives its text. A pass
        # that fails ends: at 4, with too many files open (the data file
        # cannot be opened); at 5, with the platform's own code 4 (no log);
        # at 6, logged without the catalogue's text; from 7 on, as it should.
        for n, failed, logged in ((4, 1, None), (5, 4, None), (6, 2, b"Runtime Error 100@"),
                                  (7, 2, b"Disk read error@"), (8, 2, b"Disk read error@")):
            enough = n >= 7
            # A utility that needs no descriptor of its own (sh moves a script's to 10).
            i = Installation(self, utility="#!/bin/true\n")
            p = self.run_at(i, n, ["--check"])
            self.assertEqual(p.returncode, 0 if enough else 1, (n, p.stdout))
            if enough:
                self.assertIn(b"ok    descriptors: enough free below the limit of %d (ulimit -n); "
                              b"a run needs 4 besides the standard three\r\n" % n, p.stdout)
            else:
                self.assertIn(b"FAIL  descriptors: only %d free below the limit of %d (ulimit -n); "
                              b"a run needs 4 besides the standard three, and would stop with "
                              b"\"Too many files open\"\r\n" % (n - 3, n), p.stdout)
            backup = os.path.join(i.root, "backup")
            p = self.run_at(i, n, ["--backup", backup], b"YYY")
            self.assertEqual(p.stdout.endswith(b"\xfe Conversion Completed OK\r\n"), enough, n)
            i = Installation(self)
            i.write("MESSAGES.TVX", i.before["MESSAGES.TVX"] + b"x" * 10)
            p = self.run_at(i, n, answers=b"YYY")
            self.assertEqual(p.returncode, failed, (n, p.stdout))
            logs = [name for name in os.listdir(i.sys) if name.lower() == "errors.log"]
            entry = i.read(logs[0]).split(b"\r\n")[2] if logs else None
            self.assertEqual(entry and entry[:len(logged or b"")], logged, (n, entry))

    def test_the_plain_run_below_the_need_ends_too_many_files_open(self):
        i = Installation(self)
        p = self.run_at(i, 4, answers=b"YYY")
        self.assertEqual(p.returncode, 1, p.stdout)
        self.assertIn(b"\xfe Too many files open\r\n", p.stdout)


if __name__ == "__main__":
    unittest.main()
