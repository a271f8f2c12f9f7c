"""End-to-end runs of --backup where it is not alone: killed at each step
of its commit, raced by a second backup into the same directory, in a
directory another user can change, and with the directory's parent swapped
under it."""

import ctypes
import os
import pwd
import re
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from e2e_support import PROGRAM, Installation, need_strace  # noqa: E402

NAMES = ["FILES.TVX", "MESSAGES.TVX", "SHA256SUMS"]
TEMPORARY = re.compile(r"\.(.+)\.tvxconv-\d+-[0-9a-f]+\.part")


def sha256sum_check(d):
    return subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=d, capture_output=True,
                          timeout=30)


def second_user(test):
    """A user made for the test (removed again), as (uid, gid); skips, with
    the reason, where none can be made."""
    if os.geteuid() != 0:
        test.skipTest("making a second user needs root")
    if shutil.which("useradd") is None:
        test.skipTest("useradd is not installed")
    name = "tvxbk%d" % os.getpid()
    p = subprocess.run(["useradd", "-M", "-U", "-s", "/usr/sbin/nologin", name],
                       capture_output=True, timeout=30)
    if p.returncode != 0:
        test.skipTest("no second user here: " + p.stderr.decode(errors="replace").strip())
    test.addCleanup(subprocess.run, ["userdel", name], capture_output=True, timeout=30)
    entry = pwd.getpwnam(name)
    return entry.pw_uid, entry.pw_gid


class BackupKills(unittest.TestCase):
    def check_state(self, i, d, label):
        """DIR after a kill: as it was (plus this program's temporary names,
        with any copy under its real name still linked from one) or a
        complete backup; the check's verdict says which, and a second
        --backup loses nothing."""
        names = sorted(os.listdir(d))
        temporary = [n for n in names if TEMPORARY.fullmatch(n)]
        real = [n for n in names if n not in temporary]
        complete = "SHA256SUMS" in real
        if complete:
            self.assertEqual(real, NAMES, label)
            self.assertEqual(sha256sum_check(d).returncode, 0, label)
        else:
            self.assertLessEqual(set(real), {"FILES.TVX", "MESSAGES.TVX"}, (label, names))
            inodes = {os.lstat(os.path.join(d, n)).st_ino for n in temporary}
            for n in real:
                self.assertIn(os.lstat(os.path.join(d, n)).st_ino, inodes, (label, n))
        self.assertEqual({n: i.read(n) for n in i.files}, i.before, label)
        check, rc = i.run(args=["--check", "--backup", d])
        if complete:
            self.assertEqual(rc, 0, (label, check))
            self.assertIn(b"MESSAGES.TVX: as in the backup (not converted)", check, label)
        else:
            self.assertEqual(rc, 1, (label, check))
            self.assertIn(b"FAIL  " + d.encode() + b"/ holds no SHA256SUMS: no complete backup", check,
                          label)
            if temporary:
                self.assertIn(b"(a backup that ended early left .", check, label)
        out, rc = i.run(b"YNN", args=["--backup", d])
        self.assertEqual(sorted(os.listdir(d)), NAMES, (label, out))
        self.assertEqual(rc, 1 if complete else 0, (label, out))
        if complete:
            self.assertIn(b"already holds", out, label)
        self.assertEqual(sha256sum_check(d).returncode, 0, label)
        for name in ("MESSAGES.TVX", "FILES.TVX"):
            with open(os.path.join(d, name), "rb") as f:
                self.assertTrue(f.read() == i.before[name], (label, name))
        return complete

    def test_a_kill_at_every_flush_link_and_removal_leaves_as_it_was_or_complete(self):
        need_strace(self)
        seen = {False: 0, True: 0}
        # Into a directory there already, and into one the run makes (whose
        # parent is flushed too).
        for call, made in [(c, m) for c in ("fdatasync", "fsync", "linkat", "unlinkat")
                           for m in (False, True)]:
            for n in range(1, 30):
                i = Installation(self, messages=5000)
                d = os.path.join(i.root, "bk")
                if not made:
                    os.mkdir(d)
                out, rc = i.run(b"YNN", args=["--backup", d], err=None,
                                prefix=["strace", "-f", "-o", "/dev/null", "-e", "trace=" + call,
                                        "-e", "inject=%s:signal=KILL:when=%d" % (call, n)])
                label = "%s #%d%s" % (call, n, " (made)" if made else "")
                if rc != -9:  # no such call left to kill at
                    self.assertEqual(rc, 0, (label, out))
                    break
                seen[self.check_state(i, d, label)] += 1
                i.remove()
            else:
                self.fail("%s: a kill at every call up to the 29th" % call)
        self.assertGreater(seen[False], 0, "no kill left the directory without a backup")
        self.assertGreater(seen[True], 0, "no kill came after the commit")


