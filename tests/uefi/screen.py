"""The screen-record cases of run.py: answering the mode listing's key prompt,
timing its wait, and a QEMU screendump of what the test kernel painted.

Columns of a case that this module reads:
  prompt        console text after which the runner acts (the listing's
                "Press any key ..."); its time is recorded
  answer        what the runner sends on the serial once the prompt shows
                (None: nothing, the firmware's timer ends the wait)
  wait_seconds  (low, high): the time from the prompt to the test kernel's
                first line must lie in [low, high)
  screendump    True: QEMU's monitor on a socket; when the test kernel says
                it painted the screen (expect screen_paint=UART), the runner
                takes a screendump, answers on the serial, and afterwards
                compares the picture with the kernel's quadrants
"""

import os
import socket
import time

PAINTED = "test-kernel: screen painted"
KERNEL_STARTED = "test-kernel: r0="
UART = 0x09000000  # the PL011 of QEMU's virt machine
MONITOR_TIMEOUT = 10

# The test kernel's quadrants, top left, top right, bottom left, bottom right.
QUADRANTS = (b"\xff\x00\x00", b"\x00\xff\x00", b"\x00\x00\xff", b"\xff\xff\xff")


def monitor_path(directory):
    return os.path.join(directory, "monitor.socket")


def picture_path(directory):
    return os.path.join(directory, "screen.ppm")


def monitor_arguments(case, directory):
    if case.get("screendump"):
        return ["-monitor", f"unix:{monitor_path(directory)},server=on,wait=off"]
    return ["-monitor", "none"]


def monitor_command(path, command):
    """Runs one human-monitor command and waits for the prompt after it."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as connection:
        connection.settimeout(MONITOR_TIMEOUT)
        connection.connect(path)
        received = b""
        while received.count(b"(qemu)") < 1:
            received += connection.recv(4096) or b"(qemu)"
        connection.sendall(command.encode() + b"\n")
        while received.count(b"(qemu)") < 2:
            received += connection.recv(4096) or b"(qemu)(qemu)"


def send_serial(process, text):
    process.stdin.write(text.encode())
    process.stdin.flush()


def reactions(case, directory, times):
    """(console text, action on the QEMU process) pairs for run.py's
    firmware_dialogue; each acts once. times receives when each text showed."""

    def recorder(name, then=None):
        def act(process):
            times[name] = time.monotonic()
            if then:
                then(process)
        return act

    found = [(KERNEL_STARTED, recorder("kernel"))]
    if case.get("prompt"):
        answer = case.get("answer")
        found.append((case["prompt"], recorder(
            "prompt", (lambda process: send_serial(process, answer)) if answer else None)))
    if case.get("screendump"):
        def dump_and_answer(process):
            try:
                monitor_command(monitor_path(directory), f"screendump {picture_path(directory)}")
            except OSError as error:
                times["monitor_error"] = str(error)
            send_serial(process, "\r")
        found.append((PAINTED, recorder("painted", dump_and_answer)))
    return found


def read_picture(path):
    """(width, height, RGB bytes) of a binary PPM with 8-bit samples."""
    with open(path, "rb") as stream:
        data = stream.read()
    fields = []
    at = 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at)
            continue
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    if fields[0] != b"P6" or fields[3] != b"255":
        raise ValueError(f"not an 8-bit P6 picture: {fields[0]!r} {fields[3]!r}")
    width, height = int(fields[1]), int(fields[2])
    return width, height, data[at + 1:at + 1 + 3 * width * height]


def quadrant_mismatches(width, height, pixels):
    """Lines of the picture that differ from the kernel's four quadrants."""
    left = width // 2
    rows = [QUADRANTS[0] * left + QUADRANTS[1] * (width - left),
            QUADRANTS[2] * left + QUADRANTS[3] * (width - left)]
    line = 3 * width
    return sum(pixels[y * line:(y + 1) * line] != rows[y >= height // 2] for y in range(height))


def problems(case, directory, times):
    """What is wrong with the prompt's wait or the screendump, or None."""
    bounds = case.get("wait_seconds")
    if bounds:
        if "prompt" not in times or "kernel" not in times:
            return f"no prompt or no kernel: {sorted(times)}"
        waited = times["kernel"] - times["prompt"]
        if not bounds[0] <= waited < bounds[1]:
            return f"waited {waited:.1f} s after the prompt, not in [{bounds[0]}, {bounds[1]})"
    if case.get("screendump"):
        if "painted" not in times:
            return "the test kernel did not paint the screen"
        if "monitor_error" in times:
            return f"screendump failed: {times['monitor_error']}"
        try:
            width, height, pixels = read_picture(picture_path(directory))
        except (OSError, ValueError, IndexError) as error:
            return f"no screendump: {error}"
        expected_size = tuple(int(n) for n in case["expect"]["screen"].split("x"))
        if (width, height) != expected_size or len(pixels) != 3 * width * height:
            return f"screendump is {width}x{height}, not {expected_size[0]}x{expected_size[1]}"
        wrong = quadrant_mismatches(width, height, pixels)
        if wrong:
            return f"screendump: {wrong} of {height} lines differ from the painted quadrants"
    return None
