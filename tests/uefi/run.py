#!/usr/bin/env python3
"""System tests of the UEFI road: the real image started by real firmware under
qemu-system-arm, booting the test kernel, which checks what it was handed.

usage: run.py BUILD_DIR [--jobs N] [--verbose] [NAME-SUBSTRING ...]

One QEMU per case, in parallel, each with a timeout. One line per case, then
"N passed, N failed"; the exit status is 1 when any case failed.

How a case starts the image (column `road`):
  edk2-disk    EDK2 (AAVMF32) boots \\EFI\\BOOT\\BOOTARM.EFI from a FAT disk
               (no load options)
  edk2-shell   EDK2's shell runs startup.nsh from a FAT disk: the image with
               the case's load options, then "status %lasterror%" (what the
               image returned) and a shutdown
  edk2-kernel  EDK2 with QEMU's -kernel IMAGE -append OPTIONS
  uboot        U-Boot (qemu_arm): setenv bootargs, load from the FAT disk,
               bootefi with U-Boot's own tree; "Application failed, r = N"
               shows a returned status
  uboot-bootmgr  U-Boot's boot manager: Boot0001 (the image on the disk,
               and the initial-ramdisk device path to a file on it when the
               case has `initrd`) and BootOrder set from blobs on the disk,
               then bootefi bootmgr with U-Boot's own tree

Cases name the files of their FAT disk, the variables file (`vars`: the
pristine one, or "secure" with our own keys enrolled, made by
tests/uefi/secure_boot.py), what the test kernel must find (`expect`, merged
into BOOTED), text the console must show (`console`) or must not
(`not_console`), and for a boot that must fail, the status the firmware gets
(`returns`), or the firmware's refusal to start it (`firmware_refuses`).
Periphery columns: `initrd` (a fixture offered as the firmware's initial
ramdisk: QEMU's -initrd on EDK2, the boot option's device path on U-Boot),
`fixtures` (generated files on the disk), `ramdisk` (the fixtures whose
concatenation the kernel must find, or "none"), `measured` (the ramdisk's
PCR 9 event in the TPM log, True or False), `tpm` (a fresh swtpm per case),
`seed_variable` (a fixture set as "RandomSeed" before the image starts),
`log_event_first` (tests/uefi/log_event runs first: it asks for the TPM log
and measures one event, so that the final-events table holds events),
`devices` (more QEMU arguments). Periphery tests add cases here and kernel checks in
tests/kernel/uefi_*.cpp. What the test kernel checks is listed in
tests/system/run.py and at the top of each tests/kernel/uefi_*.cpp.
"""

import argparse
import concurrent.futures
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import uuid
import zlib

import screen

sys.path.append(os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "system"))
from qemu_session import option_words, run_qemu, semihosting_config, virt  # noqa: E402

EDK2_CODE = "/usr/share/AAVMF/AAVMF32_CODE.fd"
EDK2_VARS = "/usr/share/AAVMF/AAVMF32_VARS.fd"
UBOOT = "/usr/lib/u-boot/qemu_arm/u-boot.bin"
PASS_LINE = "test-kernel: PASS"
SCREEN_CODES = re.compile(r"\x1b\[[0-9;?=]*[A-Za-z]")

# Images (tests/uefi/area.mk builds them), name -> file below BUILD.
IMAGES = {
    "default": "boot.img",
    "too-large": "uefi/boot-too-large.img",  # unpacked-size word beyond the kernel region
    "signed": "uefi/boot-signed.img",        # signed with the enrolled db key
}
VARIABLES = {"secure": "uefi/vars-secure.fd"}
TREES = "uefi/trees"
TPM_STATES = "uefi/tpm"
LOG_EVENT = "uefi/log-event.efi"  # measures an event after asking for the log

# Generated files, name -> size: fixed pseudo-random bytes (fixture_bytes).
FIXTURES = {
    "ramdisk-a": 5000,       # not a whole page
    "ramdisk-b": 70001,      # joined after ramdisk-a: the file road's growing buffer
    "seed-variable": 64,
}
SEED_RECORD_GUID = "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"
INITRD_MEDIA_GUID = "5568e427-68fc-4f3d-ac74-ca555231cc68"
# U-Boot's device path of the first virtio disk (U-Boot's root, then the
# virtio block device 0); it needs no partition node for an unpartitioned disk.
UBOOT_ROOT_GUID = "e61d73b9-a384-4acc-aeab-82e828f3628b"
UBOOT_VIRTIO_BLOCK_GUID = "63293792-adf5-9325-b99f-4e0e455c1b1e"


