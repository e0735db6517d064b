"""What both system-test runners do with qemu-system-arm: tests/system/run.py
(the raw road) and tests/uefi/run.py (the UEFI road). The virt machine's
options, the semihosting command line that carries the test kernel's
expectations, and one QEMU run that reads the serial console without blocking
while the runner answers what the firmware shows."""

import os
import subprocess
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# After a stop text: the machine spins; let anything after the text arrive.
SETTLE_SECONDS = 0.3


def virt(cpu="cortex-a15", hyp=False, memory="1024"):
    machine = "virt,virtualization=on" if hyp else "virt"
    return ["-M", machine, "-cpu", cpu, "-m", memory]


def option_words(expect):
    """The test kernel's key=value words; numbers in hexadecimal."""
    return [f"{key}={value:#x}" if isinstance(value, int) else f"{key}={value}"
            for key, value in expect.items()]


def semihosting_config(words):
    # QEMU option syntax: a comma inside a value is written twice.
    return "enable=on,target=native," + ",".join("arg=" + w.replace(",", ",,") for w in words)


def run_qemu(command, timeout, stop_texts=(), react=None, clean=None):
    """Runs QEMU until it exits, until its console shows one of stop_texts
    (then it is stopped) or until timeout seconds have passed. After each read,
    react(text, process), when given, sees the console so far and may answer
    on process.stdin; clean, when given, turns the raw console into the text
    that is matched and returned. Returns (exit status, None when stopped or
    "timeout"; the text)."""
    process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, cwd=ROOT)
    os.set_blocking(process.stdout.fileno(), False)
    raw = b""
    deadline = time.monotonic() + timeout

    def console():
        text = raw.decode("latin-1")
        return clean(text) if clean else text

    while True:
        chunk = None
        try:
            chunk = process.stdout.read()
        except BlockingIOError:
            pass
        if chunk:
            raw += chunk
        text = console()
        if react:
            react(text, process)
        if any(stop in text for stop in stop_texts):
            time.sleep(SETTLE_SECONDS)
            try:
                raw += process.stdout.read() or b""
            except BlockingIOError:
                pass
            process.kill()
            process.wait()
            return None, console()
        status = process.poll()
        if status is not None and not chunk:
            try:
                raw += process.stdout.read() or b""
            except (BlockingIOError, TypeError):
                pass
            return status, console()
        if time.monotonic() > deadline:
            process.kill()
            process.wait()
            return "timeout", console()
        if not chunk:
            time.sleep(0.01)
