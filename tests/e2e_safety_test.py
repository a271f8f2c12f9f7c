"""End-to-end runs in hostile surroundings: closed standard files, a /dev
without /dev/null, too few descriptors, too little memory, and a pipe that
nobody reads."""

import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import installation as inst  # noqa: E402
from e2e_support import BANNER, CONVERT, FULL_RUN, PROGRAM, Installation, read_until  # noqa: E402

RUNTIME_ERROR = rb"Runtime error %03d at [0-9A-F]{4}:[0-9A-F]{4}\.\r\n"
NO_DEV = 99  # the script's status when no /dev without /dev/null could be made


def sanitized():
    """Whether the program is the AddressSanitizer build."""
    with open(PROGRAM, "rb") as f:
        return b"__asan_init" in f.read()


def shell(i, script, timeout=30):
    """Runs sh -c SCRIPT with $0 the program and $1 the installation."""
    return subprocess.run(["sh", "-c", script, PROGRAM, i.sys], capture_output=True,
                          cwd=i.work, env=i.env(), timeout=timeout)


def without_dev_null(test, i, script, timeout=30):
    """Runs SCRIPT as shell() does, in a mount namespace whose /dev is an empty
    tmpfs, so that /dev/null cannot be opened; skips where none can be made."""
    if shutil.which("unshare") is None:
        test.skipTest("unshare is not available")
    setup = 'mount -t tmpfs tvxconv-nodev /dev 2>/dev/null && ! [ -e /dev/null ] || exit %d; ' % NO_DEV
    p = subprocess.run(["unshare", "-m", "sh", "-c", setup + script, PROGRAM, i.sys],
                       capture_output=True, cwd=i.work, env=i.env(), timeout=timeout)
    if p.returncode == NO_DEV or p.stderr.startswith(b"unshare:"):
        test.skipTest("no mount namespace with a /dev of its own here: "
                      + p.stderr.decode(errors="replace"))
    return p


def utility_calls(i):
    """The recorder's lines: the argument and descriptors 0 to 2."""
    if not os.path.exists(i.calls):
        return []
    with open(i.calls) as f:
        return [line.split(" ") for line in f.read().splitlines()]


def descriptor_recorder(i):
    """A TVXUTIL.EXE that records its argument and what its descriptors 0 to 2
    (the program's own) lead to."""
    path = os.path.join(i.work, "TVXUTIL.EXE")
    with open(path, "w") as f:
        f.write('#!/bin/sh\nprintf "%%s %%s %%s %%s\\n" "$1" "$(readlink /proc/$$/fd/0)" '
                '"$(readlink /proc/$$/fd/1)" "$(readlink /proc/$$/fd/2)" >> %s\n' % i.calls)
    os.chmod(path, 0o755)


