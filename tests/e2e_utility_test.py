"""End-to-end runs of the index utility under the real DOSBox: what it shows
(its console through the bridge, live at a terminal; or, without the
bridge, standard output and then its screen), the keys it is given,
its errorlevel, the node it is given,
the paths and the environment of the DOS side, what keeps it from
starting, and how every ending of the run leaves nothing behind. The DOS
stand-ins are assembled from tests/dos/ with nasm."""

import fcntl
import glob
import os
import re
import resource
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import installation as inst  # noqa: E402
from e2e_support import (BANNER, COMPLETED, CONVERT, FILES_Q, MESSAGES_Q, NOT_REBUILT, PROGRAM,  # noqa: E402
                         Installation, answered, heading, state_of)

DOS = os.path.join(os.path.dirname(__file__), "dos")
INDEXER = os.path.join(os.path.dirname(__file__), "..", "bench", "indexer.asm")
DECLINED = BANNER + answered(CONVERT, b"Y") + answered(MESSAGES_Q, b"N") + answered(FILES_Q, b"N")
REBUILD = b"; the index must be rebuilt before the board goes on line\n"
TAILS = (b"-BUILDMSGIDX", b"-BUILDFILEIDX")

built = tempfile.mkdtemp(prefix="tvxconv-dos-")
images = {}


def image(label):
    """The stand-in LABEL: "com", "waits", "answers" and "calibrates" are
    tvxutil.asm, waitkey.asm, answer.asm and calibrate.asm, "BIOS", "TICKS" and "DOSTIME" a variant of
    clockwait.asm, "indexer" the benchmark's bench/indexer.asm, the others a
    variant of shows.asm."""
    if label not in images:
        waits = ("clockwait.asm", ["-D" + label])
        source, flags = {"com": ("tvxutil.asm", []), "waits": ("waitkey.asm", []),
                         "answers": ("answer.asm", []),
                         "calibrates": ("calibrate.asm", []), "BIOS": waits, "TICKS": waits,
                         "DOSTIME": waits, "indexer": (INDEXER, [])}.get(
            label, ("shows.asm", ["-D" + label]))
        images[label] = os.path.join(built, label + ".exe")
        subprocess.run(["nasm", "-f", "bin"] + flags + ["-o", images[label], os.path.join(DOS, source)],
                       check=True, timeout=60)
    return images[label]


def counting_emulator(i, settings=""):
    """An emulator that is DOSBox, noting each of its starts in i.root/starts,
    with the lines of SETTINGS set over the program's configuration by a
    second -conf file (a later one overrides an earlier one)."""
    override = os.path.join(i.root, "override.conf")
    with open(override, "w") as f:
        f.write(settings)
    wrapper = os.path.join(i.root, "dosbox")
    with open(wrapper, "w") as f:
        f.write("#!/bin/sh\necho start >> '%s/starts'\nexec '%s' \"$@\" -conf '%s'\n"
                % (i.root, shutil.which("dosbox"), override))
    os.chmod(wrapper, 0o755)
    return wrapper


def starts(i):
    with open(os.path.join(i.root, "starts")) as f:
        return len(f.read().split())


def tearDownModule():
    shutil.rmtree(built, ignore_errors=True)


def each_run(line):
    """LINE on standard error for each of the two runs of the utility."""
    return b"".join(b"tvxconv: TVXUTIL.EXE " + tail + b" " + line + REBUILD for tail in TAILS)


def under_headings(lines):
    """What a pipe shows of the two runs that each show LINES."""
    return b"".join(heading(tail) + lines for tail in TAILS)


NOT_LIVE = (b"tvxconv: TVXUTIL.EXE is shown after it ended: its console could not be shown live "
            b"(the DOS emulator did not connect to it)\n")


def as_shown(terminal):
    """A terminal's bytes as the operator reads them: a line drawn again in
    place (a carriage return, the line, clear to its end) replaces what it
    showed."""
    return b"\r\n".join(line.split(b"\r")[-1].replace(b"\x1b[K", b"")
                         for line in terminal.split(b"\r\n"))


