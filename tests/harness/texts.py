"""What the programs print, as the tests expect it: the banner and usage,
the error lines and report lines that several test modules check, the
insert-disk prompt, and the progress displays of every pass. Lines only one
module checks stay in that module."""

import harness

COPYRIGHT = "Copyright (C) 2026 VRX. All rights reserved.\n\n"


def banner(version=None):
    version = version or harness.runner().VERSION
    return "VRX Firmware Update Utility - Version %s\n%s" % (version, COPYRIGHT)


def usage(suffix=None):
    suffix = suffix or harness.runner().SUFFIX
    return (" Usage: ktqi" + suffix +
            " [/i:<ROM filename>] [/s:<save ROM filename>] [/2] [/q] [/r]\n"
            "        [/a[:<Asset Tag #>] [/b[:<Box serial #>]] [/m[:<Machine Type #>]]\n"
            "        [/d[:<Diagnostic filename>]] [/r]\n"
            "        /2    - Backup Primary BIOS into Secondary region\n"
            "        /a    - Read/Write Asset Tag number\n"
            "        /b    - Read/Write Box Serial number\n"
            "        /m    - Read/Write Machine Type number\n"
            "        /q    - silent execution\n"
            "        /r    - Reboot system\n"
            "        /h    - print help\n"
            "\n")


def error_line(msg):
    return "\nERROR: %s\n\n" % msg


NO_FLASH_INFO = error_line("BIOS has no flash information available")
NO_SIGNATURE = error_line("ASF Signature not found")
LOAD_DRIVER = error_line("Unable to load driver\n")
UNLOAD_DRIVER = error_line("Unable to unload driver\n")
INIT_MEMORY = error_line("Unable to initialize memory manager\n")
OUT_OF_MEMORY = error_line("Out of memory\n")
CLOSE_INTERFACE = error_line("Unable to close BIOS flash interface\n")
# The Linux backend's own line when /dev/mem does not open; the in-process
# backend fails InitMemoryManager with it too.
OPEN_MEMORY = " error opening /dev/mem!\n"

CREATE_FAILED = error_line("Unable to create output file\n")
WRITE_FAILED = error_line("Unable to write to disk\n")
READ_FAILED = error_line("Unable to read from disk\n")
ROM_ID_MISMATCH = error_line(
    "ROM file ROMID is not compatible with existing BIOS ROMID.")
BAD_BOOT_BLOCK = error_line("Rom file boot block is not valid.")

BACKUP_OK = "Backup of the Primary BIOS has succeeded\n"
BACKUP_FAILED = error_line("Backup of the Primary BIOS has failed")
DIAG_OK = "Update of the Diagnostic Image has succeeded\n"
DIAG_FAILED = error_line("Update of the Diagnostic Image has failed")


def machine_type_is(value):
    return "Machine Type/Model is %s\n" % value


def machine_type_set(value):
    return "Machine Type/Model has been set to %s\n" % value


def box_serial_is(value):
    return "Box Serial number is %s\n" % value


def box_serial_set(value):
    return "Box Serial number has been set to %s\n" % value


def asset_tag_is(value):
    return "Asset Tag is %s\n" % value


def asset_tag_set(value):
    return "Asset Tag has been set to %s\n" % value


def unique_id_is(value):
    return "Unique ID is %s\n" % value


def unique_id_set(value):
    return "Unique ID has been set to %s\n" % value


# vpc's own line on standard error for a reset that no sync preceded.
VPC_RESET = "vpc: machine reset\n"
# linuxrun's line on standard error for a run that reset the machine.
LINUXRUN_RESET = "linuxrun: machine reset\n"


def cannot_open(name):
    return error_line("Cannot open %s\n" % name)


def read_block_failed(address):
    return error_line("Unable to read block: 0x%08X\n" % address)


def erase_block_failed(address):
    return error_line("Unable to erase block: 0x%08X\n" % address)


def write_block_failed(address):
    return error_line("Unable to write block: 0x%08X\n" % address)