class BackupRaces(unittest.TestCase):
    def test_two_backups_into_one_directory_one_completes_the_other_is_refused(self):
        for delay in (0, 0.02, 0.05, 0.1, 0.2):
            first = Installation(self, messages=40000, seed=1)
            second = Installation(self, messages=30000, seed=2)
            d = os.path.join(first.root, "bk")
            runs = []
            for i in (first, second):
                runs.append((i, subprocess.Popen([PROGRAM, "--backup", d], stdin=subprocess.PIPE,
                                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                                 cwd=i.work, env=i.env())))
                time.sleep(delay)
            done = []
            for i, p in runs:
                out, _ = p.communicate(b"YNN", timeout=120)
                done.append((i, out, p.returncode))
            won = [(i, out) for i, out, rc in done if rc == 0]
            lost = [out for i, out, rc in done if rc != 0]
            self.assertEqual(len(won), 1, (delay, [out for _, out, _ in done]))
            self.assertEqual(len(lost), 1, delay)
            self.assertRegex(lost[0], rb"\xfe Backup refused: .*(is in use by another backup|"
                                      rb"already holds MESSAGES.TVX); nothing is converted\r\n$")
            self.assertNotIn(b"verified", lost[0])
            winner = won[0][0]
            self.assertEqual(sorted(os.listdir(d)), NAMES, delay)
            self.assertEqual(sha256sum_check(d).returncode, 0, delay)
            for name in ("MESSAGES.TVX", "FILES.TVX"):
                with open(os.path.join(d, name), "rb") as f:
                    self.assertTrue(f.read() == winner.before[name], (delay, name))
            for i in (first, second):
                self.assertEqual({n: i.read(n) for n in i.files}, i.before, delay)


