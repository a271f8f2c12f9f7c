"""End-to-end runs of what another user could steer through the index
rebuild: the emulator's temporary directory (a link put in its place, a
TMPDIR others can write, what a killed run left), the rights the utility
runs with (as root: the installation's owner, never another user's
program), and the terminal commands in the utility's output and in the
names a manifest gives. Where another account matters, the test makes one
(useradd) and runs as root; it skips, with the reason, where it cannot."""

import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(__file__))
from e2e_support import (BANNER, COMPLETED, CONVERT, FILES_Q, MESSAGES_Q, NOT_REBUILT,  # noqa: E402
                          Installation, answered)

DOS = os.path.join(os.path.dirname(__file__), "dos")
DECLINED = BANNER + answered(CONVERT, b"Y") + answered(MESSAGES_Q, b"N") + answered(FILES_Q, b"N")
REBUILD = b"; the index must be rebuilt before the board goes on line\n"
TAILS = (b"-BUILDMSGIDX", b"-BUILDFILEIDX")

built = tempfile.mkdtemp(prefix="tvxconv-dos-")


def tearDownModule():
    shutil.rmtree(built, ignore_errors=True)


def image(source, flags=()):
    out = os.path.join(built, os.path.basename(source) + "".join(flags) + ".exe")
    if not os.path.exists(out):
        subprocess.run(["nasm", "-f", "bin"] + list(flags) + ["-o", out, os.path.join(DOS, source)],
                       check=True, timeout=60)
    return out


def each_run(line):
    return b"".join(b"tvxconv: TVXUTIL.EXE " + tail + b" " + line + REBUILD for tail in TAILS)


def gone_pid():
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    os.waitpid(pid, 0)
    return pid


def needs_dos(test):
    for tool in ("nasm", "dosbox"):
        if shutil.which(tool) is None:
            test.skipTest(tool + " is not installed (scripts/setup.sh installs it)")


class SecondUser:
    """An account made for the test, with a group of its own; removed after."""

    def __init__(self, test):
        if os.geteuid() != 0:
            test.skipTest("needs root to make a second user")
        if shutil.which("useradd") is None:
            test.skipTest("useradd is not available")
        self.name = "tvx" + uuid.uuid4().hex[:8]
        made = subprocess.run(["useradd", "--no-create-home", "--user-group", "--shell",
                               "/usr/sbin/nologin", self.name], capture_output=True, timeout=60)
        if made.returncode != 0:
            test.skipTest("useradd failed: " + made.stderr.decode(errors="replace").strip())
        test.addCleanup(subprocess.run, ["userdel", self.name], capture_output=True, timeout=60)
        entry = pwd.getpwnam(self.name)
        self.uid, self.gid = entry.pw_uid, entry.pw_gid

    def give(self, top):
        """TOP and everything in it becomes the user's."""
        os.chown(top, self.uid, self.gid)
        for where, dirs, files in os.walk(top):
            for name in dirs + files:
                os.chown(os.path.join(where, name), self.uid, self.gid, follow_symlinks=False)


def owned_by(test, i, user):
    """The installation as the board's account owns it, reachable by it."""
    os.chmod(i.root, 0o755)
    user.give(i.root)
    os.chown(i.tmp, 0, 0)  # the run's TMPDIR stays root's
    os.chmod(i.tmp, 0o755)


