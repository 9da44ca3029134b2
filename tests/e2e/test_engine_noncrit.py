"""/k and /c: the "VRXNCBLK" headers a ROM file marks its non-critical
blocks with, and which blocks the erase, write and verify passes then take.
A block counts as inside when its first byte lies in a listed block."""

import struct

from harness import banner, error_line, file_progress, passes
from harness.engine import SMALL_BLOCKS, EngineTestCase, add_to_word, boot_area, splice
from harness.machine import word_sum

TOO_MANY = error_line(
    "Error! This BIOS version has more Not-Critical blocks then normally supported")


def header(size):
    return b"VRXNCBLK" + b"\0\0\0\0" + struct.pack("<I", size)


def with_headers(machine, image, headers, pokes=()):
    """headers: (offset, size) pairs; a size of None writes the signature
    alone. pokes: (offset, bytes) written as they are. The boot block's sum
    is put back to 0."""
    for offset, size in headers:
        image = splice(image, offset, b"VRXNCBLK" if size is None else header(size))
    for offset, data in pokes:
        image = splice(image, offset, data)
    start, length = boot_area(machine)
    return add_to_word(image, start, -word_sum(image[start:start + length]))


# In list order (one header per 4 KB chunk counts):
#   0: 0x04000 size 0x4000  -> block 1
#   1: 0x08010 size 0x8000  -> blocks 3 and 4 (block 2 starts before it)
#   2: 0x10FF0 size 0x4000  -> block 5 (a header 16 bytes before its chunk's end)
#   3: 0x14000 size 0x0100  -> block 5
#   4: 0x1BFF8, size in the next chunk: 0x10 -> block 7
#   5: 0x1FFF8, size beyond the image: 0 -> nothing
# Not counted: a second header in chunk 0x4000 (it would take block 2), and
# one at 0x17FFC, an offset of the form 8k + 4 (it would take block 6).
HEADERS = [(0x4000, 0x4000), (0x4800, 0x4000), (0x8010, 0x8000),
           (0x10FF0, 0x4000), (0x14000, 0x100), (0x17FFC, 0x100),
           (0x1BFF8, None), (0x1FFF8, None)]


def blocks(*indexes):
    return [SMALL_BLOCKS[i] for i in indexes]