def first_only(line):
    """LINE on standard error for the first run, which ended the emulator's
    session, and the line that says the second was not run."""
    return (b"tvxconv: TVXUTIL.EXE -BUILDMSGIDX " + line + REBUILD + b"tvxconv: TVXUTIL.EXE "
            b"-BUILDFILEIDX was not run: TVXUTIL.EXE -BUILDMSGIDX did not complete, which ended the "
            b"DOS emulator's session" + REBUILD)


class DosCase(unittest.TestCase):
    def setUp(self):
        for tool in ("nasm", "dosbox"):
            if shutil.which(tool) is None:
                self.skipTest(tool + " is not installed (scripts/setup.sh installs it)")

    def layout(self, label="com", **kwargs):
        return Installation(self, utility=image(label), **kwargs)

    def without_bridge(self, i):
        """TVXCONV_DOSBOX for DOSBox with no serial line: the bridge program
        gets no answer and stays out."""
        wrapper = os.path.join(i.root, "no-serial-dosbox")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\nsed -i '/^serial1=/d' \"$2\"\nexec dosbox \"$@\"\n")
        os.chmod(wrapper, 0o755)
        return wrapper

    def assertNothingLeft(self, i):
        self.assertEqual(os.listdir(i.tmp), [], "a temporary directory left behind")
        self.assertEqual(os.listdir(i.home), [], "a file in HOME")

    def start(self, i, answers=b"YNN", **env):
        """The run in the background; gives it and its emulator's pid."""
        run = subprocess.Popen([PROGRAM], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, cwd=i.work, env=i.env(**env))
        self.addCleanup(run.kill)
        run.stdin.write(answers)
        run.stdin.close()
        return run, self.emulator_of(run.pid)

    def emulator_of(self, pid):
        children = "/proc/%d/task/%d/children" % (pid, pid)
        deadline = time.time() + 60
        while time.time() < deadline:
            with open(children) as f:
                found = f.read().split()
            if found:
                return int(found[0])
            time.sleep(0.05)
        self.fail("the emulator never started")

    def assertGone(self, pid):
        deadline = time.time() + 30
        while time.time() < deadline and state_of(pid) not in ("gone", "Z"):
            time.sleep(0.05)
        self.assertIn(state_of(pid), ("gone", "Z"), "the emulator runs on")