class ClosedStandardFiles(unittest.TestCase):
    # (redirection, answers, exit status, what standard output is, what
    # standard error is, whether the data files are converted)
    CASES = [
        (">&-", "YYY", 101, b"", RUNTIME_ERROR % 101, False),
        ("<&-", "", 2, BANNER + CONVERT + b"\r\n\xfe Abnormal", b"", False),
        ("2>&-", "YYY", 0, FULL_RUN, None, True),
        (">&- 2>&-", "YYY", 101, b"", None, False),
    ]

    def check_case(self, i, p, case):
        redirection, _, status, out, err, converted = case
        self.assertEqual(p.returncode, status, (redirection, p.stdout, p.stderr))
        self.assertTrue(p.stdout.startswith(out), (redirection, p.stdout))
        if err is not None:
            self.assertRegex(p.stderr, b"^" + err + b"$", redirection)
        for name in ("MESSAGES.TVX", "FILES.TVX"):
            want = i.before[name]
            if converted:
                want = inst.converted(want, *{"MESSAGES.TVX": (272, 219), "FILES.TVX": (128, 34)}[name])
            self.assertEqual(i.read(name), want, (redirection, name))
        if status == 2:  # failure 100 at the first question, reported in full
            self.assertIn(b"Disk read error@", i.read("errors.log"))
        else:
            self.assertFalse(os.path.exists(i.path("errors.log")), redirection)
        for call in utility_calls(i):
            # No file of the run holds a standard descriptor.
            self.assertFalse(any(d.startswith(i.root) for d in call[1:]), (redirection, call))

    def run_cases(self, run):
        # Where strace can run, every open of the run is seen to get a
        # descriptor above the standard ones.
        tracing = shutil.which("strace") is not None
        for case in self.CASES:
            with self.subTest(redirection=case[0]):
                i = Installation(self)
                descriptor_recorder(i)
                script = 'printf "%s" | "$0" %s' % (case[1], case[0])
                trace = os.path.join(i.root, "trace") if tracing else None
                if trace:
                    script = ('printf "%s" | strace -qq -o "%s" -e trace=open,openat,creat '
                              'sh -c \'exec "$0" %s\' "$0"' % (case[1], trace, case[0]))
                p = run(i, script)
                self.check_case(i, p, case)
                if trace:
                    with open(trace) as f:
                        lines = f.read().splitlines()
                    # The files of the run: the installation's and the current
                    # directory's (the loader's libraries come and go before).
                    opens = [line for line in lines if line.startswith(("open", "creat"))
                             and re.search(r'"(%s|\.)' % re.escape(i.root), line)]
                    self.assertTrue(opens, lines)
                    self.assertEqual([line for line in opens if re.search(r"\) = [0-2]$", line)], [],
                                     "an open got a standard descriptor")
                if case[5]:
                    self.assertEqual([c[0] for c in utility_calls(i)],
                                     ["-BUILDMSGIDX", "-BUILDFILEIDX"])

    def test_a_closed_standard_file_fails_its_use_and_no_file_takes_its_number(self):
        self.run_cases(shell)

    def test_the_same_where_dev_null_cannot_be_opened(self):
        self.run_cases(lambda i, script: without_dev_null(self, i, script))

    def test_with_no_descriptor_left_to_hold_a_closed_output_nothing_is_converted(self):
        if sanitized():
            self.skipTest("the AddressSanitizer run-time needs descriptors of its own before the program starts")
        i = Installation(self)
        def three_descriptors_and_output_closed():
            resource.setrlimit(resource.RLIMIT_NOFILE, (3, 3))
            os.close(1)

        p = subprocess.run([PROGRAM], stdin=subprocess.DEVNULL, capture_output=True, cwd=i.work,
                           env=i.env(), timeout=30, preexec_fn=three_descriptors_and_output_closed)
        self.assertEqual(p.returncode, 1, p.stderr)
        self.assertEqual(p.stderr, b"tvxconv: standard output is closed and no descriptor is left "
                                   b"to hold its place (Too many open files); nothing is converted\n")
        self.assertEqual({n: i.read(n) for n in i.files}, i.before)


class OutputNobodyReads(unittest.TestCase):
    def test_help_and_version_into_a_pipe_nobody_reads_end_with_1_and_their_line(self):
        for word in ("--help", "--version"):
            i = Installation(self)
            # The reader has gone before the text is written.
            p = shell(i, '{ sleep 0.3; "$0" %s; echo "status $?" >&2; } | true' % word)
            self.assertEqual(p.stderr, b"tvxconv: standard output: Broken pipe\nstatus 1\n", word)


class TheLog(unittest.TestCase):
    def test_only_the_ctrl_z_bytes_that_end_the_log_are_cut(self):
        # (the log before a failing run, what stays of it in front of the new entry)
        head = b"Tolvex Errors Log\r\n \r\nold\r\n"
        cases = [
            (head + b"\x1a", head),
            (head + b"\x1a\x1a\x1a", head),
            # A Linux program appended after the DOS end mark: it is kept.
            (head + b"\x1aappended later\n", head + b"\x1aappended later\n"),
            (head + b"\x1a\x1a junk\x1a", head + b"\x1a\x1a junk"),
            # An earlier Ctrl-Z near the end does not keep the one that ends it.
            (head + b"text\x1amore\x1a", head + b"text\x1amore"),
        ]
        for before, kept in cases:
            with self.subTest(before=before):
                i = Installation(self)
                os.unlink(i.path("MESSAGES.TVX"))  # failure 2 at its open, reported to the log
                i.write("errors.log", before)
                out, rc = i.run(b"YYY")
                self.assertEqual(rc, 2, out)
                self.assertRegex(i.read("errors.log"), b"^" + re.escape(kept)
                                 + rb"File not found@[0-9A-F]{4}:[0-9A-F]{4} on [^\r\n]*\r\n$")


    def test_a_log_that_cannot_be_written_names_the_log_writer_in_its_runtime_error(self):
        # The handler's own failure: the platform line's segment and offset
        # together are the place in the program, where the log is written.
        i = Installation(self)
        os.unlink(i.path("MESSAGES.TVX"))
        i.write("ERRORS.LOG", b"Tolvex Errors Log\r\n \r\nold\r\n")
        os.chmod(i.path("ERRORS.LOG"), 0o444)
        out, rc = i.run(b"YYY")
        self.assertEqual(rc, 5)
        m = re.search(rb"Runtime error 005 at ([0-9A-F]{4}):([0-9A-F]{4})\.\r\n$", out)
        self.assertIsNotNone(m, out)
        if shutil.which("addr2line") is None:
            self.skipTest("addr2line is not installed: the address was not looked up")
        at = (int(m.group(1), 16) << 16 | int(m.group(2), 16)) - 1  # into the call
        where = subprocess.run(["addr2line", "-e", PROGRAM, hex(at)], capture_output=True,
                               text=True, timeout=30).stdout
        self.assertIn("errors/errors.cc:", where)


