"""End-to-end runs of the built tvxconv on installations made in temporary
directories, through a pipe and through a pseudo-terminal."""

import fcntl
import os
import pty
import random
import re
import select
import shutil
import stat
import subprocess
import sys
import tempfile
import termios
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import installation as inst  # noqa: E402

PROGRAM = os.path.abspath(os.environ.get("TVXCONV", "build/tvxconv"))

BANNER = (b"\xfe Tolvex 1.20 to 1.48g0 Conversion\r\n\r\n"
          b"\xfe If, the conversion does not FULLY complete, you are advised to restore\r\n"
          b"\xfe your BACKUP.  And contact your nearest Tolvex Support Site!\r\n\r\n")
CONVERT = b"\xfe Convert Now (Y/N)"
MESSAGES_Q = b"\xfe Update Messages.Tvx (Y/N)"
FILES_Q = b"\xfe Update Files.Tvx (Y/N)"
COMPLETED = b"\r\n\xfe Conversion Completed OK\r\n"


def answered(prompt, letter):
    return prompt + letter + b"\r\n\r\n"


FULL_RUN = (BANNER + answered(CONVERT, b"Y") + answered(MESSAGES_Q, b"Y")
            + b"\xfe Updating Messages.Tvx\r\n" + answered(FILES_Q, b"Y")
            + b"\xfe Updating Files.Tvx\r\n" + COMPLETED)


class Installation:
    """An installation in SYS, run from the directory WORK."""

    def __init__(self, test, parent=None, **kwargs):
        self.root = tempfile.mkdtemp(prefix="tvxconv-e2e-", dir=parent)
        test.addCleanup(self.remove)
        self.sys = os.path.join(self.root, "sys")
        self.work = os.path.join(self.root, "work")
        os.makedirs(self.work)
        self.files = inst.make(self.sys, **kwargs)
        self.calls = os.path.join(self.root, "tvxutil-calls")
        inst.index_utility(self.work, self.calls)
        self.before = {name: self.read(name) for name in self.files}

    def remove(self):
        for top, dirs, files in os.walk(self.root):
            for d in dirs:
                os.chmod(os.path.join(top, d), 0o755)
        shutil.rmtree(self.root, ignore_errors=True)

    def path(self, name):
        return self.files.get(name, os.path.join(self.sys, name))

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)

    def utility_calls(self):
        if not os.path.exists(self.calls):
            return []
        with open(self.calls) as f:
            return f.read().split()

    def env(self, **extra):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C",
               "TVX": self.sys, "TERM": "xterm"}
        env.update(extra)
        return {k: v for k, v in env.items() if v is not None}

    def run(self, answers=b"", args=(), cwd=None, prefix=(), timeout=60, **env):
        p = subprocess.run(list(prefix) + [PROGRAM] + list(args), input=answers,
                           capture_output=True, cwd=cwd or self.work, env=self.env(**env),
                           timeout=timeout)
        return p.stdout, p.returncode

    def run_pty(self, steps, args=(), timeout=30, **env):
        """Runs at a pseudo-terminal; steps are (text to wait for, keys to type)."""
        master, slave = os.openpty()
        attrs = termios.tcgetattr(slave)
        attrs[1] &= ~termios.OPOST  # the program's own bytes, unchanged
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
        proc = subprocess.Popen([PROGRAM] + list(args), stdin=slave, stdout=slave, stderr=slave,
                                cwd=self.work, env=self.env(**env), start_new_session=True)
        output = b""
        seen = 0  # each step's text must appear after what the last step answered
        echo_during_read = []
        deadline = time.time() + timeout
        steps = list(steps)

        def pump(wait):
            nonlocal output
            ready, _, _ = select.select([master], [], [], wait)
            if not ready:
                return False
            try:
                data = os.read(master, 65536)
            except OSError:  # the terminal is gone with the program
                return False
            output += data
            return bool(data)

        while proc.poll() is None and time.time() < deadline:
            if steps and output.find(steps[0][0], seen) >= 0:
                wait_for, keys = steps.pop(0)
                seen = output.find(wait_for, seen) + len(wait_for)
                time.sleep(0.05)  # the program is at its read now
                echo_during_read.append(bool(termios.tcgetattr(slave)[3] & termios.ECHO))
                os.write(master, keys)
            pump(0.05)
        if proc.poll() is None:
            proc.kill()
        proc.wait(timeout=5)
        while pump(0.05):
            pass
        echo_after = bool(termios.tcgetattr(slave)[3] & termios.ECHO)
        os.close(master)
        os.close(slave)
        return output, proc.returncode, echo_during_read, echo_after


