"""The shared fixture of the end-to-end tests: the texts the program
writes, an installation made in a temporary directory and run through a
pipe or a pseudo-terminal, and the helpers the test modules share."""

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
import time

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
NOT_REBUILT = (b"\r\n\xfe The records are converted, but the indexes were not rebuilt: run "
               b"TVXUTIL.EXE -BUILDMSGIDX and -BUILDFILEIDX before the board goes on line, and do "
               b"not convert again\r\n")


def answered(prompt, letter):
    return prompt + letter + b"\r\n\r\n"


FULL_RUN = (BANNER + answered(CONVERT, b"Y") + answered(MESSAGES_Q, b"Y")
            + b"\xfe Updating Messages.Tvx\r\n" + answered(FILES_Q, b"Y")
            + b"\xfe Updating Files.Tvx\r\n" + COMPLETED)


class Installation:
    """An installation in ROOT/SYSTEM, run from ROOT/WORK with a HOME and a
    TMPDIR of its own (ROOT/home, ROOT/tmp; ROOT/empty is an empty directory
    for PATH). TVXUTIL.EXE in WORK is a host stand-in that records each
    argument it gets (utility_calls), or else UTILITY: a file copied there
    or, beginning with "#!", a script's text."""

    def __init__(self, test, parent=None, work="work", system="sys", utility=None, **kwargs):
        self.test = test
        self.root = tempfile.mkdtemp(prefix="tvxconv-e2e-", dir=parent)
        test.addCleanup(self.remove)
        self.sys = os.path.join(self.root, system)
        self.work = os.path.join(self.root, work)
        self.home = os.path.join(self.root, "home")
        self.tmp = os.path.join(self.root, "tmp")
        self.empty = os.path.join(self.root, "empty")
        for d in (self.work, self.home, self.tmp, self.empty):
            os.makedirs(d, exist_ok=True)
        self.files = inst.make(self.sys, **kwargs)
        self.calls = os.path.join(self.root, "tvxutil-calls")
        self.tool = os.path.join(self.work, "TVXUTIL.EXE")
        if utility is None:
            inst.index_utility(self.work, self.calls)
        elif utility.startswith("#!"):
            with open(self.tool, "w") as f:
                f.write(utility)
            os.chmod(self.tool, 0o755)
        else:
            shutil.copy(utility, self.tool)
        self.before = {name: self.read(name) for name in self.files}
        self.err = b""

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
        """The arguments the host stand-in was given, in order."""
        if not os.path.exists(self.calls):
            return []
        with open(self.calls) as f:
            return f.read().split()

    def dos_calls(self):
        """The lines the DOS stand-in wrote to CALLS.TXT in WORK."""
        path = os.path.join(self.work, "CALLS.TXT")
        if not os.path.exists(path):
            return []
        with open(path, "rb") as f:
            return f.read().decode("latin-1").split("\r\n")[:-1]

    def env(self, **extra):
        """The environment of every run: the installation in TVX; a value of
        None leaves that variable out."""
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C", "TVX": self.sys,
               "TERM": "xterm", "HOME": self.home, "TMPDIR": self.tmp}
        env.update(extra)
        return {k: v for k, v in env.items() if v is not None}

    def run(self, answers=b"", args=(), cwd=None, prefix=(), timeout=120, err=b"", **env):
        """Runs the program with ANSWERS through a pipe; gives its output and
        exit code. Its standard error is kept in self.err and must be ERR:
        the bytes, a compiled pattern that matches all of it, or None where
        the caller looks at self.err itself."""
        p = subprocess.run(list(prefix) + [PROGRAM] + list(args), input=answers,
                           capture_output=True, cwd=cwd or self.work, env=self.env(**env),
                           timeout=timeout)
        self.err = p.stderr
        if isinstance(err, re.Pattern):
            self.test.assertIsNotNone(err.fullmatch(p.stderr), p.stderr)
        elif err is not None:
            self.test.assertEqual(p.stderr, err, "standard error")
        return p.stdout, p.returncode

    def run_in_mount_namespace(self, test, script, target):
        """Runs sh -c SCRIPT in a mount namespace of its own, with $0 the
        program, $1 TARGET and $2 the installation; skips, with the reason,
        where none can be made (no unshare, or no right to mount)."""
        if shutil.which("unshare") is None:
            test.skipTest("unshare is not available")
        probe = subprocess.run(["unshare", "-m", "mount", "-t", "tmpfs", "tmpfs", self.empty],
                               capture_output=True, timeout=30)
        if probe.returncode != 0:
            test.skipTest("no mount namespace here: " + probe.stderr.decode(errors="replace").strip())
        return subprocess.run(["unshare", "-m", "sh", "-c", script, PROGRAM, target, self.sys],
                              capture_output=True, cwd=self.work, env=self.env(), timeout=60)

    def run_pty(self, steps, args=(), timeout=30, ignored=(), **env):
        """Runs at a pseudo-terminal; steps are (text to wait for, keys to type),
        where the keys may be a list of byte strings and signals to send. The
        signals in `ignored` are left ignored by the parent, as nohup does."""
        master, slave = os.openpty()
        attrs = termios.tcgetattr(slave)
        attrs[1] &= ~termios.OPOST  # the program's own bytes, unchanged
        termios.tcsetattr(slave, termios.TCSANOW, attrs)

        def as_parent_left_it():
            for sig in ignored:
                signal.signal(sig, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # no core files from the signals

        proc = subprocess.Popen([PROGRAM] + list(args), stdin=slave, stdout=slave, stderr=slave,
                                cwd=self.work, env=self.env(**env), start_new_session=True,
                                preexec_fn=as_parent_left_it)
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
                for key in keys if isinstance(keys, list) else [keys]:
                    if isinstance(key, bytes):
                        echo_during_read.append(echo_is_on(slave))
                        os.write(master, key)
                    else:
                        echo_during_read.append(echo_is_on(slave, wait_for=False))
                        proc.send_signal(key)
                        time.sleep(0.1)
            pump(0.05)
        if proc.poll() is None:
            proc.kill()
        proc.wait(timeout=5)
        while pump(0.05):
            pass
        echo_after = echo_is_on(slave)
        os.close(master)
        os.close(slave)
        return output, proc.returncode, echo_during_read, echo_after


def echo_is_on(tty, wait_for=None):
    """The terminal's echo flag; with wait_for, waits a while for that state first."""
    deadline = time.time() + 5
    while wait_for is not None and echo_is_on(tty) != wait_for and time.time() < deadline:
        time.sleep(0.01)
    return bool(termios.tcgetattr(tty)[3] & termios.ECHO)


def make_socket(path):
    """A UNIX socket's entry where a file is expected."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.bind(path)


def make_odd_entry(path, kind):
    """An entry that is no regular file; a dangling link points at path + ".target"."""
    {"dir": os.mkdir, "fifo": os.mkfifo, "socket": make_socket,
     "dangling": lambda p: os.symlink(p + ".target", p)}[kind](path)


def fill_pipe(fd):
    """Writes into a pipe until it holds no more; gives the bytes written."""
    os.set_blocking(fd, False)
    written = 0
    for chunk in (b"x" * 4096, b"x"):
        try:
            while True:
                written += os.write(fd, chunk)
        except BlockingIOError:
            pass
    return written


def read_until(fd, text=None, timeout=60):
    """Reads from FD until TEXT has come (None: until the end of the output);
    fails at an end before it or when nothing more comes within TIMEOUT."""
    out = b""
    deadline = time.time() + timeout
    while text is None or text not in out:
        ready, _, _ = select.select([fd], [], [], max(0, deadline - time.time()))
        if not ready:
            raise AssertionError("%r did not come within %d s; so far %r" % (text, timeout, out))
        chunk = os.read(fd, 65536)
        if not chunk:
            if text is None:
                return out
            raise AssertionError("the output ended before %r: %r" % (text, out))
        out += chunk
    return out


def need_strace(test):
    """Skips, with the reason, where strace cannot inject faults here."""
    if shutil.which("strace") is None:
        test.skipTest("strace is not installed (scripts/setup.sh installs it)")
    p = subprocess.run(["strace", "-f", "-o", "/dev/null", "-e", "inject=getppid:error=EIO", "true"],
                       capture_output=True, timeout=30)
    if p.returncode != 0:
        test.skipTest("strace cannot trace here: " + p.stderr.decode(errors="replace").strip())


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


# A node: opens the file named, says so, and keeps it open until killed.
HOLD_OPEN = ("import sys, time\n"
             "f = open(sys.argv[1], 'rb')\n"
             "print('open', flush=True)\n"
             "time.sleep(120)\n")


def start_holder(test, script, *args):
    """A Python process running SCRIPT that prints one line once it holds
    what it should; stopped when the test ends."""
    p = subprocess.Popen([sys.executable, "-c", script] + list(args), stdout=subprocess.PIPE)
    test.addCleanup(p.wait)
    test.addCleanup(p.kill)
    test.addCleanup(p.stdout.close)
    p.stdout.readline()
    return p


def log_entry_pattern(text):
    return re.compile(re.escape(text) + rb"@[0-9A-F]{4}:[0-9A-F]{4} on (\d\d)/([A-Z][a-z]{2})/(\d{4}) "
                      rb"(\d\d):(\d\d):(\d\d) using " + re.escape(os.path.realpath(PROGRAM).encode())
                      + rb" V(.*)\r\n$")


def not_here(i, in_installation=False):
    """What standard error says when the current directory has no TVXUTIL.EXE."""
    line = b"tvxconv: the indexes were not rebuilt: TVXUTIL.EXE is not in the current directory "
    line += os.path.join(i.work, "").encode()
    if in_installation:
        return line + (b" but in the installation directory " + os.path.join(i.sys, "").encode()
                       + b"; tvxconv must be started from there to rebuild them\n")
    return line + (b"; rebuild them with the installation's TVXUTIL.EXE -BUILDMSGIDX and "
                   b"-BUILDFILEIDX before the board goes on line\n")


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


TESTS_DOS = os.path.join(os.path.dirname(__file__), "dos")


def state_of(pid):
    """A process's state letter (Z for one that ended), or "gone"."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return "gone"


def heading(tail):
    """The line that a run of the DOS utility is shown under."""
    return b"TVXUTIL.EXE " + tail + b"\r\n"


def rebuilt(*tails):
    """The lines the DOS stand-in prints, each run under its heading, in the
    raw console form."""
    return b"".join(heading(t.encode()) + b"\xfe Index rebuilt: " + t.encode() + b"\r\n"
                    for t in tails)
