"""End-to-end runs at the edges of a rule: the free-space minimum, the
state --check reads from the letter codes, a program path of the longest
length."""

import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import installation as inst  # noqa: E402
from e2e_support import (BANNER, CONVERT, FILES_Q, MESSAGES_Q, NOT_REBUILT, PROGRAM,  # noqa: E402
                         Installation, answered)

MINIMUM = 5 * 1024 * 1024


class Edges(unittest.TestCase):
    def test_free_space_at_the_minimum_and_below_it(self):
        # The current directory is a tmpfs of the given size, empty, so its
        # free space is the size exactly.
        cases = [  # tmpfs size, arguments, exit code, what the output must hold
            ("4m", "", 1, BANNER + answered(CONVERT, b"Y")
             + b"\xfe At least 5 Meg of disk space is required for conversion\r\n"),
            ("5m", "", 3, BANNER + answered(CONVERT, b"Y") + answered(MESSAGES_Q, b"N")
             + answered(FILES_Q, b"N") + NOT_REBUILT),  # run from the tmpfs: no TVXUTIL.EXE
            ("4m", "--check", 1, b"\xfe FAIL  free space here 4194304 bytes, at least %d needed\r\n"
             % MINIMUM),
            ("5m", "--check", 1, b"\xfe ok    free space here %d bytes, at least %d needed\r\n"
             % (MINIMUM, MINIMUM)),  # a WARN: no TVXUTIL.EXE
            # More than the DOS call can say: its answer, and the true figure.
            ("3g", "--check", 1, b"\xfe ok    free space here 2147483647 bytes (the most the DOS "
             b"call can say; 3221225472 bytes in fact), at least %d needed\r\n" % MINIMUM),
        ]
        for size, args, code, text in cases:
            i = Installation(self)
            script = ('mount -t tmpfs -o size=' + size + ' tmpfs "$1" && cd "$1" && '
                      'printf YNN | TVX="$2" "$0" ' + args)
            p = i.run_in_mount_namespace(self, script, i.work)
            self.assertEqual(p.returncode, code, (size, args, p.stdout))
            if args:
                self.assertIn(text, p.stdout, (size, args))
            else:
                self.assertEqual(p.stdout, text, size)
            self.assertEqual({n: i.read(n) for n in i.files}, i.before, (size, args))

    def test_the_state_check_reads_from_the_letter_codes(self):
        # Which records of MESSAGES.TVX hold converted codes, and what the
        # check says of them.
        looks = "note  MESSAGES.TVX: looks converted already"
        interrupted = "WARN  MESSAGES.TVX: converted up to record"
        cases = [  # label, records converted, the line expected, the lines that must not come
            ("none", lambda n: [], None, (looks, interrupted)),
            ("all", lambda n: range(n), looks, (interrupted,)),
            ("all but record 0", lambda n: range(1, n), None, (looks, interrupted)),
            ("record 0 only", lambda n: [0], interrupted + " 0, not from record 1 on", (looks,)),
        ]
        for label, converted, line, absent in cases:
            i = Installation(self, messages=50)
            records = bytearray(i.before["MESSAGES.TVX"])
            for r in range(50):  # every record a letter code, so that none is converted by chance
                records[r * 272 + 219] = ord("A") + r % 26
            for r in converted(50):
                records[r * 272 + 219] = inst.convert(records[r * 272 + 219])
            i.write("MESSAGES.TVX", bytes(records))
            out, rc = i.run(args=["--check"])
            text = out.decode("latin-1")
            if line is not None:
                self.assertIn(line, text, label)
            for other in absent:
                self.assertNotIn(other, text, label)
            self.assertEqual(rc, 1 if line == interrupted + " 0, not from record 1 on" else 0, label)
            self.assertEqual(i.read("MESSAGES.TVX"), bytes(records), label)

    def test_a_program_path_of_the_longest_length_is_reported_whole(self):
        # 4095 bytes, the longest path a program can be started by.
        i = Installation(self)
        os.unlink(i.path("MESSAGES.TVX"))
        where = os.path.join(i.root, "p")
        while len(where) + 1 + 200 + 1 + 100 < 4095:
            where = os.path.join(where, "d" * 200)
        program = os.path.join(where, "t" * (4095 - len(where) - 1))
        self.assertEqual(len(program), 4095)
        os.makedirs(where)
        shutil.copy(PROGRAM, program)
        p = subprocess.run([program], input=b"YYY", capture_output=True, cwd=i.work, env=i.env(),
                           timeout=60)
        self.assertEqual((p.returncode, p.stderr), (2, b""))
        self.assertIn(b"\xfe Abnormal " + program.encode() + b" Termination\r\n", p.stdout)
        self.assertIn(b" using " + program.encode() + b" V1.20\r\n", i.read("errors.log"))


if __name__ == "__main__":
    unittest.main()
