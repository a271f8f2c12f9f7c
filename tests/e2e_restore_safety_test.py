"""End-to-end runs of a restore that others try to steer, and of one cut
off at every step: what it puts back is what it verified, what it cannot
write stops it before any write, and --check --backup tells every state it
leaves."""

import os
import pwd
import random
import shutil
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import installation as inst  # noqa: E402
from e2e_test import PROGRAM, Installation, need_strace, read_until  # noqa: E402

M, MO = inst.MESSAGE_RECORD, inst.MESSAGE_OFFSET
F, FO = inst.FILE_RECORD, inst.FILE_OFFSET
QUESTION = b" (Y/N)"


def second_user(test):
    """A user of its own for the test (removed after it): its uid and gid."""
    if os.geteuid() != 0:
        test.skipTest("making a second user needs root")
    if shutil.which("useradd") is None:
        test.skipTest("useradd is not installed")
    name = "tvxr%d" % os.getpid()
    p = subprocess.run(["useradd", "-M", "-N", "-r", "-s", "/usr/sbin/nologin", name],
                       capture_output=True, timeout=30)
    if p.returncode != 0:
        test.skipTest("useradd failed: %s" % p.stderr.decode(errors="replace").strip())
    test.addCleanup(subprocess.run, ["userdel", name], capture_output=True, timeout=30)
    user = pwd.getpwnam(name)
    return user.pw_uid, user.pw_gid


def installation(test, **kwargs):
    """An installation whose root other users can pass through."""
    i = Installation(test, messages=kwargs.pop("messages", 3000), files=kwargs.pop("files", 300),
                     **kwargs)
    os.chmod(i.root, 0o755)
    return i


def backed_up_and_converted(test, i):
    """A verified backup in ROOT/bk, then both files converted."""
    d = os.path.join(i.root, "bk")
    out, rc = i.run(b"YNN", args=["--backup", d])
    test.assertEqual(rc, 0, out)
    out, rc = i.run(b"YYY")
    test.assertEqual(rc, 0, out)
    return d


def state(i, name, length, offset):
    """'backup', 'converted' or 'mixed': the file against the backup."""
    data = i.read(name) if os.path.exists(i.path(name)) else None
    if data == i.before[name]:
        return "backup"
    if data == inst.converted(i.before[name], length, offset):
        return "converted"
    return "mixed"


def restore_at_its_question(test, i, d, between):
    """A restore that waits at its question while BETWEEN runs, then gets Y."""
    p = subprocess.Popen([PROGRAM, "--restore", d], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, cwd=i.work, env=i.env())
    test.addCleanup(p.wait)
    out = read_until(p.stdout.fileno(), QUESTION)
    between()
    p.stdin.write(b"Y")
    p.stdin.close()
    out += read_until(p.stdout.fileno())
    p.stdout.close()
    p.stderr.close()
    return out, p.wait(timeout=60)


class WhatItPutsBack(unittest.TestCase):
    def test_a_file_renamed_over_a_copy_after_its_check_changes_nothing(self):
        i = installation(self)
        d = backed_up_and_converted(self, i)
        theirs = os.path.join(i.root, "theirs")

        def rename_over():
            inst.write(theirs, b"not a record " * 1000)
            os.rename(theirs, os.path.join(d, "MESSAGES.TVX"))

        out, rc = restore_at_its_question(self, i, d, rename_over)
        self.assertEqual(rc, 0, out)
        self.assertIn(b"\xfe Restored MESSAGES.TVX from " + d.encode() + b"/MESSAGES.TVX (816000 bytes, "
                      b"verified)", out)
        self.assertEqual({n: i.read(n) for n in i.files}, i.before)

    def test_a_node_started_at_the_question_stops_the_restore_before_any_write(self):
        i = installation(self)
        d = backed_up_and_converted(self, i)
        done = {n: i.read(n) for n in i.files}
        holder = []

        def start_node():
            p = subprocess.Popen([sys.executable, "-c", "import sys, time\nf = open(sys.argv[1], 'rb')\n"
                                  "print('open', flush=True)\ntime.sleep(60)\n", i.path("FILES.TVX")],
                                 stdout=subprocess.PIPE)
            self.addCleanup(p.wait)
            self.addCleanup(p.stdout.close)
            self.addCleanup(p.kill)
            p.stdout.readline()
            holder.append(p)

        out, rc = restore_at_its_question(self, i, d, start_node)
        self.assertEqual(rc, 1, out)
        self.assertIn(b"\xfe Restore refused: " + i.path("FILES.TVX").encode() + b" is in use by process "
                      + str(holder[0].pid).encode(), out)
        self.assertEqual({n: i.read(n) for n in i.files}, done)