class TheUtilitysRights(unittest.TestCase):
    def test_run_as_root_a_linux_utility_runs_as_the_owner_and_its_index_files_are_theirs(self):
        user = SecondUser(self)
        i = Installation(self, utility="#!/bin/sh\necho \"$(id -u) $(id -g) $1\" >> ids.txt\n"
                                       ": > \"$TVX/INDEX$1\"\n")
        owned_by(self, i, user)
        self.assertEqual(i.run(b"YNN", err=b""), (DECLINED + COMPLETED, 0))
        with open(os.path.join(i.work, "ids.txt")) as f:
            self.assertEqual(f.read().split("\n")[:-1],
                             ["%d %d %s" % (user.uid, user.gid, t.decode()) for t in TAILS])
        for tail in TAILS:
            st = os.stat(os.path.join(i.sys, "INDEX" + tail.decode()))
            self.assertEqual((st.st_uid, st.st_gid), (user.uid, user.gid), tail)

    def test_run_as_root_a_dos_utility_runs_in_an_emulator_of_the_owners(self):
        needs_dos(self)
        user = SecondUser(self)
        i = Installation(self, utility=image("tvxutil.asm"))
        owned_by(self, i, user)
        out, rc = i.run(b"YNN", err=b"")
        self.assertEqual(rc, 0, out)
        self.assertEqual(len(i.dos_calls()), 2, out)
        st = os.stat(os.path.join(i.work, "CALLS.TXT"))
        self.assertEqual((st.st_uid, st.st_gid), (user.uid, user.gid))
        self.assertEqual(os.listdir(i.tmp), [], "the emulator's directory was left")
        # A TMPDIR the owner cannot go through is not used for its emulator.
        os.chmod(i.tmp, 0o700)
        line = (b"tvxconv: TMPDIR " + i.tmp.encode() + b" is not used for the DOS emulator's "
                b"directory: the installation's owner, who runs the emulator, cannot reach it; "
                b"/tmp is used instead\n")
        out, rc = i.run(b"YNN", err=line)  # one emulator session for both runs
        self.assertEqual(rc, 0, out)
        self.assertEqual(len(i.dos_calls()), 4, out)

    def test_a_utility_of_another_user_or_one_others_can_write_is_not_run(self):
        user = SecondUser(self)
        for label, owner, mode, why in (
                ("another user's", user.uid, 0o755,
                 b"it belongs to uid %d, neither root nor the installation's owner" % user.uid),
                ("others can write it", 0, 0o757, b"others can write it")):
            i = Installation(self, utility="#!/bin/sh\n: > ran\n")
            os.chown(i.tool, owner, owner and user.gid)
            os.chmod(i.tool, mode)
            check, rc = i.run(args=["--check"], err=b"")
            self.assertEqual(rc, 1, label)
            self.assertIn(b"\xfe WARN  TVXUTIL.EXE in the current directory would not be run: " + why
                          + b"; the indexes would not be rebuilt\r\n", check, label)
            self.assertEqual(i.run(b"YNN", err=each_run(b"was not run: " + why)),
                             (DECLINED + NOT_REBUILT, 3), label)
            self.assertFalse(os.path.exists(os.path.join(i.work, "ran")), label)


class TheEmulatorsDirectory(unittest.TestCase):
    def setUp(self):
        needs_dos(self)

    def test_a_link_put_in_place_of_its_directory_is_not_followed(self):
        # The emulator here is a stand-in that does what a user who can
        # write TMPDIR would do while the utility runs: it moves the run's
        # directory away and puts a link to a directory of root's in its
        # place, so that the clean-up meets the link.
        i = Installation(self, utility=image("tvxutil.asm"))
        victim = tempfile.mkdtemp(prefix="tvxconv-victim-")
        self.addCleanup(shutil.rmtree, victim, True)
        for name in ("a", "b"):
            with open(os.path.join(victim, name), "w") as f:
                f.write("root's own")
        os.mkdir(os.path.join(victim, "out"))
        moved = os.path.join(i.root, "moved-away")
        emulator = os.path.join(i.root, "swapping-emulator")
        with open(emulator, "w") as f:
            f.write('#!/bin/sh\ndir="${2%/dosbox.conf}"\nto="$MOVED/${dir##*/}"\n'
                    'mv "$dir" "$to" && ln -s "$VICTIM" "$dir"\n'
                    'for run in 1 2; do mkdir -p "$to/out/$run"\n'
                    'echo 0 > "$to/out/$run/LEVEL.TXT"; echo ended > "$to/out/$run/ENDED.TXT"\n'
                    'done\n')
        os.chmod(emulator, 0o755)
        os.mkdir(moved)
        # It makes no serial connection: the runs' console was not live.
        not_live = (b"tvxconv: TVXUTIL.EXE is shown after it ended: its console could not be "
                    b"shown live (the DOS emulator did not connect to it)\n")
        out, rc = i.run(b"YNN", err=not_live, TVXCONV_DOSBOX=emulator, MOVED=moved, VICTIM=victim)
        self.assertEqual((out, rc), (DECLINED + COMPLETED, 0))
        self.assertEqual(sorted(os.listdir(victim)), ["a", "b", "out"])
        self.assertEqual(os.listdir(os.path.join(victim, "out")), [])
        for name in ("a", "b"):
            with open(os.path.join(victim, name)) as f:
                self.assertEqual(f.read(), "root's own")
        # Its own directory, moved away, was emptied through its descriptor;
        # the link is not the run's and stays.
        self.assertEqual(len(os.listdir(moved)), 1, "the stand-in did not run once")
        for name in os.listdir(moved):
            self.assertEqual(os.listdir(os.path.join(moved, name)), [])
            self.assertTrue(os.path.islink(os.path.join(i.tmp, name)))

    def test_a_tmpdir_others_can_write_without_the_sticky_bit_is_not_used(self):
        i = Installation(self, utility=image("tvxutil.asm"))
        os.chmod(i.tmp, 0o777)
        out, rc = i.run(b"YNN", err=None)
        self.assertEqual(rc, 0, out)
        self.assertTrue(out.startswith(DECLINED) and out.endswith(COMPLETED), out)
        line = (b"tvxconv: TMPDIR " + i.tmp.encode() + b" is not used for the DOS emulator's "
                b"directory: others can write it and it has no sticky bit; /tmp is used instead\n")
        self.assertEqual(i.err, line)  # one emulator session for both runs
        self.assertEqual(os.listdir(i.tmp), [])
        self.assertEqual(len(i.dos_calls()), 2)
        os.chmod(i.tmp, 0o1777)
        i.run(b"YNN", err=b"")

    def test_what_a_killed_run_left_is_taken_away_and_a_live_ones_is_kept(self):
        i = Installation(self, utility=image("tvxutil.asm"))
        left = {}
        for name, pid in (("tvxconv-dead01", gone_pid()), ("tvxconv-live01", os.getpid()),
                          ("tvxconv-norec1", None)):
            left[name] = os.path.join(i.tmp, name)
            os.makedirs(os.path.join(left[name], "out"))
            os.symlink("/", os.path.join(left[name], "c"))
            if pid is not None:
                with open(os.path.join(left[name], "tvxconv.pid"), "w") as f:
                    f.write("%d\n" % pid)
        out, rc = i.run(b"YNN", err=b"")
        self.assertEqual(rc, 0, out)
        self.assertEqual(sorted(os.listdir(i.tmp)), ["tvxconv-live01", "tvxconv-norec1"])
        self.assertTrue(os.path.isdir(os.path.join(left["tvxconv-live01"], "out")))

    def test_a_kill_9_during_the_rebuild_leaves_what_the_next_run_takes_away(self):
        i = Installation(self, utility=image("tvxutil.asm"))
        run = subprocess.Popen([os.environ.get("TVXCONV", "build/tvxconv")], stdin=subprocess.PIPE,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=i.work,
                               env=i.env())
        run.stdin.write(b"YNN")
        run.stdin.close()
        deadline = time.time() + 60
        while time.time() < deadline and not [n for n in os.listdir(i.tmp)
                                              if os.path.exists(os.path.join(i.tmp, n, "dosbox.conf"))]:
            time.sleep(0.01)
        run.kill()
        run.wait(timeout=30)
        self.assertEqual(len(os.listdir(i.tmp)), 1, "no directory was left to take away")
        time.sleep(0.5)  # the emulator ends with the run (its death signal)
        out, rc = i.run(b"YNN", err=b"")
        self.assertEqual(rc, 0, out)
        self.assertEqual(os.listdir(i.tmp), [])


