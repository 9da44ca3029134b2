"""What the tests of flashing runs share: the small machine most of them
use, edits of a valid image that keep or break its checks, the rule for
runs whose keys run out, what key waits leave on standard error, and
EngineTestCase."""

import struct

import harness
from harness.machine import word_sum

# A 128 KB ROM in eight 16 KB blocks, the last one the boot block: small
# enough for wide tables, with enough blocks to show which ones a pass took.
SMALL_BLOCKS = [(0xE0000 + i * 0x4000, 0x4000) for i in range(8)]
SMALL = [("rom_kb", 128),
         ("blocks", ",".join("0x%X:0x%X" % b for b in SMALL_BLOCKS))]


def splice(data, offset, piece):
    return data[:offset] + piece + data[offset + len(piece):]


def boot_area(machine):
    """Image offset and length of the machine's boot-block area."""
    boot = machine.blocks[len(machine.blocks) - machine.boot_blocks:]
    return boot[0][0] - machine.rom_base, sum(size for _, size in boot)


def foreign_id(image, machine, rom_id):
    """The image with another ROM ID and its boot-block sum kept at 0 (the
    ROM ID lies inside the boot block)."""
    changed = splice(image, machine.rom_size - 32, rom_id)
    start, length = boot_area(machine)
    delta = word_sum(changed[start:start + length]) - word_sum(image[start:start + length])
    return add_to_word(changed, start, -delta)


def add_to_word(image, offset, delta):
    value = struct.unpack_from("<I", image, offset)[0]
    return splice(image, offset, struct.pack("<I", (value + delta) & 0xFFFFFFFF))


# Runs whose keys run out are left to the runners whose key wait sees the
# end of its input.
KEYS_CAN_RUN_OUT = harness.runner().KEYS_CAN_RUN_OUT


def keys_suffice(stdout, keys):
    """Whether keys answer every insert-disk prompt of stdout (or the runner
    can end a wait without a key)."""
    return KEYS_CAN_RUN_OUT or stdout.count(harness.INSERT_DISK) <= len(keys or b"")


def key_wait_notes(waits):
    """What the program prints on standard error for that many key waits
    whose keys come from a pipe, a file or /dev/null."""
    return getattr(harness.runner(), "KEY_WAIT_NOTE", "") * waits


def prompted_key_wait_notes(stdout):
    """key_wait_notes for a run that showed every prompt it waited at."""
    return key_wait_notes(stdout.count(harness.INSERT_DISK))


class EngineTestCase(harness.MachineTestCase):

    def small_machine(self, conf=(), **kwargs):
        """A SMALL machine whose primary region holds the seed-1 image."""
        machine = self.machine(conf=SMALL + list(conf), **kwargs)
        machine.write_region("primary", machine.image(seed=1))
        return machine

    def assertUntouched(self, machine, before):
        """The three regions hold what they held before the run, and no
        erase or write reached the firmware."""
        for name in ("primary", "secondary", "diag"):
            self.assertEqual(machine.region(name), before[name], name)
        self.assertEqual(
            [e for e in machine.log() if e.get("cmd") in (0x22, 0x23)], [])

    def regions(self, machine):
        return {name: machine.region(name)
                for name in ("primary", "secondary", "diag")}
