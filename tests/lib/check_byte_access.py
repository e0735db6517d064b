#!/usr/bin/python3
"""Checks the image's string-helper object: every memory access of the
routines is a single byte (stack and literal-pool accesses aside), and no
routine calls out, so none is turned into a call to itself or reaches
anything through the address table before the fix-up."""
import re
import subprocess
import sys

OBJDUMP = "arm-none-eabi-objdump"
CONDITION = r"(?:eq|ne|cs|hs|cc|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al)?"
WIDE_ACCESS = re.compile(rf"^(?:ldr|str)(?:h|sh|d|ex|exh|exd|t|ht)?{CONDITION}$|^(?:ldm|stm)\w*$")
INSTRUCTION = re.compile(r"^\s*[0-9a-f]+:\s+[0-9a-f]{8}\s+(\S+)\s*(.*)$")


def main(path):
    listing = subprocess.run([OBJDUMP, "-dr", path], check=True, capture_output=True, text=True).stdout
    errors = []
    routine = "?"
    for line in listing.splitlines():
        heading = re.match(r"^[0-9a-f]+ <(\S+)>:$", line)
        if heading:
            routine = heading.group(1)
            continue
        if "R_ARM_" in line:
            errors.append(f"{routine}: relocation {line.split()[-2:]}")
            continue
        match = INSTRUCTION.match(line)
        if not match:
            continue
        mnemonic, operands = match.groups()
        if WIDE_ACCESS.match(mnemonic) and not re.search(r"\[(?:sp|pc)\b|^sp!?,", operands):
            errors.append(f"{routine}: {mnemonic} {operands}: not a byte access")
    for error in errors:
        print(f"{path}: {error}", file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