def hold_lock(test, path, seconds):
    """Another process holding a write lock on the file for a while."""
    holder = subprocess.Popen([sys.executable, "-c", (
        "import fcntl, sys, time\n"
        "f = open(sys.argv[1], 'r+b')\n"
        "fcntl.lockf(f, fcntl.LOCK_EX)\n"
        "print('locked', flush=True)\n"
        "time.sleep(float(sys.argv[2]))\n"), path, str(seconds)], stdout=subprocess.PIPE)
    test.addCleanup(holder.stdout.close)
    test.addCleanup(holder.kill)
    holder.stdout.readline()
    return holder


def log_entry_pattern(text):
    return re.compile(re.escape(text) + rb"@[0-9A-F]{4}:[0-9A-F]{4} on (\d\d)/([A-Z][a-z]{2})/(\d{4}) "
                      rb"(\d\d):(\d\d):(\d\d) using " + re.escape(os.path.realpath(PROGRAM).encode())
                      + rb" V(.*)\r\n$")


class ConsoleAndStartUp(unittest.TestCase):
    def test_help_and_version_touch_no_file(self):
        i = Installation(self)
        for word in ("--help", "--version"):
            out, rc = i.run(args=[word], TVX="/nonexistent")
            self.assertEqual(rc, 0)
            self.assertIn(b"tvxconv", out)
        self.assertEqual({n: i.read(n) for n in i.files}, i.before)
        self.assertEqual(sorted(os.listdir(i.sys)), sorted(os.path.basename(p) for p in i.files.values()))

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
        self.assertEqual(p.returncode, 2)  # end of input at the prompt: failure 100
        self.assertIn(b"Disk read error@", i.read("errors.log"))
        p = subprocess.run(["sh", "-c", '"$0" <&-', PROGRAM], capture_output=True, cwd=i.work,
                           env=i.env(), timeout=30)
        self.assertEqual(p.returncode, 2)
        p = subprocess.run(["sh", "-c", 'printf YYY | "$0" >&-', PROGRAM], capture_output=True,
                           cwd=i.work, env=i.env(), timeout=30)
        self.assertEqual(p.returncode, 6)  # invalid handle, also for the report
        with open("/dev/full", "wb") as full:
            p = subprocess.run([PROGRAM], input=b"YYY", stdout=full, cwd=i.work, env=i.env(),
                               timeout=30)
        self.assertEqual(p.returncode, 101)
        self.assertEqual(i.read("MESSAGES.TVX"), i.before["MESSAGES.TVX"])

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

    def test_rejected_characters_repeat_the_prompt_on_its_line(self):
        i = Installation(self)
        out, rc = i.run(b"xyNn")
        self.assertEqual(out, BANNER + CONVERT + answered(CONVERT, b"Y") + answered(MESSAGES_Q, b"N")
                         + answered(FILES_Q, b"N") + COMPLETED)
        self.assertConverted(i, messages=False, files=False)
        self.assertEqual(i.utility_calls(), ["-BUILDMSGIDX", "-BUILDFILEIDX"])

    def test_no_index_utility_still_completes(self):
        i = Installation(self)
        os.unlink(os.path.join(i.work, "TVXUTIL.EXE"))
        out, rc = i.run(b"YYY")
        self.assertEqual((out, rc), (FULL_RUN, 0))

    def test_an_index_utility_that_cannot_run_or_fails_is_ignored(self):
        i = Installation(self)
        tool = os.path.join(i.work, "TVXUTIL.EXE")
        os.unlink(tool)
        os.mkdir(tool)
        self.assertEqual(i.run(b"YNN"), (BANNER + answered(CONVERT, b"Y") + answered(MESSAGES_Q, b"N")
                                         + answered(FILES_Q, b"N") + COMPLETED, 0))
        os.rmdir(tool)
        for body, mode in (("#!/bin/sh\nexit 3\n", 0o755), ("#!/bin/sh\n", 0o644)):
            with open(tool, "w") as f:
                f.write(body)
            os.chmod(tool, mode)
            self.assertEqual(i.run(b"YNN")[1], 0)

    def test_the_index_utility_is_taken_from_the_current_directory_in_any_case(self):
        i = Installation(self)
        os.rename(os.path.join(i.work, "TVXUTIL.EXE"), os.path.join(i.work, "tvxutil.exe"))
        shutil.copy(os.path.join(i.work, "tvxutil.exe"), os.path.join(i.sys, "TVXUTIL.EXE"))
        os.unlink(os.path.join(i.work, "tvxutil.exe"))
        i.run(b"YNN")
        self.assertEqual(i.utility_calls(), [])  # not looked for in the installation

    def test_declining_the_conversion_writes_nothing_more(self):
        i = Installation(self)
        self.assertEqual(i.run(b"N"), (BANNER + answered(CONVERT, b"N"), 0))
        self.assertConverted(i, messages=False, files=False)
        self.assertEqual(i.utility_calls(), [])

    def test_each_missing_prerequisite_in_turn(self):
        for missing in ("FILES.TVX", "FILEPATH.TVX", "LIMITS.TVX", "ECHOMGR.TVX"):
            i = Installation(self)
            os.unlink(i.path(missing))
            if missing == "FILEPATH.TVX":
                os.unlink(i.path("LIMITS.TVX"))
            out, rc = i.run(b"YYY")
            self.assertEqual((out, rc), (BANNER + answered(CONVERT, b"Y") + missing.encode()
                                         + b" not found\r\n", 1))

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

    def test_a_trailing_partial_record_is_failure_100_after_every_whole_record(self):
        i = Installation(self, messages=2)
        i.write("MESSAGES.TVX", i.before["MESSAGES.TVX"] + b"0123456789")
        i.before["MESSAGES.TVX"] = i.read("MESSAGES.TVX")
        out, rc = i.run(b"YYY")
        self.assertEqual(rc, 2)
        self.assertIn(b"\xfe Disk read error@", out)
        self.assertTrue(i.read("MESSAGES.TVX") == inst.converted(i.before["MESSAGES.TVX"], 272, 219))
        self.assertTrue(i.read("MESSAGES.TVX").endswith(b"0123456789"))
        self.assertIn(b"Disk read error@", i.read("errors.log"))

    def test_a_read_only_files_file_is_failure_5_and_unchanged(self):
        i = Installation(self)
        os.chmod(i.path("FILES.TVX"), 0o444)
        out, rc = i.run(b"YNY")
        self.assertEqual(rc, 2)
        self.assertIn(b"\xfe File access denied@", out)
        self.assertConverted(i, messages=False, files=False)

    def test_record_files_that_are_not_regular_files(self):
        for kind in ("dir", "fifo", "device", "dangling", "empty"):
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
            else:
                i.write("MESSAGES.TVX", b"")
            out, rc = i.run(b"YYN")
            self.assertEqual(rc, {"dangling": 2, "empty": 0}.get(kind, 2), kind)
            if kind in ("dir", "fifo", "device"):
                self.assertIn(b"File access denied@", out, kind)

    def test_a_second_run_converts_the_converted_bytes_again(self):
        i = Installation(self)
        i.run(b"YYY")
        once = i.read("MESSAGES.TVX")
        i.run(b"YYY")
        self.assertTrue(i.read("MESSAGES.TVX") == inst.converted(once, 272, 219))

    def test_too_little_free_space_is_told_and_ends_with_0(self):
        i = Installation(self)
        if shutil.which("unshare") is None:
            self.skipTest("unshare is not available")
        script = ('mount -t tmpfs -o size=4m tmpfs "$1" && cd "$1" && '
                  'printf Y | TVX="$2" "$0"')
        p = subprocess.run(["unshare", "-m", "sh", "-c", script, PROGRAM, i.work, i.sys],
                           capture_output=True, env=i.env(), timeout=30)
        if p.returncode != 0 and b"At least" not in p.stdout:
            self.skipTest("no mount namespace here: " + p.stderr.decode(errors="replace"))
        self.assertEqual(p.stdout, BANNER + answered(CONVERT, b"Y")
                         + b"\xfe At least 5 Meg of disk space is required for conversion\r\n")
        self.assertEqual(p.returncode, 0)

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
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed")
        i = Installation(self, messages=9000)
        out, rc = i.run(b"YYY", prefix=["strace", "-f", "-o", "/dev/null", "-P", i.path("MESSAGES.TVX"),
                                        "-e", "inject=pwrite64:error=EIO:when=2+"])
        if b"Hardware failure@" not in out:
            self.skipTest("strace cannot trace here")
        self.assertEqual(rc, 2)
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

    def test_an_injected_read_error_is_failure_162(self):
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed")
        i = Installation(self)
        out, rc = i.run(b"YYY", prefix=["strace", "-f", "-o", "/dev/null", "-P", i.path("MESSAGES.TVX"),
                                        "-e", "inject=pread64:error=EIO:when=1+"])
        if b"Updating" not in out:
            self.skipTest("strace cannot trace here")
        self.assertEqual(rc, 2)
        self.assertIn(b"\xfe Hardware failure@", out)
        self.assertConverted(i, messages=False, files=False)

    def test_too_many_open_files_is_reported_with_errorlevel_1(self):
        import resource
        i = Installation(self)
        i.write("errors.log", b"keep")
        proc = subprocess.Popen([PROGRAM], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                cwd=i.work, env=i.env())
        out = b""
        proc.stdin.write(b"Y")
        proc.stdin.flush()
        while MESSAGES_Q not in out:
            out += os.read(proc.stdout.fileno(), 4096)
        # No descriptor left beyond the three standard files once the run is under way.
        resource.prlimit(proc.pid, resource.RLIMIT_NOFILE, (3, 3))
        rest, _ = proc.communicate(b"YY", timeout=30)
        proc.stdout.close()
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
        # In a UTF-8 locale the platform's line ends as every console line does.
        out, rc = i.run(b"YYY", LC_ALL=None, LANG="C.UTF-8")
        self.assertEqual(rc, 5)
        self.assertRegex(out, rb"Exiting at Errorlevel 2\nRuntime error 005 at [0-9A-F]{4}:[0-9A-F]{4}\.\n$")

    def test_a_fault_address_names_a_line_of_the_program(self):
        i = Installation(self)
        os.unlink(i.path("MESSAGES.TVX"))
        out, rc = i.run(b"YYY")
        m = re.search(rb"@([0-9A-F]{4}):([0-9A-F]{4})\r\n", out)
        self.assertIsNotNone(m)
        self.assertNotEqual(m.group(0), b"@0000:0000\r\n")
        if shutil.which("addr2line") is None:
            self.skipTest("addr2line is not installed: the address was not looked up")
        where = subprocess.run(["addr2line", "-e", PROGRAM,
                                hex(int(m.group(1) + m.group(2), 16) - 1)],
                               capture_output=True, text=True).stdout
        self.assertIn("patch.cc", where)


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
                                cwd=i.work, env=i.env())
        time.sleep(0.8)
        self.assertIsNone(proc.poll())
        self.assertEqual(select.select([proc.stdout], [], [], 0)[0], [])  # nothing while it waits
        holder.wait()
        released = time.time()
        out, _ = proc.communicate(b"N", timeout=10)
        self.assertTrue(out.startswith(BANNER))
        self.assertEqual(proc.returncode, 0)
        self.assertLess(time.time() - released, 1.5)
        self.assertGreater(released - start, 1.0)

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


