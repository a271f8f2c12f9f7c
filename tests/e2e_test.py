"""End-to-end runs of the built tvxconv on installations made in temporary
directories, through a pipe and through a pseudo-terminal."""

import fcntl
import os
import random
import re
import resource
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import installation as inst  # noqa: E402
from e2e_support import (BANNER, COMPLETED, CONVERT, FILES_Q, FULL_RUN, MESSAGES_Q,  # noqa: E402
                         NOT_REBUILT, PROGRAM, TESTS_DOS, Installation, answered, echo_is_on, fill_pipe, hold_lock,
                         log_entry_pattern, make_odd_entry, make_socket, need_strace, not_here,
                         read_until, rebuilt, heading, state_of)


class ConsoleAndStartUp(unittest.TestCase):
    def test_help_and_version_touch_no_file(self):
        i = Installation(self)
        for word in ("--help", "--version"):
            out, rc = i.run(args=[word], TVX="/nonexistent")
            self.assertEqual(rc, 0)
            self.assertIn(b"tvxconv", out)
        self.assertEqual({n: i.read(n) for n in i.files}, i.before)
        self.assertEqual(sorted(os.listdir(i.sys)), sorted(os.path.basename(p) for p in i.files.values()))

    def test_help_and_version_act_wherever_they_stand(self):
        i = Installation(self)
        help_text = subprocess.run([PROGRAM, "--help"], capture_output=True, timeout=30).stdout
        for args, text in ((["-N1", "--help"], help_text), (["--check", "--version"], b"tvxconv 1.0.0\n"),
                           (["--frobnicate", "--help"], help_text), (["--backup", "--help"], help_text)):
            p = subprocess.run([PROGRAM] + args, capture_output=True, cwd=i.work, env=i.env(), timeout=30)
            self.assertEqual((p.returncode, p.stderr), (0, b""), args)
            self.assertTrue(p.stdout.startswith(text), args)
        self.assertFalse(os.path.exists(i.path("errors.log")))

    def test_help_and_version_that_cannot_be_written_end_with_1(self):
        for word in ("--help", "--version"):
            with open("/dev/full", "wb") as full:
                p = subprocess.run([PROGRAM, word], stdout=full, stderr=subprocess.PIPE, timeout=30)
            self.assertEqual(p.returncode, 1, word)
            self.assertEqual(p.stderr, b"tvxconv: standard output: No space left on device\n")

    def test_utf8_locale_shows_the_box_and_host_line_ends(self):
        i = Installation(self)
        out, rc = i.run(b"N", LC_ALL=None, LANG="C.UTF-8")
        self.assertEqual(rc, 0)
        self.assertTrue(out.startswith("■ Tolvex 1.20 to 1.48g0 Conversion\n\n".encode()))
        self.assertNotIn(b"\r", out)
        out, rc = i.run(b"N", LC_ALL="C", LANG="C.UTF-8")
        self.assertTrue(out.startswith(BANNER))

    def test_closed_or_failing_standard_files_end_with_a_code(self):
        i = Installation(self)
        p = subprocess.run([PROGRAM], stdin=subprocess.DEVNULL, capture_output=True,
                           cwd=i.work, env=i.env(), timeout=30)
        self.assertEqual((p.returncode, p.stderr), (2, b""))  # end of input at the prompt: failure 100
        self.assertIn(b"Disk read error@", i.read("errors.log"))
        p = subprocess.run(["sh", "-c", '"$0" <&-', PROGRAM], capture_output=True, cwd=i.work,
                           env=i.env(), timeout=30)
        self.assertEqual((p.returncode, p.stderr), (2, b""))
        p = subprocess.run(["sh", "-c", 'printf YYY | "$0" >&-', PROGRAM], capture_output=True,
                           cwd=i.work, env=i.env(), timeout=30)
        self.assertEqual(p.returncode, 101)  # as a pipe whose reader has gone
        self.assertRegex(p.stderr, rb"^Runtime error 101 at [0-9A-F]{4}:[0-9A-F]{4}\.\r\n$")
        with open("/dev/full", "wb") as full:
            p = subprocess.run([PROGRAM], input=b"YYY", stdout=full, cwd=i.work, env=i.env(),
                               timeout=30)
        self.assertEqual(p.returncode, 101)
        # A pipe that nobody reads any more: a failed write, not the end by SIGPIPE.
        r, w = os.pipe()
        os.close(r)
        p = subprocess.run([PROGRAM], input=b"YYY", stdout=w, cwd=i.work, env=i.env(), timeout=30)
        os.close(w)
        self.assertEqual(p.returncode, 101)
        self.assertEqual(i.read("MESSAGES.TVX"), i.before["MESSAGES.TVX"])

    def test_standard_files_the_parent_left_non_blocking_are_waited_on(self):
        i = Installation(self)
        # Input: the answers come a moment after the program asks.
        r, w = os.pipe()
        os.set_blocking(r, False)
        proc = subprocess.Popen([PROGRAM], stdin=r, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, cwd=i.work, env=i.env())
        os.close(r)
        time.sleep(0.3)
        os.write(w, b"YYY")
        os.close(w)
        out, err = proc.communicate(timeout=30)
        self.assertEqual((out, err, proc.returncode), (FULL_RUN, b"", 0))
        # Output: full when the program starts, read a moment later.
        i = Installation(self)
        r, w = os.pipe()
        filled = fill_pipe(w)
        proc = subprocess.Popen([PROGRAM], stdin=subprocess.PIPE, stdout=w,
                                stderr=subprocess.PIPE, cwd=i.work, env=i.env())
        os.close(w)
        proc.stdin.write(b"YYY")
        proc.stdin.close()
        time.sleep(0.3)
        out = read_until(r)
        os.close(r)
        self.assertEqual(proc.wait(timeout=30), 0)
        self.assertEqual(proc.stderr.read(), b"")
        proc.stderr.close()
        self.assertEqual(out[filled:], FULL_RUN)

    def test_odd_task_values_and_long_words_never_crash(self):
        i = Installation(self)
        for task in ("\x01\x7f\xff", " " * 300, "$" + "F" * 5000, "-" * 10):
            out, rc = i.run(b"N", TASK=task.encode("latin-1"))
            self.assertEqual(rc, 0, task[:10])
        out, rc = i.run(b"N", args=["x" * 100000, "-N" + "9" * 5000])
        self.assertEqual(rc, 0)

    def test_tvx_that_names_a_file_or_nothing(self):
        i = Installation(self)
        out, rc = i.run(b"", TVX=i.path("CONFIG.TVX"))
        self.assertEqual((out, rc), (b"\xfe System Path Invalid.\r\n"
                                     b"\xfe Please Change TVX Environment Variable.\r\n", 1))
        out, rc = i.run(b"N", TVX="", cwd=i.sys)
        self.assertEqual((out, rc), (BANNER + answered(CONVERT, b"N"), 0))