class ProcessOne(unittest.TestCase):
    """As the first process of a container: a signal without a handler does
    nothing to process 1, so the run cannot end by re-raising it."""

    def test_an_ending_signal_ends_process_1_with_128_plus_the_signal(self):
        probe = subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", "true"],
                               capture_output=True, timeout=30) if shutil.which("unshare") else None
        if probe is None or probe.returncode != 0:
            self.skipTest("no process namespace can be made here: "
                          + (probe.stderr.decode(errors="replace") if probe else "no unshare"))
        for sig in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                i = Installation(self)
                proc = subprocess.Popen(
                    ["unshare", "--pid", "--fork", "--mount-proc", "--kill-child", PROGRAM],
                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    cwd=i.work, env=i.env())
                self.addCleanup(proc.kill)
                self.addCleanup(proc.wait)
                read_until(proc.stdout.fileno(), CONVERT)
                with open("/proc/%d/task/%d/children" % (proc.pid, proc.pid)) as f:
                    run = int(f.read().split()[0])  # process 1 inside
                os.kill(run, sig)
                try:
                    proc.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    self.fail("process 1 ran on after %s" % sig.name)
                self.assertEqual(proc.returncode, 128 + sig)
                self.assertEqual({n: i.read(n) for n in i.files}, i.before)

OTHER_USER = 4242  # a user id that owns nothing else here


class LinksOutOfTheInstallation(unittest.TestCase):
    """As root, on an installation another user can write: a link is followed
    only when owned by root or by the owner of what it leads to."""

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("links and files of another owner need root to make (chown -h)")

    def plant(self, i, name, target_owner, link_owner):
        """Puts NAME's bytes (a log of one entry ended by Ctrl-Z where it has
        none) outside the installation, owned by TARGET_OWNER, with NAME a link
        to it owned by LINK_OWNER; gives the outside file's path."""
        outside = os.path.join(i.root, "outside-" + name)
        data = i.read(name) if os.path.exists(i.path(name)) else b"Tolvex Errors Log\r\n \r\nold\r\n\x1a"
        with open(outside, "wb") as f:
            f.write(data)
        os.chown(outside, target_owner, -1)
        link = os.path.join(i.sys, name)
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(outside, link)
        os.chown(link, link_owner, -1, follow_symlinks=False)
        return outside

    def test_a_link_of_another_user_is_failure_5_and_what_it_leads_to_is_unchanged(self):
        # (name, the run's options, exit status, what the console tells)
        cases = [
            ("MESSAGES.TVX", [], 2, b"\xfe File access denied@"),
            ("errors.log", [], 5, b"Runtime error 005 at"),
            ("MESSAGES.TVX", ["--backup", "BACKUP"], 1,
             b" failed (code 5); nothing is converted\r\n"),
        ]
        for name, args, status, told in cases:
            with self.subTest(name=name, args=args):
                i = Installation(self)
                args = [os.path.join(i.root, a) if a == "BACKUP" else a for a in args]
                if name == "errors.log":
                    os.unlink(i.path("MESSAGES.TVX"))  # a failing run, which reports to the log
                outside = self.plant(i, name, target_owner=0, link_owner=OTHER_USER)
                with open(outside, "rb") as f:
                    before = f.read()
                out, rc = i.run(b"YYY", args=args, err=None)
                self.assertEqual(rc, status, out)
                self.assertIn(told, out)
                with open(outside, "rb") as f:
                    self.assertEqual(f.read(), before, name)
                self.assertEqual(os.lstat(os.path.join(i.sys, name)).st_uid, OTHER_USER)
                self.assertTrue(os.path.islink(os.path.join(i.sys, name)))
                if status == 2:
                    self.assertIn(b"File access denied@", i.read("errors.log"))
                if args:
                    self.assertFalse(os.path.exists(args[1]), "the backup left copies")

    def test_a_copy_linked_by_another_user_is_not_restored(self):
        # The copy's bytes are right, so only the link's owner can refuse it:
        # a link of another user in the backup directory is not followed.
        for owner in (0, OTHER_USER):
            with self.subTest(target_owner=owner):
                i = Installation(self)
                backup = os.path.join(i.root, "backup")
                out, rc = i.run(b"YYY", args=["--backup", backup])
                self.assertEqual(rc, 0, out)
                copy = os.path.join(backup, "MESSAGES.TVX")
                outside = os.path.join(i.root, "outside")
                os.rename(copy, outside)
                os.chown(outside, owner, -1)
                os.symlink(outside, copy)
                os.chown(copy, OTHER_USER, -1, follow_symlinks=False)
                out, rc = i.run(b"Y", args=["--restore", backup], err=None)
                self.assertEqual(rc, 1, out)
                messages = i.read("MESSAGES.TVX")
                self.assertIn(b"\xfe Restore refused: the copy " + copy.encode()
                              + b" cannot be read (code 5); nothing is changed\r\n", out)
                self.assertEqual(messages, inst.converted(i.before["MESSAGES.TVX"], 272, 219))

    def test_a_link_of_the_owner_of_what_it_leads_to_is_followed(self):
        # The board's account moved its data to another disk with a link of its own.
        i = Installation(self)
        outside = self.plant(i, "MESSAGES.TVX", target_owner=OTHER_USER, link_owner=OTHER_USER)
        out, rc = i.run(b"YYY")
        self.assertEqual((rc, out), (0, FULL_RUN))
        with open(outside, "rb") as f:
            self.assertEqual(f.read(), inst.converted(i.before["MESSAGES.TVX"], 272, 219))
        # And a failing run's report goes to that user's log through that user's link.
        os.unlink(os.path.join(i.sys, "MESSAGES.TVX"))
        log = self.plant(i, "errors.log", target_owner=OTHER_USER, link_owner=OTHER_USER)
        out, rc = i.run(b"YYY")
        self.assertEqual(rc, 2, out)
        with open(log, "rb") as f:
            entries = f.read()
        self.assertRegex(entries, rb"^Tolvex Errors Log\r\n \r\nold\r\nFile not found@[0-9A-F]{4}:[0-9A-F]{4} on ")


