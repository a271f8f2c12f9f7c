"""End-to-end runs of the way back: the backup's manifest, putting a backup
back with --restore, and --check --backup telling how far a run went."""

import os
import shutil
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import installation as inst  # noqa: E402
from e2e_support import PROGRAM, Installation  # noqa: E402
from e2e_safety_test import sanitized, shell  # noqa: E402

M, MO = inst.MESSAGE_RECORD, inst.MESSAGE_OFFSET


def backed_up(test, i, name="bk"):
    """A verified backup of the installation in ROOT/NAME, nothing converted."""
    d = os.path.join(i.root, name)
    out, rc = i.run(b"YNN", args=["--backup", d])
    test.assertEqual(rc, 0, out)
    return d


def sha256sum_check(d):
    return subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=d, capture_output=True,
                          timeout=30)


def under_strace(test, i, answers, args, path, inject):
    """Runs the program with a system call on PATH injected (a kill or an error)."""
    if shutil.which("strace") is None:
        test.skipTest("strace is not installed")
    out, rc = i.run(answers, args=args, prefix=["strace", "-f", "-o", "/dev/null", "-P", path,
                                                "-e", "inject=" + inject])
    if rc == 1 and b"strace" in out:
        test.skipTest("strace cannot trace here")
    return out, rc


def converted_prefix(after, before, length, offset):
    """How many records from the first are converted, the rest being as before."""
    full = inst.converted(before, length, offset)
    k = 0
    while k * length < len(before) and after[k * length:(k + 1) * length] == full[k * length:(k + 1) * length]:
        k += 1
    return k


def identity(path):
    st = os.stat(path)
    return st.st_ino, stat.S_IMODE(st.st_mode), st.st_nlink