class Layout:
    """Symbols of one image's link."""

    def __init__(self, path):
        self.path = path
        self.symbols = {}
        listing = subprocess.run(["arm-none-eabi-nm", "-C", path + ".d/image.elf"], check=True,
                                 capture_output=True, text=True).stdout
        for line in listing.splitlines():
            fields = line.split(maxsplit=2)
            if len(fields) == 3:
                self.symbols[fields[2]] = int(fields[0], 16)

    def __getitem__(self, name):
        return self.symbols[name]


# What every booted case checks; expect adds to it (tests/kernel/uefi_*.cpp).
def booted(layout, **expect):
    base = dict(uefi="yes", r1="0xffffffff", tree="yes", uptime="yes",
                image_heap_end=layout["heap_end_link"], hyp_vectors=layout["kernel_entry_hyp_vectors"])
    base.update(expect)
    return base


SVC = dict(mode="svc", firmware_mode="svc")
HYP = dict(mode="hyp", firmware_mode="hyp")
RNG_PCI = ["-device", "virtio-rng-pci"]
RNG_MMIO = ["-device", "virtio-rng-device"]
# A root port with a bound device behind it (EDK2 binds the RNG under -kernel).
BRIDGE = ["-device", "pcie-root-port,id=port1,chassis=1,slot=1",
          "-device", "virtio-rng-pci,bus=port1"]
FROM_DEVICE = "EFI stub: Loaded initrd from TARNU_EFI_INITRD_MEDIA_GUID device path"
FROM_FILES = "EFI stub: Loaded initrd from command line option"
MEASURED = "EFI stub: Measured initrd data into PCR 9"
RAMFB = ["-device", "ramfb"]
LISTING_PROMPT = "Press any key to continue (or wait 10 seconds)"
RAMFB_LISTING = ["Available graphics modes are 0-2\n  * = current mode\n  - = unusable mode\n"
                 "Mode   0   : Resolution 640x480-bgr\nMode   1 * : Resolution 800x600-bgr\n"
                 "Mode   2   : Resolution 1024x768-bgr\n\n" + LISTING_PROMPT]
LONG_LINE = "quiet " + " ".join(f"word{index:04d}" for index in range(120))  # > 1023 bytes