class WhatOthersControl(unittest.TestCase):
    def test_a_backup_directory_or_copy_another_user_can_change_is_refused(self):
        uid, gid = second_user(self)

        def writable_directory(d):
            os.chmod(d, 0o777)

        def theirs_directory(d):
            os.chown(d, uid, gid)

        def theirs_copy(d):
            os.chown(os.path.join(d, "FILES.TVX"), uid, gid)

        def group_writable_copy(d):
            # Of a group other than the run's own.
            os.chown(os.path.join(d, "MESSAGES.TVX"), -1, gid)
            os.chmod(os.path.join(d, "MESSAGES.TVX"), 0o664)

        def their_link(d):
            copy = os.path.join(d, "FILES.TVX")
            os.rename(copy, copy + ".kept")
            os.symlink(copy + ".kept", copy)
            os.lchown(copy, uid, gid)

        cases = [
            (writable_directory, b"/ is writable by all users (mode 0777): another user could change a "
                                 b"copy after it was checked"),
            (theirs_directory, b"/ is owned by user %d: another user" % uid),
            (theirs_copy, b"/FILES.TVX is owned by user %d: another user could change it" % uid),
            (group_writable_copy, b"/MESSAGES.TVX is writable by its group (mode 0664)"),
            (their_link, b"the copy %s/FILES.TVX cannot be read (code 5)"),
        ]
        for spoil, why in cases:
            i = installation(self)
            d = backed_up_and_converted(self, i)
            done = {n: i.read(n) for n in i.files}
            spoil(d)
            out, rc = i.run(b"Y", args=["--restore", d])
            self.assertEqual(rc, 1, (spoil.__name__, out))
            self.assertEqual(out.count(b"\r\n"), 1, out)  # one line
            self.assertIn(b"\xfe Restore refused: ", out)
            self.assertIn(why.replace(b"%s", d.encode()), out, spoil.__name__)
            self.assertEqual({n: i.read(n) for n in i.files}, done, spoil.__name__)

    def test_targets_it_cannot_write_or_that_are_one_file_stop_it_before_any_write(self):
        uid, gid = second_user(self)

        def read_only(i):
            os.chmod(i.path("FILES.TVX"), 0o444)
            return b"%s cannot be written (code 5)" % i.path("FILES.TVX").encode()

        def their_link(i):
            # A link another user planted, to a file of root's.
            target = os.path.join(i.root, "roots")
            shutil.copy(i.path("FILES.TVX"), target)
            os.unlink(i.path("FILES.TVX"))
            os.symlink(target, i.path("FILES.TVX"))
            os.lchown(i.path("FILES.TVX"), uid, gid)
            return b"%s cannot be written (code 5)" % i.path("FILES.TVX").encode()

        def hard_links(i):
            os.unlink(i.path("FILES.TVX"))
            os.link(i.path("MESSAGES.TVX"), i.path("FILES.TVX"))
            return (b"%s and %s are one file (hard links)"
                    % (i.path("MESSAGES.TVX").encode(), i.path("FILES.TVX").encode()))

        for spoil in (read_only, their_link, hard_links):
            i = installation(self)
            d = backed_up_and_converted(self, i)
            why = spoil(i)
            before = {n: i.read(n) for n in i.files}
            out, rc = i.run(b"Y", args=["--restore", d])
            self.assertEqual(rc, 1, (spoil.__name__, out))
            self.assertIn(b"\xfe Restore refused: " + why, out, spoil.__name__)
            self.assertNotIn(b"partly written", out)
            self.assertNotIn(QUESTION, out)
            self.assertEqual({n: i.read(n) for n in i.files}, before, spoil.__name__)

    def test_a_missing_file_comes_back_with_the_directorys_owner_and_the_copys_bits(self):
        uid, gid = second_user(self)
        for mode in (0o444, 0o640):
            i = installation(self)
            os.chmod(i.path("FILES.TVX"), mode)
            d = os.path.join(i.root, "bk")
            out, rc = i.run(b"YNN", args=["--backup", d])
            self.assertEqual(rc, 0, out)
            os.chown(i.sys, uid, gid)
            os.unlink(i.path("FILES.TVX"))
            out, rc = i.run(b"Y", args=["--restore", d])
            self.assertEqual(rc, 0, out)
            st = os.stat(i.path("FILES.TVX"))
            self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)), (uid, gid, mode), out)
            self.assertEqual(i.read("FILES.TVX"), i.before["FILES.TVX"])
            check, rc = i.run(args=["--check", "--backup", d])
            self.assertIn(b"ok    FILES.TVX: as in the backup (not converted)", check)


