"""End-to-end runs against a node that comes on line after the start: at a
question, during a pass, between the passes; and the holder's name under a
descriptor limit too low to look at /proc."""

import ctypes
import fcntl
import os
import re
import resource
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import installation as inst  # noqa: E402
from e2e_safety_test import sanitized  # noqa: E402
from e2e_support import (CONVERT, FILES_Q, MESSAGES_Q, NOT_REBUILT, PROGRAM, Installation,  # noqa: E402
                         read_until)

# A node: opens the file named, says so, and keeps it open until killed.
HOLD_OPEN = ("import sys, time\n"
             "f = open(sys.argv[1], 'rb')\n"
             "print('open', flush=True)\n"
             "time.sleep(120)\n")

# A node whose open may wait: once the file is open, it prints how many
# records of it still hold a letter code.
COUNT_LETTER_CODES = ("import sys\n"
                      "length, offset = int(sys.argv[2]), int(sys.argv[3])\n"
                      "with open(sys.argv[1], 'rb') as f:\n"
                      "    data = f.read()\n"
                      "codes = data[offset::length]\n"
                      "print(sum(1 for c in codes if c == 42 or 65 <= c <= 90), flush=True)\n")


def start_node(test, script, *args):
    """A node that has printed its first line."""
    node = subprocess.Popen([sys.executable, "-c", script] + list(args), stdout=subprocess.PIPE)
    test.addCleanup(node.wait)
    test.addCleanup(node.kill)
    test.addCleanup(node.stdout.close)
    node.stdout.readline()
    return node


def start_run(test, i, args=()):
    """The program with its answers through a pipe, to be written one by one."""
    run = subprocess.Popen([PROGRAM] + list(args), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, cwd=i.work, env=i.env())
    test.addCleanup(run.wait)
    test.addCleanup(run.kill)
    test.addCleanup(run.stdout.close)
    test.addCleanup(run.stderr.close)
    test.addCleanup(run.stdin.close)
    return run


def answer(run, letter):
    run.stdin.write(letter)
    run.stdin.flush()


def leases_on(path):
    """The lease lines of /proc/locks on the file."""
    st = os.stat(path)
    lines = []
    with open("/proc/locks") as f:
        for line in f:
            words = line.split()
            if "LEASE" not in words or "->" in words:
                continue
            ident = next(w for w in words if w.count(":") == 2 and not w.endswith(":"))
            major, minor, ino = ident.split(":")
            if ((int(major, 16), int(minor, 16), int(ino))
                    == (os.major(st.st_dev), os.minor(st.st_dev), st.st_ino)):
                lines.append(line)
    return lines


def leases_granted(test, directory):
    """Skips, with the reason, where the kernel grants no write lease here."""
    with tempfile.NamedTemporaryFile(dir=directory) as f:
        try:
            fcntl.fcntl(f.fileno(), fcntl.F_SETLEASE, fcntl.F_WRLCK)
            fcntl.fcntl(f.fileno(), fcntl.F_SETLEASE, fcntl.F_UNLCK)
        except OSError as e:
            test.skipTest("the kernel grants no write lease here: " + e.strerror)


def first_write(path):
    """An inotify watch that, when read, waits for the first write to the file."""
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init1(os.O_CLOEXEC)
    if fd < 0 or libc.inotify_add_watch(fd, path.encode(), 0x2) < 0:  # IN_MODIFY
        raise OSError(ctypes.get_errno(), "inotify")
    return fd


