"""ROM files split over several disks: numbered pieces ".001" to ".009",
an insert-disk prompt and a key wait before each further piece, reads
positioned by the real sizes of the pieces, and a clean refusal (49) when
the pieces cannot make up the image."""

import os
import pty
import subprocess
import termios
import time

from harness import (READ_FAILED, banner, file_progress, passes, prompt,
                     read_with_prompts)
from harness.engine import (KEYS_CAN_RUN_OUT, SMALL, EngineTestCase, key_wait_notes,
                            keys_suffice, prompted_key_wait_notes)
from harness.result import TIMEOUT_SECONDS

# 132 KB in eleven 12 KB blocks: halves and quarters of this ROM are not
# multiples of the 4 KB file chunk.
ODD_BLOCKS = [(0x100000 - 132 * 1024 + i * 0x3000, 0x3000) for i in range(11)]
ODD = [("rom_kb", 132), ("blocks", ",".join("0x%X:0x%X" % b for b in ODD_BLOCKS))]


def cut(data, sizes):
    pieces, offset = [], 0
    for size in sizes:
        pieces.append(data[offset:offset + size])
        offset += size
    return pieces


def chunk_of(position):
    return position - position % 4096


class SplitFiles(EngineTestCase):

    def split_machine(self, conf, name, first, sizes, seed=3):
        """A machine with the seed image cut into pieces of the given sizes,
        named from first (the index of the first ending) on."""
        machine = self.machine(conf=conf)
        machine.write_region("primary", machine.image(seed=1))
        image = machine.image(seed=seed)
        files = {}
        for i, piece in enumerate(cut(image, sizes)):
            files["%s.%03d" % (name, first + i)] = piece
        for file_name, data in files.items():
            machine.write(file_name, data)
        return machine, image

    def test_pieces_make_up_the_image(self):
        """(geometry, first ending, piece sizes)."""
        small = 128 * 1024
        odd = 132 * 1024
        cases = [
            (SMALL, 1, [small // 2, small // 2]),
            (SMALL, 3, [small // 4] * 4),
            (ODD, 1, [odd // 2, odd // 2]),
            (ODD, 5, [odd // 4] * 4),
            # Unequal pieces, the last one the shortest.
            (SMALL, 1, [40000, 70000, small - 110000]),
            (SMALL, 2, [4096 * 5, 5000, 9000, small - 4096 * 5 - 14000]),
            (ODD, 1, [100000, odd - 100000]),
            # The first piece may carry any ending up to ".008".
            (SMALL, 8, [small // 2, small // 2]),
        ]
        items, expected = [], []
        for conf, first, sizes in cases:
            machine, image = self.split_machine(conf, "IMG", first, sizes)
            keys = "k" * (len(sizes) - 1)
            items.append((machine, ["/i:IMG.%03d" % first], keys.encode()))
            prompts, total = {}, 0
            for disk, size in enumerate(sizes[:-1], start=2):
                total += size
                prompts.setdefault(chunk_of(total), []).append(disk)
            expected.append((image, read_with_prompts(machine.rom_size, prompts)))
        results = self.run_batch(items)
        for (machine, args, _), (image, shown), case, result in zip(
                items, expected, cases, results):
            with self.subTest(args=args, sizes=case[2]):
                self.assertRun(result, 0, banner() + shown + passes(machine),
                               prompted_key_wait_notes(shown))
                self.assertEqual(machine.region("primary"), image)

    def test_pieces_that_cannot_complete_the_image(self):
        """Each run ends with 49 and the flash as it was: (geometry, name
        given, {file: size or bytes}, keys, stdout after the banner)."""
        small = 128 * 1024
        half = small // 2
        long_stem = "N" * 75            # with ".001": 79 characters
        too_long = "N" * 76             # 80 characters
        cases = [
            # No ending from the table: no prompt.
            ("BIOS.ROM", {"BIOS.ROM": half}, b"", file_progress(small, half)),
            ("a", {"a": half}, b"", file_progress(small, half)),
            ("abc", {"abc": 4096}, b"", file_progress(small, 4096)),
            ("IMG.00", {"IMG.00": half}, b"", file_progress(small, half)),
            # ".009" has no next piece.
            ("IMG.009", {"IMG.009": half, "IMG.010": half}, b"k",
             file_progress(small, half)),
            # Ending in upper case is not an ending from the table.
            ("IMG.00A", {"IMG.00A": half}, b"", file_progress(small, half)),
            # A name that does not fit the 80-byte piece name.
            (too_long + ".001", {too_long + ".001": half, too_long + ".002": half},
             b"k", file_progress(small, half)),
            # The pieces add up to more than the ROM: refused once the piece
            # that overshoots is open.
            ("IMG.001", {"IMG.001": half, "IMG.002": half + 4096}, b"k",
             file_progress(small, half) + prompt(2)),
            ("IMG.001", {"IMG.001": half - 4, "IMG.002": half + 8}, b"k",
             file_progress(small, half - 4096) + prompt(2)),
            # A missing piece: the prompt repeats for each key, and the run
            # ends when no key can come any more.
            ("IMG.001", {"IMG.001": half}, b"ab",
             file_progress(small, half) + prompt(2) * 3),
            ("IMG.001", {"IMG.001": half}, b"",
             file_progress(small, half) + prompt(2)),
            ("IMG.003", {"IMG.003": 40960, "IMG.004": 40960}, b"k",
             read_with_prompts(small, {40960: [2], 81920: [3]}, 81920)),
            # A piece too short for the rest of the chunk.
            ("IMG.001", {"IMG.001": 6000, "IMG.002": 100, "IMG.003": small - 6100},
             b"kk", file_progress(small, 4096) + prompt(2)),
            # A piece that ends inside a word would shift what follows: it
            # is refused once the next disk has been asked for.
            ("IMG.001", {"IMG.001": 6001, "IMG.002": small - 6001}, b"k",
             file_progress(small, 4096) + prompt(2)),
            ("IMG.001", {"IMG.001": 6001, "IMG.002": small - 6001}, b"",
             file_progress(small, 4096) + prompt(2)),
            ("IMG.001", {"IMG.001": 6003}, b"ab",
             file_progress(small, 4096) + prompt(2) * 3),
        ]
        cases = [c for c in cases if keys_suffice(c[3], c[2])]
        items = []
        for name, files, keys, _ in cases:
            machine = self.machine(conf=SMALL)
            machine.write_region("primary", machine.image(seed=1))
            image = machine.image(seed=3) + b"\0" * 8192
            offset = 0
            for file_name, size in files.items():
                machine.write(file_name, image[offset:offset + size])
                offset += size
            items.append((machine, ["/i:" + name], keys))
        befores = [self.regions(m) for m, _, _ in items]
        results = self.run_batch(items)
        for (machine, args, _), before, case, result in zip(
                items, befores, cases, results):
            with self.subTest(args=args, files=list(case[1].items())[:3]):
                self.assertRun(result, 49, banner() + case[3] + READ_FAILED,
                               prompted_key_wait_notes(case[3]))
                self.assertUntouched(machine, before)
        self.assertEqual(len(long_stem + ".001"), 79)

    def test_longest_name_that_continues(self):
        stem = "N" * 75
        machine, image = self.split_machine(SMALL, stem, 1, [65536, 65536])
        result = self.run_program(machine, ["/i:%s.001" % stem], b"k")
        self.assertRun(result, 0, banner() +
                       read_with_prompts(machine.rom_size, {65536: [2]}) +
                       passes(machine), key_wait_notes(1))
        self.assertEqual(machine.region("primary"), image)

    def test_longer_file_and_quiet_prompt(self):
        small = 128 * 1024
        machine = self.small_machine()
        longer = machine.image(seed=3) + b"tail" * 25
        machine.write("new.rom", longer)
        self.assertRun(self.run_program(machine, ["/i:new.rom"]), 0,
                       banner() + file_progress(small) + passes(machine))
        self.assertEqual(machine.region("primary"), longer[:small])

        # /q silences the prompt, not the key wait (a terminal shows the
        # wait: test_a_terminal_that_hangs_up_at_the_prompt).
        quiet, image = self.split_machine(SMALL, "IMG", 1, [small // 2] * 2)
        self.assertRun(self.run_program(quiet, ["/q", "/i:IMG.001"], b"k"), 0, "",
                       key_wait_notes(1))
        self.assertEqual(quiet.region("primary"), image)
        if KEYS_CAN_RUN_OUT:
            missing, _ = self.split_machine(SMALL, "IMG", 1, [small // 2])
            before = self.regions(missing)
            self.assertRun(self.run_program(missing, ["/q", "/i:IMG.001"], b""), 49, "",
                           key_wait_notes(1))
            self.assertUntouched(missing, before)

    def test_pieces_that_are_there_need_no_key(self):
        """Input that ends before the last prompt does not end the run while
        the next piece can be opened: (first ending, piece sizes, keys)."""
        if not KEYS_CAN_RUN_OUT:
            self.skipTest("this runner's key wait cannot learn that no key will come")
        small = 128 * 1024
        cases = [
            (1, [small // 2] * 2, None),         # standard input from /dev/null
            (1, [small // 2] * 2, b""),
            (3, [small // 4] * 4, b"k"),         # fewer keys than pieces
            (1, [40000, 70000, small - 110000], b"k"),
        ]
        items, expected = [], []
        for first, sizes, keys in cases:
            machine, image = self.split_machine(SMALL, "IMG", first, sizes)
            items.append((machine, ["/i:IMG.%03d" % first], keys))
            prompts, total = {}, 0
            for disk, size in enumerate(sizes[:-1], start=2):
                total += size
                prompts.setdefault(chunk_of(total), []).append(disk)
            expected.append((image, read_with_prompts(machine.rom_size, prompts)))
        results = self.run_batch(items)
        for (machine, args, keys), (image, shown), result in zip(items, expected, results):
            with self.subTest(args=args, keys=keys):
                self.assertRun(result, 0, banner() + shown + passes(machine),
                               prompted_key_wait_notes(shown))
                self.assertEqual(machine.region("primary"), image)

    def test_pieces_of_2_gb_and_more(self):
        """Sparse files: a further piece of 3 GB or 5 GB makes the pieces add
        up to more than the ROM; a ROM file of 3 GB gives its first ROM size
        bytes."""
        if not self.runner.LARGE_FILES:
            self.skipTest("this runner's volume holds no file of 2 GB")
        small = 128 * 1024
        half = small // 2
        cases = [3 << 30, 5 << 30]
        machines, befores = [], []
        for size in cases:
            machine, _ = self.split_machine(SMALL, "IMG", 1, [half, half])
            if not self.make_sparse(machine, "IMG.002", size):
                self.skipTest("no sparse files of %d bytes here" % size)
            machines.append(machine)
            befores.append(self.regions(machine))
        whole = self.small_machine()
        image = whole.image(seed=3)
        whole.write("new.rom", image)
        if not self.make_sparse(whole, "new.rom", 3 << 30):
            self.skipTest("no sparse files of 3 GB here")
        results = self.run_batch([(m, ["/i:IMG.001"], b"k") for m in machines] +
                                 [(whole, ["/i:new.rom"], None)])
        for machine, before, size, result in zip(machines, befores, cases, results):
            with self.subTest(size=size):
                self.assertRun(result, 49, banner() + file_progress(small, half) +
                               prompt(2) + READ_FAILED, key_wait_notes(1))
                self.assertUntouched(machine, before)
        self.assertRun(results[-1], 0, banner() + file_progress(small) + passes(whole))
        self.assertEqual(whole.region("primary"), image)

    def make_sparse(self, machine, name, size):
        """Extends the file to size bytes without writing them; False where
        the file system cannot hold such a file."""
        path = os.path.join(machine.path, name)
        try:
            os.truncate(path, size)
        except OSError:
            return False
        return os.stat(path).st_blocks * 512 < 1 << 20

    def test_a_terminal_that_hangs_up_at_the_prompt(self):
        """On a terminal the key wait lasts until a key comes or the terminal
        hangs up, also with /q; a hangup ends the run only when the next
        piece cannot be opened."""
        if not self.runner.TERMINAL:
            self.skipTest("a terminal for the real key wait: this runner has none")
        half = 64 * 1024
        cases = [([], True), (["/q"], True), ([], False)]
        for opts, present in cases:
            with self.subTest(opts=opts, present=present):
                machine, image = self.split_machine(SMALL, "IMG", 1,
                                                    [half, half] if present else [half])
                before = self.regions(machine)
                code, stdout, stderr = self.hang_up_at_the_prompt(
                    machine, opts + ["/i:IMG.001"])
                if present:
                    shown = banner() + read_with_prompts(machine.rom_size, {half: [2]}) + \
                        passes(machine)
                    self.assertEqual((code, stderr), (0, ""))
                    self.assertEqual(stdout, "" if opts else shown)
                    self.assertEqual(machine.region("primary"), image)
                else:
                    self.assertEqual((code, stderr), (49, ""))
                    self.assertEqual(stdout, banner() + file_progress(machine.rom_size, half) +
                                     prompt(2) + READ_FAILED)
                    self.assertUntouched(machine, before)

    def hang_up_at_the_prompt(self, machine, args):
        """Runs with standard input on a new pseudo-terminal and closes the
        terminal once the program holds it in raw mode for the key."""
        master, slave = pty.openpty()
        try:
            process = subprocess.Popen(
                self.runner.command(machine, args), cwd=machine.path, stdin=slave,
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        finally:
            os.close(slave)
        try:
            # The program waits for the test, not the other way round: no
            # time limit but the harness's guard against a hang.
            deadline = time.monotonic() + TIMEOUT_SECONDS
            while termios.tcgetattr(master)[3] & termios.ICANON:
                self.assertIsNone(process.poll(), "ended before waiting for a key")
                self.assertLess(time.monotonic(), deadline, "never waited for a key")
                time.sleep(0.01)
        finally:
            os.close(master)
        stdout, stderr = process.communicate(timeout=TIMEOUT_SECONDS)
        return process.returncode, stdout.decode(), stderr.decode()