class WhatItShows(DosCase):
    def test_every_way_of_writing_appears_once(self):
        # In the order written, each run under its heading.
        i = self.layout("SCREENS")
        shown = (b"shown through function 09h\r\n"
                 b"shown through handle 2\r\nshown through the BIOS\r\nshown in video memory \xfe\r\n")
        self.assertEqual(i.run(b"YNN"), (DECLINED + under_headings(shown) + COMPLETED, 0))
        self.assertNothingLeft(i)

    def test_without_the_bridge_the_output_and_then_the_screen_are_shown_with_a_line(self):
        i = self.layout("SCREENS")
        shown = (b"shown through function 09h\r\n"  # standard output, then the screen
                 b"shown through handle 2\r\nshown through the BIOS\r\nshown in video memory \xfe\r\n")
        self.assertEqual(i.run(b"YNN", TVXCONV_DOSBOX=self.without_bridge(i), err=NOT_LIVE),
                         (DECLINED + under_headings(shown) + COMPLETED, 0))
        self.assertNothingLeft(i)

    def test_long_output_keeps_its_end_with_one_line_for_the_rest(self):
        i = self.layout("MANY")
        out, rc = i.run(b"YNN")
        self.assertEqual(rc, 0)
        self.assertTrue(out.startswith(DECLINED) and out.endswith(COMPLETED))
        runs = out[len(DECLINED):-len(COMPLETED)].split(b"the last line\r\n")
        self.assertEqual(runs[-1], b"")
        whole = 20000 * len(b"line 00001\r\n")
        for tail, shown in zip(TAILS, runs[:-1]):
            m = re.match(rb"TVXUTIL.EXE " + tail + rb"\r\n\((\d+) bytes of TVXUTIL.EXE's output left "
                         rb"out\)\r\n", shown)
            self.assertIsNotNone(m, shown[:100])
            lines = shown[m.end():]
            self.assertLessEqual(len(lines), 64 * 1024)
            self.assertEqual(int(m.group(1)) + len(lines), whole)
            first = int(lines[5:10])
            self.assertEqual(lines, b"".join(b"line %05d\r\n" % n for n in range(first, 20001)))

    def test_progress_drawn_with_carriage_returns_shows_its_last_state(self):
        i = self.layout("PROGRESS")
        self.assertEqual(i.run(b"YNN"),
                         (DECLINED + under_headings(b"records 100%\r\nindex written\r\n")
                          + COMPLETED, 0))

    def test_output_without_end_is_stopped_at_its_bound_and_tmpdir_stays_bounded(self):
        # The stand-in ends by itself at four times the bound: a bound that
        # does not act fails here (errorlevel 9) instead of filling the disk.
        # Through the bridge the line's pace bounds the output; without it
        # the output file is bounded.
        i = self.layout("FOREVER")
        largest = 0
        run = subprocess.Popen([PROGRAM], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, cwd=i.work,
                               env=i.env(TVXCONV_DOSBOX=self.without_bridge(i)))
        self.addCleanup(run.kill)

        def watch():
            nonlocal largest
            while run.poll() is None:
                size = sum(os.path.getsize(os.path.join(top, f)) for top, _, files in os.walk(i.tmp)
                           for f in files if os.path.isfile(os.path.join(top, f)))
                largest = max(largest, size)
                time.sleep(0.02)

        watcher = threading.Thread(target=watch)
        watcher.start()
        out, err = run.communicate(b"YNN", timeout=300)
        watcher.join()
        self.assertEqual(run.returncode, 3)
        self.assertEqual(err, NOT_LIVE + first_only(b"did not complete: it was stopped when its "
                                                    b"output passed 64 MiB"))
        self.assertTrue(out.endswith(b"more..\r\n" + NOT_REBUILT))
        # The emulator is stopped within a fraction of a second of passing the
        # bound, writing on meanwhile at its full speed (about 100 MB/s here, a
        # dozen MiB past the bound on a loaded machine): what counts is that
        # TMPDIR stops growing, not by how much it overshoots.
        self.assertLess(largest, 96 << 20)
        self.assertNothingLeft(i)

    def test_a_screen_file_left_huge_is_read_only_as_far_as_a_screen_goes(self):
        # A sparse 1 GiB SCREEN.TXT costs no disk; read whole, it would cost
        # the run a GiB of memory. Peak memory is the run's or the emulator's,
        # whichever is larger.
        i = self.layout("SPARSE")
        with tempfile.TemporaryFile() as stdout, tempfile.TemporaryFile() as stderr:
            run = subprocess.Popen([PROGRAM], stdin=subprocess.PIPE, stdout=stdout, stderr=stderr,
                                   cwd=i.work, env=i.env())
            self.addCleanup(run.kill)
            run.stdin.write(b"YNN")
            run.stdin.close()
            _, status, usage = os.wait4(run.pid, 0)  # the run's peak, not this process's
            run.returncode = os.waitstatus_to_exitcode(status)
            stdout.seek(0)
            stderr.seek(0)
            out, err = stdout.read(), stderr.read()
        self.assertEqual(run.returncode, 0, (out, err))
        self.assertEqual(out, DECLINED + under_headings(b"a screen file left\r\n") + COMPLETED)
        self.assertEqual(err, b"")
        self.assertLess(usage.ru_maxrss, 512 << 10)  # KiB
        self.assertNothingLeft(i)

    def test_an_errorlevel_is_told(self):
        i = self.layout("LEVEL3")
        self.assertEqual(i.run(b"YNN", err=each_run(b"ended with errorlevel 3")),
                         (DECLINED + under_headings(b"the index could not be written\r\n")
                          + NOT_REBUILT, 3))


