"""End-to-end runs of --backup: the copies taken before the pass and
the refusals that leave every file as it was."""

import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from e2e_support import (BANNER, CONVERT, FULL_RUN, MESSAGES_Q, PROGRAM, Installation, answered,  # noqa: E402
                         snapshot)


class Backup(unittest.TestCase):
    def test_copies_are_the_files_as_they_were_before_the_pass(self):
        umask = os.umask(0o022)
        os.umask(umask)
        for form in (lambda d: ["--backup", d], lambda d: ["--backup=" + d]):
            i = Installation(self, messages=6000, files=900)
            backup = os.path.join(i.root, "backup", "deeper")
            out, rc = i.run(b"YYY", args=form(backup))
            self.assertEqual(rc, 0, out)
            for name in ("MESSAGES.TVX", "FILES.TVX"):
                with open(os.path.join(backup, name), "rb") as f:
                    self.assertTrue(f.read() == i.before[name], name)
                    self.assertEqual(stat.S_IMODE(os.fstat(f.fileno()).st_mode), 0o644 & ~umask)
                self.assertIn(b"\xfe Backed up to " + os.path.join(backup, name).encode(), out)
            plain = out.replace(b"\xfe Backed up to " + os.path.join(backup, "MESSAGES.TVX").encode()
                                + b" (1632000 bytes, verified)\r\n", b"")
            plain = plain.replace(b"\xfe Backed up to " + os.path.join(backup, "FILES.TVX").encode()
                                  + b" (115200 bytes, verified)\r\n", b"")
            self.assertEqual(plain, FULL_RUN)

    def test_a_backup_on_another_file_system(self):
        i = Installation(self)
        if not os.path.isdir("/dev/shm") or os.stat("/dev/shm").st_dev == os.stat(i.sys).st_dev:
            self.skipTest("no second file system here")
        backup = tempfile.mkdtemp(prefix="tvxconv-bk-", dir="/dev/shm")
        self.addCleanup(shutil.rmtree, backup, True)
        out, rc = i.run(b"YYY", args=["--backup", backup])
        self.assertEqual(rc, 0, out)
        with open(os.path.join(backup, "MESSAGES.TVX"), "rb") as f:
            self.assertTrue(f.read() == i.before["MESSAGES.TVX"])

    def test_both_files_are_copied_before_the_first_pass_question(self):
        i = Installation(self)
        backup = os.path.join(i.root, "backup")
        out, rc = i.run(b"YNN", args=["--backup=" + backup])
        self.assertEqual(rc, 0)
        self.assertEqual(sorted(os.listdir(backup)), ["FILES.TVX", "MESSAGES.TVX", "SHA256SUMS"])
        copied = out.index(b"\xfe Backed up to " + os.path.join(backup, "FILES.TVX").encode())
        self.assertLess(out.index(answered(CONVERT, b"Y")), copied)
        self.assertLess(copied, out.index(MESSAGES_Q))

    def test_copies_keep_the_installations_spelling_and_bits(self):
        i = Installation(self, messages=3000, files=700, lower_case=True)
        os.chmod(i.path("MESSAGES.TVX"), 0o640)
        os.chmod(i.path("FILES.TVX"), 0o604)
        backup = os.path.join(i.root, "backup")
        out, rc = i.run(b"YYY", args=["--backup", backup],
                        prefix=["sh", "-c", 'umask 077; exec "$0" "$@"'])
        self.assertEqual(rc, 0, out)
        self.assertEqual(sorted(os.listdir(backup)), ["SHA256SUMS", "files.tvx", "messages.tvx"])
        for name, bits in (("MESSAGES.TVX", 0o640), ("FILES.TVX", 0o604)):
            copy = os.path.join(backup, name.lower())
            self.assertEqual(os.stat(copy).st_mode & 0o7777, bits, name)
            with open(copy, "rb") as f:
                self.assertTrue(f.read() == i.before[name], name)

    def test_a_files_copy_that_fails_leaves_everything_as_it_was(self):
        i = Installation(self, messages=3000)
        mnt = os.path.join(i.root, "small")
        os.mkdir(mnt)
        # Room for the bytes, but entries for the root and one copy only.
        script = ('mount -t tmpfs -o size=8m,nr_inodes=2,mode=0755 tmpfs "$1" && '
                  '{ printf YYY | TVX="$2" "$0" --backup "$1"; rc=$?; ls -A "$1"; exit $rc; }')
        p = i.run_in_mount_namespace(self, script, mnt)
        self.assertEqual(p.returncode, 1, p.stdout)
        self.assertIn(b"\xfe Backup refused: copying " + i.path("FILES.TVX").encode() + b" to "
                      + mnt.encode() + b"/FILES.TVX failed (code 101); nothing is converted\r\n", p.stdout)
        self.assertTrue(p.stdout.endswith(b"nothing is converted\r\n"), p.stdout)  # no copy left
        self.assertNotIn(b"Update Messages", p.stdout)
        self.assertEqual({n: i.read(n) for n in i.files}, i.before)
        self.assertFalse(os.path.exists(i.path("errors.log")))

    def test_refusals_convert_nothing(self):
        cases = [
            ("holds a file", lambda i, d: (os.makedirs(d), open(os.path.join(d, "messages.tvx"), "w").close()),
             b"already holds MESSAGES.TVX"),
            ("inside", None, b"lies inside the installation directory"),
            ("not a directory", lambda i, d: open(d, "w").close(), b"cannot be made a directory"),
        ]
        for label, prepare, why in cases:
            i = Installation(self)
            d = os.path.join(i.sys, "bk") if label == "inside" else os.path.join(i.root, "bk")
            if prepare:
                prepare(i, d)
            out, rc = i.run(b"YYY", args=["--backup", d])
            self.assertEqual(rc, 1, label)
            self.assertIn(b"\xfe Backup refused: ", out, label)
            self.assertIn(why, out, label)
            self.assertNotIn(b"Update Messages", out, label)
            self.assertEqual({n: i.read(n) for n in i.files}, i.before, label)

    def test_a_backup_directory_on_a_full_file_system_is_refused(self):
        i = Installation(self, messages=20000)
        mnt = os.path.join(i.root, "small")
        os.mkdir(mnt)
        script = ('mount -t tmpfs -o size=1m tmpfs "$1" && '
                  '{ printf YYY | TVX="$2" "$0" --backup "$1/bk/deeper"; rc=$?; ls -A "$1"; exit $rc; }')
        p = i.run_in_mount_namespace(self, script, mnt)
        self.assertEqual(p.returncode, 1)
        self.assertIn(b"bytes free; the copies need", p.stdout)
        self.assertTrue(p.stdout.endswith(b"\r\n"), p.stdout)  # ls found no directory left behind
        self.assertEqual(i.read("MESSAGES.TVX"), i.before["MESSAGES.TVX"])

    def test_a_read_only_backup_directory_is_refused(self):
        i = Installation(self)
        ro = os.path.join(i.root, "ro")
        os.mkdir(ro)
        script = ('mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && '
                  'printf YYY | TVX="$2" "$0" --backup "$1"')
        p = i.run_in_mount_namespace(self, script, ro)
        self.assertEqual(p.returncode, 1)
        self.assertIn(b"\xfe Backup refused: " + ro.encode() + b"/ is not writable", p.stdout)
        self.assertEqual(i.read("MESSAGES.TVX"), i.before["MESSAGES.TVX"])

    def test_option_words(self):
        i = Installation(self)
        untouched = snapshot(i.sys)
        for args, message in ((["--backup"], b"--backup needs a directory"),
                              (["--frobnicate"], b"unrecognized option '--frobnicate'"),
                              (["--restore", "x", "--backup", "y"], b"--restore goes alone")):
            p = subprocess.run([PROGRAM] + args, capture_output=True, cwd=i.work, env=i.env(),
                               timeout=30)
            self.assertEqual(p.returncode, 1)  # nothing changed: fix the command, run again
            self.assertEqual(p.stdout, b"")
            self.assertEqual(p.stderr.count(b"\n"), 1)
            self.assertIn(message, p.stderr)
        self.assertEqual(snapshot(i.sys), untouched)
        self.assertFalse(os.path.exists(i.path("errors.log")))
        # Words that do not begin with "--" keep their meaning.
        out, rc = i.run(b"N", args=["-help", "/x", "-N1"])
        self.assertEqual((out, rc), (BANNER + answered(CONVERT, b"N"), 0))


if __name__ == "__main__":
    unittest.main()