class ConversionRun(unittest.TestCase):
    def assertConverted(self, i, messages=True, files=True):
        m = inst.converted(i.before["MESSAGES.TVX"], 272, 219) if messages else i.before["MESSAGES.TVX"]
        f = inst.converted(i.before["FILES.TVX"], 128, 34) if files else i.before["FILES.TVX"]
        self.assertTrue(i.read("MESSAGES.TVX") == m, "MESSAGES.TVX")
        self.assertTrue(i.read("FILES.TVX") == f, "FILES.TVX")

    def test_lower_case_answers_through_a_pipe(self):
        i = Installation(self, messages=300, files=200)
        out, rc = i.run(b"yyy")
        self.assertEqual(out, FULL_RUN)
        self.assertEqual(rc, 0)
        self.assertConverted(i)
        self.assertEqual(i.utility_calls(), ["-BUILDMSGIDX", "-BUILDFILEIDX"])
        self.assertFalse(os.path.exists(i.path("errors.log")))

    def test_no_index_utility_converts_and_ends_with_code_3(self):
        i = Installation(self)
        os.unlink(os.path.join(i.work, "TVXUTIL.EXE"))
        out, rc = i.run(b"YYY", err=not_here(i))
        self.assertEqual((out, rc), (FULL_RUN[:-len(COMPLETED)] + NOT_REBUILT, 3))
        self.assertConverted(i)

    def test_an_index_utility_that_cannot_run_or_fails_ends_with_code_3(self):
        def each(what):
            return b"".join(b"tvxconv: TVXUTIL.EXE " + tail + b" " + what
                            + b"; the index must be rebuilt before the board goes on line\n"
                            for tail in (b"-BUILDMSGIDX", b"-BUILDFILEIDX"))

        cases = [  # what TVXUTIL.EXE is, its mode, what standard error says
            ("dir", None, None),  # no program: standard error says so
            ("#!/bin/sh\nexit 1\n", 0o755, each(b"ended with exit status 1")),
            ("#!/bin/sh\nkill -KILL $$\n", 0o755, each(b"did not complete: it was killed by signal 9")),
            ("#!/bin/sh\n", 0o644, each(b"was not run: it could not be started (Permission denied)")),
        ]
        for body, mode, err in cases:
            i = Installation(self)
            os.unlink(i.tool)
            if body == "dir":
                os.mkdir(i.tool)
            else:
                inst.write(i.tool, body.encode(), mode)
            self.assertEqual(i.run(b"YNN", err=not_here(i) if err is None else err),
                             (BANNER + answered(CONVERT, b"Y") + answered(MESSAGES_Q, b"N")
                              + answered(FILES_Q, b"N") + NOT_REBUILT, 3), body)

    def test_a_host_utility_that_fails_in_one_run_only_ends_with_code_3(self):
        for failing in ("-BUILDMSGIDX", "-BUILDFILEIDX"):
            i = Installation(self, utility='#!/bin/sh\n[ "$1" != ' + failing + ' ]\n')
            out, rc = i.run(b"YNN", err=b"tvxconv: TVXUTIL.EXE " + failing.encode() + b" ended with "
                            b"exit status 1; the index must be rebuilt before the board goes on line\n")
            self.assertEqual((out, rc), (BANNER + answered(CONVERT, b"Y") + answered(MESSAGES_Q, b"N")
                                         + answered(FILES_Q, b"N") + NOT_REBUILT, 3), failing)

    def test_the_index_utility_is_taken_from_the_current_directory_in_any_case(self):
        i = Installation(self)
        os.rename(os.path.join(i.work, "TVXUTIL.EXE"), os.path.join(i.work, "tvxutil.exe"))
        shutil.copy(os.path.join(i.work, "tvxutil.exe"), os.path.join(i.sys, "TVXUTIL.EXE"))
        os.unlink(os.path.join(i.work, "tvxutil.exe"))
        i.run(b"YNN", err=not_here(i, in_installation=True))
        self.assertEqual(i.utility_calls(), [])  # not looked for in the installation

    def test_a_missing_messages_file_is_failure_2_before_the_files_question(self):
        i = Installation(self)
        os.unlink(i.path("MESSAGES.TVX"))
        out, rc = i.run(b"YYY")
        self.assertEqual(rc, 2)
        self.assertNotIn(b"Update Files.Tvx", out)
        prog = os.path.realpath(PROGRAM).encode()
        self.assertRegex(out, re.escape(BANNER + answered(CONVERT, b"Y") + answered(MESSAGES_Q, b"Y")
                                        + b"\xfe Updating Messages.Tvx\r\n\r\n\xfe Abnormal " + prog
                                        + b" Termination\r\n\xfe File not found@")
                         + rb"[0-9A-F]{4}:[0-9A-F]{4}\r\n"
                         + re.escape(b"\xfe Consult \"Errors.log\" for reporting these errors\r\n"
                                     b"\xfe Abnormal Critical Error : Exiting at Errorlevel 2\r\n") + b"$")
        self.assertEqual(i.utility_calls(), [])
        before = time.localtime()
        log = i.read("errors.log")
        self.assertTrue(log.startswith(b"Tolvex Errors Log\r\n \r\n"))
        m = log_entry_pattern(b"File not found").match(log[len(b"Tolvex Errors Log\r\n \r\n"):])
        self.assertIsNotNone(m, log)
        day, mon, year = int(m.group(1)), m.group(2).decode(), int(m.group(3))
        self.assertEqual((day, mon, year), (before.tm_mday, time.strftime("%b", before), before.tm_year))
        stamp = int(m.group(4)) * 3600 + int(m.group(5)) * 60 + int(m.group(6))
        now = before.tm_hour * 3600 + before.tm_min * 60 + before.tm_sec
        self.assertLessEqual(abs(now - stamp), 5)
        self.assertEqual(m.group(7), b"1.20")

    def test_record_files_that_are_not_regular_files(self):
        for kind in ("dir", "fifo", "device", "dangling", "empty", "socket"):
            i = Installation(self)
            os.unlink(i.path("MESSAGES.TVX"))
            if kind == "dir":
                os.mkdir(i.path("MESSAGES.TVX"))
            elif kind == "fifo":
                os.mkfifo(i.path("MESSAGES.TVX"))
            elif kind == "device":
                os.symlink("/dev/zero", i.path("MESSAGES.TVX"))
            elif kind == "dangling":
                os.symlink("nowhere", i.path("MESSAGES.TVX"))
            elif kind == "socket":
                make_socket(i.path("MESSAGES.TVX"))
            else:
                i.write("MESSAGES.TVX", b"")
            out, rc = i.run(b"YYN")
            self.assertEqual(rc, {"dangling": 2, "empty": 0}.get(kind, 2), kind)
            if kind in ("dir", "fifo", "device", "socket"):
                self.assertIn(b"File access denied@", out, kind)

    def test_a_second_run_meanwhile_is_refused_and_changes_nothing(self):
        i = Installation(self, messages=3000, files=500)
        first = subprocess.Popen([PROGRAM], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, cwd=i.work, env=i.env())
        self.addCleanup(first.kill)
        out = read_until(first.stdout.fileno(), CONVERT)  # held at its first question
        refusal = (b"\xfe Another conversion of " + i.sys.encode() + b"/ is under way, by process %d "
                   b"(tvxconv); this run changes nothing.\r\n" % first.pid)
        for answers in (b"YYY", b"NNN"):
            self.assertEqual(i.run(answers), (refusal, 1))
        check, rc = i.run(args=["--check"], timeout=10)
        self.assertEqual(rc, 1)
        self.assertIn(b"FAIL  another conversion of this installation is under way, by process %d "
                      b"(tvxconv)" % first.pid, check)
        self.assertEqual({n: i.read(n) for n in i.files}, i.before)
        self.assertFalse(os.path.exists(i.path("errors.log")))
        self.assertEqual(i.utility_calls(), [])
        rest, err = first.communicate(b"YYY", timeout=60)
        self.assertEqual((out + rest, err, first.returncode), (FULL_RUN, b"", 0))
        self.assertConverted(i)  # once
        self.assertEqual(i.utility_calls(), ["-BUILDMSGIDX", "-BUILDFILEIDX"])

    def test_the_index_utility_does_not_inherit_the_installation_lock(self):
        i = Installation(self)
        tool = os.path.join(i.work, "TVXUTIL.EXE")
        with open(tool, "w") as f:
            # The shell closes its pipe's ends while ls lists them: ls may
            # then miss one, which is no descriptor of interest.
            f.write("#!/bin/sh\nls -l /proc/$$/fd 2>/dev/null | grep -c '" + i.sys + "$' >> '"
                    + i.calls + "'\ntrue\n")
        os.chmod(tool, 0o755)
        self.assertEqual(i.run(b"YNN")[1], 0)
        self.assertEqual(i.utility_calls(), ["0", "0"])

    def test_records_beyond_4_gib_are_converted_at_their_own_place(self):
        # A sparse MESSAGES.TVX whose last records lie beyond 2^32 bytes. The
        # pass writes its holes back, so it runs on tmpfs, in memory, one
        # such run at a time on the machine.
        shm = "/dev/shm"
        if not os.path.isdir(shm):
            self.skipTest("no tmpfs at /dev/shm for a file beyond 4 GiB")
        turn = os.open(shm, os.O_RDONLY | os.O_DIRECTORY)
        self.addCleanup(os.close, turn)
        fcntl.flock(turn, fcntl.LOCK_EX)
        if shutil.disk_usage(shm).free < 6 << 30:
            self.skipTest("less than 6 GiB free at /dev/shm for a file beyond 4 GiB")
        i = Installation(self, parent=shm)
        head = i.before["MESSAGES.TVX"]
        first = (1 << 32) // 272 + 1  # wholly beyond 4 GiB
        tail = inst.records(3, 272, 219, random.Random(5))
        with open(i.path("MESSAGES.TVX"), "r+b") as f:
            f.seek(first * 272)
            f.write(tail)
        out, rc = i.run(b"YYY", timeout=300)
        self.assertEqual((out, rc), (FULL_RUN, 0))
        with open(i.path("MESSAGES.TVX"), "rb") as f:
            self.assertEqual(os.fstat(f.fileno()).st_size, (first + 3) * 272)
            # Converted once each: a cut position would have met the first
            # records a second time.
            self.assertEqual(f.read(len(head)), inst.converted(head, 272, 219))
            f.seek(first * 272)
            self.assertEqual(f.read(), inst.converted(tail, 272, 219))

    def test_an_injected_write_error_leaves_a_converted_prefix(self):
        need_strace(self)
        i = Installation(self, messages=9000)
        out, rc = i.run(b"YYY", prefix=["strace", "-f", "-o", "/dev/null", "-P", i.path("MESSAGES.TVX"),
                                        "-e", "inject=pwrite64:error=EIO:when=2+"])
        self.assertEqual(rc, 2, out)
        self.assertIn(b"\xfe Hardware failure@", out)
        after = i.read("MESSAGES.TVX")
        before = i.before["MESSAGES.TVX"]
        full = inst.converted(before, 272, 219)
        k = 0
        while k < 9000 and after[k * 272:(k + 1) * 272] == full[k * 272:(k + 1) * 272]:
            k += 1
        # The first write went through, every later one failed: a converted
        # prefix, then the rest as it was.
        self.assertTrue(0 < k < 9000)
        self.assertTrue(after[k * 272:] == before[k * 272:])
        self.assertIn(b"Hardware failure@", i.read("errors.log"))
        check, rc = i.run(args=["--check"])
        self.assertEqual(rc, 1)
        self.assertIn(b"WARN  MESSAGES.TVX: converted up to record %d, not from record %d on" % (k - 1, k),
                      check)

    def test_an_injected_read_error_is_failure_162(self):
        need_strace(self)
        i = Installation(self)
        out, rc = i.run(b"YYY", prefix=["strace", "-f", "-o", "/dev/null", "-P", i.path("MESSAGES.TVX"),
                                        "-e", "inject=pread64:error=EIO:when=1+"])
        self.assertEqual(rc, 2, out)
        self.assertIn(b"\xfe Hardware failure@", out)
        self.assertConverted(i, messages=False, files=False)

    def test_too_many_open_files_is_reported_with_errorlevel_1(self):
        import resource
        i = Installation(self)
        i.write("errors.log", b"keep")
        proc = subprocess.Popen([PROGRAM], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, cwd=i.work, env=i.env())
        self.addCleanup(proc.kill)
        proc.stdin.write(b"Y")
        proc.stdin.flush()
        out = read_until(proc.stdout.fileno(), MESSAGES_Q)
        # No descriptor left beyond the three standard files once the run is under way.
        resource.prlimit(proc.pid, resource.RLIMIT_NOFILE, (3, 3))
        rest, err = proc.communicate(b"YY", timeout=30)
        self.assertEqual(err, b"")
        self.assertEqual(out + rest, BANNER + answered(CONVERT, b"Y") + answered(MESSAGES_Q, b"Y")
                         + b"\xfe Updating Messages.Tvx\r\n"
                         b"\r\n\xfe Too many files open\r\n"
                         b"\xfe Suggested Action : Make your FILES= bigger in CONFIG.SYS\r\n"
                         b"\xfe Exiting at Errorlevel 1\r\n")
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(i.read("errors.log"), b"keep")

    def test_a_read_only_log_is_the_handlers_own_failure_and_stays_unchanged(self):
        i = Installation(self)
        os.unlink(i.path("MESSAGES.TVX"))
        i.write("ERRORS.LOG", b"Tolvex Errors Log\r\n \r\nold\r\n")
        os.chmod(i.path("ERRORS.LOG"), 0o444)
        out, rc = i.run(b"YYY")
        self.assertEqual(rc, 5)
        self.assertRegex(out, rb"Exiting at Errorlevel 2\r\nRuntime error 005 at [0-9A-F]{4}:[0-9A-F]{4}\.\r\n$")
        self.assertEqual(i.read("ERRORS.LOG"), b"Tolvex Errors Log\r\n \r\nold\r\n")
        m = re.search(rb"Runtime error 005 at ([0-9A-F]{4}):([0-9A-F]{4})\.\r\n$", out)
        # In a UTF-8 locale the platform's line ends as every console line does.
        out, rc = i.run(b"YYY", LC_ALL=None, LANG="C.UTF-8")
        self.assertEqual(rc, 5)
        self.assertRegex(out, rb"Exiting at Errorlevel 2\nRuntime error 005 at [0-9A-F]{4}:[0-9A-F]{4}\.\n$")
        # The platform line's segment and offset together are the place in
        # the program where the log is written.
        if shutil.which("addr2line") is None:
            self.skipTest("addr2line is not installed: the address was not looked up")
        at = (int(m.group(1), 16) << 16 | int(m.group(2), 16)) - 1  # into the call
        where = subprocess.run(["addr2line", "-e", PROGRAM, hex(at)], capture_output=True,
                               text=True, timeout=30).stdout
        self.assertIn("errors/errors.cc:", where)

    def test_a_write_beyond_the_file_size_limit_is_failure_101_with_its_report(self):
        i = Installation(self, messages=7711)  # just over 2 MiB, twice the limit
        out, rc = i.run(b"YYY", prefix=["bash", "-c", 'ulimit -f 1024; exec "$0"'])
        self.assertEqual(rc, 2)
        self.assertIn(b"\xfe Disk write error@", out)
        self.assertIn(b"Disk write error@", i.read("errors.log"))
        after = i.read("MESSAGES.TVX")
        before = i.before["MESSAGES.TVX"]
        full = inst.converted(before, 272, 219)
        k = 0
        while after[k * 272:(k + 1) * 272] == full[k * 272:(k + 1) * 272] != before[k * 272:(k + 1) * 272]:
            k += 1
        self.assertGreater(k, 0)
        self.assertLessEqual(k * 272, 1024 * 1024)
        self.assertTrue(after[k * 272:] == before[k * 272:])

    def test_an_errors_log_that_is_no_regular_file_is_failure_5_and_left_as_it_is(self):
        for kind in ("dir", "fifo", "dangling", "socket"):
            i = Installation(self)
            os.unlink(i.path("MESSAGES.TVX"))
            log = os.path.join(i.sys, "errors.log")
            make_odd_entry(log, kind)
            kind_before = os.lstat(log).st_mode
            out, rc = i.run(b"YYY", timeout=10)
            self.assertEqual(rc, 5, kind)
            self.assertRegex(out, rb"Exiting at Errorlevel 2\r\nRuntime error 005 at [0-9A-F]{4}:[0-9A-F]{4}\.\r\n$")
            self.assertEqual(os.lstat(log).st_mode, kind_before, kind)
            self.assertFalse(os.path.lexists(log + ".target"), kind)

    def test_a_fault_address_names_a_line_of_the_program(self):
        # A failed open (a checked code) and the trailing partial record (a
        # failure the pass raises itself) both name the pass, not its caller;
        # a key read that fails names the prompt.
        cases = [  # what fails, how it is made, the answers, the source file named
            ("missing file", lambda i: os.unlink(i.path("MESSAGES.TVX")), b"YYY", "patch.cc"),
            ("partial record", lambda i: i.write("MESSAGES.TVX", i.read("MESSAGES.TVX") + b"x"),
             b"YYY", "patch.cc"),
            ("key read", lambda i: None, b"Y", "conversion.cc"),
        ]
        for label, prepare, answers, source in cases:
            i = Installation(self)
            prepare(i)
            out, rc = i.run(answers)
            self.assertEqual(rc, 2, label)
            m = re.search(rb"@([0-9A-F]{4}):([0-9A-F]{4})\r\n", out)
            self.assertIsNotNone(m, label)
            self.assertNotEqual(m.group(0), b"@0000:0000\r\n", label)
            if shutil.which("addr2line") is None:
                self.skipTest("addr2line is not installed: the address was not looked up")
            where = subprocess.run(["addr2line", "-e", PROGRAM,
                                    hex(int(m.group(1) + m.group(2), 16) - 1)],
                                   capture_output=True, text=True, timeout=30).stdout
            self.assertIn(source, where, label)


