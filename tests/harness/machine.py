"""Machine directories: build them before a run, read them back after it.

A machine directory holds machine.conf, the three region files
(primary.rom, secondary.rom, diag.rom; a missing file is an erased region),
the state file that a run leaves for the next one, and commands.log.
"""

import functools
import hashlib
import os
import re
import struct
import tempfile

from harness.result import bin_dir


def _number(text):
    return int(text.strip(), 0)


def rom_base_for(rom_size):
    return 0x100000 - rom_size if rom_size <= 0x100000 else 0


def default_blocks(rom_kb):
    """The firmware's default block table: the ROM in 64 KB blocks, lowest
    address first (a ROM under 64 KB is one block)."""
    rom_size = rom_kb * 1024
    base = rom_base_for(rom_size)
    size = min(0x10000, rom_size)
    return [(base + offset, size) for offset in range(0, rom_size, size)]


def parse_blocks(text):
    blocks = []
    for item in text.split(","):
        address, size = item.split(":")
        blocks.append((_number(address), _number(size)))
    return blocks


def format_blocks(blocks):
    return ",".join("0x%X:0x%X" % (a, s) for a, s in blocks)


def word_sum(data):
    count = len(data) // 4
    return sum(struct.unpack_from("<%dI" % count, data)) & 0xFFFFFFFF


_PATTERN_STEP = 2654435761


def pattern(size, seed=0):
    """Content that differs from kilobyte to kilobyte and from byte to byte,
    so that a chunk at the wrong place never goes unnoticed: the word at
    byte offset i is i * 2654435761 + seed * 40503 + (i >> 10) * 97, modulo
    2 ** 32."""
    # Each kilobyte is the same 256 words plus a constant of its own, so the
    # sums are done all at once on two integers of the whole size, 32-bit
    # lane by lane: the low 31 bits of a lane add up without reaching the
    # next lane, and its top bit is the exclusive or of the two top bits and
    # the carry. A word at a time took ten times as long, in every test
    # process.
    kilobytes = (size + 1023) // 1024
    within = struct.pack("<256I", *[(i * _PATTERN_STEP) & 0xFFFFFFFF
                                    for i in range(0, 1024, 4)])
    offsets = b"".join(struct.pack("<I", (k * (1024 * _PATTERN_STEP + 97) + seed * 40503)
                                   & 0xFFFFFFFF) * 256 for k in range(kilobytes))
    a = int.from_bytes(within * kilobytes, "little")
    b = int.from_bytes(offsets, "little")
    low = int.from_bytes(b"\xff\xff\xff\x7f" * (256 * kilobytes), "little")
    top = int.from_bytes(b"\0\0\0\x80" * (256 * kilobytes), "little")
    lanes = ((a & low) + (b & low)) ^ ((a ^ b) & top)
    return lanes.to_bytes(1024 * kilobytes, "little")[:size]


# Images from this size on are kept on disk for the test processes that
# follow (a large one takes about a second to make), in the build tree that
# holds the programs under test; programs from elsewhere get no such cache.
CACHED_SIZE = 1 << 20


# A save flushes each file it writes and the directory several times; on a
# disk that costs more than most runs themselves, in RAM next to nothing,
# with the same calls made. So machines live in RAM where there is room.
RAM_DIRECTORY = "/dev/shm"
RAM_NEEDED = 1 << 30


def ram_root():
    """RAM_DIRECTORY when it is a tmpfs with RAM_NEEDED bytes free that this
    process may write, and TMPDIR names no place of the caller's own; else
    None, the system's temporary directory."""
    if os.environ.get("TMPDIR") or not os.access(RAM_DIRECTORY, os.W_OK | os.X_OK):
        return None
    try:
        with open("/proc/self/mounts") as mounts:
            types = [fields[2] for fields in (line.split() for line in mounts)
                     if fields[1] == RAM_DIRECTORY]
        space = os.statvfs(RAM_DIRECTORY)
    except OSError:
        return None
    if types[-1:] != ["tmpfs"] or space.f_bavail * space.f_frsize < RAM_NEEDED:
        return None
    return RAM_DIRECTORY