class NonCriticalBlocks(EngineTestCase):

    def marked_machine(self):
        machine = self.small_machine()
        # The size of the header in the last 8 bytes of chunk 0x1B000 lies at
        # 0x1C004, in the next chunk.
        image = with_headers(machine, machine.image(seed=3), HEADERS,
                             [(0x1C004, struct.pack("<I", 0x10))])
        machine.write("new.rom", image)
        return machine, image

    def test_which_blocks_the_passes_take(self):
        cases = [
            ([], range(8)),
            (["/k"], (1, 3, 4, 5, 7)),
            (["/k0"], (1,)),
            (["/k1"], (3, 4)),
            (["/k2"], (5,)),
            (["/k3"], (5,)),
            (["/k4"], (7,)),
            (["/k5"], ()),
            (["/k6"], ()),
            (["/k7"], (1, 3, 4, 5, 7)),
            # An index that names no entry of the list holds nothing.
            (["/k8"], ()),
            (["/k200"], ()),
            (["/k263"], (1, 3, 4, 5, 7)),    # 263 truncated to 8 bits is 7
            (["/k:3"], (1,)),                # the conversion stops at ':'
            (["/c"], (0, 2, 6)),
            (["/k", "/c"], ()),
            (["/c", "/k1"], ()),
        ]
        items = []
        for opts, _ in cases:
            machine, image = self.marked_machine()
            items.append((machine, ["/i:new.rom"] + opts, None))
        results = self.run_batch(items)
        for (machine, args, _), (opts, included), result in zip(items, cases, results):
            with self.subTest(opts=opts):
                self.assertRun(result, 0, banner() + file_progress(machine.rom_size) +
                               passes(machine, blocks(*included)))
                new = machine.file("new.rom")
                old = machine.image(seed=1)
                flash = machine.region("primary")
                for i, (address, size) in enumerate(SMALL_BLOCKS):
                    start = address - machine.rom_base
                    expected = (new if i in included else old)[start:start + size]
                    self.assertEqual(flash[start:start + size], expected, "block %d" % i)

    def test_a_block_whose_end_wraps_holds_nothing(self):
        # start <= x < start + size in 32-bit arithmetic: an end past 4 GB
        # wraps below the start, and the block holds no offset at all.
        cases = [
            (0x1000, 0xFFFFFFFF, ()),
            (0x4000, 0xFFFFC000, ()),
            # One less ends at 4 GB - 1 and holds every block from 0x4000 on.
            (0x4000, 0xFFFFBFFF, range(1, 8)),
        ]
        items = []
        for start, size, _ in cases:
            for opts in (["/k"], ["/c"]):
                machine = self.small_machine()
                machine.write("new.rom", with_headers(machine, machine.image(seed=3),
                                                      [(start, size)]))
                items.append((machine, ["/i:new.rom"] + opts, None))
        results = self.run_batch(items)
        for (machine, args, _), result, (start, size, inside) in zip(
                items, results, [c for c in cases for _ in (0, 1)]):
            with self.subTest(start=start, size=size, opts=args[1:]):
                included = inside if args[1] == "/k" else [
                    i for i in range(8) if i not in inside]
                self.assertRun(result, 0, banner() + file_progress(machine.rom_size) +
                               passes(machine, blocks(*included)))

    def test_header_count_limit(self):
        seven = [(0x1000 * i, 0x100) for i in range(7)]
        eight = seven + [(0x9000, 0x100)]
        nine = eight + [(0xA000, 0x100)]
        cases = [
            (seven, ["/k"], 0, None),
            (eight, ["/k"], 6, 0x9000),
            (eight, ["/c"], 6, 0x9000),
            (nine, ["/k3"], 6, 0x9000),
            # Without /k and /c the file is not scanned at all.
            (nine, [], 0, None),
        ]
        items = []
        for headers, opts, _, _ in cases:
            m = self.small_machine()
            m.write("new.rom", with_headers(m, m.image(seed=3), headers))
            items.append((m, ["/i:new.rom"] + opts, None))
        befores = [self.regions(m) for m, _, _ in items]
        results = self.run_batch(items)
        for (m, args, _), before, (headers, opts, code, stop), result in zip(
                items, befores, cases, results):
            with self.subTest(headers=len(headers), opts=opts):
                if code == 0:
                    included = (0, 1) if opts == ["/k"] else range(8)
                    self.assertRun(result, 0, banner() + file_progress(m.rom_size) +
                                   passes(m, blocks(*included)))
                else:
                    self.assertRun(result, 6, banner() +
                                   file_progress(m.rom_size, stop) + TOO_MANY)
                    self.assertUntouched(m, before)

    def test_list_grows_over_the_files_of_one_run(self):
        # /i and /d in one run: the diagnostic file's headers join the ROM
        # file's, and the eighth one ends the run while /d reads its file.
        machine = self.small_machine()
        rom = with_headers(machine, machine.image(seed=3),
                           [(0x1000 * i, 0x100) for i in range(4)])
        diag = with_headers(machine, machine.image(seed=5),
                            [(0x1000 * i + 0x10000, 0x100) for i in range(4)])
        machine.write("new.rom", rom)
        machine.write("diag.img", diag)
        result = self.run_program(machine, ["/k", "/i:new.rom", "/d:diag.img"])
        self.assertEqual(result.code, 6, result)
        self.assertTrue(result.stdout.endswith(
            file_progress(machine.rom_size, 0x13000) + TOO_MANY), result.stdout[-400:])
        self.assertEqual(machine.region("primary")[:0x4000], rom[:0x4000])
        self.assertEqual(machine.region("diag"), b"\xff" * machine.rom_size)
        self.assertEqual(machine.state().get("diag_in"), "0")