class OneSession(DosCase):
    def test_both_runs_in_one_start_of_the_emulator_build_both_indexes(self):
        i = self.layout("indexer", messages=300, files=200)
        out, rc = i.run(b"YYY", TVXCONV_DOSBOX=counting_emulator(i))
        self.assertEqual((out, rc), (BANNER + answered(CONVERT, b"Y") + answered(MESSAGES_Q, b"Y")
                                     + b"\xfe Updating Messages.Tvx\r\n" + answered(FILES_Q, b"Y")
                                     + b"\xfe Updating Files.Tvx\r\n" + under_headings(b"Index built\r\n")
                                     + COMPLETED, 0))
        self.assertEqual(starts(i), 1)
        for name, length, offset, index in (("MESSAGES.TVX", 272, 219, "MESSAGES.IDX"),
                                             ("FILES.TVX", 128, 34, "FILES.IDX")):
            converted = inst.converted(i.before[name], length, offset)
            with open(os.path.join(i.sys, index), "rb") as f:
                self.assertEqual(f.read(), converted[offset::length], index)
        self.assertNothingLeft(i)

    def test_errorlevel_200_in_one_run_or_both_ends_with_code_3(self):
        rebuilt, runtime = b"index rebuilt\r\n", b"Runtime error 200 at 0000:0141.\r\n"
        told = {tail: b"tvxconv: TVXUTIL.EXE " + tail + b" ended with errorlevel 200" + REBUILD
                for tail in TAILS}
        cases = [  # stand-in, what the emulator's configuration gets besides, shown, standard error
            ("FIRST200", "", heading(TAILS[0]) + runtime + heading(TAILS[1]) + rebuilt,
             told[b"-BUILDMSGIDX"]),
            ("SECOND200", "", heading(TAILS[0]) + rebuilt + heading(TAILS[1]) + runtime,
             told[b"-BUILDFILEIDX"]),
            # A machine too fast for the delay calibration of the era's Pascal compilers.
            ("calibrates", "[cpu]\ncycles=fixed 400000\n",
             re.compile(rb"(TVXUTIL.EXE -BUILD(MSG|FILE)IDX\r\n"
                        rb"Runtime error 200 at [0-9A-F]{4}:[0-9A-F]{4}\.\r\n){2}"),
             told[b"-BUILDMSGIDX"] + told[b"-BUILDFILEIDX"]),
        ]
        for label, settings, shown, err in cases:
            i = self.layout(label)
            out, rc = i.run(b"YNN", err=err, TVXCONV_DOSBOX=counting_emulator(i, settings))
            self.assertEqual(rc, 3, label)
            self.assertTrue(out.startswith(DECLINED) and out.endswith(NOT_REBUILT), out)
            middle = out[len(DECLINED):-len(NOT_REBUILT)]
            if isinstance(shown, bytes):
                self.assertEqual(middle, shown, label)
            else:
                self.assertIsNotNone(shown.fullmatch(middle), middle)
            self.assertEqual(starts(i), 1)