class Manifest(unittest.TestCase):
    def test_sha256sum_checks_the_backup_by_the_copies_spelling(self):
        i = Installation(self, messages=3000, files=500, lower_case=True)
        d = backed_up(self, i)
        self.assertEqual(sorted(os.listdir(d)), ["SHA256SUMS", "files.tvx", "messages.tvx"])
        with open(os.path.join(d, "SHA256SUMS")) as f:
            names = [line.split("  ", 1)[1] for line in f.read().splitlines()]
        self.assertEqual(names, ["messages.tvx", "files.tvx"])
        p = sha256sum_check(d)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertEqual(p.stdout, b"messages.tvx: OK\nfiles.tvx: OK\n")
        with open(os.path.join(d, "files.tvx"), "r+b") as f:
            f.seek(100)
            f.write(b"\xff")
        self.assertNotEqual(sha256sum_check(d).returncode, 0)

    def test_a_backup_that_runs_out_of_memory_leaves_nothing_in_its_directory(self):
        if sanitized():
            self.skipTest("the AddressSanitizer build reserves more address space than any limit leaves")
        ended = 0
        for kib in range(4096, 96 * 1024, 512):
            i = Installation(self, messages=20000)
            backup = os.path.join(i.root, "bk")
            p = shell(i, 'ulimit -v %d && printf YNN | "$0" --backup "%s"' % (kib, backup))
            if p.returncode == 0:
                break
            if b"Backed up to" in p.stdout or p.returncode not in (2, 8):
                continue  # not the backup's end, or no program at all
            ended += 1
            self.assertFalse(os.path.exists(backup), (kib, p.stdout))
            i.remove()
        self.assertGreater(ended, 0, "no limit ended the backup")

    def test_a_refused_backup_leaves_no_manifest_and_ends_nothing_is_converted(self):
        i = Installation(self)
        d = os.path.join(i.root, "bk")
        os.mkdir(d)
        inst.write(os.path.join(d, "sha256sums"), b"mine\n")
        out, rc = i.run(b"YYY", args=["--backup", d])
        self.assertEqual(rc, 1)
        self.assertTrue(out.endswith(b"\xfe Backup refused: " + d.encode() +
                                     b"/ already holds SHA256SUMS; nothing is converted\r\n"), out)
        self.assertEqual(sorted(os.listdir(d)), ["sha256sums"])

    def test_the_installation_is_known_by_its_identity_not_its_name(self):
        cases = [
            # (label, TVX relative to root or None, DIR relative to root, refused)
            ("through a link to it", None, "alias/bk", True),
            ("TVX a link", "alias", "sys/bk", True),
            ("up a link to ..", None, "sys/up/bk", False),
        ]
        for label, tvx, d, refused in cases:
            i = Installation(self)
            os.symlink(i.sys, os.path.join(i.root, "alias"))
            os.symlink("..", os.path.join(i.sys, "up"))
            env = {"TVX": os.path.join(i.root, tvx)} if tvx else {}
            out, rc = i.run(b"YNN", args=["--backup", os.path.join(i.root, d)], **env)
            self.assertEqual(rc, 1 if refused else 0, (label, out))
            self.assertEqual(b"lies inside the installation directory" in out, refused, label)
            self.assertEqual(sorted(os.listdir(i.sys)), sorted(list(i.files) + ["up"]), label)
        self.assertTrue(os.path.isfile(os.path.join(i.root, "bk", "SHA256SUMS")))

    def test_a_bind_mount_of_the_installation_is_the_installation(self):
        i = Installation(self)
        mnt = os.path.join(i.root, "mnt")
        os.mkdir(mnt)
        p = i.run_in_mount_namespace(self, 'mount --bind "$2" "$1" && printf YYY | TVX="$2" "$0" '
                                     '--backup "$1/bk"', mnt)
        self.assertEqual(p.returncode, 1, p.stdout)
        self.assertIn(b"lies inside the installation directory", p.stdout)
        self.assertEqual(sorted(os.listdir(i.sys)), sorted(i.files))

    def test_a_forgotten_directory_and_a_gone_current_directory_are_usage_errors(self):
        i = Installation(self)
        gone = ["sh", "-c", 'mkdir gone && cd gone && rmdir ../gone && exec "$0" "$@"']
        for args, prefix, message in (
                (["--backup", "-N5"], [], b"--backup needs a directory, not '-N5'"),
                (["--restore", "-N5"], [], b"--restore needs a directory, not '-N5'"),
                (["--backup", "bk2"], gone, b"the current directory is gone"),
                (["--restore", "bk2"], gone, b"the current directory is gone"),
                (["--restore", "/x", "--check"], [], b"--restore goes alone")):
            p = subprocess.run(prefix + [PROGRAM] + args, capture_output=True, cwd=i.work,
                               env=i.env(), timeout=30)
            self.assertEqual(p.returncode, 1, args)
            self.assertIn(message, p.stderr, args)
            self.assertEqual(p.stdout, b"", args)
        self.assertEqual(sorted(os.listdir(i.work)), ["TVXUTIL.EXE"])
        out, rc = i.run(b"YNN", args=["--backup=./-N5"])
        self.assertEqual(rc, 0, out)
        self.assertIn(b"\xfe Backed up to " + i.work.encode() + b"/-N5/MESSAGES.TVX", out)