class AtATerminal(unittest.TestCase):
    def test_the_fifteen_lines_at_a_terminal_with_echo_off_and_restored(self):
        i = Installation(self)
        out, rc, echo_during, echo_after = i.run_pty(
            [(CONVERT, b"y"), (MESSAGES_Q, b"Y"), (FILES_Q, b"y")])
        self.assertEqual(rc, 0)
        self.assertEqual(out, FULL_RUN)
        self.assertEqual(echo_during[1:], [False, False])
        self.assertTrue(echo_after)

    def test_the_index_utility_gets_the_terminal_as_it_was_found(self):
        i = Installation(self)
        tool = os.path.join(i.work, "TVXUTIL.EXE")
        with open(tool, "w") as f:
            f.write("#!/bin/sh\nstty -a | grep -o -- ' -\\?echo ' | head -1 >> '" + i.calls + "'\n")
        os.chmod(tool, 0o755)
        out, rc, _, echo_after = i.run_pty([(CONVERT, b"Y"), (MESSAGES_Q, b"N"), (FILES_Q, b"N")])
        self.assertEqual(rc, 0)
        self.assertEqual(i.utility_calls(), ["echo", "echo"])
        self.assertTrue(echo_after)

    def test_keys_without_a_character_code(self):
        cases = [
            (b"\x1bOP", CONVERT + CONVERT + CONVERT),     # F1: 0 and its scan code
            (b"\x1b[A", CONVERT + CONVERT + CONVERT),     # cursor up
            (b"\x1b[6~", CONVERT + CONVERT + CONVERT),    # page down
            (b"\x03", CONVERT + CONVERT),                 # Ctrl-C is a rejected character
            (b"\x1b", CONVERT + CONVERT),                 # a lone Esc
        ]
        for keys, prompts in cases:
            i = Installation(self)
            copies = len(prompts) // len(CONVERT)
            out, rc, _, echo_after = i.run_pty([(CONVERT, keys), (CONVERT * (copies - 1), b"n")])
            self.assertEqual(out, BANNER + prompts + b"N\r\n\r\n", keys)
            self.assertEqual(rc, 0)
            self.assertTrue(echo_after)

    def test_keys_of_other_terminals_come_from_terminfo(self):
        i = Installation(self)
        out, rc, _, _ = i.run_pty([(CONVERT, b"\x1b[224z"), (CONVERT * 2, b"n")], TERM="sun")
        self.assertEqual((out, rc), (BANNER + CONVERT * 3 + b"N\r\n\r\n", 0))

    def test_shift_f6_answers_yes(self):
        for term, keys in (("xterm", b"\x1b[17;2~"), ("linux", b"\x1b[29~"), ("rxvt", b"\x1b[29~")):
            i = Installation(self)
            out, rc, _, _ = i.run_pty([(CONVERT, keys), (MESSAGES_Q, b"n"), (FILES_Q, b"n")], TERM=term)
            self.assertTrue(out.startswith(BANNER + CONVERT + answered(CONVERT, b"Y")), term)
            self.assertEqual(rc, 0)

    def test_keys_typed_while_a_pass_runs_answer_the_next_question_unechoed(self):
        i = Installation(self, messages=200000)
        out, rc, _, echo_after = i.run_pty([(CONVERT, b"Y"), (b"Y\r\n\r\n", b"YY")])
        self.assertEqual((out, rc), (FULL_RUN, 0))
        self.assertTrue(echo_after)


    def test_a_run_that_ends_before_any_key_leaves_the_terminal_as_it_was(self):
        for args, env, code in ((["--check"], {}, 0), ((), {"TVX": "/nonexistent"}, 1)):
            i = Installation(self)
            out, rc, _, echo_after = i.run_pty([], args=args, **env)
            self.assertEqual(rc, code, args)
            self.assertTrue(echo_after, args)

    def test_a_signal_that_ends_the_run_at_a_prompt_restores_the_terminal(self):
        for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGABRT, signal.SIGUSR1,
                    signal.SIGRTMAX):
            i = Installation(self)
            out, rc, echo_during, echo_after = i.run_pty([(CONVERT, [sig])])
            self.assertEqual(rc, -sig, sig.name)
            self.assertEqual(echo_during, [False], sig.name)  # it came while the terminal was raw
            self.assertTrue(echo_after, sig.name)
            self.assertEqual({n: i.read(n) for n in i.files}, i.before)

    def test_a_signal_the_parent_left_ignored_stays_ignored(self):
        for sig in (signal.SIGHUP, signal.SIGTERM, signal.SIGQUIT, signal.SIGRTMAX):
            i = Installation(self)
            out, rc, echo_during, echo_after = i.run_pty(
                [(CONVERT, [sig, b"Y"]), (MESSAGES_Q, b"Y"), (FILES_Q, b"Y")], ignored=[sig])
            self.assertEqual((out, rc), (FULL_RUN, 0), sig.name)
            self.assertEqual(echo_during[0], False, sig.name)
            self.assertTrue(echo_after, sig.name)

    def test_a_fault_whose_report_cannot_finish_ends_with_its_code_and_the_terminal_restored(self):
        # The report waits on an output that nobody reads: a second fault ends
        # it at once, and otherwise the time limit does, also when the parent
        # left the limit's signal blocked.
        cases = [  # the fault, a second one, the exit code, what the parent left blocked
            (signal.SIGFPE, signal.SIGSEGV, 200, ()),
            (signal.SIGBUS, None, 216, ()),
            (signal.SIGBUS, None, 216, (signal.SIGALRM,)),
        ]
        for first, second, code, blocked in cases:
            i = Installation(self)
            master, slave = os.openpty()
            r, w = os.pipe()
            filler = os.open("/proc/self/fd/%d" % w, os.O_WRONLY)
            for fd in (filler, r, w, master, slave):
                self.addCleanup(os.close, fd)
            proc = subprocess.Popen([PROGRAM], stdin=slave, stdout=w, stderr=subprocess.DEVNULL,
                                    cwd=i.work, env=i.env(), start_new_session=True,
                                    preexec_fn=lambda b=blocked: signal.pthread_sigmask(
                                        signal.SIG_BLOCK, b))
            self.addCleanup(lambda p=proc: (p.kill(), p.wait()))
            read_until(r, CONVERT)
            self.assertFalse(echo_is_on(slave, wait_for=False))
            fill_pipe(filler)
            proc.send_signal(first)
            if second is not None:
                time.sleep(0.3)
                proc.send_signal(second)
            self.assertEqual(proc.wait(timeout=30), code, (first.name, blocked))
            self.assertTrue(echo_is_on(slave), (first.name, blocked))