def _image_cache_dir():
    build = os.path.dirname(bin_dir())
    if not os.path.exists(os.path.join(build, "CMakeCache.txt")):
        return None
    return os.path.join(build, "e2e-images")


def make_image(rom_kb=512, blocks=None, boot_blocks=1, rom_id=b"KTQI0125",
               seed=0):
    """A valid ROM image for a machine: pattern content, the 8-byte ROM ID at
    ROM size - 32, and a boot-block area whose 32-bit word sum is 0. Made
    once per distinct set of arguments."""
    return _cached_image(rom_kb, None if blocks is None else tuple(map(tuple, blocks)),
                         boot_blocks, bytes(rom_id), seed)


@functools.lru_cache(maxsize=64)
def _cached_image(rom_kb, blocks, boot_blocks, rom_id, seed):
    cache = _image_cache_dir()
    if rom_kb * 1024 < CACHED_SIZE or cache is None:
        return _new_image(rom_kb, blocks, boot_blocks, rom_id, seed)
    with open(__file__, "rb") as source:
        # The key covers this file, so that a changed recipe makes new images.
        key = hashlib.sha256(source.read() + repr(
            (rom_kb, blocks, boot_blocks, rom_id, seed)).encode()).hexdigest()
    path = os.path.join(cache, key + ".rom")
    try:
        with open(path, "rb") as cached:
            return cached.read()
    except OSError:
        pass
    image = _new_image(rom_kb, blocks, boot_blocks, rom_id, seed)
    try:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        # Written aside and renamed, so that a test process running beside
        # this one never reads half an image.
        fd, partial = tempfile.mkstemp(dir=os.path.dirname(path), suffix=".part")
        with os.fdopen(fd, "wb") as out:
            out.write(image)
        os.replace(partial, path)
    except OSError:
        pass
    return image


def _new_image(rom_kb, blocks, boot_blocks, rom_id, seed):
    rom_size = rom_kb * 1024
    base = rom_base_for(rom_size)
    blocks = list(blocks) if blocks is not None else default_blocks(rom_kb)
    image = bytearray(pattern(rom_size, seed))
    assert len(rom_id) == 8
    image[rom_size - 32:rom_size - 24] = rom_id
    if boot_blocks:
        first = blocks[len(blocks) - boot_blocks][0] - base
        length = sum(size for _, size in blocks[len(blocks) - boot_blocks:])
        # The balancing word is the first of the area, which never holds the
        # ROM ID (that sits 32 bytes before the ROM end).
        rest = word_sum(bytes(image[first + 4:first + length]))
        image[first:first + 4] = struct.pack("<I", (-rest) & 0xFFFFFFFF)
        assert word_sum(bytes(image[first:first + length])) == 0
    return bytes(image)


def parse_state(text):
    """The state file: 'key = value' lines whose values take the rest of the
    line, with "\\xHH" standing for the byte HH (see FormatMachineState in
    testbed/firmware/machine.h)."""
    values = {}
    for line in text.splitlines():
        if not line.strip() or line.lstrip().startswith("#") or "=" not in line:
            continue
        key, value = line.split("=", 1)
        values[key.strip()] = re.sub(
            r"\\x([0-9A-Fa-f]{2})", lambda m: chr(int(m.group(1), 16)),
            value.strip())
    return values


_NUMBER_START = frozenset("0123456789+-")


def parse_log_line(line):
    """One commands.log line as a dict (the format is documented in
    testbed/firmware/fwmodel.h): 'cmd=0x21 name=read sub=0x00
    addr=0x000FFC00 len=0x00000400 status=0x00 region=primary', or
    'cmd=0xFE name=reset port=0x64'. Numbers become ints, names stay text."""
    entry = {}
    for token in line.split():
        key, equals, value = token.partition("=")
        if not equals:
            entry.setdefault("words", []).append(token)
        elif value[:1] in _NUMBER_START:
            try:
                entry[key] = int(value, 0)
            except ValueError:
                entry[key] = value
        else:
            # Not a number; a failed int() would cost more than the rest.
            entry[key] = value
    return entry