class Restore(unittest.TestCase):
    def restore(self, i, d, answers=b"Y", **kw):
        return i.run(answers, args=["--restore", d], **kw)

    def test_an_interrupted_run_is_told_exactly_put_back_and_converted_again(self):
        i = Installation(self, messages=20000, files=900, lower_case=True)
        os.chmod(i.path("MESSAGES.TVX"), 0o640)
        os.link(i.path("MESSAGES.TVX"), os.path.join(i.root, "hard"))
        d = backed_up(self, i)
        before = identity(i.path("MESSAGES.TVX"))
        out, rc = under_strace(self, i, b"YYY", [], i.path("MESSAGES.TVX"), "pwrite64:signal=KILL:when=3")
        self.assertEqual(rc, -9, out)
        m = i.read("MESSAGES.TVX")
        k = converted_prefix(m, i.before["MESSAGES.TVX"], M, MO)
        self.assertTrue(0 < k < 20000)
        self.assertTrue(m[k * M:] == i.before["MESSAGES.TVX"][k * M:])
        check, rc = i.run(args=["--check", "--backup", d])
        self.assertEqual(rc, 1, check)
        self.assertIn(b"WARN  MESSAGES.TVX: converted in records 0 to %d and as in the backup from "
                      b"record %d on: a run was interrupted there; restore the backup (tvxconv "
                      b"--restore %s/), then convert\r\n" % (k - 1, k, d.encode()), check)
        self.assertIn(b"ok    FILES.TVX: as in the backup (not converted)\r\n", check)
        out, rc = self.restore(i, d)
        self.assertEqual(rc, 0, out)
        self.assertEqual(out, b"\xfe Restore MESSAGES.TVX and FILES.TVX from " + d.encode() + b" (Y/N)Y\r\n\r\n"
                         b"\xfe Restored MESSAGES.TVX from " + d.encode() + b"/messages.tvx "
                         b"(5440000 bytes, verified)\r\n"
                         b"\xfe Restored FILES.TVX from " + d.encode() + b"/files.tvx "
                         b"(115200 bytes, verified)\r\n")
        self.assertEqual({n: i.read(n) for n in i.files}, i.before)
        self.assertEqual(identity(i.path("MESSAGES.TVX")), before)
        self.assertEqual(sorted(os.listdir(i.sys)), sorted(n.lower() for n in i.files))
        check, rc = i.run(args=["--check", "--backup", d])
        self.assertIn(b"ok    MESSAGES.TVX: as in the backup (not converted)\r\n", check)
        self.assertEqual(rc, 0, check)
        out, rc = i.run(b"YYY")
        self.assertEqual(rc, 0, out)
        self.assertTrue(i.read("MESSAGES.TVX") == inst.converted(i.before["MESSAGES.TVX"], M, MO))

    def test_a_restore_killed_at_several_points_is_completed_by_another(self):
        for when in (1, 2, 4):
            i = Installation(self, messages=20000, files=900)
            d = backed_up(self, i)
            self.assertEqual(i.run(b"YYY")[1], 0)
            out, rc = under_strace(self, i, b"Y", ["--restore", d], i.path("MESSAGES.TVX"),
                                   "pwrite64:signal=KILL:when=%d" % when)
            self.assertEqual(rc, -9, out)
            check, rc = i.run(args=["--check", "--backup", d])
            self.assertEqual(rc, 1 if when > 1 else 0, check)
            written = (when - 1) << 20  # whole blocks, from the first byte
            k = sum(1 for r in range(20000) if r * M + MO < written)
            state = (b"converted throughout" if when == 1 else
                     b"as in the backup in records 0 to %d and converted from record %d on: partly "
                     b"restored, a restore was cut off there" % (k - 1, k))
            self.assertIn(b"MESSAGES.TVX: " if when == 1 else b"WARN  MESSAGES.TVX: ", check)
            self.assertIn(state, check, when)
            out, rc = self.restore(i, d)
            self.assertEqual(rc, 0, out)
            self.assertEqual({n: i.read(n) for n in i.files}, i.before, when)

    def test_a_file_of_another_size_or_missing_is_said_and_set_back(self):
        i = Installation(self, messages=300, files=20, lower_case=True)
        os.chmod(i.path("FILES.TVX"), 0o604)
        d = backed_up(self, i)
        with open(i.path("MESSAGES.TVX"), "ab") as f:
            f.write(bytes(M))
        os.unlink(i.path("FILES.TVX"))
        out, rc = self.restore(i, d, prefix=["sh", "-c", 'umask 077; exec "$0" "$@"'])
        self.assertEqual(rc, 0, out)
        self.assertTrue(out.startswith(b"\xfe Restore MESSAGES.TVX (81872 bytes here, 81600 in the backup) "
                                       b"and FILES.TVX (missing here; 2560 bytes in the backup) from "
                                       + d.encode() + b" (Y/N)Y\r\n"), out)
        self.assertEqual({n: i.read(n) for n in i.files}, i.before)
        self.assertEqual(stat.S_IMODE(os.stat(i.path("FILES.TVX")).st_mode), 0o604)
        self.assertIn("files.tvx", os.listdir(i.sys))

    def test_refusals_change_nothing(self):
        def change_copy(i, d):
            with open(os.path.join(d, "FILES.TVX"), "r+b") as f:
                f.seek(700)
                f.write(b"\x00" if f.read(1) != b"\x00" else b"\x01")

        def other_name(i, d):
            with open(os.path.join(d, "SHA256SUMS"), "a") as f:
                f.write("0" * 64 + "  CONFIG.TVX\n")

        def named_twice(i, d):
            with open(os.path.join(d, "SHA256SUMS")) as f:
                lines = f.read().splitlines(keepends=True)
            with open(os.path.join(d, "SHA256SUMS"), "a") as f:
                f.write([line for line in lines if line.endswith("MESSAGES.TVX\n")][0])

        def not_a_manifest(i, d):
            with open(os.path.join(d, "SHA256SUMS"), "w") as f:
                f.write("cp -a\n")

        def manifest_dir(i, d):
            os.unlink(os.path.join(d, "SHA256SUMS"))
            os.mkdir(os.path.join(d, "SHA256SUMS"))

        def long_manifest(i, d):  # past the longest manifest read, whatever it holds
            with open(os.path.join(d, "SHA256SUMS"), "a") as f:
                f.write("\n" * 70000)

        cases = [
            ("no manifest", lambda i, d: os.unlink(os.path.join(d, "SHA256SUMS")),
             b"holds no SHA256SUMS, so no complete backup"),
            ("changed copy", change_copy, b"the copy %s/FILES.TVX does not match its line in SHA256SUMS"),
            ("missing copy", lambda i, d: os.unlink(os.path.join(d, "MESSAGES.TVX")),
             b"the copy %s/MESSAGES.TVX is missing"),
            ("other name", other_name, b"names CONFIG.TVX, which is neither MESSAGES.TVX nor FILES.TVX"),
            ("named twice", named_twice, b"names MESSAGES.TVX twice"),
            ("not a manifest", not_a_manifest,
             b"%s/SHA256SUMS is not a list of SHA-256 sums as sha256sum writes them"),
            ("empty manifest", lambda i, d: open(os.path.join(d, "SHA256SUMS"), "w").close(),
             b"%s/SHA256SUMS is not a list of SHA-256 sums as sha256sum writes them"),
            ("manifest a directory", manifest_dir, b"%s/SHA256SUMS cannot be read (code 5)"),
            ("manifest of 70 kB", long_manifest, b"%s/SHA256SUMS cannot be read (code 162)"),
        ]
        for label, spoil, why in cases:
            i = Installation(self)
            d = backed_up(self, i)
            self.assertEqual(i.run(b"YYY")[1], 0)
            done = {n: i.read(n) for n in i.files}
            spoil(i, d)
            out, rc = self.restore(i, d)
            self.assertEqual(rc, 1, label)
            self.assertIn(b"\xfe Restore refused: ", out, label)
            self.assertIn(why.replace(b"%s", d.encode()), out, label)
            self.assertTrue(out.endswith(b"; nothing is changed\r\n"), label)
            self.assertEqual({n: i.read(n) for n in i.files}, done, label)

    def test_n_changes_nothing_and_a_process_with_the_file_open_is_named(self):
        i = Installation(self)
        d = backed_up(self, i)
        self.assertEqual(i.run(b"YYY")[1], 0)
        done = {n: i.read(n) for n in i.files}
        out, rc = self.restore(i, d, answers=b"xN")
        self.assertEqual(rc, 0, out)
        self.assertEqual({n: i.read(n) for n in i.files}, done)
        holder = subprocess.Popen([sys.executable, "-c", "import sys, time\nf = open(sys.argv[1], 'rb')\n"
                                   "print('open', flush=True)\ntime.sleep(60)\n", i.path("MESSAGES.TVX")],
                                  stdout=subprocess.PIPE)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.stdout.close)
        self.addCleanup(holder.kill)
        holder.stdout.readline()
        out, rc = self.restore(i, d)
        self.assertEqual(rc, 1, out)
        self.assertIn(b"\xfe Restore refused: " + i.path("MESSAGES.TVX").encode() + b" is in use by process "
                      + str(holder.pid).encode() + b" (python3", out)
        self.assertEqual({n: i.read(n) for n in i.files}, done)

    def test_a_failed_put_back_says_what_is_back(self):
        i = Installation(self, messages=5000)
        d = backed_up(self, i)
        self.assertEqual(i.run(b"YYY")[1], 0)
        out, rc = under_strace(self, i, b"Y", ["--restore", d], i.path("FILES.TVX"), "pwrite64:error=ENOSPC")
        self.assertEqual(rc, 1, out)
        self.assertIn(b"\xfe Restore failed: writing " + i.path("FILES.TVX").encode() + b" failed (code 101)\r\n"
                      b"\xfe Restored MESSAGES.TVX from " + d.encode() + b"/MESSAGES.TVX (1360000 bytes, "
                      b"verified)\r\n\xfe Not restored: FILES.TVX, partly written; run the restore again\r\n", out)
        self.assertEqual(i.read("MESSAGES.TVX"), i.before["MESSAGES.TVX"])