class Configuration(unittest.TestCase):
    def run_with_configs(self, configs, node_env=None, args=(), sys_exists=True):
        i = Installation(self)
        os.unlink(i.path("CONFIG.TVX"))
        for where, name, version in configs:
            folder = i.sys if where == "sys" else i.work
            with open(os.path.join(folder, name), "wb") as f:
                f.write(inst.config_record(version))
        os.unlink(i.path("MESSAGES.TVX"))  # the report names the version read
        out, rc = i.run(b"YYY", args=args, TASK=node_env)
        log = i.read("errors.log") if os.path.exists(i.path("errors.log")) else b""
        return out, rc, log

    def test_candidate_order(self):
        own = ("sys", "CONFIG.7", b"own")
        here = ("work", "CONFIG.TVX", b"here")
        shared = ("sys", "CONFIG.TVX", b"shared")
        cases = [
            ([own, here, shared], "7", (), b"own"),
            ([here, shared], "7", (), b"here"),
            ([shared], "7", (), b"shared"),
            ([("sys", "CONFIG.250", b"n250"), shared], "9999", (), b"n250"),
            ([own, shared], None, ["-N7"], b"own"),
            ([own, shared], "3", ["-n7"], b"own"),
            ([("sys", "config.7", b"lower"), shared], "7", (), b"lower"),
            ([("work", "config.tvx", b"herelow"), shared], "7", (), b"herelow"),
        ]
        for configs, task, args, version in cases:
            out, rc, log = self.run_with_configs(configs, task, args)
            self.assertEqual(rc, 2, version)
            self.assertTrue(log.endswith(b" V" + version + b"\r\n"), (version, log))

    def test_missing_configuration_messages(self):
        i = Installation(self)
        os.unlink(i.path("CONFIG.TVX"))
        self.assertEqual(i.run(b"YYY", TASK="7"), (b"\xfe CONFIG.TVX not found\r\n"
                                                   b"\xfe Use CONFIG.EXE to Create it\r\n", 1))
        self.assertEqual(i.run(b"YYY", TVX=i.path("nowhere")),
                         (b"\xfe System Path Invalid.\r\n\xfe Please Change TVX Environment Variable.\r\n", 1))
        os.unlink(i.path("CONSTANT.TVX"))
        with open(i.path("CONFIG.TVX"), "wb") as f:
            f.write(inst.config_record())
        self.assertEqual(i.run(b"YYY"), (b"\xfe CONSTANT.TVX not found\r\n"
                                         b"\xfe Use CONFIG.EXE to Create it\r\n", 1))
        # A configuration here, with an installation directory that does not exist.
        with open(os.path.join(i.work, "CONFIG.TVX"), "wb") as f:
            f.write(inst.config_record())
        self.assertEqual(i.run(b"YYY", TVX=i.path("nowhere")),
                         (b"\xfe CONSTANT.TVX not found\r\n\xfe Use CONFIG.EXE to Create it\r\n", 1))
        self.assertFalse(os.path.exists(i.path("errors.log")))

    def test_short_records_are_reported_by_the_checked_read(self):
        for name, size, length in (("CONSTANT.TVX", 1000, 1609), ("CONFIG.TVX", 6143, 6144)):
            i = Installation(self)
            i.write(name, bytes(size))
            out, rc = i.run(b"YYY")
            self.assertEqual(rc, 2)
            full = i.path(name).encode()
            self.assertEqual(out, b"\r\nDisk read error Reading " + full + b"\r\n")
            self.assertEqual(i.read("ERRORS.LOG"),
                             b"Disk read error Reading " + full + b"\r\n   Pos=0 Count=1 RecSize="
                             + str(length).encode() + b"\r\n   FileSize=0 in "
                             + os.path.realpath(PROGRAM).encode() + b"\r\n")

    def test_a_locked_configuration_is_waited_for(self):
        i = Installation(self)
        holder = hold_lock(self, i.path("CONFIG.TVX"), 1.5)
        start = time.time()
        proc = subprocess.Popen([PROGRAM], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, cwd=i.work, env=i.env())
        time.sleep(0.8)
        self.assertIsNone(proc.poll())
        self.assertEqual(select.select([proc.stdout], [], [], 0)[0], [])  # nothing while it waits
        holder.wait()
        released = time.time()
        out, err = proc.communicate(b"N", timeout=10)
        self.assertTrue(out.startswith(BANNER))
        self.assertEqual(err, b"tvxconv: waiting for " + i.path("CONFIG.TVX").encode()
                         + b", held by process %d (python3); giving up after 60 s\n" % holder.pid)
        self.assertEqual(proc.returncode, 0)
        self.assertLess(time.time() - released, 1.5)
        self.assertGreater(released - start, 1.0)

    def test_the_wait_names_the_file_and_its_holder_on_standard_error(self):
        i = Installation(self)
        holder = hold_lock(self, i.path("CONSTANT.TVX"), 120)
        proc = subprocess.Popen([PROGRAM], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, cwd=i.work, env=i.env())
        self.addCleanup(proc.kill)
        ready, _, _ = select.select([proc.stderr], [], [], 20)
        self.assertEqual(ready, [proc.stderr], "no word of the wait")
        self.assertEqual(proc.stderr.readline(),
                         b"tvxconv: waiting for " + i.path("CONSTANT.TVX").encode()
                         + b", held by process %d (python3); giving up after 60 s\n" % holder.pid)
        self.assertEqual(select.select([proc.stdout], [], [], 0)[0], [])  # the console stays as it was
        holder.kill()
        holder.wait()
        out, err = proc.communicate(b"N", timeout=30)
        self.assertEqual((out, err, proc.returncode), (BANNER + answered(CONVERT, b"N"), b"", 0))

    def test_snow_check_byte_and_read_only_configuration(self):
        for snow in (0, 1, 0xFF):
            i = Installation(self)
            i.write("CONFIG.TVX", inst.config_record(snow=snow))
            os.chmod(i.path("CONFIG.TVX"), 0o444)
            self.assertEqual(i.run(b"N"), (BANNER + answered(CONVERT, b"N"), 0))

    def test_an_open_failure_is_reported_with_an_empty_version(self):
        i = Installation(self)
        os.unlink(i.path("CONSTANT.TVX"))
        os.symlink("nowhere", i.path("CONSTANT.TVX"))
        out, rc = i.run(b"YYY")
        self.assertEqual(rc, 2)
        self.assertIn(b"\xfe File not found@", out)
        self.assertTrue(i.read("errors.log").endswith(b" V\r\n"))

    def test_configuration_entries_that_are_not_files(self):
        i = Installation(self)
        os.unlink(i.path("CONFIG.TVX"))
        os.mkdir(i.path("CONFIG.TVX"))
        out, rc = i.run(b"YYY", timeout=10)
        self.assertEqual(rc, 2)
        self.assertIn(b"\xfe File access denied@", out)
        os.rmdir(i.path("CONFIG.TVX"))
        os.mkfifo(i.path("CONFIG.TVX"))
        out, rc = i.run(b"YYY", timeout=10)
        self.assertEqual(rc, 2)
        for name in ("CONFIG.TVX", "CONSTANT.TVX"):
            i = Installation(self)
            os.unlink(i.path(name))
            make_socket(i.path(name))
            out, rc = i.run(b"YYY", timeout=10)
            self.assertEqual(rc, 2, name)
            self.assertIn(b"\xfe File access denied@", out, name)


