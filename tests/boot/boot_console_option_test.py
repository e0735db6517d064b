#!/usr/bin/python3
"""The image build's BOOT_CONSOLE option: none, semihosting and pl011:ADDRESS
(hexadecimal, up to 8 digits) are taken; anything else stops mk/image.mk with
one message before anything is compiled. Runs make -n in a scratch build
directory, so nothing is built.

usage: boot_console_option_test.py   (exits 1 on a failure)
"""
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MESSAGE = "BOOT_CONSOLE must be none, semihosting or pl011:ADDRESS"

TAKEN = ["none", "semihosting", "pl011:0x09000000", "pl011:0x1c090000", "pl011:0xABCdef01"]
REFUSED = [
    "",                   # empty
    "pl011",              # address forgotten
    "pl011:",
    "pl011:0x",
    "pl011:9000000",      # no 0x
    "pl011:0x0900000g",   # not a hexadecimal digit
    "pl011:0x123456789",  # more than 32 bits
    "pl011:0x1:2",
    "pl011::0x1",
    "serial",             # no such console
    "semihosting:0x1",
    "none semihosting",   # two values
]


def plan(value, build, goals=()):
    """make -n of one image with BOOT_CONSOLE=value: (exit status, output)."""
    result = subprocess.run(
        ["make", "--no-print-directory", "-n", "-f", os.path.join(ROOT, "mk", "image.mk"),
         f"BOOT_CONSOLE={value}", "KERNEL=/dev/null", f"OUT={build}/boot.img", f"BUILD={build}",
         *goals], cwd=ROOT, capture_output=True, text=True)
    return result.returncode, result.stdout + result.stderr


def console_object(value, build):
    """The console's object of that variant: the one object that depends on the value."""
    kind = value.split(":")[0]
    return f"{build}/image-obj/{value.replace(':', '-')}/late/boot/console_{kind}.cpp.o"


class BootConsoleOption(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.scratch.cleanup()

    def test_values_taken(self):
        for value in TAKEN:
            with self.subTest(value=value):
                status, output = plan(value, self.scratch.name,
                                      [console_object(value, self.scratch.name)])
                self.assertEqual(status, 0, output)
                self.assertNotIn(MESSAGE, output)
                self.assertIn("boot/console_" + value.split(":")[0] + ".cpp", output)
                if value.startswith("pl011:"):
                    self.assertIn("-DPL011_BASE=" + value.split(":")[1] + " ", output)

    def test_values_refused_before_any_compile(self):
        for value in REFUSED:
            with self.subTest(value=value):
                status, output = plan(value, self.scratch.name)
                self.assertNotEqual(status, 0, output)
                self.assertIn(MESSAGE, output)
                self.assertIn(f'not "{value}"', output)
                self.assertNotIn("-c ", output, "something would be compiled")
        self.assertEqual(os.listdir(self.scratch.name), [], "the refused builds left files")


if __name__ == "__main__":
    sys.exit(0 if unittest.main(exit=False).result.wasSuccessful() else 1)