class TheDosMachine(DosCase):
    def test_a_utility_that_calibrates_its_delay_loop_starts(self):
        i = self.layout("calibrates")
        out, rc = i.run(b"YNN")
        self.assertEqual(rc, 0, out)
        self.assertRegex(out, rb"^" + re.escape(DECLINED) + rb"(TVXUTIL.EXE -BUILD(MSG|FILE)IDX\r\n"
                         rb"\d{1,5} delay loops a millisecond\r\n){2}"
                         + re.escape(COMPLETED) + rb"$")

    def test_waits_of_five_seconds_on_the_dos_clock_take_five_seconds(self):
        # 91 ticks (or 500 hundredths) end within 5.5 s on an idle machine;
        # the bound leaves room for a loaded one.
        for label in ("BIOS", "TICKS", "DOSTIME"):
            i = self.layout(label)
            waits = os.path.join(i.work, "WAITS.TXT")
            seen = {}  # the size of WAITS.TXT, and when it first had it
            done = threading.Event()

            def watch():
                while not done.is_set():
                    size = os.path.getsize(waits) if os.path.exists(waits) else 0
                    seen.setdefault(size, time.monotonic())
                    time.sleep(0.005)

            watcher = threading.Thread(target=watch)
            watcher.start()
            try:
                out, rc = i.run(b"YNN", timeout=120)
            finally:
                done.set()
                watcher.join()
            self.assertEqual((out, rc), (DECLINED + under_headings(b"waited five seconds\r\n")
                                         + COMPLETED, 0))
            # Each mark is 7 bytes: began, ended, began, ended; a mark that
            # came within one look of the next takes the next one's time.
            at = [min(t for size, t in seen.items() if size >= 7 * n) for n in range(1, 5)]
            for began, ended in ((at[0], at[1]), (at[2], at[3])):
                print(f"\n  {label}: a wait of five seconds took {ended - began:.2f} s", end="")
                self.assertLess(ended - began, 15, label)


class WhatWaits(DosCase):
    def test_a_utility_waiting_for_a_key_is_told_of_then_stopped_and_its_prompt_shown(self):
        # From a pipe no key is sent: the answers' bytes after the
        # questions' never reach the utility.
        i = self.layout("waits")
        out, rc = i.run(b"YNN" + b"y" * 8, err=None, TVXCONV_UTILITY_TIMEOUT="31", timeout=300)
        # The first run's limit ends the emulator's session: the second is not run.
        self.assertEqual((out, rc), (DECLINED + heading(TAILS[0]) + b"Press a key to go on\r\n"
                                     + NOT_REBUILT, 3))
        still, stopped = i.err.split(b"\n", 1)
        self.assertRegex(still, rb"^tvxconv: TVXUTIL.EXE -BUILDMSGIDX is still running after 30 "
                         rb"seconds; it will be stopped at \d\d:\d\d:\d\d, after 31 seconds \(the "
                         rb"time limit, set in TVXCONV_UTILITY_TIMEOUT\)$")
        self.assertEqual(stopped, first_only(b"did not complete: it was stopped after 31 seconds (the "
                                             b"time limit, set in TVXCONV_UTILITY_TIMEOUT)"))
        self.assertNothingLeft(i)