class BackupOtherUsers(unittest.TestCase):
    def test_a_directory_another_user_can_change_is_refused_with_nothing_changed(self):
        uid, gid = second_user(self)
        cases = [
            # (label, owner, group, mode, why)
            ("owned by the user", uid, gid, 0o755, b"it is owned by user %d" % uid),
            ("the user's group can write it", 0, gid, 0o775,
             b"other users can write it (mode 0775, group %d)" % gid),
            ("anyone can write it, sticky", 0, 0, 0o1777, b"other users can write it (mode 1777"),
        ]
        for label, owner, group, mode, why in cases:
            i = Installation(self)
            os.chmod(i.root, 0o755)  # the user can reach DIR
            d = os.path.join(i.root, "bk")
            os.mkdir(d)
            os.chown(d, owner, group)
            os.chmod(d, mode)
            mine = os.path.join(d, "mine")
            with open(mine, "wb") as f:
                f.write(b"the user's own")
            os.chown(mine, uid, gid)
            # The user waits for any name of the backup to put its own file there.
            racer = subprocess.Popen(["sh", "-c", (
                'end=$(($(date +%s) + 5)); while [ "$(date +%s)" -lt "$end" ]; do '
                'for n in "$1"/.[!.]* "$1"/*; do case "$n" in '
                '*/mine|*"/.[!.]*"|*"/*") ;; *) mv -f "$1/mine" "$n"; exit 0 ;; esac; done; done'),
                "racer", d], user=uid, group=gid, cwd="/", stderr=subprocess.DEVNULL)
            self.addCleanup(racer.kill)
            out, rc = i.run(b"YYY", args=["--backup", d])
            racer.kill()
            racer.wait()
            self.assertEqual(rc, 1, (label, out))
            self.assertIn(b"\xfe Backup refused: " + d.encode() + b"/ is not the run's alone: " + why,
                          out, label)
            self.assertTrue(out.endswith(b", and a copy could be changed after it was verified; "
                                         b"nothing is converted\r\n"), (label, out))
            self.assertNotIn(b"verified)", out, label)
            self.assertEqual(os.listdir(d), ["mine"], label)
            self.assertEqual({n: i.read(n) for n in i.files}, i.before, label)

    def test_a_link_in_place_of_the_directory_is_followed_only_by_the_rule_for_links(self):
        uid, gid = second_user(self)
        for label, owner, refused in (("the user's link", uid, True), ("root's link", 0, False)):
            i = Installation(self)
            target = os.path.join(i.root, "roots")
            os.mkdir(target)
            d = os.path.join(i.root, "bk")
            os.symlink(target, d)
            os.lchown(d, owner, owner and gid)
            out, rc = i.run(b"YNN", args=["--backup", d])
            self.assertEqual(rc, 1 if refused else 0, (label, out))
            if refused:
                self.assertTrue(out.endswith(b"\xfe Backup refused: " + d.encode() + b"/ cannot be "
                                             b"opened (code 5); nothing is converted\r\n"), out)
            self.assertEqual(sorted(os.listdir(target)), [] if refused else NAMES, label)

    def test_the_parent_swapped_during_a_refused_backup_has_nothing_outside_it_removed(self):
        need_strace(self)
        i = Installation(self, messages=5000)
        parent = os.path.join(i.root, "p")
        other = os.path.join(i.root, "q")
        os.mkdir(parent)
        os.makedirs(os.path.join(other, "bk"))
        d = os.path.join(parent, "bk")
        # Held at the flush of the first copy, then refused at the first name.
        p = subprocess.Popen(["strace", "-f", "-o", "/dev/null",
                              "-e", "inject=fdatasync:delay_enter=1500000:when=1",
                              "-e", "inject=linkat:error=EACCES:when=1",
                              PROGRAM, "--backup", d], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=i.work, env=i.env())
        p.stdin.write(b"YYY")
        p.stdin.close()
        deadline = time.time() + 30
        while time.time() < deadline and not (os.path.isdir(d) and os.listdir(d)):
            time.sleep(0.01)
        made = os.listdir(d)
        self.assertTrue(made and all(TEMPORARY.fullmatch(n) for n in made), made)
        libc = ctypes.CDLL(None, use_errno=True)
        at_cwd, exchange = -100, 2
        if libc.renameat2(at_cwd, parent.encode(), at_cwd, other.encode(), exchange) != 0:
            self.skipTest("no RENAME_EXCHANGE here: " + os.strerror(ctypes.get_errno()))
        # Where the backup's names were, files of the same names that are not its own.
        tag = TEMPORARY.fullmatch(made[0]).group(0).rsplit(".tvxconv-", 1)[1]
        decoys = {"." + n + ".tvxconv-" + tag: b"not the backup's " + n.encode() for n in NAMES}
        decoys["MESSAGES.TVX"] = b"not the backup's copy"
        for n, data in decoys.items():
            with open(os.path.join(d, n), "wb") as f:
                f.write(data)
        out = p.stdout.read()
        p.wait(timeout=60)
        p.stdout.close()
        p.stderr.close()
        if p.returncode == 1 and b"strace" in out:
            self.skipTest("strace cannot trace here")
        self.assertEqual(p.returncode, 1, out)
        self.assertIn(b"cannot be named " + d.encode() + b"/MESSAGES.TVX (code 5); nothing is converted",
                      out)
        for n, data in decoys.items():
            with open(os.path.join(d, n), "rb") as f:
                self.assertEqual(f.read(), data, n)
        # The directory the backup made, now under the other name, is gone.
        self.assertEqual(os.listdir(other), [])
        self.assertEqual({n: i.read(n) for n in i.files}, i.before)


if __name__ == "__main__":
    unittest.main()