class IndexRebuild(unittest.TestCase):
    """TVXUTIL.EXE as a real installation has it: a DOS program, run under a
    real DOSBox. The stand-ins are assembled from tests/dos/ with nasm."""

    @classmethod
    def setUpClass(cls):
        cls.built = tempfile.mkdtemp(prefix="tvxconv-dos-")
        cls.images = {}
        if shutil.which("nasm") is None:
            return
        for label, source, flags in (("com", "tvxutil.asm", []), ("mz", "tvxutil.asm", ["-DMZ"]),
                                     ("waits", "waitkey.asm", [])):
            cls.images[label] = os.path.join(cls.built, label + ".exe")
            subprocess.run(["nasm", "-f", "bin"] + flags + ["-o", cls.images[label],
                                                            os.path.join(TESTS_DOS, source)],
                           check=True, timeout=60)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.built, ignore_errors=True)

    def need(self, *tools):
        for tool in tools:
            if shutil.which(tool) is None:
                self.skipTest(tool + " is not installed (scripts/setup.sh installs it)")

    def layout(self, work="work", system="sys", image="com", **kwargs):
        """An installation with the stand-in IMAGE (or a script's text) as TVXUTIL.EXE."""
        return Installation(self, work=work, system=system,
                            utility=image if image.startswith("#!") else self.images[image],
                            **kwargs)

    def assertNothingLeft(self, i):
        self.assertEqual(os.listdir(i.home), [], "a file in HOME")
        self.assertEqual(os.listdir(i.tmp), [], "a temporary directory left behind")
        if not i.sys.startswith(i.work):
            self.assertEqual(sorted(os.listdir(i.work)), ["CALLS.TXT", "TVXUTIL.EXE"])

    def test_a_full_run_converts_both_files_then_rebuilds_both_indexes_under_dosbox(self):
        self.need("nasm", "dosbox")
        i = self.layout(messages=300, files=200)
        out, rc = i.run(b"YYY")
        self.assertEqual((out, rc), (FULL_RUN[:-len(COMPLETED)]
                                     + rebuilt("-BUILDMSGIDX", "-BUILDFILEIDX") + COMPLETED, 0))
        for name, length, offset in (("MESSAGES.TVX", 272, 219), ("FILES.TVX", 128, 34)):
            self.assertTrue(i.read(name) == inst.converted(i.before[name], length, offset), name)
        self.assertEqual(i.dos_calls(), ["-BUILDMSGIDX|TVX=D:\\|TASK=1|FILES.TVX",
                                         "-BUILDFILEIDX|TVX=D:\\|TASK=1|FILES.TVX"])
        self.assertNothingLeft(i)

    def test_the_installation_is_the_one_the_dos_side_reaches_through_tvx(self):
        self.need("nasm", "dosbox")
        cases = [  # current directory, installation, TVX on the DOS side, image, TASK
            ("bbs", "bbs/sys", "C:\\SYS\\", "com", "3"),
            ("my bbs", "my bbs/data/node1", "C:\\DATA\\NODE1\\", "mz", None),
            ("bbs", "bbs", "C:\\", "com", None),
            ("work", "other place/sys", "D:\\", "mz", "12"),
            ("bbs", "bbs/bbs data", "D:\\", "com", None),  # no DOS name: a drive of its own
        ]
        for work, system, tvx, image, task in cases:
            i = self.layout(work, system, image, lower_case=True)
            out, rc = i.run(b"YNN", TASK=task)
            self.assertEqual(rc, 0, system)
            self.assertTrue(out.endswith(rebuilt("-BUILDMSGIDX", "-BUILDFILEIDX") + COMPLETED), system)
            field = "|TVX=" + tvx + "|TASK=" + (task or "1") + "|FILES.TVX"  # the run's node
            self.assertEqual(i.dos_calls(), ["-BUILDMSGIDX" + field, "-BUILDFILEIDX" + field], system)
            self.assertNothingLeft(i)

    def test_its_lines_are_shown_in_the_consoles_utf8_form(self):
        self.need("nasm", "dosbox")
        i = self.layout()
        out, rc = i.run(b"YNN", LC_ALL="C.UTF-8")
        self.assertEqual(rc, 0)
        self.assertTrue(out.endswith("\nTVXUTIL.EXE -BUILDMSGIDX\n■ Index rebuilt: -BUILDMSGIDX\n"
                                     "TVXUTIL.EXE -BUILDFILEIDX\n■ Index rebuilt: -BUILDFILEIDX\n"
                                     "\n■ Conversion Completed OK\n".encode()), out)
        self.assertNotIn(b"\r", out)

    def test_at_a_terminal_keys_stay_unechoed_and_the_terminal_is_restored(self):
        self.need("nasm", "dosbox")
        i = self.layout()
        out, rc, echo_during, echo_after = i.run_pty([(CONVERT, b"Y"), (MESSAGES_Q, b"N"),
                                                      (FILES_Q, b"N")], timeout=120)
        self.assertEqual(rc, 0)
        self.assertTrue(out.endswith(rebuilt("-BUILDMSGIDX", "-BUILDFILEIDX") + COMPLETED), out)
        self.assertEqual(echo_during[1:], [False, False])
        self.assertTrue(echo_after)

    def test_when_it_cannot_run_the_console_is_as_before_and_stderr_says_why(self):
        self.need("nasm")
        cases = [  # an empty PATH, TVXCONV_DOSBOX, what the line says
            (True, None, b"it is a DOS program and no DOS emulator was found (install one "
                         b"with apt-get install dosbox, or name one in TVXCONV_DOSBOX)"),
            (False, "/nonexistent/dosbox", b"the DOS emulator /nonexistent/dosbox could not be "
                                           b"started (No such file or directory)"),
            (False, "/bin/false", b"the DOS emulator /bin/false ended before it did (exit status 1)"),
        ]
        # An emulator that ends first ends its session: the second run is not run.
        not_run = "was not run: TVXUTIL.EXE -BUILDMSGIDX did not complete, which ended the DOS emulator's"
        for empty_path, named, why in cases:
            i = self.layout()
            out, rc = i.run(b"YYY", PATH=i.empty if empty_path else None, TVXCONV_DOSBOX=named,
                            err=None)
            self.assertEqual((out, rc), (FULL_RUN[:-len(COMPLETED)] + NOT_REBUILT, 3), why)
            lines = i.err.decode().splitlines()
            self.assertEqual(len(lines), 2, i.err)
            for line, tail in zip(lines, ("-BUILDMSGIDX", "-BUILDFILEIDX")):
                self.assertTrue(line.startswith("tvxconv: TVXUTIL.EXE " + tail + " "), line)
                self.assertIn(not_run if named == "/bin/false" and tail == "-BUILDFILEIDX"
                              else why.decode(), line)
                self.assertTrue(line.endswith("; the index must be rebuilt before the board goes on line"))
            self.assertEqual(os.listdir(i.tmp), [])

    def test_a_dos_program_that_never_ends_is_stopped_at_the_limit(self):
        self.need("nasm", "dosbox")
        i = self.layout(image="waits")
        out, rc = i.run(b"YNN", TVXCONV_UTILITY_TIMEOUT="2", err=None)
        self.assertEqual((out, rc), (BANNER + answered(CONVERT, b"Y") + answered(MESSAGES_Q, b"N")
                                     + answered(FILES_Q, b"N") + heading(b"-BUILDMSGIDX")
                                     + b"Press a key to go on\r\n" + NOT_REBUILT, 3))
        self.assertEqual(i.err.count(b"it was stopped after 2 seconds (the time limit, set in "
                                     b"TVXCONV_UTILITY_TIMEOUT); the index must be rebuilt"), 1, i.err)
        self.assertIn(b"-BUILDFILEIDX was not run: TVXUTIL.EXE -BUILDMSGIDX did not complete", i.err)
        self.assertEqual(os.listdir(i.tmp), [])

    def test_a_signal_that_ends_the_run_stops_the_emulator_too(self):
        self.need("nasm", "dosbox")
        i = self.layout(image="waits")
        run = subprocess.Popen([PROGRAM], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, cwd=i.work, env=i.env())
        self.addCleanup(run.kill)
        run.stdin.write(b"YNN")
        run.stdin.close()
        children = "/proc/%d/task/%d/children" % (run.pid, run.pid)
        deadline = time.time() + 60
        emulator = ""
        while not emulator and time.time() < deadline:
            with open(children) as f:
                emulator = (f.read().split() or [""])[0]
            time.sleep(0.05)
        self.assertTrue(emulator, "the emulator never started")
        run.send_signal(signal.SIGTERM)
        self.assertEqual(run.wait(timeout=30), -signal.SIGTERM)
        deadline = time.time() + 30
        while time.time() < deadline and state_of(int(emulator)) not in ("gone", "Z"):
            time.sleep(0.05)
        self.assertIn(state_of(int(emulator)), ("gone", "Z"))  # not left running

    def test_check_tells_how_each_run_would_go_and_starts_nothing(self):
        self.need("nasm")
        dos = self.layout()
        host = self.layout(image="#!/bin/sh\necho ran > CALLS.TXT\n")
        emulator = shutil.which("dosbox")
        cases = [
            (dos, False, "ok    TVXUTIL.EXE in the current directory, a DOS program: run under /", {}),
            (dos, False, "/dosbox, stopped after 600 seconds\r\n", {}),
            (dos, True, "WARN  TVXUTIL.EXE in the current directory is a DOS program and no DOS "
             "emulator was found (install one with apt-get install dosbox, or name one in "
             "TVXCONV_DOSBOX); the indexes would not be rebuilt\r\n", {}),
            (dos, False, "note  TVXCONV_UTILITY_TIMEOUT is not a whole number of seconds; 600 is used",
             {"TVXCONV_UTILITY_TIMEOUT": "10m"}),
            (dos, False, "run under %s, stopped after 30 seconds" % emulator,
             {"TVXCONV_DOSBOX": emulator or "", "TVXCONV_UTILITY_TIMEOUT": "30"}),
            (dos, False, "WARN  TVXUTIL.EXE in the current directory, a DOS program: the DOS emulator "
             "/opt/emu/dosbox-x could not be started (No such file or directory); the indexes would "
             "not be rebuilt\r\n", {"TVXCONV_DOSBOX": "/opt/emu/dosbox-x"}),
            (host, False, "ok    TVXUTIL.EXE in the current directory, a host program: run directly", {}),
        ]
        for i, empty_path, line, env in cases:
            if emulator is None and not empty_path and not env.get("TVXCONV_DOSBOX", "/"):
                continue  # no dosbox on PATH here
            out, rc = i.run(b"", ["--check"], PATH=i.empty if empty_path else None, **env)
            self.assertEqual(rc, 1 if line.startswith("WARN") else 0, out)
            self.assertIn(line, out.decode("latin-1"))
            self.assertEqual(i.dos_calls(), [])
            self.assertEqual(os.listdir(i.tmp), [])

    def test_a_host_program_gets_its_tail_environment_and_default_signals(self):
        i = self.layout(image="#!/bin/sh\nprintf '%s|%s|%s|' \"$1\" \"$TVX\" \"$PWD\" >> CALLS.TXT\n"
                              "exec grep SigIgn /proc/self/status >> CALLS.TXT\n")
        calls = os.path.join(i.work, "CALLS.TXT")

        def records(prefix=()):
            os.unlink(calls)
            out, rc = i.run(b"YNN", prefix=prefix)
            self.assertEqual((out, rc), (BANNER + answered(CONVERT, b"Y") + answered(MESSAGES_Q, b"N")
                                         + answered(FILES_Q, b"N") + COMPLETED, 0))
            with open(calls) as f:
                return f.read().splitlines()

        open(calls, "w").close()
        head = "|" + i.sys + "|" + i.work + "|SigIgn:\t"
        # SIGINT, SIGPIPE and the C library's own signals 32 and 33 included.
        self.assertEqual(records(), ["-BUILDMSGIDX" + head + "0" * 16, "-BUILDFILEIDX" + head + "0" * 16])
        # What the program's parent left ignored stays ignored: SIGHUP here.
        self.assertEqual(records(["sh", "-c", "trap '' HUP; exec \"$0\"", PROGRAM]),
                         ["-BUILDMSGIDX" + head + "0" * 15 + "1", "-BUILDFILEIDX" + head + "0" * 15 + "1"])


class Manual(unittest.TestCase):
    MANUAL = os.path.join(os.path.dirname(__file__), "..", "doc", "tvxconv.1")

    def test_the_manual_page_formats_without_warnings(self):
        if shutil.which("groff") is None:
            self.skipTest("groff is not installed")
        p = subprocess.run(["groff", "-ww", "-z", "-man", self.MANUAL], capture_output=True,
                           timeout=30)
        self.assertEqual((p.returncode, p.stderr), (0, b""))

    def test_help_agrees_with_the_manual(self):
        help_text = subprocess.run([PROGRAM, "--help"], capture_output=True, text=True,
                                   timeout=30).stdout
        with open(self.MANUAL) as f:
            manual = f.read().replace("\\-", "-")
        for option in re.findall(r"(--[a-z]+|-N)", help_text):
            self.assertIn(option, manual)
        for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "ENVIRONMENT", "FILES",
                        "EXIT STATUS", "CAVEATS", "EXAMPLES"):
            self.assertIn(".SH " + section, manual)
        for word in ("TVX", "TASK", "printf 'YYY'"):
            self.assertIn(word, manual)
        for code in ("0", "1", "2", "255"):
            self.assertIn(".B " + code + "\n", manual)


if __name__ == "__main__":
    unittest.main()