class LateNode(unittest.TestCase):
    def test_a_node_found_right_before_a_pass_stops_the_run(self):
        # (the question at which the node opens its file, the file, the
        # answers from that question on, exit code, files converted)
        cases = [
            (CONVERT, "MESSAGES.TVX", b"YYY", 1, ()),
            (FILES_Q, "FILES.TVX", b"Y", 2, ("MESSAGES.TVX",)),
            # The first pass declined: nothing is changed yet.
            (FILES_Q, "FILES.TVX", b"Y", 1, ()),
        ]
        for question, held, answers, code, converted in cases:
            with self.subTest(question=question, code=code):
                i = Installation(self)
                backup = os.path.join(i.root, "backup")
                run = start_run(self, i, ["--backup", backup])
                out = read_until(run.stdout.fileno(), CONVERT)
                if question == FILES_Q:
                    answer(run, b"Y")
                    out += read_until(run.stdout.fileno(), MESSAGES_Q)
                    answer(run, b"Y" if converted else b"N")
                    out += read_until(run.stdout.fileno(), FILES_Q)
                node = start_node(self, HOLD_OPEN, i.path(held))
                answer(run, answers)
                out += read_until(run.stdout.fileno())
                self.assertEqual(run.wait(timeout=60), code, out)
                holder = "%s is in use by process %d (python3)" % (i.path(held), node.pid)
                if code == 1:
                    self.assertTrue(out.endswith(
                        b"\xfe " + holder.encode()
                        + b"; take every node off line first; this run changes nothing.\r\n"), out)
                else:
                    self.assertTrue(out.endswith(
                        b"\xfe " + holder.encode() + b"; this run stops here with MESSAGES.TVX "
                        b"converted and the rest not: take every node off line, then put the files "
                        b"back with tvxconv --check --backup " + backup.encode() + b"/ and tvxconv "
                        b"--restore " + backup.encode() + b"/.\r\n"), out)
                for name, length, offset in (("MESSAGES.TVX", 272, 219), ("FILES.TVX", 128, 34)):
                    before = i.before[name]
                    want = inst.converted(before, length, offset) if name in converted else before
                    self.assertEqual(i.read(name), want, name)
                self.assertEqual(i.utility_calls(), [])
                if converted:  # the way back the line gives
                    p = subprocess.run([PROGRAM, "--check", "--backup", backup],
                                       capture_output=True, cwd=i.work, env=i.env(), timeout=60)
                    self.assertIn(b"MESSAGES.TVX: converted throughout", p.stdout)

    def test_a_node_that_opens_the_file_during_the_pass_waits_for_its_end(self):
        i = Installation(self, messages=250_000)  # 68 MB: a pass of many blocks
        leases_granted(self, i.sys)
        name = i.path("MESSAGES.TVX")
        watch = first_write(name)
        self.addCleanup(os.close, watch)
        run = start_run(self, i)
        answer(run, b"Y")
        answer(run, b"Y")
        os.read(watch, 4096)  # the pass has begun writing
        run.send_signal(signal.SIGSTOP)
        self.addCleanup(run.send_signal, signal.SIGCONT)
        self.assertTrue(leases_on(name), "the pass ended before it could be stopped")
        node = subprocess.Popen([sys.executable, "-c", COUNT_LETTER_CODES, name, "272", "219"],
                                stdout=subprocess.PIPE)
        self.addCleanup(node.kill)
        self.addCleanup(node.stdout.close)
        # The node's open waits: the kernel breaks the run's lease.
        deadline = time.time() + 30
        while not any(" BREAKING " in line for line in leases_on(name)):
            self.assertLess(time.time(), deadline, "the node's open did not wait for the lease")
            self.assertIsNone(node.poll(), "the node's open did not wait for the lease")
            time.sleep(0.01)
        run.send_signal(signal.SIGCONT)
        out = read_until(run.stdout.fileno(), FILES_Q)
        self.assertEqual(node.stdout.readline(), b"0\n")  # every record converted when it got in
        node.wait(timeout=60)  # off line again, or the next pass would find it
        answer(run, b"Y")
        out += read_until(run.stdout.fileno())
        self.assertEqual(run.wait(timeout=60), 0, out)
        self.assertEqual(i.read("MESSAGES.TVX"), inst.converted(i.before["MESSAGES.TVX"], 272, 219))
        self.assertEqual(run.stderr.read(), (
            "tvxconv: another process opened %s during its pass and was held back by the run's "
            "write lease until the pass ended (or the kernel's lease-break time, if that came "
            "first)\n" % name).encode())


BOARD = 4242  # the board's own account: owns the installation's parent directory
# An account with no entry in the user database: the index utility cannot
# run as it, so a run that converts ends with exit code 3.
CONVERTED = 3


def as_board():
    os.setgroups([])
    os.setgid(BOARD)
    os.setuid(BOARD)


def board_tree(test, i):
    """Under i.root, a directory of the board's account holding two
    installations of its own: data (the one TVX names) and other."""
    os.chmod(i.root, 0o755)
    board = os.path.join(i.root, "board")
    data, other = os.path.join(board, "data"), os.path.join(board, "other")
    inst.make(data, seed=1)
    inst.make(other, seed=2)
    for top, dirs, files in os.walk(board):
        for name in [top] + [os.path.join(top, f) for f in files]:
            os.chown(name, BOARD, BOARD)
    return board, data, other


