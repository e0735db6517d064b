"""Generated padding for the test kernel: several MiB that look like a real
ARM kernel to the compressor and to the ARM branch converter: functions with
prologues and epilogues, loads and stores, conditional branches, literal pools
and many BL instructions to other functions (a few popular callees among
them), interleaved with string tables and other data. Deterministic for a seed.
Never executed."""

import array
import random

AL = 0xE0000000
CONDITIONS = [0x0, 0x1, 0xA, 0xB, 0xC, 0xD, 0x2, 0x3, 0x8, 0x9]
WORDS = [b"error", b"device", b"memory", b"failed", b"init", b"driver", b"interrupt",
         b"timer", b"clock", b"register", b"buffer", b"queue", b"page", b"table",
         b"cpu", b"irq", b"dma", b"bus", b"node", b"%s: ", b"%d", b"0x%08x", b"\n"]


def _plan(rng, length):
    """Splits length bytes into (kind, size in words) blocks: code or data."""
    blocks = []
    remaining = length // 4
    while remaining > 0:
        if rng.random() < 0.12:
            size = min(remaining, rng.randint(16, 512))
            blocks.append(("data", size))
        else:
            size = min(remaining, max(4, int(rng.lognormvariate(3.6, 0.8))))
            blocks.append(("code", size))
        remaining -= size
    return blocks


def _data_block(rng, words):
    kind = rng.random()
    out = bytearray()
    if kind < 0.5:
        while len(out) < words * 4:
            sentence = b" ".join(rng.choice(WORDS) for _ in range(rng.randint(2, 7)))
            out += sentence + b"\0"
    elif kind < 0.75:
        out += bytes(words * 4)
    else:
        base = rng.getrandbits(32) & 0xFFFFF000 | 0xC0000000
        for _ in range(words):
            out += ((base + 4 * rng.randint(0, 4096)) & 0xFFFFFFFF).to_bytes(4, "little")
    return bytes(out[: words * 4])


def _instruction(rng):
    """One non-branch instruction of the kinds compilers emit most."""
    rd, rn, rm = rng.randint(0, 7), rng.randint(0, 7), rng.randint(0, 7)
    choice = rng.random()
    if choice < 0.25:
        return AL | 0x05900000 | rn << 16 | rd << 12 | (rng.randint(0, 15) * 4)  # ldr
    if choice < 0.40:
        return AL | 0x05800000 | rn << 16 | rd << 12 | (rng.randint(0, 15) * 4)  # str
    if choice < 0.58:
        return AL | 0x01A00000 | rd << 12 | rm  # mov rd, rm
    if choice < 0.70:
        opcode = rng.choice([0x4, 0x2, 0x0, 0xC])  # add, sub, and, orr
        return AL | 0x02000000 | opcode << 21 | rn << 16 | rd << 12 | rng.choice([1, 2, 4, 8, 16, 255])
    if choice < 0.80:
        return AL | 0x03500000 | rn << 16 | rng.randint(0, 8)  # cmp rn, #imm
    if choice < 0.90:
        return AL | 0x01A00000 | rd << 12 | rng.choice([1, 2, 3, 8, 16, 24]) << 7 | rng.choice([0, 0x20]) | rm
    return AL | 0x00800000 | rn << 16 | rd << 12 | rm  # add rd, rn, rm


def _phrases(rng):
    """Recurring instruction sequences, as inlined idioms make them."""
    vocabulary = [_instruction(rng) for _ in range(1500)]
    return [[rng.choice(vocabulary) for _ in range(rng.randint(2, 6))] for _ in range(1200)]


def _function(rng, start_word, words, function_index, function_starts, popular, phrases):
    """One function of the given size at word index start_word."""
    code = []
    saved = rng.randint(0, 7)  # r4..r(4+saved)
    mask = ((1 << (saved + 1)) - 1) << 4
    code.append(AL | 0x092D4000 | mask)  # push {r4-rN, lr}
    pool = rng.randint(0, min(6, words // 8)) if words > 16 else 0
    body_end = words - 1 - pool
    while len(code) < body_end:
        here = start_word + len(code)
        choice = rng.random()
        if choice < 0.25:
            if rng.random() < 0.3:
                target = rng.choice(popular)
            elif rng.random() < 0.8:
                nearby = function_index + rng.randint(-64, 64)
                target = function_starts[max(0, min(len(function_starts) - 1, nearby))]
            else:
                target = rng.choice(function_starts)
            code.append(AL | 0x0B000000 | ((target - (here + 2)) & 0xFFFFFF))  # bl
        elif choice < 0.35:
            code.append(rng.choice(CONDITIONS) << 28 | 0x0A000000 | rng.randint(1, 12))  # b<cond>
        elif choice < 0.42 and pool:
            distance = body_end + 1 + rng.randint(0, pool - 1) - len(code)
            code.append(AL | 0x059F0000 | rng.randint(0, 7) << 12 | ((distance * 4 - 8) & 0xFFF))
        else:
            code.extend(rng.choice(phrases)[: body_end - len(code)])
    code.append(AL | 0x08BD8000 | mask)  # pop {r4-rN, pc}
    for _ in range(pool):
        if rng.random() < 0.5:
            code.append(rng.getrandbits(16) << 2 | 0xC0000000)
        else:
            code.append(rng.randint(0, 0xFF))
    return code


def generate(length, seed=1):
    """length bytes of padding; a last partial word is zero bytes."""
    rng = random.Random(seed)
    blocks = _plan(rng, length)
    function_starts = []
    word = 0
    for kind, size in blocks:
        if kind == "code":
            function_starts.append(word)
        word += size
    popular = rng.sample(function_starts, min(24, len(function_starts))) if function_starts else [0]
    phrases = _phrases(rng)
    out = array.array("I")
    function_index = 0
    for kind, size in blocks:
        if kind == "code":
            out.extend(_function(rng, len(out), size, function_index, function_starts, popular, phrases))
            function_index += 1
        else:
            out.frombytes(_data_block(rng, size))
    if out.itemsize != 4:
        raise RuntimeError("array of 32-bit words expected")
    data = out.tobytes()
    if array.array("I", [1]).tobytes()[0] != 1:
        raise RuntimeError("little-endian host expected")
    return data[: length // 4 * 4] + bytes(length % 4)