class Machine:
    REGION_FILES = {"primary": "primary.rom", "secondary": "secondary.rom",
                    "diag": "diag.rom"}

    def __init__(self, root, conf=None, primary=None, secondary=None,
                 diag=None, state=None, files=None):
        """root: a fresh directory. conf: (key, value) pairs written as
        'key = value' lines to machine.conf (repeat a pair for fault=...), or
        a dict. primary/secondary/diag: region contents (omitted = erased).
        state: pairs or dict for an initial state file. files: {name: bytes}
        placed in root."""
        self.path = os.path.abspath(root)
        os.makedirs(self.path, exist_ok=True)
        pairs = list(conf.items()) if isinstance(conf, dict) else list(conf or [])
        self.conf = pairs
        with open(os.path.join(self.path, "machine.conf"), "w") as out:
            for key, value in pairs:
                out.write("%s = %s\n" % (key, value))
        settings = dict(pairs)
        self.rom_kb = _number(str(settings.get("rom_kb", 512)))
        self.rom_size = self.rom_kb * 1024
        self.rom_base = rom_base_for(self.rom_size)
        if "blocks" in settings:
            self.blocks = parse_blocks(str(settings["blocks"]))
        else:
            self.blocks = default_blocks(self.rom_kb) if self.rom_kb else []
        self.boot_blocks = _number(str(settings.get("boot_blocks", 1)))
        for name, data in (("primary", primary), ("secondary", secondary),
                           ("diag", diag)):
            if data is not None:
                self.write(self.REGION_FILES[name], data)
        if state is not None:
            items = state.items() if isinstance(state, dict) else state
            self.write("state", "".join("%s = %s\n" % kv for kv in items).encode())
        for name, data in (files or {}).items():
            self.write(name, data)

    def image(self, seed=0, rom_id=b"KTQI0125"):
        """A valid image for this machine's geometry."""
        return make_image(self.rom_kb, self.blocks, self.boot_blocks, rom_id,
                          seed)

    def write(self, name, data):
        """Puts a file of bytes data into the machine directory."""
        with open(os.path.join(self.path, name), "wb") as out:
            out.write(data)

    def write_region(self, name, data):
        self.write(self.REGION_FILES[name], data)

    def region(self, name):
        path = os.path.join(self.path, self.REGION_FILES[name])
        if not os.path.exists(path):
            return b"\xff" * self.rom_size
        with open(path, "rb") as f:
            return f.read()

    STATE_DEFAULTS = {"selected": "primary", "diag_in": "0", "dmi_machine_type": "",
                      "dmi_box_serial": "", "dmi_asset_tag": "", "dmi_unique_id": ""}

    def state(self):
        """The state file, or where a run left none (a run that changed
        nothing), the state machine.conf gives."""
        path = os.path.join(self.path, "state")
        if not os.path.exists(path):
            path = os.path.join(self.path, "machine.conf")
            if not os.path.exists(path):
                return dict(self.STATE_DEFAULTS)
            with open(path) as f:
                conf = parse_state(f.read())
            return {key: conf.get(key, value) for key, value in self.STATE_DEFAULTS.items()}
        with open(path) as f:
            return parse_state(f.read())

    def log(self):
        path = os.path.join(self.path, "commands.log")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [parse_log_line(line) for line in f.read().splitlines()
                    if line.strip()]

    def file(self, name):
        with open(os.path.join(self.path, name), "rb") as f:
            return f.read()

    def has_file(self, name):
        return os.path.exists(os.path.join(self.path, name))

    def __repr__(self):
        return "Machine(%s)" % self.path
