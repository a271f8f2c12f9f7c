"""The bridge program (host/bridge.asm) under the real DOSBox on its own:
a configuration made here connects the emulator's serial line to a socket
of the test's, which plays the host's part of the protocol."""

import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from e2e_test import PROGRAM  # noqa: E402

DOS = os.path.join(os.path.dirname(__file__), "dos")
BRIDGE = os.path.join(os.path.dirname(PROGRAM), "share", "tvxconv", "BRIDGE.COM")
TOKEN = b"5e1f0c2a9b7d4e6f"


class Emulator:
    """DOSBox running BATCH (lines) in a directory of its own as C:, its COM1
    on a socket of the test's (none when `line` is false)."""

    def __init__(self, case, batch, programs, line=True):
        self.dir = tempfile.mkdtemp(prefix="tvxconv-bridge-")
        case.addCleanup(shutil.rmtree, self.dir, True)
        shutil.copy(BRIDGE, os.path.join(self.dir, "BRIDGE.COM"))
        for name, (source, flags) in programs.items():
            subprocess.run(["nasm", "-f", "bin"] + flags + ["-o", os.path.join(self.dir, name),
                                                            os.path.join(DOS, source)],
                           check=True, timeout=60)
        serial = "dummy"
        if line:
            self.listener = socket.socket()
            self.listener.bind(("127.0.0.1", 0))
            self.listener.listen(1)
            case.addCleanup(self.listener.close)
            serial = "nullmodem server:127.0.0.1 port:%d transparent:1" % self.listener.getsockname()[1]
        with open(os.path.join(self.dir, "RUN.BAT"), "w", newline="\r\n") as f:
            f.write("@echo off\n" + "\n".join(batch) + "\nexit\n")
        with open(os.path.join(self.dir, "dosbox.conf"), "w") as f:
            f.write("[sdl]\noutput=surface\n[cpu]\ncycles=fixed 10000000\n[mixer]\nnosound=true\n"
                    "[serial]\nserial1=%s\n[autoexec]\n@echo off\nmount c \"%s\"\nc:\nRUN.BAT\n"
                    % (serial, self.dir))
        env = dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy", HOME=self.dir)
        self.process = subprocess.Popen(["dosbox", "-conf", os.path.join(self.dir, "dosbox.conf")],
                                        env=env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        case.addCleanup(self.stop)

    def stop(self):
        self.process.kill()
        self.process.wait()

    def talk(self, keys=b"", timeout=60):
        """The host's part: takes the token, sends KEYS once the stream has
        begun, answers the end; gives the stream after the token."""
        self.listener.settimeout(timeout)
        conn, _ = self.listener.accept()
        stream, taken = b"", False
        deadline = time.time() + timeout
        while time.time() < deadline:
            ready, _, _ = select.select([conn], [], [], 1)
            if not ready:
                continue
            got = conn.recv(65536)
            if not got:
                break
            stream += got
            if not taken and stream.startswith(TOKEN):
                conn.sendall(b"\0")
                taken = True
            if taken and keys and len(stream) > len(TOKEN) + 4:
                conn.sendall(keys)
                keys = b""
            if stream.endswith(b"\xffE"):
                conn.sendall(b"\0")
        conn.close()
        return stream[len(TOKEN):]

    def file(self, name):
        with open(os.path.join(self.dir, name), "rb") as f:
            return f.read()


class TheBridgeProgram(unittest.TestCase):
    def setUp(self):
        for tool in ("nasm", "dosbox"):
            if shutil.which(tool) is None:
                self.skipTest(tool + " is not installed (scripts/setup.sh installs it)")
        if not os.path.exists(BRIDGE):
            self.skipTest("BRIDGE.COM is not built")

    def test_every_way_of_writing_arrives_in_order(self):
        emulator = Emulator(self, ["BRIDGE.COM " + TOKEN.decode(), "SHOWS.EXE", "BRIDGE.COM /E"],
                            {"SHOWS.EXE": ("shows.asm", ["-DSCREENS"])})
        stream = emulator.talk()
        # The size of the screen first, then the teletype characters of DOS
        # and the BIOS in the order written, and the direct write as cells.
        self.assertTrue(stream.startswith(b"\xffG\x50\x19"), stream[:20])
        written = (b"shown through function 09h\r\nshown through handle 2\r\n"
                   b"shown through the BIOS\r\n")
        self.assertIn(written, stream)
        cells = b"\xffR\x14\x00\x17shown in video memory \xfe"
        self.assertIn(cells, stream)
        self.assertLess(stream.index(written), stream.index(cells))
        self.assertEqual(stream.count(b"shown through"), 3, "a line sent twice")
        self.assertTrue(stream.endswith(b"\xffE"))

    def test_a_key_from_the_host_reaches_the_program(self):
        emulator = Emulator(self, ["BRIDGE.COM " + TOKEN.decode(), "ANSWER.EXE", "BRIDGE.COM /E"],
                            {"ANSWER.EXE": ("answer.asm", [])})
        stream = emulator.talk(keys=b"y")
        self.assertIn(b"Rebuild index now? Press any key...\r\ngot y\r\n", stream)

    def test_20000_lines_arrive_whole(self):
        emulator = Emulator(self, ["BRIDGE.COM " + TOKEN.decode(), "MANY.EXE", "BRIDGE.COM /E"],
                            {"MANY.EXE": ("shows.asm", ["-DMANY"])})
        stream = emulator.talk(timeout=300)
        text = stream[stream.index(b"line 00001"):]
        text = text[:text.index(b"the last line\r\n")]
        self.assertEqual(text, b"".join(b"line %05d\r\n" % n for n in range(1, 20001)))

    def test_without_a_host_it_stays_out_and_says_so_by_its_errorlevel(self):
        emulator = Emulator(self, ["BRIDGE.COM " + TOKEN.decode(),
                                   "if errorlevel 1 echo not loaded> C:\\LOADED.TXT",
                                   "BRIDGE.COM /E", "echo ended> C:\\ENDED.TXT"],
                            {}, line=False)
        self.assertEqual(emulator.process.wait(timeout=60), 0)
        self.assertEqual(emulator.file("LOADED.TXT"), b"not loaded\r\n")
        self.assertEqual(emulator.file("ENDED.TXT"), b"ended\r\n")


if __name__ == "__main__":
    unittest.main()