CASES = [
    # The roads in, on each firmware.
    dict(name="edk2-disk", road="edk2-disk", expect=dict(**SVC, vamap="yes", bootargs="-"),
         console=["EFI stub: Booting Tarnu Kernel...", "EFI stub: Exiting boot services..."]),
    dict(name="edk2-kernel-append", road="edk2-kernel", options="console=ttyAMA0 root=/dev/vda",
         expect=dict(**SVC, vamap="yes", bootargs="console=ttyAMA0~root=/dev/vda"),
         console=["EFI stub: Booting Tarnu Kernel...", "EFI stub: Using DTB from configuration table"]),
    dict(name="uboot-bootefi-svc", road="uboot", options="console=ttyAMA0",
         expect=dict(**SVC, vamap="yes", bootargs="console=ttyAMA0"),
         console=["EFI stub: Booting Tarnu Kernel..."]),
    # U-Boot enters in HYP with its HYP translation on: the kernel starts in HYP.
    dict(name="uboot-bootefi-hyp", road="uboot", machine=virt(hyp=True, memory="512"),
         options="console=ttyAMA0", expect=dict(**HYP, vamap="yes", bootargs="console=ttyAMA0"),
         console=["EFI stub: Entering in HYP mode with MMU enabled"]),
    # Options.
    dict(name="edk2-quiet-hides-information-not-errors", road="edk2-kernel", options=LONG_LINE,
         expect=dict(**SVC, vamap="yes"),
         console=["EFI stub: ERROR: Command line is too long: truncated to "],
         not_console=["EFI stub: Booting Tarnu Kernel...", "Exiting boot services"]),
    dict(name="edk2-novamap", road="edk2-kernel", options="efi=novamap",
         expect=dict(**SVC, vamap="no", bootargs="efi=novamap")),
    dict(name="uboot-novamap", road="uboot", options="efi=novamap",
         expect=dict(**SVC, vamap="no", bootargs="efi=novamap")),
    # "dtb=" from the image's own volume, Secure Boot off (setup mode).
    dict(name="edk2-dtb-from-disk", road="edk2-shell", options="dtb=\\test.dtb",
         files={"test.dtb": "test.dtb"},
         expect=dict(**SVC, vamap="yes", tree_string="/:tarnu,test-case:dtb-file"),
         console=["EFI stub: Using DTB from command line"]),
    dict(name="uboot-dtb-from-disk", road="uboot", options="dtb=test.dtb",
         files={"test.dtb": "test.dtb"},
         expect=dict(**SVC, vamap="yes", tree_string="/:tarnu,test-case:dtb-file"),
         console=["EFI stub: Using DTB from command line"]),
    dict(name="edk2-dtb-with-reservations", road="edk2-shell", options="dtb=\\reserved.dtb",
         files={"reserved.dtb": "reserved.dtb"},
         expect=dict(**SVC, tree_string="/:tarnu,test-case:reservations")),
    dict(name="edk2-dtb-truncated", road="edk2-shell", options="dtb=\\short.dtb",
         files={"short.dtb": "truncated.dtb"}, returns="0x80000001",
         console=["EFI stub: ERROR: Truncated device tree! foo!",
                  "EFI stub: ERROR: Failed to update FDT and exit boot services"]),
    dict(name="uboot-dtb-truncated", road="uboot", options="dtb=short.dtb",
         files={"short.dtb": "truncated.dtb"}, returns="1",
         console=["EFI stub: ERROR: Truncated device tree! foo!"]),
    # A kernel that cannot fit its region is refused before anything happens.
    dict(name="edk2-kernel-too-large", road="edk2-shell", image="too-large", returns="0x80000001",
         console=["EFI stub: ERROR: Kernel of 0x"], not_console=["Booting Tarnu Kernel"]),
    # Secure Boot on EDK2, with keys of our own enrolled (U-Boot's build has none).
    dict(name="edk2-secure-boot-signed", road="edk2-kernel", vars="secure", image="signed",
         options="dtb=test.dtb", expect=dict(**SVC, vamap="yes"),
         console=["EFI stub: ERROR: Ignoring DTB from command line."]),
    dict(name="edk2-secure-boot-signed-from-disk", road="edk2-disk", vars="secure", image="signed",
         expect=dict(**SVC, vamap="yes", bootargs="-")),
    dict(name="edk2-secure-boot-unsigned-refused", road="edk2-disk", vars="secure",
         firmware_refuses="Access Denied", not_console=["EFI stub:"]),
    # Initial ramdisk: the firmware's LoadFile2 device first (EDK2 adds
    # " initrd=initrd" to the options for -initrd: the files are not looked at).
    dict(name="edk2-initrd-loadfile2", road="edk2-kernel", initrd="ramdisk-a",
         ramdisk=["ramdisk-a"], expect=dict(**SVC, tpm_log="none"),
         console=[FROM_DEVICE], not_console=[FROM_FILES, MEASURED]),
    dict(name="edk2-initrd-loadfile2-tpm", road="edk2-kernel", initrd="ramdisk-a", tpm=True,
         ramdisk=["ramdisk-a"], measured=True, expect=dict(**SVC, tpm_log="2"),
         console=[FROM_DEVICE, MEASURED]),
    dict(name="edk2-noinitrd", road="edk2-kernel", initrd="ramdisk-a", options="noinitrd",
         ramdisk="none", expect=dict(**SVC), not_console=["Loaded initrd"]),
    dict(name="edk2-initrd-files", road="edk2-shell", options="initrd=\\a.img initrd=\\b.img",
         fixtures={"a.img": "ramdisk-a", "b.img": "ramdisk-b"}, tpm=True,
         ramdisk=["ramdisk-a", "ramdisk-b"], measured=False, expect=dict(**SVC, tpm_log="2"),
         console=[FROM_FILES], not_console=[MEASURED]),
    # "initrd=" and "dtb=" name files: a directory (EDK2's FAT driver gives it
    # a size, and its Read returns one directory record per call) is refused.
    dict(name="edk2-initrd-directory", road="edk2-shell", options="initrd=\\dir",
         fixtures={"dir/a.img": "ramdisk-a", "dir/b.img": "ramdisk-b"}, ramdisk="none",
         expect=dict(**SVC),
         console=["EFI stub: ERROR: Not a file: dir is a directory",
                  "EFI stub: ERROR: Failed to load initrd: 0x80000001"]),
    dict(name="edk2-dtb-directory", road="edk2-shell", options="dtb=\\trees",
         files={"trees/test.dtb": "test.dtb"}, returns="0x80000001",
         console=["EFI stub: ERROR: Not a file: trees is a directory",
                  "EFI stub: ERROR: Failed to load device tree!"]),
    # A text device path of the disk (the FAT volume on the whole virtio disk):
    # EDK2 makes one file-path node of each component after it.
    dict(name="edk2-initrd-device-path-nodes", road="edk2-shell",
         options="initrd=PciRoot(0x0)/Pci(0x1,0x0)/sub/a.img", fixtures={"sub/a.img": "ramdisk-a"},
         ramdisk=["ramdisk-a"], expect=dict(**SVC), console=[FROM_FILES]),
    dict(name="edk2-initrd-device-path-one-node", road="edk2-shell",
         options="initrd=PciRoot(0x0)/Pci(0x1,0x0)/\\sub\\a.img", fixtures={"sub/a.img": "ramdisk-a"},
         ramdisk=["ramdisk-a"], expect=dict(**SVC), console=[FROM_FILES]),
    dict(name="uboot-initrd-files", road="uboot", options="initrd=a.img",
         fixtures={"a.img": "ramdisk-a"}, ramdisk=["ramdisk-a"], expect=dict(**SVC),
         console=[FROM_FILES]),
    dict(name="uboot-initrd-bootmgr", road="uboot-bootmgr", initrd="ramdisk-b",
         ramdisk=["ramdisk-b"], expect=dict(**SVC, tpm_log="none"),
         console=[FROM_DEVICE], not_console=[MEASURED]),
    dict(name="uboot-initrd-bootmgr-tpm", road="uboot-bootmgr", initrd="ramdisk-b", tpm=True,
         ramdisk=["ramdisk-b"], measured=True, expect=dict(**SVC, tpm_log="2"),
         console=[FROM_DEVICE, MEASURED]),
    # Final events before the image: the application's own, the firmware's of
    # the image (U-Boot also logs the application call) and the stub's of the
    # load options count; the ramdisk's and the exit's come later.
    dict(name="edk2-tpm-final-events", road="edk2-shell", log_event_first=True, tpm=True,
         options="initrd=\\a.img", fixtures={"a.img": "ramdisk-a"}, ramdisk=["ramdisk-a"],
         measured=False, expect=dict(**SVC, tpm_log="2", final_events_copied=3)),
    dict(name="uboot-tpm-final-events", road="uboot", log_event_first=True, tpm=True,
         options="console=ttyAMA0", expect=dict(**SVC, tpm_log="2", final_events_copied=4)),
    # Random seed: the firmware's generator, the "RandomSeed" variable after it.
    dict(name="edk2-seed-none", road="edk2-kernel", expect=dict(**SVC, seed="none")),
    dict(name="edk2-seed-rng", road="edk2-kernel", devices=RNG_PCI, expect=dict(**SVC, seed=32)),
    dict(name="edk2-seed-rng-and-variable", road="edk2-shell", devices=RNG_PCI,
         seed_variable="seed-variable",
         expect=dict(**SVC, seed=96, seed_variable_at=32, seed_variable="deleted")),
    dict(name="uboot-seed-rng", road="uboot", devices=RNG_MMIO, expect=dict(**SVC, seed=32)),
    dict(name="uboot-seed-variable-only", road="uboot", seed_variable="seed-variable",
         expect=dict(**SVC, seed=64, seed_variable="deleted")),
    # PCI bridges: bus mastering cleared only when the options ask for it.
    dict(name="edk2-pci-dma-disabled", road="edk2-kernel", devices=BRIDGE,
         options="efi=disable_early_pci_dma", expect=dict(**SVC, pci_bridge_master="clear")),
    dict(name="edk2-pci-dma-default", road="edk2-kernel", devices=BRIDGE,
         expect=dict(**SVC, pci_bridge_master="set")),
    # The screen record (tests/uefi/screen.py: the prompt's answer and wait, the
    # screendump). ramfb: modes 640x480, 800x600 (current), 1024x768, BGRX.
    dict(name="edk2-ramfb-screen-record", road="edk2-kernel", devices=RAMFB, screendump=True,
         expect=dict(**SVC, screen="800x600", screen_pixels="bgr", screen_paint=screen.UART),
         not_console=["Available graphics modes", "EFI stub: ERROR"]),
    dict(name="edk2-ramfb-video-resolution", road="edk2-kernel", devices=RAMFB, screendump=True,
         options="video=efifb:1024x768",
         expect=dict(**SVC, screen="1024x768", screen_pixels="bgr", screen_paint=screen.UART),
         not_console=["EFI stub: ERROR"]),
    dict(name="edk2-ramfb-video-mode-number", road="edk2-kernel", devices=RAMFB,
         options="video=efifb:mode=0", expect=dict(**SVC, screen="640x480", screen_pixels="bgr"),
         not_console=["EFI stub: ERROR"]),
    dict(name="edk2-ramfb-video-auto", road="edk2-kernel", devices=RAMFB, options="video=efifb:auto",
         expect=dict(**SVC, screen="1024x768", screen_pixels="bgr"), not_console=["EFI stub: ERROR"]),
    dict(name="edk2-ramfb-video-unmet-keeps-mode", road="edk2-kernel", devices=RAMFB,
         options="video=efifb:1280x1024", expect=dict(**SVC, screen="800x600"),
         console=["EFI stub: ERROR: Couldn't find requested mode"]),
    dict(name="edk2-ramfb-video-list-key", road="edk2-kernel", devices=RAMFB,
         options="video=efifb:list", prompt=LISTING_PROMPT, answer=" ", wait_seconds=(0, 5),
         expect=dict(**SVC, screen="800x600"), console=RAMFB_LISTING),
    dict(name="edk2-ramfb-video-list-timeout", road="edk2-kernel", devices=RAMFB, slow=True,
         options="video=efifb:list", prompt=LISTING_PROMPT, wait_seconds=(9.5, 30),
         expect=dict(**SVC, screen="800x600"), console=RAMFB_LISTING),
    # virtio-gpu offers only PixelBltOnly modes: no output to describe, no listing.
    dict(name="edk2-virtio-gpu-blt-only-no-record", road="edk2-kernel",
         devices=["-device", "virtio-gpu-pci"], options="video=efifb:list",
         expect=dict(**SVC, screen="none"),
         not_console=["Available graphics modes", "EFI stub: ERROR"]),
    # Two outputs: the BltOnly one, found first, is passed over for ramfb.
    dict(name="edk2-virtio-gpu-and-ramfb-ramfb-chosen", road="edk2-kernel",
         devices=["-device", "virtio-gpu-pci", *RAMFB],
         expect=dict(**SVC, screen="800x600", screen_pixels="bgr"), not_console=["EFI stub: ERROR"]),
    dict(name="uboot-no-graphics-output", road="uboot", devices=RAMFB, options="video=efifb:list",
         expect=dict(**SVC, screen="none"),
         not_console=["Available graphics modes", "EFI stub: ERROR"]),
    # The bench checks itself: wrong expectations must make the test kernel fail.
    dict(name="self-check-edk2-vamap-expected-off", road="edk2-kernel", want_failure=True,
         expect=dict(**SVC, vamap="no")),
    dict(name="self-check-uboot-bootargs-differ", road="uboot", options="console=ttyAMA0",
         want_failure=True, expect=dict(**SVC, bootargs="console=ttyS0")),
    dict(name="self-check-edk2-ramdisk-bytes-differ", road="edk2-kernel", initrd="ramdisk-a",
         ramdisk=["ramdisk-a"], want_failure=True,
         expect=dict(**SVC, ramdisk=f"{FIXTURES['ramdisk-a']:#x}:0x00000000")),
    dict(name="self-check-edk2-ramdisk-digest-differs", road="edk2-kernel", initrd="ramdisk-a",
         tpm=True, ramdisk=["ramdisk-a"], measured=True, want_failure=True,
         expect=dict(**SVC, tpm_log="2", ramdisk_measured=hashlib.sha256(b"other").hexdigest())),
    dict(name="self-check-uboot-hyp-expected-svc", road="uboot", machine=virt(hyp=True, memory="512"),
         want_failure=True, expect=dict(**SVC)),
    dict(name="self-check-edk2-screen-expected-1024x768", road="edk2-kernel", devices=RAMFB,
         want_failure=True, expect=dict(**SVC, screen="1024x768")),
]