class LiveConsole(DosCase):
    """At a terminal the utility's console is shown as it changes and the
    operator's keys reach it."""

    def test_a_prompt_shows_while_it_waits_and_the_key_typed_answers_it(self):
        # The limit is beyond the test's own: the runs end because the keys
        # reached them, each as soon as its key came.
        i = self.layout("answers")
        steps = [(CONVERT, b"Y"), (MESSAGES_Q, b"N"), (FILES_Q, b"N"),
                 (b"Press any key...", b"y"), (b"-BUILDFILEIDX", b""), (b"Press any key...", b"z")]
        out, rc, _, echo_after = i.run_pty(steps, timeout=60, TVXCONV_UTILITY_TIMEOUT="300")
        self.assertEqual(rc, 0, out)
        shown = as_shown(out)
        for tail, key in zip(TAILS, (b"y", b"z")):
            self.assertIn(heading(tail) + b"Rebuild index now? Press any key...\r\ngot " + key
                          + b"\r\n", shown)
        self.assertTrue(shown.endswith(COMPLETED), shown)
        self.assertTrue(echo_after)
        self.assertNothingLeft(i)

    def test_progress_drawn_with_carriage_returns_is_seen_while_it_runs(self):
        i = self.layout("COUNTING")
        out, rc, _, _ = i.run_pty([(CONVERT, b"Y"), (MESSAGES_Q, b"N"), (FILES_Q, b"N")], timeout=60)
        self.assertEqual(rc, 0, out)
        first = out[out.index(heading(TAILS[0])):out.index(heading(TAILS[1]))]
        states = set(re.findall(rb"records +(\d+)%", first[:first.index(b"index written")]))
        self.assertGreaterEqual(len(states), 2, first)
        self.assertTrue(as_shown(first).endswith(b"records 100%\r\nindex written\r\n"), first)

    def test_no_other_connection_gets_the_bridge(self):
        # The port is in the run's own directory; a connection that does not
        # bring the token is closed unanswered, and once the emulator has
        # the line, connections are refused.
        i = self.layout("waits")
        run, _ = self.start(i, TVXCONV_UTILITY_TIMEOUT="20")
        deadline = time.time() + 30
        port = None
        while port is None and time.time() < deadline:
            for conf in glob.glob(os.path.join(i.tmp, "tvxconv-*", "dosbox.conf")):
                with open(conf) as f:
                    m = re.search(r"^serial1=nullmodem server:127\.0\.0\.1 port:(\d+) transparent:1$",
                                  f.read(), re.M)
                port = int(m.group(1)) if m else None
            time.sleep(0.05)
        self.assertIsNotNone(port, "no serial line in the configuration")
        refused = False
        while not refused and time.time() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=5) as other:
                    other.sendall(b"not the token")
                    self.assertEqual(other.recv(64), b"", "an answer to a stranger")
            except ConnectionRefusedError:
                refused = True
            time.sleep(0.1)
        self.assertTrue(refused, "the port stayed open")
        out = run.stdout.read()
        run.wait(timeout=120)
        run.stdout.close()
        run.stderr.close()
        self.assertEqual(out, DECLINED + heading(TAILS[0]) + b"Press a key to go on\r\n" + NOT_REBUILT)


class TheNode(DosCase):
    def test_the_dos_side_gets_the_runs_node_however_it_was_given(self):
        cases = [  # -N argument, TASK, TASK on the DOS side
            (None, None, "1"),
            ("-N2", None, "2"),
            ("-N2", "1", "2"),
            (None, "7", "7"),
            (None, "$0A", "10"),
        ]
        for arg, task, dos_task in cases:
            i = self.layout()
            out, rc = i.run(b"YNN", [arg] if arg else [], TASK=task)
            self.assertEqual(rc, 0)
            field = "|TVX=D:\\|TASK=" + dos_task + "|FILES.TVX"
            self.assertEqual(i.dos_calls(), ["-BUILDMSGIDX" + field, "-BUILDFILEIDX" + field],
                             (arg, task))

    def test_kill_9_of_the_run_takes_the_emulator_with_it(self):
        i = self.layout("waits")
        run, emulator = self.start(i)
        run.send_signal(signal.SIGKILL)
        self.assertEqual(run.wait(timeout=30), -signal.SIGKILL)
        self.assertGone(emulator)