INSERT_DISK = "Insert BIOS Flash disk"


def prompt(disk):
    """The insert-disk prompt before a further piece of a ROM file."""
    return "%s %d \r" % (INSERT_DISK, disk)


# Progress labels, 21 characters each.
READING_FILE = " Reading file ...... "
READING_FLASH = " Reading flash ..... "
WRITING_FLASH = " Writing flash ..... "
ERASING_FLASH = " Erasing flash ..... "
VERIFYING_FLASH = " Verifying flash ... "


def progress_start(label):
    return label + "\r"


def progress_line(label, position, base, total):
    """One display update: the address and (position - base) * 100 / total,
    all in unsigned 32-bit arithmetic, printed with %d."""
    percent = (((position - base) & 0xFFFFFFFF) * 100 & 0xFFFFFFFF) // total
    if percent >= 0x80000000:
        percent -= 0x100000000
    return "%s0x%08X (%d%%)%s\r" % (label, position, percent, " " * 21)


def progress_done(label):
    return label + "done" + " " * 29 + "\n"


def progress(label, positions, base, total):
    """A whole display: the start call, one line per position, the end."""
    return (progress_start(label) +
            "".join(progress_line(label, p, base, total) for p in positions) +
            progress_done(label))


def kilobytes(blocks):
    """The address of every kilobyte of the blocks, in table order: where a
    chunked flash read, write or verify reports its progress."""
    return [address + k * 1024 for address, size in blocks
            for k in range(size // 1024)]


def flash_read_progress(machine, blocks=None):
    """The display of reading every block of the machine's table (/s)."""
    blocks = machine.blocks if blocks is None else blocks
    return progress(READING_FLASH, kilobytes(blocks), blocks[0][0],
                    machine.rom_size)


def file_progress(rom_size, upto=None):
    """The display of reading a file into the image, 4 KB per line; with
    upto, only the start and the lines up to that position (a run that ends
    inside the read)."""
    if upto is None:
        return progress(READING_FILE, range(0, rom_size, 4096), 0, rom_size)
    return progress_start(READING_FILE) + "".join(
        progress_line(READING_FILE, p, 0, rom_size)
        for p in range(0, upto + 1, 4096))


def read_with_prompts(rom_size, prompts, upto=None):
    """The file-read display with the prompts shown inside the chunks that
    reach into a further piece: prompts maps a chunk position to the disk
    numbers prompted for while that chunk is read. With upto, the display of
    a read that ends inside the chunk at upto."""
    text = READING_FILE + "\r"
    last = rom_size - 1 if upto is None else upto
    for p in range(0, last + 1, 4096):
        text += progress_line(READING_FILE, p, 0, rom_size)
        text += "".join(prompt(d) for d in prompts.get(p, []))
    if upto is None:
        text += READING_FILE + "done" + " " * 29 + "\n"
    return text


def pass_lines(label, positions, machine):
    return "".join(progress_line(label, p, machine.blocks[0][0],
                                 machine.rom_size) for p in positions)


def erase_progress(machine, blocks):
    return (progress_start(ERASING_FLASH) +
            pass_lines(ERASING_FLASH, [a for a, _ in blocks], machine) +
            progress_done(ERASING_FLASH))


def write_progress(machine, blocks):
    return (progress_start(WRITING_FLASH) +
            pass_lines(WRITING_FLASH, kilobytes(blocks), machine) +
            progress_done(WRITING_FLASH))


def verify_progress(machine, blocks):
    return (progress_start(VERIFYING_FLASH) +
            pass_lines(VERIFYING_FLASH, kilobytes(blocks), machine) +
            progress_done(VERIFYING_FLASH))


def passes(machine, blocks=None):
    """Erase, write and verify of the included blocks (all by default)."""
    blocks = machine.blocks if blocks is None else blocks
    return (erase_progress(machine, blocks) + write_progress(machine, blocks) +
            verify_progress(machine, blocks))