def fixture_bytes(name):
    size = FIXTURES[name]
    stream = b""
    counter = 0
    while len(stream) < size:
        stream += hashlib.sha256(f"{name}:{counter}".encode()).digest()
        counter += 1
    return stream[:size]


def crc32(data):
    return zlib.crc32(data) & 0xffffffff


def guid_bytes(text):
    return uuid.UUID(text).bytes_le


def device_path_node(kind, subtype, data):
    return struct.pack("<BBH", kind, subtype, 4 + len(data)) + data


def file_path_node(name):
    return device_path_node(4, 4, (name + "\0").encode("utf-16-le"))


def uboot_disk_file_path(name):
    """U-Boot's device path of a file on the first virtio disk."""
    return (device_path_node(1, 4, guid_bytes(UBOOT_ROOT_GUID)) +
            device_path_node(1, 4, guid_bytes(UBOOT_VIRTIO_BLOCK_GUID) + b"\0") +
            file_path_node(name))


def uboot_boot_option(image, initrd):
    """An EFI_LOAD_OPTION that starts image from the disk; with initrd, a
    second path instance (the initial-ramdisk vendor media node, then the
    file's path) that U-Boot offers through LoadFile2."""
    end_instance = device_path_node(0x7f, 0x01, b"")
    end_entire = device_path_node(0x7f, 0xff, b"")
    paths = uboot_disk_file_path(image)
    if initrd:
        paths += end_instance + device_path_node(4, 3, guid_bytes(INITRD_MEDIA_GUID))
        paths += uboot_disk_file_path(initrd)
    paths += end_entire
    description = "Tarnu\0".encode("utf-16-le")
    return struct.pack("<IH", 1, len(paths)) + description + paths  # LOAD_OPTION_ACTIVE