def contents(directory):
    def read(name):
        with open(os.path.join(directory, name), "rb") as f:
            return f.read()
    return {name: read(name) for name in ("MESSAGES.TVX", "FILES.TVX")}


class InstallationByDescriptor(unittest.TestCase):
    """As root, on an installation whose parent directory the board's own
    account owns: what that account does to the path does not steer the run."""

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("a process of another user needs root to start (setuid)")

    def test_the_directory_swapped_for_a_link_at_convert_now_is_not_followed(self):
        i = Installation(self)
        board, data, other = board_tree(self, i)
        checked, others = contents(data), contents(other)
        run = subprocess.Popen([PROGRAM], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, cwd=i.work, env=i.env(TVX=data))
        self.addCleanup(run.kill)
        out = read_until(run.stdout.fileno(), CONVERT)
        # The board's account moves the checked installation away and puts a
        # link to the other one (its own, so the link rule allows it) there.
        subprocess.run(["/bin/sh", "-c", 'mv "$0" "$0.checked" && ln -s "$1" "$0"', data, other],
                       check=True, timeout=30, preexec_fn=as_board, env={"PATH": "/usr/bin:/bin"})
        self.assertEqual(os.lstat(data).st_uid, BOARD)
        stdout, stderr = run.communicate(b"YYY", timeout=60)
        out += stdout
        self.assertEqual(run.returncode, CONVERTED, out + stderr)
        self.assertTrue(out.endswith(b"\xfe Updating Files.Tvx\r\n" + NOT_REBUILT), out)
        self.assertEqual(contents(other), others)  # never the other one
        self.assertEqual(contents(data + ".checked"), {
            "MESSAGES.TVX": inst.converted(checked["MESSAGES.TVX"], 272, 219),
            "FILES.TVX": inst.converted(checked["FILES.TVX"], 128, 34)})

    def test_a_link_on_the_path_is_followed_only_under_the_link_rule(self):
        cases = [  # the link's owner, the owner of what it leads to, exit code
            (BOARD, 0, 1),
            (0, BOARD, CONVERTED),
            (BOARD, BOARD, CONVERTED),
        ]
        for link_owner, target_owner, code in cases:
            with self.subTest(link_owner=link_owner, target_owner=target_owner):
                i = Installation(self)
                board, data, other = board_tree(self, i)
                os.chown(board, target_owner, -1)
                link = os.path.join(i.root, "via")
                os.symlink(board, link)
                os.chown(link, link_owner, -1, follow_symlinks=False)
                before = contents(data)
                path = os.path.join(link, "data")
                p = subprocess.run([PROGRAM], input=b"YYY", capture_output=True, cwd=i.work,
                                   env=i.env(TVX=path), timeout=60)
                self.assertEqual(p.returncode, code, p.stdout)
                if code == 1:
                    self.assertEqual(p.stdout, b"\xfe " + path.encode() + b"/ cannot be held open "
                                     b"(access denied): a link on its path is followed only when "
                                     b"root or the owner of what it leads to owns it; this run "
                                     b"changes nothing.\r\n")
                    self.assertEqual(contents(data), before)
                else:
                    self.assertNotEqual(contents(data), before)


class HolderUnderADescriptorLimit(unittest.TestCase):
    def setUp(self):
        if sanitized():
            self.skipTest("the AddressSanitizer run-time needs descriptors of its own")

    def test_the_holder_is_named_or_the_look_says_why_it_could_not_be(self):
        i = Installation(self)
        node = start_node(self, HOLD_OPEN, i.path("MESSAGES.TVX"))
        named = "process %d (python3)" % node.pid
        cases = [  # descriptor limit, how the holder is told
            (5, re.escape("a process that could not be named (/proc/") + r"\d+"
             + re.escape("/fd cannot be listed: Too many open files)")),
            (64, re.escape(named)),
        ]
        for limit, holder in cases:
            with self.subTest(limit=limit):
                p = subprocess.run(
                    [PROGRAM], input=b"YYY", capture_output=True, cwd=i.work, env=i.env(),
                    timeout=60,
                    preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit)))
                self.assertEqual(p.returncode, 1, p.stdout)
                self.assertRegex(p.stdout.decode("latin-1"), "\xfe " + re.escape(
                    i.path("MESSAGES.TVX")) + " is in use by " + holder + "; take every node")


if __name__ == "__main__":
    unittest.main()