class CutOff(unittest.TestCase):
    def check_says(self, i, d):
        """--check --backup's verdict matches the files."""
        states = (state(i, "MESSAGES.TVX", M, MO), state(i, "FILES.TVX", F, FO))
        check, rc = i.run(args=["--check", "--backup", d])
        alike = states[0] == states[1] and states[0] != "mixed"
        self.assertEqual(rc, 0 if alike else 1, (states, check))
        self.assertEqual(check.endswith(b"\xfe A run would complete.\r\n"), alike, (states, check))
        if states[0] != states[1] and "mixed" not in states:
            self.assertIn(b"WARN  ", check)
            self.assertIn(b"tvxconv --restore " + d.encode() + b"/", check)
        return states

    def test_a_restore_killed_at_every_step_is_told_and_completed_by_another(self):
        need_strace(self)
        steps = ([("pwrite64", n) for n in range(1, 8)] + [("ftruncate", n) for n in (1, 2)] +
                 [("fdatasync", n) for n in (1, 2)] + [("sync_file_range", n) for n in (1, 6)] +
                 [("fsync", 1), ("fsync", 2), ("linkat", 1), ("fchmod", 1)])
        seen = set()
        for missing in (False, True):
            for call, when in steps:
                i = installation(self, messages=20000, files=900)
                d = backed_up_and_converted(self, i)
                if missing:
                    os.unlink(i.path("FILES.TVX"))
                p = subprocess.run(["strace", "-f", "-o", "/dev/null", "-e", "trace=" + call, "-e",
                                    "inject=%s:signal=KILL:when=%d" % (call, when), PROGRAM,
                                    "--restore", d], input=b"Y", capture_output=True, cwd=i.work,
                                   env=i.env(), timeout=120)
                label = (missing, call, when, p.stdout)
                self.assertIn(p.returncode, (0, -9, 137), label)
                states = self.check_says(i, d)
                seen.add(states)
                out, rc = i.run(b"Y", args=["--restore", d])
                self.assertEqual(rc, 0, (label, out))
                self.assertEqual({n: i.read(n) for n in i.files}, i.before, label)
                self.assertEqual(self.check_says(i, d), ("backup", "backup"), label)
                made, copy = os.stat(i.path("FILES.TVX")), os.stat(os.path.join(d, "FILES.TVX"))
                self.assertEqual((made.st_uid, stat.S_IMODE(made.st_mode)),
                                 (os.stat(i.sys).st_uid, stat.S_IMODE(copy.st_mode)), label)
        # The sweep met the states between: cut in a file and between them.
        self.assertIn(("mixed", "converted"), seen)
        self.assertIn(("backup", "converted"), seen)