class MemoryRunsOut(unittest.TestCase):
    def test_every_address_space_limit_ends_in_a_report_never_an_abort(self):
        if sanitized():
            self.skipTest("the AddressSanitizer build reserves more address space than any limit leaves")
        # From the smallest limit the program's libraries load under to one the
        # whole run fits in, each limit in 256 KiB steps: a run that cannot get
        # its memory is failure 8 with its report, never a signal.
        reported = 0
        for kib in range(4096, 64 * 1024, 256):
            i = Installation(self)
            i.write("BPERROR.TVX", inst.catalogue({**inst.CATALOGUE, 8: b"Not enough memory"}))
            backup = os.path.join(i.root, "backup")
            p = shell(i, 'ulimit -v %d && printf YYY | "$0" --backup "%s"' % (kib, backup))
            if p.returncode == 127 and b"error while loading shared libraries" in p.stderr:
                i.remove()
                continue
            if p.returncode == 1 and b"SHA-256 sums, cannot be loaded" in p.stdout:
                # libcrypto is mapped at the backup's start, not the program's:
                # a limit that leaves no room for it refuses the backup.
                self.assertTrue(p.stdout.endswith(b"; nothing is converted\r\n"), kib)
                for name in ("MESSAGES.TVX", "FILES.TVX"):
                    self.assertEqual(i.read(name), i.before[name], kib)
                self.assertFalse(os.path.exists(backup), kib)
                i.remove()
                continue
            self.assertIn(p.returncode, (0, 2, 8), (kib, p.stdout, p.stderr))
            if p.returncode == 8:  # not even the memory for a report at start
                self.assertRegex(p.stdout, b"^" + RUNTIME_ERROR % 8 + b"$", kib)
                for name in ("MESSAGES.TVX", "FILES.TVX"):
                    self.assertEqual(i.read(name), i.before[name], kib)
                self.assertFalse(os.path.exists(backup), kib)
                i.remove()
                continue
            if p.returncode == 0:
                self.assertTrue(p.stdout.endswith(b"Conversion Completed OK\r\n"), kib)
                break
            reported += 1
            self.assertRegex(p.stdout, rb"\xfe Not enough memory@[0-9A-F]{4}:[0-9A-F]{4}\r\n"
                                       rb"\xfe Consult \"Errors.log\"", kib)
            self.assertIn(b"Not enough memory@", i.read("errors.log"), kib)
            # A backup cut short is taken away; a finished one stays, whole.
            if os.path.exists(backup):
                self.assertEqual(sorted(os.listdir(backup)),
                                 ["FILES.TVX", "MESSAGES.TVX", "SHA256SUMS"], kib)
            i.remove()
        else:
            self.fail("no limit up to 64 MiB let the run complete")
        self.assertGreater(reported, 0, "no limit made an allocation fail")


if __name__ == "__main__":
    unittest.main()