def expectation_words(case, layouts):
    """The test kernel's semihosting words for a booted case."""
    expect = dict(case.get("expect") or {})
    # What the fixtures make the kernel expect; an explicit expectation (a
    # self-check's wrong one) stands.
    ramdisk = case.get("ramdisk")
    if ramdisk == "none":
        expect.setdefault("ramdisk", "none")
    elif ramdisk:
        data = b"".join(fixture_bytes(name) for name in ramdisk)
        expect.setdefault("ramdisk", f"{len(data):#x}:{crc32(data):#010x}")
        if "measured" in case:
            expect.setdefault("ramdisk_measured",
                              hashlib.sha256(data).hexdigest() if case["measured"] else "no")
    if case.get("seed_variable"):
        data = fixture_bytes(case["seed_variable"])
        offset = expect.pop("seed_variable_at", 0)
        expect.setdefault("seed_part", f"{offset}:{len(data)}:{crc32(data):#010x}")
    return option_words(booted(layouts["default"], **expect))


# Set beside "RandomSeed", the same way: the kernel finds it through the
# firmware's runtime GetVariable where "RandomSeed" must be gone.
SEED_WITNESS = "TarnuSeedWitness"


def shell_setup(case):
    """startup.nsh lines before the image."""
    lines = ["fs0:\\log_event.efi"] if case.get("log_event_first") else []
    if case.get("seed_variable"):
        value = fixture_bytes(case["seed_variable"]).hex()
        for name in ("RandomSeed", SEED_WITNESS):
            lines.append(f"setvar {name} -guid {SEED_RECORD_GUID} -bs -rt ={value}")
    return lines