class OneManifestReader(unittest.TestCase):
    def test_the_check_and_the_restore_read_each_manifest_alike(self):
        def lines(d):
            with open(os.path.join(d, "SHA256SUMS")) as f:
                return f.read().splitlines(keepends=True)

        def rewrite(d, text):
            with open(os.path.join(d, "SHA256SUMS"), "w") as f:
                f.write(text)

        cases = [
            ("as made", lambda ls: "".join(ls), None),
            ("named twice", lambda ls: "".join(ls + ls[:1]), "names MESSAGES.TVX twice"),
            ("a name outside", lambda ls: "".join(ls) + "0" * 64 + "  ../../etc/shadow\n",
             "names ../../etc/shadow, which is neither MESSAGES.TVX nor FILES.TVX"),
            ("no line end", lambda ls: "".join(ls)[:-1],
             "is not a list of SHA-256 sums as sha256sum writes them"),
            ("one file only", lambda ls: ls[0], "names no copy of FILES.TVX"),
        ]
        for label, change, why in cases:
            i = installation(self)
            d = backed_up_and_converted(self, i)
            rewrite(d, change(lines(d)))
            manifest = (d + "/SHA256SUMS ").encode()
            check, check_rc = i.run(args=["--check", "--backup", d])
            out, rc = i.run(b"Y", args=["--restore", d])
            if why is None:
                self.assertEqual(rc, 0, (label, out))
                self.assertNotIn(b"SHA256SUMS", check, label)
            else:
                self.assertEqual((check_rc, rc), (1, 1), (label, check, out))
                self.assertIn(b"FAIL  " + manifest + why.encode() + b"\r\n", check, label)
                self.assertIn(b"\xfe Restore refused: " + manifest + why.encode(), out, label)
                # Nothing of a refused manifest is used: no file is "as in
                # the backup" or "converted" against it.
                self.assertNotIn(b"against the backup", check, label)
                self.assertEqual(i.read("FILES.TVX"), inst.converted(i.before["FILES.TVX"], F, FO))


class CheckSeesEveryByte(unittest.TestCase):
    def test_a_copy_that_cannot_be_read_and_a_changed_trailing_byte(self):
        def unreadable_copy(i, d):
            os.unlink(os.path.join(d, "MESSAGES.TVX"))
            os.mkdir(os.path.join(d, "MESSAGES.TVX"))

        def changed_tail(i, d):
            with open(i.path("MESSAGES.TVX"), "r+b") as f:
                f.seek(-1, os.SEEK_END)
                last = f.read(1)
                f.seek(-1, os.SEEK_END)
                f.write(bytes([last[0] ^ 0xFF]))

        cases = [
            (unreadable_copy, [b"ok    MESSAGES.TVX: 300 records of 272 bytes, ",
                               b"FAIL  MESSAGES.TVX: 5 bytes after the last whole record",
                               b"FAIL  MESSAGES.TVX: the copy %s/MESSAGES.TVX cannot be read (code 5)"]),
            (changed_tail, [b"FAIL  MESSAGES.TVX: 5 bytes after the last whole record",
                            b"FAIL  MESSAGES.TVX: the bytes after the last whole record differ from its "
                            b"copy %s/MESSAGES.TVX"]),
        ]
        for spoil, findings in cases:
            i = installation(self, messages=300)
            with open(i.path("MESSAGES.TVX"), "ab") as f:
                f.write(b"tail!")
            d = os.path.join(i.root, "bk")
            out, rc = i.run(b"YNN", args=["--backup", d])
            self.assertEqual(rc, 0, out)
            spoil(i, d)
            check, rc = i.run(args=["--check", "--backup", d])
            self.assertEqual(rc, 1, check)
            for finding in findings:
                self.assertIn(finding.replace(b"%s", d.encode()), check, spoil.__name__)

    def test_a_file_a_run_would_change_a_second_time_is_a_warn(self):
        i = installation(self, messages=300)
        # 0xC5 becomes 0x85 in a run, and 0x45 in a second one.
        i.write("MESSAGES.TVX", inst.records(300, M, MO, random.Random(4), codes=b"AB\xc5"))
        lowered = sum(1 for r in range(300) if i.read("MESSAGES.TVX")[r * M + MO] == 0xC5)
        i.before["MESSAGES.TVX"] = i.read("MESSAGES.TVX")
        d = backed_up_and_converted(self, i)
        check, rc = i.run(args=["--check", "--backup", d])
        self.assertEqual(rc, 1, check)
        self.assertIn(b"WARN  MESSAGES.TVX: converted throughout, against the backup; a second run "
                      b"lowers %d of its codes again: answer N at its pass, or restore the backup "
                      b"(tvxconv --restore %s/) before converting\r\n" % (lowered, d.encode()), check)
        self.assertIn(b"note  FILES.TVX: converted throughout", check)


if __name__ == "__main__":
    unittest.main()
