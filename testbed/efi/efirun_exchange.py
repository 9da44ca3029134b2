"""The exchange disk of a serving boot: the messages through which efirun
hands a running boot a batch's files and takes back what its runs left
(the layout is in testbed/efi/exchange.h)."""

import os
import struct

# A serving boot's exchange disk: a sparse file, so its size costs nothing.
EXCHANGE_SIZE = 1 << 30
EXCHANGE_MAGIC = b"KTQIXCHG"
EXCHANGE_REQUEST, EXCHANGE_ANSWER = 1, 2
EXCHANGE_HEADER, EXCHANGE_ENTRY, EXCHANGE_NAME = 512, 320, 304
EXCHANGE_ENTRIES = 4096
# The guest's FAT driver takes paths of up to 259 characters, and a serving
# boot's copies lie under "\runs\REQUEST\N\"; a longer name than this
# gets a boot of its own, from an image that mtools writes.
SERVED_NAME_LIMIT = 259 - 24


def new_exchange(work):
    """An exchange disk that holds no request yet."""
    path = os.path.join(work, "exchange.img")
    with open(path, "wb") as disk:
        disk.write(exchange_message(0, 0, []))
        disk.truncate(EXCHANGE_SIZE)
    return path


def request_taken(path):
    with open(path, "rb") as disk:
        header = disk.read(EXCHANGE_HEADER)
    return struct.unpack_from("<I", header, 8)[0] != EXCHANGE_REQUEST


def exchange_message(kind, sequence, files):
    """files: [(name, bytes)], names '\\'-separated; the layout is in
    testbed/efi/exchange.h."""
    def padded(length):
        return -length % EXCHANGE_HEADER

    table = EXCHANGE_HEADER + EXCHANGE_ENTRY * len(files)
    offset = table + padded(table)
    entries, data = [], []
    for name, content in files:
        encoded = name.encode("ascii")
        entries.append(encoded.ljust(EXCHANGE_NAME, b"\0") +
                       struct.pack("<II8x", offset, len(content)))
        data += [content, bytes(padded(len(content)))]
        offset += len(content) + padded(len(content))
    header = EXCHANGE_MAGIC + struct.pack("<IIII", kind, sequence, len(files), offset)
    return b"".join([header.ljust(EXCHANGE_HEADER, b"\0")] + entries +
                    [bytes(padded(table))] + data)


def exchange_files(message, sequence):
    """The files of the guest's answer to request sequence, or None."""
    if len(message) < EXCHANGE_HEADER or not message.startswith(EXCHANGE_MAGIC):
        return None
    kind, number, count, length = struct.unpack_from("<IIII", message, 8)
    if kind != EXCHANGE_ANSWER or number != sequence or length > len(message):
        return None
    files = []
    for n in range(count):
        entry = EXCHANGE_HEADER + n * EXCHANGE_ENTRY
        name = message[entry:entry + EXCHANGE_NAME].split(b"\0")[0].decode("ascii")
        offset, size = struct.unpack_from("<II", message, entry + EXCHANGE_NAME)
        files.append((name, message[offset:offset + size]))
    return files


def read_message(path):
    with open(path, "rb") as disk:
        header = disk.read(EXCHANGE_HEADER)
        if len(header) < EXCHANGE_HEADER:
            return header
        length = struct.unpack_from("<I", header, 20)[0]
        return header + disk.read(max(0, min(length, EXCHANGE_SIZE) - EXCHANGE_HEADER))


def machine_files(machine):
    """The files of a machine directory as exchange entries relative to it,
    or None when a name or the count does not fit an entry."""
    files = []
    for root, directories, names in os.walk(machine):
        # A directory goes as its name with a '\\' behind: an empty one
        # must be there for the program too.
        for name in sorted(directories) + sorted(names):
            path = os.path.join(root, name)
            relative = os.path.relpath(path, machine).replace(os.sep, "\\")
            if (len(relative) > SERVED_NAME_LIMIT or
                    not all(0x20 <= ord(c) <= 0x7E for c in relative)):
                return None
            if name in directories:
                files.append((relative + "\\", b""))
            elif os.path.exists(path):
                with open(path, "rb") as source:
                    files.append((relative, source.read()))
    return files if len(files) < EXCHANGE_ENTRIES else None
