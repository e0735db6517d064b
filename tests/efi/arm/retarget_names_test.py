#!/usr/bin/python3
"""The retargeting of the image's C++ names to the C library's
(tests/xz/arm/retarget_objects.py), against both compilers: the same
declarations, referenced from a file that each compiler builds with its own
headers (the image's freestanding ones: uint32_t is unsigned long; the armhf C
library's: unsigned int), must give the armhf names once the image's names are
retargeted. The cases are the kinds of parameter lists the EFI stub has, above
all those where two parameter types become one type, so that the C library's
name refers to the earlier one by a substitution.

usage: retarget_names_test.py   (needs arm-none-eabi-g++ and arm-linux-gnueabihf-g++)
"""
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(ROOT, "tests", "xz", "arm"))
import retarget_objects  # noqa: E402

# Declarations, one a line: name, then the parameter list.
DECLARATIONS = [
    ("plain_word", "uint32_t"),
    ("signed_word", "int32_t, uint32_t"),
    ("words_become_one", "void**, unsigned int*, uint32_t*, uint32_t*"),
    ("word_then_int", "uint32_t*, unsigned int*, uint32_t*"),
    ("pointers_to_const", "const char*, const char**, uint32_t"),
    ("wide_text", "const char16_t*, int32_t, uint32_t, uint32_t*, uint32_t*"),
    ("record_and_callback", "record*, unsigned int (*)(record*, uint32_t), uint32_t*"),
    ("by_reference", "record*, const record&, uint64_t, uint32_t&"),
    ("argument_list", "char*, uint32_t, const char*, va_list"),
    ("no_parameters", ""),
]

SOURCE = """#include <stdarg.h>
#include <stdint.h>
struct record;
{declarations}
void* const references[] = {{{references}}};
"""


def names_from(compiler, flags, work):
    declarations = "\n".join(f"void {name}({parameters});" for name, parameters in DECLARATIONS)
    references = ", ".join(f"(void*)&{name}" for name, _ in DECLARATIONS)
    source = os.path.join(work, "names.cpp")
    target = os.path.join(work, compiler + ".o")
    with open(source, "w") as f:
        f.write(SOURCE.format(declarations=declarations, references=references))
    subprocess.run([compiler, *flags, "-c", source, "-o", target], check=True)
    lines = subprocess.run(["arm-none-eabi-nm", "--undefined-only", "--format=posix", target],
                           check=True, capture_output=True, text=True).stdout.splitlines()
    names = {}
    for line in lines:
        symbol = line.split()[0]
        for name, _ in DECLARATIONS:
            if symbol.startswith(f"_Z{len(name)}{name}"):
                names[name] = symbol
    return names


class retargeted_names(unittest.TestCase):
    def test_image_names_become_the_c_library_names(self):
        with tempfile.TemporaryDirectory() as work:
            image = names_from("arm-none-eabi-g++", ["-std=c++20", "-ffreestanding", "-mthumb",
                                                     "-march=armv7-a"], work)
            library = names_from("arm-linux-gnueabihf-g++", ["-std=c++20"], work)
        self.assertEqual(sorted(image), sorted(name for name, _ in DECLARATIONS))
        for name, _ in DECLARATIONS:
            with self.subTest(name=name, image=image[name]):
                self.assertEqual(retarget_objects.c_library_mangling(image[name]), library[name])

    def test_refused_names(self):
        cases = [
            ("_ZN5outer5innerEv", "nested names"),
            ("_Z4sizeIiEvv", "template arguments"),
            ("_Z7literalILi3EEvv", "template arguments"),
        ]
        for name, why in cases:
            with self.subTest(name=name, why=why):
                with self.assertRaises(ValueError):
                    retarget_objects.c_library_mangling(name)


if __name__ == "__main__":
    unittest.main()