def snapshot(root):
    """Every entry under root with its bytes, mode and times of change."""
    state = {}
    for top, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(top, name)
            st = os.lstat(path)
            data = b""
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    data = f.read()
            state[os.path.relpath(path, root)] = (data, st.st_mode, st.st_mtime_ns, st.st_size)
    return state


class Check(unittest.TestCase):
    def check(self, i, **env):
        before = snapshot(i.root)
        out, rc = i.run(args=["--check"], **env)
        self.assertEqual(snapshot(i.root), before, "the check changed the installation")
        return out.decode("latin-1"), rc

    def test_a_complete_installation(self):
        i = Installation(self, messages=5000, files=300, lower_case=True)
        out, rc = self.check(i)
        self.assertEqual(rc, 0, out)
        self.assertIn("ok    configuration " + i.sys + "/config.tvx, version \"1.20\"\r\n", out)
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
        os.unlink(os.path.join(i.work, "TVXUTIL.EXE"))
        out, rc = self.check(i)
        self.assertEqual(rc, 0)
        self.assertIn("note  MESSAGES.TVX: looks converted already", out)
        self.assertIn("note  TVXUTIL.EXE not in the current directory", out)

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
        hold_lock(self, i.path("MESSAGES.TVX"), 30)
        out, rc = self.check(i)
        self.assertEqual(rc, 1)
        self.assertIn("FAIL  MESSAGES.TVX: held by another process", out)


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

    def test_only_confirmed_passes_are_copied(self):
        i = Installation(self)
        backup = os.path.join(i.root, "backup")
        i.run(b"YNY", args=["--backup=" + backup])
        self.assertEqual(sorted(os.listdir(backup)), ["FILES.TVX"])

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
        if shutil.which("unshare") is None:
            self.skipTest("unshare is not available")
        i = Installation(self, messages=20000)
        mnt = os.path.join(i.root, "small")
        os.mkdir(mnt)
        script = 'mount -t tmpfs -o size=1m tmpfs "$1" && printf YYY | TVX="$2" "$0" --backup "$1/bk"'
        p = subprocess.run(["unshare", "-m", "sh", "-c", script, PROGRAM, mnt, i.sys],
                           capture_output=True, cwd=i.work, env=i.env(), timeout=30)
        if b"Convert Now" not in p.stdout:
            self.skipTest("no mount namespace here")
        self.assertEqual(p.returncode, 1)
        self.assertIn(b"bytes free; the copies need", p.stdout)
        self.assertEqual(i.read("MESSAGES.TVX"), i.before["MESSAGES.TVX"])

    def test_a_read_only_backup_directory_is_refused(self):
        if shutil.which("unshare") is None:
            self.skipTest("unshare is not available")
        i = Installation(self)
        ro = os.path.join(i.root, "ro")
        os.mkdir(ro)
        script = ('mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && '
                  'printf YYY | TVX="$2" "$0" --backup "$1"')
        p = subprocess.run(["unshare", "-m", "sh", "-c", script, PROGRAM, ro, i.sys],
                           capture_output=True, cwd=i.work, env=i.env(), timeout=30)
        if b"Convert Now" not in p.stdout:
            self.skipTest("no mount namespace here")
        self.assertEqual(p.returncode, 1)
        self.assertIn(b"\xfe Backup refused: " + ro.encode() + b"/ is not writable", p.stdout)
        self.assertEqual(i.read("MESSAGES.TVX"), i.before["MESSAGES.TVX"])

    def test_option_words(self):
        i = Installation(self)
        untouched = snapshot(i.sys)
        for args, message in ((["--backup"], b"--backup needs a directory"),
                              (["--frobnicate"], b"unrecognized option '--frobnicate'"),
                              (["--check", "--backup", "x"], b"takes no --backup")):
            p = subprocess.run([PROGRAM] + args, capture_output=True, cwd=i.work, env=i.env(),
                               timeout=30)
            self.assertEqual(p.returncode, 2)
            self.assertEqual(p.stdout, b"")
            self.assertEqual(p.stderr.count(b"\n"), 1)
            self.assertIn(message, p.stderr)
        self.assertEqual(snapshot(i.sys), untouched)
        self.assertFalse(os.path.exists(i.path("errors.log")))
        # Words that do not begin with "--" keep their meaning.
        out, rc = i.run(b"N", args=["-help", "/x", "-N1"])
        self.assertEqual((out, rc), (BANNER + answered(CONVERT, b"N"), 0))


class Manual(unittest.TestCase):
    MANUAL = os.path.join(os.path.dirname(__file__), "..", "doc", "tvxconv.1")

    def test_the_manual_page_formats_without_warnings(self):
        if shutil.which("groff") is None:
            self.skipTest("groff is not installed")
        p = subprocess.run(["groff", "-ww", "-z", "-man", self.MANUAL], capture_output=True)
        self.assertEqual((p.returncode, p.stderr), (0, b""))

    def test_help_agrees_with_the_manual(self):
        help_text = subprocess.run([PROGRAM, "--help"], capture_output=True, text=True).stdout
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
