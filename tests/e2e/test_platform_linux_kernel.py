"""What only the Linux build does, on the kernel that Debian ships (linuxrun,
amd64 or 686): the kernel refuses RAM through /dev/mem, so the buffer's
address must be vouched for by the page flags; the F segment and the table
segment are read through /dev/mem as a real machine's; the reset after a
sync; keys from standard input. What such a kernel cannot be made to do (a
refused iopl, a page map without frames, a moved buffer) is in
test_platform_linux_backend, under vpc."""

import harness
from harness import (LINUXRUN_RESET, banner, flash_read_progress, machine_type_is,
                     machine_type_set, read_with_prompts, passes)
from harness.engine import SMALL

harness.only_runners("linuxrun")

OPEN, READ, CLOSE, DMI = 0x20, 0x21, 0x24, 0x28


class RealKernel(harness.MachineTestCase):

    def test_save_and_dmi_through_the_vouched_buffer(self):
        """Every command that moves data goes through the buffer whose
        address the page flags vouched for: the saved file is the flash,
        the DMI string set is the one read back in the next run."""
        saving, setting = self.valid_machine(), self.valid_machine()
        results = self.run_batch([(saving, ["/s:out.rom"], None),
                                  (setting, ["/m:KT-3000"], None),
                                  (setting, ["/m"], None)])
        self.assertRun(results[0], 0, banner() + flash_read_progress(saving))
        self.assertEqual(saving.file("out.rom"), saving.region("primary"))
        self.assertEqual([e["cmd"] for e in saving.log()],
                         [OPEN] + [READ] * (1 + saving.rom_size // 1024) + [CLOSE])
        self.assertRun(results[1], 0, banner() + machine_type_set("KT-3000"))
        self.assertRun(results[2], 0, banner() + machine_type_is("KT-3000"))
        self.assertEqual([e["cmd"] for e in setting.log()], [OPEN, READ, DMI, CLOSE])

    def test_reset_after_sync(self):
        machine = self.valid_machine()
        result = self.run_program(machine, ["/r"])
        self.assertRun(result, 0, banner(), LINUXRUN_RESET)
        log = machine.log()
        self.assertEqual(log[-1]["name"], "reset")
        self.assertEqual(log[-1]["port"], 0x64)
        self.assertEqual([e["cmd"] for e in log[:-1]], [OPEN, READ])

    def test_key_from_standard_input(self):
        """An update from two pieces takes the key for the second from
        standard input, which is no terminal here: the real kernel's answer
        to the terminal query shows on standard error."""
        machine = self.machine(conf=SMALL)
        machine.write_region("primary", machine.image())
        image = machine.image(seed=9)
        half = len(image) // 2
        machine.write("NEW.001", image[:half])
        machine.write("NEW.002", image[half:])
        result = self.run_program(machine, ["/i:NEW.001"], b"k")
        self.assertRun(result, 0, banner() + read_with_prompts(
            machine.rom_size, {half - half % 4096: [2]}) + passes(machine),
            "Inappropriate ioctl for device\n")
        self.assertEqual(machine.region("primary"), image)


if __name__ == "__main__":
    import unittest
    unittest.main()