def uboot_setup(case):
    """U-Boot commands before the image is started."""
    commands = []
    if case.get("log_event_first"):
        commands += ["load virtio 0 ${kernel_addr_r} log_event.efi",
                     "bootefi ${kernel_addr_r} ${fdtcontroladdr}"]
    if case.get("seed_variable"):
        commands += [f"load virtio 0 ${{scriptaddr}} {case['seed_variable']}"]
        commands += [f"setenv -e -guid {SEED_RECORD_GUID} -bs -rt -i ${{scriptaddr}}:${{filesize}} "
                     f"{name}" for name in ("RandomSeed", SEED_WITNESS)]
    return commands


def start_tpm(case, build, directory):
    """A fresh swtpm for the case: its state below the build directory, its
    socket in the case's directory. Returns the process and QEMU's arguments."""
    state = os.path.join(build, TPM_STATES, case["name"])
    shutil.rmtree(state, ignore_errors=True)
    os.makedirs(state)
    socket = os.path.join(directory, "swtpm.sock")
    process = subprocess.Popen(["swtpm", "socket", "--tpm2", "--tpmstate", f"dir={state}",
                                "--ctrl", f"type=unixio,path={socket}"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while not os.path.exists(socket) and time.monotonic() < deadline and process.poll() is None:
        time.sleep(0.01)
    if not os.path.exists(socket):
        process.kill()
        process.wait()
        raise OSError("swtpm did not start")
    return process, ["-chardev", f"socket,id=chrtpm,path={socket}",
                     "-tpmdev", "emulator,id=tpm0,chardev=chrtpm",
                     "-device", "tpm-tis-device,tpmdev=tpm0"]


def strip_screen_codes(text):
    return SCREEN_CODES.sub("", text).replace("\r", "")


def make_disk(directory, files):
    disk = os.path.join(directory, "esp.img")
    subprocess.run(["mkfs.vfat", "-C", disk, "16384"], check=True, capture_output=True)
    for name, source in files.items():
        subprocess.run(["mmd", "-D", "s", "-i", disk] + [f"::{d}" for d in parents(name)],
                       check=False, capture_output=True)
        subprocess.run(["mcopy", "-i", disk, source, "::" + name.replace("\\", "/")], check=True,
                       capture_output=True)
    return disk


def parents(name):
    parts = name.replace("\\", "/").split("/")[:-1]
    return ["/".join(parts[:index + 1]) for index in range(len(parts))]


def command_for(case, build, layouts, directory, tpm_arguments=()):
    image = os.path.join(build, IMAGES[case.get("image", "default")])
    if not os.path.exists(image):
        raise OSError(f"{image} is not built")
    road = case["road"]
    options = case.get("options", "")
    words = ["tarnu-test"]
    files = {name: os.path.join(build, TREES, source)
             for name, source in case.get("files", {}).items()}
    generated = dict(case.get("fixtures", {}))
    if case.get("seed_variable"):
        generated[case["seed_variable"]] = case["seed_variable"]
    if case.get("log_event_first"):
        files["log_event.efi"] = os.path.join(build, LOG_EVENT)
    if road == "uboot-bootmgr" and case.get("initrd"):
        generated["initrd.img"] = case["initrd"]
    for name, fixture in generated.items():
        path = os.path.join(directory, "fixture-" + name.replace("\\", "-").replace("/", "-"))
        with open(path, "wb") as stream:
            stream.write(fixture_bytes(fixture))
        files[name] = path
    if case.get("expect") is not None:
        words += expectation_words(case, layouts)
    machine = case.get("machine", virt(memory="512" if road.startswith("uboot") else "1024"))
    command = ["qemu-system-arm", *machine, "-nographic", *screen.monitor_arguments(case, directory),
               "-nic", "none", *case.get("devices", [])]
    command += list(tpm_arguments)
    if road.startswith("edk2"):
        # snapshot=on: the firmware's writes never reach the file.
        variables = os.path.join(build, VARIABLES[case["vars"]]) if case.get("vars") else EDK2_VARS
        command += ["-drive", f"if=pflash,format=raw,readonly=on,file={EDK2_CODE}",
                    "-drive", f"if=pflash,format=raw,file={variables},snapshot=on",
                    "-boot", "menu=on,splash-time=0"]
    if road == "edk2-disk":
        files["EFI/BOOT/BOOTARM.EFI"] = image
    elif road == "edk2-shell":
        files["tarnu.efi"] = image
        script = os.path.join(directory, "startup.nsh")
        with open(script, "w", newline="") as stream:
            for line in shell_setup(case):
                stream.write(line + "\r\n")
            stream.write(f"fs0:\\tarnu.efi {options}\r\necho \"status %lasterror%\"\r\nreset -s\r\n")
        files["startup.nsh"] = script
    elif road == "edk2-kernel":
        command += ["-kernel", image, "-append", options]
        if case.get("initrd"):
            initrd = os.path.join(directory, "initrd.img")
            with open(initrd, "wb") as stream:
                stream.write(fixture_bytes(case["initrd"]))
            command += ["-initrd", initrd]
    elif road.startswith("uboot"):
        files["tarnu.efi"] = image
        command += ["-bios", UBOOT]
    if road == "uboot-bootmgr":
        option = uboot_boot_option("\\tarnu.efi", case.get("initrd") and "\\initrd.img")
        for name, data in (("boot0001.bin", option), ("bootorder.bin", struct.pack("<H", 1))):
            path = os.path.join(directory, name)
            with open(path, "wb") as stream:
                stream.write(data)
            files[name] = path
    if files:
        disk = make_disk(directory, files)
        command += ["-drive", f"file={disk},format=raw,if=virtio,snapshot=on"]
    command += ["-semihosting-config", semihosting_config(words)]
    return command


def uboot_commands(case):
    commands = uboot_setup(case)
    if case["road"] == "uboot-bootmgr":
        for name, variable in (("boot0001.bin", "Boot0001"), ("bootorder.bin", "BootOrder")):
            commands += [f"load virtio 0 ${{scriptaddr}} {name}",
                         f"setenv -e -nv -bs -rt -i ${{scriptaddr}}:${{filesize}} {variable}"]
        return commands + ["bootefi bootmgr ${fdtcontroladdr}"]
    return commands + [f'setenv bootargs "{case.get("options", "")}"',
                       "load virtio 0 ${kernel_addr_r} tarnu.efi",
                       "bootefi ${kernel_addr_r} ${fdtcontroladdr}"]


def firmware_dialogue(case, reactions=()):
    """A reaction for run_qemu that answers the firmware's prompts (U-Boot's
    commands one per prompt, the EDK2 shell's countdown) and acts on the
    case's reactions ((console text, action on the process), each once)."""
    road = case["road"]
    commands = uboot_commands(case) if road.startswith("uboot") else []
    prompts_answered = 0
    shell_started = False
    pending = list(reactions)

    def react(text, process):
        nonlocal prompts_answered, shell_started

        def send(line):
            process.stdin.write(line.encode() + b"\r")
            process.stdin.flush()

        if road.startswith("uboot"):
            if prompts_answered == 0 and "Hit any key" in text:
                send("")  # stop the autoboot
                prompts_answered = 1
            elif 0 < prompts_answered <= len(commands) and text.count("=> ") >= prompts_answered:
                send(commands[prompts_answered - 1])
                prompts_answered += 1
        if road == "edk2-shell" and not shell_started and "any other key to continue" in text:
            send(" ")  # skip the shell's countdown
            shell_started = True
        for reaction in [r for r in pending if r[0] in text]:
            pending.remove(reaction)
            reaction[1](process)

    return react


def boot_milliseconds(output):
    found = re.search(r"uptime-ticks (0x[0-9a-f]+) uptime-high (0x[0-9a-f]+) "
                      r"counter-frequency (0x[0-9a-f]+)", output)
    if not found:
        return None
    ticks = int(found.group(1), 16) | int(found.group(2), 16) << 32
    return 1000.0 * ticks / int(found.group(3), 16)


def run_case(case, build, layouts):
    start = time.monotonic()
    directory = tempfile.mkdtemp(prefix="tarnu-uefi-")
    tpm = None
    try:
        try:
            tpm_arguments = ()
            if case.get("tpm"):
                tpm, tpm_arguments = start_tpm(case, build, directory)
            command = command_for(case, build, layouts, directory, tpm_arguments)
        except (KeyError, OSError, subprocess.CalledProcessError) as error:
            return False, f"cannot set up: {error}", "", 0.0, None
        road = case["road"]
        returns = case.get("returns")
        refusal = case.get("firmware_refuses")
        # The image came back or never started: nothing more will happen.
        stop_text = ["## Application failed", "EFI stub: ERROR: Failed to", "BdsDxe: failed to"]
        if road == "edk2-shell":
            stop_text = ["BdsDxe: failed to start Boot0002"]  # the shell itself refused
        if refusal:
            stop_text.append(refusal)
        times = {}
        status, output = run_qemu(command, case.get("timeout", 60), stop_text,
                                  firmware_dialogue(case, screen.reactions(case, directory, times)),
                                  clean=strip_screen_codes)
        if refusal:
            good = refusal in output and "test-kernel" not in output
            reason = "refused by the firmware" if good else f"status {status}: not refused"
        elif returns:
            if road.startswith("uboot"):
                good = f"## Application failed, r = {returns}" in output
            elif road == "edk2-shell":
                good = f"status {returns}" in output
            else:
                good = status is None
            good = good and "test-kernel" not in output
            reason = "the firmware got the failure" if good else f"status {status}: no {returns} back"
        elif case.get("want_failure"):
            good = status == 1 and "test-kernel: FAIL" in output
            reason = "failed as it should" if good else f"status {status}: the wrong expectation passed"
        else:
            good = status == 0 and PASS_LINE in output
            reason = "passed" if good else f"status {status}"
        missing = [text for text in case.get("console", []) if text not in output]
        unwanted = [text for text in case.get("not_console", []) if text in output]
        if good and missing:
            good, reason = False, f"console lacks {missing!r}"
        if good and unwanted:
            good, reason = False, f"console shows {unwanted!r}"
        screen_problem = screen.problems(case, directory, times) if good else None
        if screen_problem:
            good, reason = False, screen_problem
        return good, reason, output, time.monotonic() - start, boot_milliseconds(output)
    finally:
        if tpm is not None:
            tpm.kill()
            tpm.wait()
        shutil.rmtree(directory, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("names", nargs="*")
    parser.add_argument("--jobs", type=int, default=min(os.cpu_count() or 1, 8))
    parser.add_argument("--verbose", action="store_true")
    arguments = parser.parse_args()
    build = os.path.abspath(arguments.build)
    layouts = {"default": Layout(os.path.join(build, IMAGES["default"]))}
    cases = [c for c in CASES if not arguments.names or any(n in c["name"] for n in arguments.names)]
    passed = failed = 0
    began = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=arguments.jobs) as pool:
        # The slow cases first, so that the others run beside them.
        ordered = sorted(cases, key=lambda case: not case.get("slow", False))
        futures = {pool.submit(run_case, case, build, layouts): case for case in ordered}
        for future in concurrent.futures.as_completed(futures):
            case = futures[future]
            good, reason, output, seconds, boot_ms = future.result()
            timing = f", kernel entered {boot_ms:.0f} ms after reset" if boot_ms else ""
            print(f"{'PASS' if good else 'FAIL'} {case['name']} ({seconds:.2f} s{timing})"
                  f"{'' if good else ': ' + reason}")
            if not good or arguments.verbose:
                for line in output.splitlines()[-60:]:
                    if line.strip():
                        print("    " + line)
            passed += good
            failed += not good
            sys.stdout.flush()
    print(f"UEFI suite: {len(cases)} cases in {time.monotonic() - began:.1f} s")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
