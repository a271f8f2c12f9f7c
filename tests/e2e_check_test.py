"""End-to-end runs of --check: what it reads, what it reports, and that
it changes nothing."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import installation as inst  # noqa: E402
from e2e_support import Installation, hold_lock, snapshot  # noqa: E402


class Check(unittest.TestCase):
    def check(self, i, timeout=60, **env):
        before = snapshot(i.root)
        out, rc = i.run(args=["--check"], timeout=timeout, **env)
        self.assertEqual(snapshot(i.root), before, "the check changed the installation")
        return out.decode("latin-1"), rc

    def test_a_complete_installation(self):
        i = Installation(self, messages=5000, files=300, lower_case=True)
        out, rc = self.check(i)
        self.assertEqual(rc, 0, out)
        self.assertTrue(out.startswith("\xfe Check of " + i.sys + "/ (nothing is changed)\r\n"), out)
        self.assertIn("ok    configuration " + i.sys + "/config.tvx, version \"1.20\"\r\n", out)
        self.assertIn("ok    free space here ", out)
        self.assertIn("ok    MESSAGES.TVX: 5000 records of 272 bytes, 5000 letter codes to convert", out)
        self.assertIn("ok    FILES.TVX: 300 records of 128 bytes", out)
        self.assertIn("ok    TVXUTIL.EXE in the current directory", out)
        self.assertTrue(out.endswith("\xfe A run would complete.\r\n"))
        self.assertNotIn("FAIL", out)

    def test_each_check_that_stops_a_run(self):
        cases = [
            ("missing LIMITS.TVX", lambda i: os.unlink(i.path("LIMITS.TVX")),
             "FAIL  LIMITS.TVX not found; a run stops with exit code 1"),
            ("partial record", lambda i: i.write("MESSAGES.TVX", i.read("MESSAGES.TVX") + b"x" * 10),
             "FAIL  MESSAGES.TVX: 10 bytes after the last whole record"),
            ("missing MESSAGES.TVX", lambda i: os.unlink(i.path("MESSAGES.TVX")),
             "FAIL  MESSAGES.TVX: cannot be read (code 2)"),
            ("read-only FILES.TVX", lambda i: os.chmod(i.path("FILES.TVX"), 0o444),
             "FAIL  FILES.TVX: cannot be opened for writing (code 5)"),
        ]
        for label, spoil, line in cases:
            i = Installation(self)
            spoil(i)
            out, rc = self.check(i)
            self.assertEqual(rc, 1, label)
            self.assertIn(line, out, label)
            self.assertTrue(out.endswith("\xfe A run would not complete.\r\n"), label)

    def test_notes_that_do_not_stop_a_run(self):
        i = Installation(self)
        i.run(b"YYY")
        out, rc = self.check(i)
        self.assertEqual(rc, 0)
        self.assertIn("note  MESSAGES.TVX: looks converted already", out)

    def test_settings_failures_keep_their_messages_and_write_no_log(self):
        i = Installation(self)
        os.unlink(i.path("CONSTANT.TVX"))
        out, rc = self.check(i)
        self.assertEqual((out, rc), ("\xfe CONSTANT.TVX not found\r\n\xfe Use CONFIG.EXE to Create it\r\n", 1))
        i.write("CONSTANT.TVX", bytes(100))
        out, rc = self.check(i)
        self.assertEqual((out, rc), ("\r\nDisk read error Reading " + i.path("CONSTANT.TVX") + "\r\n", 1))
        os.unlink(i.path("CONSTANT.TVX"))
        os.symlink("nowhere", i.path("CONSTANT.TVX"))
        out, rc = self.check(i)
        self.assertEqual(rc, 1)
        self.assertRegex(out, r"^\r\n\xfe File not found@[0-9A-F]{4}:[0-9A-F]{4}\r\n$")

    def test_a_file_held_by_another_process(self):
        i = Installation(self)
        holder = hold_lock(self, i.path("MESSAGES.TVX"), 30)
        out, rc = self.check(i)
        self.assertEqual(rc, 1)
        self.assertIn("FAIL  MESSAGES.TVX: held by process %d (python3)\r\n" % holder.pid, out)

    def test_a_held_configuration_file_is_named_at_once_with_its_holder(self):
        for name in ("CONSTANT.TVX", "CONFIG.TVX"):
            i = Installation(self)
            holder = hold_lock(self, i.path(name), 120)
            out, rc = self.check(i, timeout=10)  # a run would wait a minute
            self.assertEqual(rc, 1, name)
            self.assertIn("FAIL  %s is held by process %d (python3); a run waits up to 60 s for it, "
                          "then stops with failure 5\r\n" % (i.path(name), holder.pid), out)
            self.assertTrue(out.endswith("\xfe A run would not complete.\r\n"), name)

    def test_other_processes_with_the_files_open_are_named(self):
        for name in ("MESSAGES.TVX", "FILES.TVX", "CONFIG.TVX", "CONSTANT.TVX"):
            i = Installation(self)
            node = subprocess.Popen([sys.executable, "-c", (
                "import sys, time\n"
                "f = open(sys.argv[1], 'rb')\n"
                "print('open', flush=True)\n"
                "time.sleep(120)\n"), i.path(name)], stdout=subprocess.PIPE)
            self.addCleanup(node.stdout.close)
            self.addCleanup(node.kill)
            node.stdout.readline()
            out, rc = self.check(i)
            self.assertEqual(rc, 1, name)
            self.assertIn("FAIL  %s is in use by process %d (python3); take every node off line first"
                          % (i.path(name), node.pid), out)
            node.kill()
            node.wait()
            out, rc = self.check(i)
            self.assertEqual(rc, 0, out)
            self.assertNotIn("in use by", out)

    def test_an_interrupted_run_is_named_at_its_record(self):
        for records, k in ((300, 1), (300, 137), (300, 299), (5000, 1048576 // 272)):
            i = Installation(self, messages=records)
            # No '*': it becomes 0, which tells nothing of a run.
            m = bytes(i.before["MESSAGES.TVX"]).replace(b"*", b"B")
            i.write("MESSAGES.TVX", inst.converted(m[:k * 272], 272, 219) + m[k * 272:])
            out, rc = self.check(i)
            self.assertEqual(rc, 1, k)
            self.assertIn("WARN  MESSAGES.TVX: converted up to record %d, not from record %d on: a run "
                          "was interrupted there; restore the backup, then convert" % (k - 1, k), out)
            self.assertTrue(out.endswith("\xfe A run would complete, but should not be started: "
                                         "see WARN above.\r\n"), k)
            self.assertNotIn("looks converted already", out)


if __name__ == "__main__":
    unittest.main()