class CheckAgainstBackup(unittest.TestCase):
    def test_each_state_of_a_file_against_its_copy(self):
        n = 400
        codes = b"ABCDEFGHIJ"  # all changed by a run

        def converted_at(m, records):
            out = bytearray(m)
            for r in records:
                out[r * M + MO] = inst.convert(out[r * M + MO])
            return bytes(out)

        def changed_text(m):
            out = bytearray(m)
            out[57 * M + 3] ^= 0xFF
            return bytes(out)

        cases = [
            ("as in the backup", lambda m: m, 0, b"ok    MESSAGES.TVX: as in the backup (not converted)"),
            # Beside FILES.TVX as in the backup: a mixed state, told.
            ("throughout", lambda m: converted_at(m, range(n)), 1,
             b"note  MESSAGES.TVX: converted throughout, against the backup; a second run changes "
             b"nothing in it"),
            ("prefix", lambda m: converted_at(m, range(123)), 1,
             b"WARN  MESSAGES.TVX: converted in records 0 to 122 and as in the backup from record 123 on"),
            ("scattered", lambda m: converted_at(m, list(range(100)) + [200, 300]), 1,
             b"WARN  MESSAGES.TVX: converted in 102 records and as in the backup in 298, not as one run "
             b"leaves them (first unconverted record 100): a run or a restore was cut off"),
            ("restore cut off", lambda m: converted_at(m, range(250, n)), 1,
             b"WARN  MESSAGES.TVX: as in the backup in records 0 to 249 and converted from record 250 "
             b"on: partly restored"),
            ("other text", changed_text, 1,
             b"FAIL  MESSAGES.TVX: record 57 differs from its copy "),
            ("grown", lambda m: m + bytes(M), 1, b"FAIL  MESSAGES.TVX: 109072 bytes, its copy 108800: "),
        ]
        for label, change, code, finding in cases:
            i = Installation(self, messages=n)
            m = inst.records(n, M, MO, __import__("random").Random(3), codes=codes)
            i.write("MESSAGES.TVX", m)
            d = backed_up(self, i)
            i.write("MESSAGES.TVX", change(m))
            out, rc = i.run(args=["--check", "--backup", d])
            self.assertEqual(rc, code, (label, out))
            self.assertIn(finding, out, label)
            self.assertIn(b"ok    FILES.TVX: as in the backup (not converted)", out, label)

    def test_a_copy_that_does_not_match_its_sum_is_failed_by_name(self):
        i = Installation(self)
        d = backed_up(self, i)
        with open(os.path.join(d, "MESSAGES.TVX"), "r+b") as f:
            f.write(b"Z")
        out, rc = i.run(args=["--check", "--backup", d])
        self.assertEqual(rc, 1)
        self.assertIn(b"FAIL  MESSAGES.TVX: the copy " + d.encode() + b"/MESSAGES.TVX does not match its "
                      b"line in SHA256SUMS", out)

    def test_without_a_backup_zeroed_records_say_nothing(self):
        n, k = 3000, 1234

        def base():
            m = bytearray(inst.records(n, M, MO, __import__("random").Random(5)))
            for r in range(0, n, 7):
                m[r * M + MO] = 0
            m[k * M + MO] = ord("Q")  # the record the cut left first
            m[(k - 1) * M + MO] = ord("B")  # and the last one it converted
            return m

        cut = base()
        for r in range(k):
            cut[r * M + MO] = inst.convert(cut[r * M + MO])
        only_letters = base()
        only_converted = inst.converted(bytes(base()), M, MO)
        cases = [
            (bytes(cut), 1, b"WARN  MESSAGES.TVX: converted up to record %d, not from record %d on" % (k - 1, k)),
            (bytes(only_letters), 0, None),
            (only_converted, 0, b"note  MESSAGES.TVX: looks converted already"),
        ]
        for data, code, finding in cases:
            i = Installation(self, messages=n)
            i.write("MESSAGES.TVX", data)
            out, rc = i.run(args=["--check"])
            self.assertEqual(rc, code, out)
            if finding is None:
                self.assertNotIn(b"MESSAGES.TVX: converted", out)
                self.assertNotIn(b"MESSAGES.TVX: looks converted", out)
            else:
                self.assertIn(finding, out)


if __name__ == "__main__":
    unittest.main()