class DosPaths(DosCase):
    def test_a_case_twin_on_the_way_gives_the_installation_its_own_drive(self):
        i = self.layout(work="top", system="top/INST")
        os.mkdir(os.path.join(i.work, "inst"))  # empty: DOS's case-blind lookup could take it
        self.assertEqual(i.run(b"YNN")[1], 0)
        self.assertEqual(i.dos_calls(), ["-BUILDMSGIDX|TVX=D:\\|TASK=1|FILES.TVX",
                                         "-BUILDFILEIDX|TVX=D:\\|TASK=1|FILES.TVX"])

    def test_a_path_beyond_doss_length_gives_the_installation_its_own_drive(self):
        cases = [  # levels of eight-letter names below the current directory, TVX
            (7, "C:\\" + "".join("LEVEL00%d\\" % n for n in range(1, 8))),  # 66: 78 with a file
            (8, "D:\\"),  # 75 characters: 87 with an 8.3 file name
        ]
        for levels, tvx in cases:
            below = "/".join("level00%d" % n for n in range(1, levels + 1))
            i = self.layout(system="work/" + below)
            self.assertEqual(i.run(b"YNN")[1], 0)
            field = "|TVX=" + tvx + "|TASK=1|FILES.TVX"
            self.assertEqual(i.dos_calls(), ["-BUILDMSGIDX" + field, "-BUILDFILEIDX" + field])

    def test_a_tmpdir_the_configuration_cannot_take_is_replaced_by_tmp(self):
        for name in ("a\nmd INJECTED\nmount x /", 'a"b', "a%PATH%b"):
            i = self.layout()
            tmpdir = os.path.join(i.root, name)
            os.mkdir(tmpdir)
            self.assertEqual(i.run(b"YNN", TMPDIR=tmpdir)[1], 0, name)
            field = "|TVX=D:\\|TASK=1|FILES.TVX"
            self.assertEqual(i.dos_calls(), ["-BUILDMSGIDX" + field, "-BUILDFILEIDX" + field], name)
            self.assertEqual(os.listdir(tmpdir), [], name)
            self.assertEqual(sorted(os.listdir(i.work)), ["CALLS.TXT", "TVXUTIL.EXE"], name)


class WhatCannotStart(DosCase):
    def check(self, i, **env):
        out, rc = i.run(b"", ["--check"], **env)
        self.assertEqual(rc, 1, out)
        return [line for line in out.split(b"\r\n") if b"TVXUTIL.EXE in the current" in line]

    def test_the_check_warns_and_the_run_says_why(self):
        here = b"\xfe WARN  TVXUTIL.EXE in the current directory, "
        cases = [  # TVXUTIL.EXE, TVXCONV_DOSBOX, what the check's line and the run's lines say
            ("#!/bin/sh\n", 0o644, None, b"a host program: ", b"it could not be started "
             b"(Permission denied)"),
            ("#!/opt/none/sh\n", 0o755, None, b"a host program: ", b"it could not be started: its "
             b"interpreter /opt/none/sh cannot be run (No such file or directory)"),
            ("com", None, "/opt/none/dosbox", b"a DOS program: ", b"the DOS emulator "
             b"/opt/none/dosbox could not be started (No such file or directory)"),
        ]
        for utility, mode, emulator, kind, why in cases:
            i = (self.layout() if utility == "com" else Installation(self, utility=utility))
            if mode is not None:
                os.chmod(i.tool, mode)
            self.assertEqual(self.check(i, TVXCONV_DOSBOX=emulator),
                             [here + kind + why + b"; the indexes would not be rebuilt"])
            self.assertEqual(i.run(b"YNN", err=each_run(b"was not run: " + why), TVXCONV_DOSBOX=emulator),
                             (DECLINED + NOT_REBUILT, 3))
            self.assertEqual(i.dos_calls(), [])

    def test_no_utility_in_the_current_directory_is_a_warning_and_a_run_ends_with_code_3(self):
        i = self.layout()
        shutil.move(i.tool, os.path.join(i.sys, "TVXUTIL.EXE"))
        out, rc = i.run(b"", ["--check"])
        self.assertEqual(rc, 1, out)
        self.assertIn(b"\xfe WARN  TVXUTIL.EXE not in the current directory but in the installation "
                      b"directory; start tvxconv from there; the indexes would not be rebuilt\r\n", out)
        out, rc = i.run(b"YYY", err=None)
        self.assertEqual(rc, 3)
        self.assertTrue(out.endswith(b"\xfe Updating Files.Tvx\r\n" + NOT_REBUILT), out)
        self.assertIn(b"tvxconv must be started from there", i.err)

    def test_a_dos_program_the_user_cannot_read(self):
        if os.geteuid() != 0 or shutil.which("setpriv") is None:
            self.skipTest("needs root and setpriv, to run as a user who cannot read it")
        i = self.layout()
        for top, dirs, files in os.walk(i.root):
            os.chmod(top, 0o777)
            for f in files:
                os.chmod(os.path.join(top, f), 0o666)
        os.chmod(i.tool, 0o600)
        as_nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        why = b"it could not be started: it cannot be read (Permission denied)"
        out, rc = i.run(b"", ["--check"], prefix=as_nobody, err=None)
        self.assertIn(b"\xfe WARN  TVXUTIL.EXE in the current directory, a DOS program: " + why
                      + b"; the indexes would not be rebuilt\r\n", out)
        # Other notices (such as a partial look at other users' processes) may come first.
        self.assertEqual(i.run(b"YNN", prefix=as_nobody, err=None), (DECLINED + NOT_REBUILT, 3))
        self.assertTrue(i.err.endswith(each_run(b"was not run: " + why)), i.err)