class WhatReachesTheTerminal(unittest.TestCase):
    def test_terminal_commands_in_the_utilitys_output_are_shown_as_the_dos_screen_shows_them(self):
        needs_dos(self)
        i = Installation(self, utility=image("escapes.asm"))
        for lc_all, shown in (
                ("C", b"a\\x1b[2Jb\\x1b]0;titlec\r\n\\x1b[2Kreal\r\nx\\x1b[8mhidden\r\n"),
                ("C.UTF-8", "a←[2Jb←]0;titlec\n←[2Kreal\nx←[8mhidden\n".encode())):
            out, rc = i.run(b"YNN", err=b"", LC_ALL=lc_all)
            self.assertEqual(rc, 0, out)
            self.assertEqual(out.count(shown), 2, (lc_all, out))
            self.assertNotIn(b"\x1b", out, lc_all)
            self.assertNotIn(b"\x07", out, lc_all)

    def test_a_manifest_name_with_terminal_commands_is_shown_escaped(self):
        i = Installation(self)
        d = os.path.join(i.root, "backup")
        os.mkdir(d)
        name = b"MESSAGES.TVX\r\x1b[2K\x1b]0;owned\x07\x1b[8mRestored"
        with open(os.path.join(d, "SHA256SUMS"), "wb") as f:
            f.write(b"0" * 64 + b"  " + name + b"\n")
        for args in (["--restore", d], ["--check", "--backup", d]):
            out, rc = i.run(b"N", args=args, err=None)
            self.assertEqual(rc, 1, (args, out))
            if args[0] == "--restore":  # the check names no line it does not use
                self.assertIn(b"MESSAGES.TVX\\x0d\\x1b[2K\\x1b]0;owned\\x07\\x1b[8mRestored", out)
            self.assertNotIn(b"\x1b", out + i.err, args)
            self.assertNotIn(b"\r\x1b", out + i.err, args)

    def test_a_holders_name_from_proc_with_terminal_commands_is_shown_escaped(self):
        i = Installation(self)
        # Its name in /proc is the name it was started by: a link's.
        named = os.path.join(i.root, "\x1b[2J\rnode")
        os.symlink(shutil.which("sleep"), named)
        with open(i.path("MESSAGES.TVX"), "rb") as held:  # held once it runs
            node = subprocess.Popen(["sleep", "60"], executable=named, stdin=held)
        self.addCleanup(node.wait)
        self.addCleanup(node.kill)
        out, rc = i.run(b"YYY", err=None)
        self.assertEqual(rc, 1, out)
        self.assertIn(b"in use by process %d (\\x1b[2J\\x0dnode)" % node.pid, out)
        self.assertNotIn(b"\x1b", out + i.err)


if __name__ == "__main__":
    unittest.main()