class Endings(DosCase):
    def test_an_ending_signal_stops_the_emulator_removes_its_directory_and_ends_the_run(self):
        for sig in (signal.SIGTERM, signal.SIGHUP):
            i = self.layout("waits")
            run, emulator = self.start(i)
            run.send_signal(sig)
            self.assertEqual(run.wait(timeout=30), -sig)
            self.assertGone(emulator)
            self.assertNothingLeft(i)

    def test_sigint_stops_the_emulator_is_named_and_ends_the_run(self):
        i = self.layout("waits")
        run, emulator = self.start(i)
        run.send_signal(signal.SIGINT)
        self.assertEqual(run.wait(timeout=30), -signal.SIGINT)
        self.assertGone(emulator)
        self.assertNothingLeft(i)
        self.assertEqual(run.stderr.read(), b"tvxconv: TVXUTIL.EXE -BUILDMSGIDX did not complete: it "
                         b"was interrupted (Ctrl-C)" + REBUILD)
        self.assertEqual(run.stdout.read(), DECLINED)
        run.stdout.close()
        run.stderr.close()

    def test_ctrl_c_at_the_terminal_is_named_and_the_terminal_restored(self):
        i = self.layout("waits")
        master, slave = os.openpty()

        def at_its_terminal():  # the terminal's Ctrl-C reaches the run's process group
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))

        run = subprocess.Popen([PROGRAM], stdin=slave, stdout=slave, stderr=slave, cwd=i.work,
                               env=i.env(), start_new_session=True, preexec_fn=at_its_terminal)
        self.addCleanup(run.kill)
        os.write(master, b"YNN")
        emulator = self.emulator_of(run.pid)
        time.sleep(1)  # the emulator is under way
        os.write(master, b"\x03")
        self.assertEqual(run.wait(timeout=30), -signal.SIGINT)
        output = b""
        while select.select([master], [], [], 0.2)[0]:
            try:
                output += os.read(master, 65536)
            except OSError:
                break
        echo = bool(termios.tcgetattr(slave)[3] & termios.ECHO)
        os.close(master)
        os.close(slave)
        self.assertIn(b"TVXUTIL.EXE -BUILDMSGIDX did not complete: it was interrupted (Ctrl-C)", output)
        self.assertNotIn(b"ended before it did", output)
        self.assertTrue(echo)
        self.assertGone(emulator)
        self.assertNothingLeft(i)

    def test_a_parent_that_ignores_sigchld_does_not_hide_the_emulators_status(self):
        i = self.layout()
        ignoring = [sys.executable, "-c", "import os, signal, sys\n"
                    "signal.signal(signal.SIGCHLD, signal.SIG_IGN)\n"
                    "os.execv(sys.argv[1], sys.argv[1:])\n"]
        self.assertEqual(i.run(b"YNN", prefix=ignoring, TVXCONV_DOSBOX="/bin/false",
                               err=first_only(b"did not complete: the DOS emulator /bin/false ended "
                                            b"before it did (exit status 1)")),
                         (DECLINED + NOT_REBUILT, 3))
        self.assertNothingLeft(i)


if __name__ == "__main__":
    unittest.main()
