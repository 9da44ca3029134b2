/*
 * Carries one run's files from the raw exchange disk to the volume and the changed ones back.
 * ReceiveFiles finds the disk by its magic, polls block 0 until a request lies there, loads the
 * whole message into memory, marks it taken and writes its entries out. SendFiles looks for that
 * taken mark, walks the run's directory and writes an answer in place of the request. What links
 * the two calls lies in no variable: it is the header and entry table left on the disk and the
 * archive bit of the files. A send therefore needs a receive before it, and a second send finds an
 * answer instead of a taken request and fails.
 */
#include "testbed/efi/exchange.h"

#include <stdint.h>

#include "flash/littleendian.h"
#include "testbed/efi/hostsignal.h"
#include "testbed/efi/volumefiles.h"
#include "testbed/firmware/fwtext.h"

namespace {

// Eight characters without a terminating zero, so comparisons and copies go by sizeof.
const char kMagic[8] = {'K', 'T', 'Q', 'I', 'X', 'C', 'H', 'G'};
const uint32_t kKindRequest = 1;
const uint32_t kKindAnswer = 2;
const uint32_t kKindTaken = 3;
// Also the unit to which the answer's file data is aligned, and a multiple of the block size of
// any disk FindDisk accepts.
const UINTN kHeaderSize = 512;
// 304 bytes of name, 4 of offset and 4 of size make 312; the last 8 stay zero.
const UINTN kEntrySize = 320;
const UINTN kNameSize = 304;
// Bounds the table to 512 + 4096 * 320 = 1311232 bytes, so sizes computed from a checked count
// cannot overflow.
const UINTN kMaxEntries = 4096;
// Counted in CHAR16: a name of at most 303 characters fits with the leading backslash and the
// zero.
const UINTN kPathSize = 320;
// The host writes a request within milliseconds of the previous answer;
// a 10 ms tick lets the emulator idle meanwhile.
const UINT64 kPollInterval = 100000;

// The media id goes with every read and write, because the firmware refuses one that no longer
// matches the medium. The size is in bytes.
struct ExchangeDisk {
    EFI_BLOCK_IO *io;
    UINT32 mediaId;
    UINTN blockSize;
    UINT64 size;
};

// A file chosen for the answer: name is what the host gets, path is what opens the file here. The
// size is fixed when the file is listed, and both the layout of the answer and ReadInto rely on
// it.
struct Outgoing {
    char name[kNameSize];
    CHAR16 path[kPathSize];
    uint32_t size;
};

// The request a send answers, whose files came onto the volume unchanged:
// its entry table, and the directory sent as the entries name it
// ("runs\3\").
struct Received {
    // Points into the pages that SendFiles holds, so it is valid until those are freed.
    const uint8_t *table;
    uint32_t count;
    char prefix[kNameSize];
    UINTN prefixLength;
};

// Here data is null as long as nothing is allocated, where the caller set it so; count is in pages
// of 4096 bytes and is needed again to free them.
struct Pages {
    EFI_PHYSICAL_ADDRESS address;
    UINTN count;
    uint8_t *data;
};

// Cuts the text to size - 1 characters and ends it with a zero; with size 0 nothing is written.
void CopyText(char *error, UINTN size, const char *text)
{
    if (size == 0) {
        return;
    }
    UINTN i = 0;
    for (; text[i] != 0 && i + 1 < size; i++) {
        error[i] = text[i];
    }
    error[i] = 0;
}

// Works for any unit but 0, not just powers of two: 1472 with unit 512 gives 1536, while 0 and
// exact multiples stay as they are.
UINTN RoundUp(UINTN value, UINTN unit)
{
    return (value + unit - 1) / unit * unit;
}

// Page-aligned memory satisfies every block device's alignment.
bool AllocatePages(Pages *pages, UINTN bytes)
{
    pages->count = RoundUp(bytes, 4096) / 4096;
    if (EFI_ERROR(uefi_call_wrapper(BS->AllocatePages, 4, AllocateAnyPages, EfiLoaderData,
                                    pages->count, &pages->address))) {
        return false;
    }
    // The answer depends on cleared pages: the tail of its header, the last 8 bytes of an entry
    // and the padding behind file data are not written anywhere else.
    pages->data = (uint8_t *)(UINTN)pages->address;
    // The firmware's fill is word by word, the library's byte by byte.
    uefi_call_wrapper(BS->SetMem, 3, pages->data, pages->count * 4096, (UINT8)0);
    return true;
}

void FreePages(Pages *pages)
{
    uefi_call_wrapper(BS->FreePages, 2, pages->address, pages->count);
}

// Reads from block 0. The buffer must have room for bytes rounded up to whole blocks: 700 bytes on
// a disk with 512-byte blocks fill 1024.
bool ReadDisk(const ExchangeDisk *disk, void *buffer, UINTN bytes)
{
    return !EFI_ERROR(uefi_call_wrapper(disk->io->ReadBlocks, 5, disk->io, disk->mediaId,
                                        (EFI_LBA)0, RoundUp(bytes, disk->blockSize), buffer));
}

// Like ReadDisk, it moves whole blocks, so the buffer must cover the rounded length. Success
// includes the flush, since data left in a cache would not yet be there for the host.
bool WriteDisk(const ExchangeDisk *disk, void *buffer, UINTN bytes)
{
    return !EFI_ERROR(uefi_call_wrapper(disk->io->WriteBlocks, 5, disk->io, disk->mediaId,
                                        (EFI_LBA)0, RoundUp(bytes, disk->blockSize), buffer)) &&
           !EFI_ERROR(uefi_call_wrapper(disk->io->FlushBlocks, 1, disk->io));
}

// header: kHeaderSize bytes, page-aligned.
bool ReadHeader(const ExchangeDisk *disk, uint8_t *header)
{
    return ReadDisk(disk, header, kHeaderSize) && CompareMem(header, kMagic, sizeof kMagic) == 0;
}

// The block device whose first block carries the magic.
bool FindDisk(ExchangeDisk *disk, uint8_t *header)
{
    // On success header holds block 0 of the disk found, which SendFiles uses without reading it
    // again. On failure the fields of disk may be unset or belong to a device that did not match.
    UINTN count = 0;
    EFI_HANDLE *handles = nullptr;
    if (EFI_ERROR(LibLocateHandle(ByProtocol, &BlockIoProtocol, nullptr, &count, &handles))) {
        return false;
    }
    bool found = false;
    for (UINTN i = 0; i < count && !found; i++) {
        EFI_BLOCK_IO *io = nullptr;
        // Partitions are passed over because the message begins at block 0 of a whole disk. The
        // block size must divide 512 so that reading a header fills no more than 512 bytes; a disk
        // with 4096-byte blocks is skipped. The test for 0 has to come before the division.
        if (EFI_ERROR(uefi_call_wrapper(BS->HandleProtocol, 3, handles[i], &BlockIoProtocol,
                                        (void **)&io)) ||
            !io->Media->MediaPresent || io->Media->LogicalPartition || io->Media->BlockSize == 0 ||
            kHeaderSize % io->Media->BlockSize != 0) {
            continue;
        }
        disk->io = io;
        disk->mediaId = io->Media->MediaId;
        disk->blockSize = io->Media->BlockSize;
        // LastBlock is an index, hence the + 1: 2047 with 512-byte blocks gives 1048576 bytes.
        disk->size = (io->Media->LastBlock + 1) * io->Media->BlockSize;
        found = ReadHeader(disk, header);
    }
    FreePool(handles);
    return found;
}

bool WaitForRequest(const ExchangeDisk *disk, uint8_t *header)
{
    // Waits without a time limit: it ends with a request or when block 0 cannot be read or has
    // lost its magic. On success header holds the request's header.
    EFI_EVENT tick = nullptr;
    // Timer periods count in units of 100 ns, so 100000 is the 10 ms tick.
    if (EFI_ERROR(uefi_call_wrapper(BS->CreateEvent, 5, EVT_TIMER, 0, nullptr, nullptr, &tick)) ||
        EFI_ERROR(uefi_call_wrapper(BS->SetTimer, 3, tick, TimerPeriodic, kPollInterval))) {
        return false;
    }
    SignalHost("KTQI-RECEIVING");
    bool ready = false;
    // The block is read before the first wait, so a request that is already there is taken without
    // a delay.
    while (ReadHeader(disk, header)) {
        if (ReadLe32(header + 8) == kKindRequest) {
            ready = true;
            break;
        }
        UINTN index = 0;
        uefi_call_wrapper(BS->WaitForEvent, 3, 1, &tick, &index);
    }
    uefi_call_wrapper(BS->CloseEvent, 1, tick);
    return ready;
}

// An entry's path: no empty, "." or ".." part (but the end of a
// directory's), so that a file lands where its name says.
bool SafePath(const char *name)
{
    // The name must be zero-terminated, which WriteEntries checks first. "runs\3\a" and "runs\3\"
    // pass; "", "\a", "a\\b" and "a\..\b" do not.
    UINTN start = 0;
    for (UINTN i = 0;; i++) {
        if (name[i] == '\\' || name[i] == 0) {
            UINTN length = i - start;
            // The one empty part allowed is the one behind a final backslash; i > 0 keeps the
            // empty name out.
            if (name[i] == 0 && length == 0 && i > 0) {
                return true;
            }
            if (length == 0 || (length == 1 && name[start] == '.') ||
                (length == 2 && name[start] == '.' && name[start + 1] == '.')) {
                return false;
            }
            if (name[i] == 0) {
                return true;
            }
            start = i + 1;
        }
    }
}

// path: "\" + name; the directories on the way are made as needed.
bool MakeParents(EFI_FILE_HANDLE root, CHAR16 *path)
{
    // Cuts the path at each backslash behind the first and opens or creates what stands before it:
    // "\runs\3\a" makes "\runs" and "\runs\3". The last part is left alone, unless a backslash
    // follows it, so a directory's entry is created here in full.
    for (UINTN i = 1; path[i] != 0; i++) {
        if (path[i] != L'\\') {
            continue;
        }
        path[i] = 0;
        EFI_FILE_HANDLE directory = nullptr;
        EFI_STATUS status =
            uefi_call_wrapper(root->Open, 5, root, &directory, path,
                              EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE,
                              EFI_FILE_DIRECTORY);
        // Put back before the status is looked at, so the caller's path is whole after a failure
        // too.
        path[i] = L'\\';
        if (EFI_ERROR(status)) {
            return false;
        }
        uefi_call_wrapper(directory->Close, 1, directory);
    }
    return true;
}

// The FAT driver marks a file archived whenever it is written: a file
// received unmarked and found marked at the send was changed by the run.
bool ClearArchive(EFI_FILE_HANDLE root, CHAR16 *path)
{
    EFI_FILE_HANDLE file = nullptr;
    if (EFI_ERROR(uefi_call_wrapper(root->Open, 5, root, &file, path,
                                    EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0))) {
        return false;
    }
    EFI_FILE_INFO *info = LibFileInfo(file);
    bool ok = info != nullptr;
    // A file that is already unmarked needs no write. The size passed to SetInfo is the record's
    // own, because it includes the file name of variable length.
    if (ok && (info->Attribute & EFI_FILE_ARCHIVE) != 0) {
        info->Attribute &= ~(UINT64)EFI_FILE_ARCHIVE;
        ok = !EFI_ERROR(uefi_call_wrapper(file->SetInfo, 4, file, &GenericFileInfo, info->Size,
                                          info));
    }
    if (info != nullptr) {
        FreePool(info);
    }
    uefi_call_wrapper(file->Close, 1, file);
    return ok;
}

bool WriteEntries(EFI_FILE_HANDLE root, const uint8_t *message, uint32_t length, char *error,
                  UINTN errorSize)
{
    uint32_t count = ReadLe32(message + 16);
    // The caller has made sure that length covers the header. Files written before a damaged entry
    // is met stay on the volume.
    if (count > kMaxEntries || kHeaderSize + count * kEntrySize > length) {
        CopyText(error, errorSize, "ktqifwctl: the request's entry table is damaged");
        return false;
    }
    for (uint32_t n = 0; n < count; n++) {
        const uint8_t *entry = message + kHeaderSize + n * kEntrySize;
        const char *name = (const char *)entry;
        uint32_t offset = ReadLe32(entry + kNameSize);
        uint32_t size = ReadLe32(entry + kNameSize + 4);
        // The order matters: the zero in the last byte of the name bounds the scan in SafePath,
        // and offset is compared with length before the subtraction, which would wrap around
        // otherwise. With length 2048 and offset 1024, size may be at most 1024.
        if (entry[kNameSize - 1] != 0 || !SafePath(name) || offset > length ||
            size > length - offset) {
            CopyText(error, errorSize, "ktqifwctl: the request holds a damaged entry");
            return false;
        }
        CHAR16 path[kPathSize];
        path[0] = L'\\';
        JoinPath(path + 1, kPathSize - 1, Ucs2(L""), name);
        UINTN nameLength = 0;
        while (name[nameLength] != 0) {
            nameLength++;
        }
        // SafePath has refused the empty name, so nameLength is at least 1 here.
        bool directory = name[nameLength - 1] == '\\';
        // A directory is done once MakeParents returns. For a file the archive bit is cleared
        // last, as the write itself sets it.
        if (!MakeParents(root, path) ||
            (!directory &&
             (!WriteWholeFile(root, path, message + offset, size) || !ClearArchive(root, path)))) {
            CopyText(error, errorSize, "ktqifwctl: cannot write the request's files");
            return false;
        }
    }
    return true;
}

// Appends a relative name part by part; false when it does not fit.
bool JoinName(char *name, const char *prefix, const CHAR16 *part)
{
    // The prefix is copied without a check because it is "" or a name this function built, at most
    // 303 characters. A character outside 0x20 to 0x7E fails the whole listing, since names in a
    // message are ASCII.
    UINTN n = 0;
    for (; prefix[n] != 0; n++) {
        name[n] = prefix[n];
    }
    // No backslash at the top level: "" and "a" give "a", "sub" and "a" give "sub\a".
    if (n > 0) {
        name[n++] = '\\';
    }
    for (UINTN i = 0; part[i] != 0; i++) {
        if (n + 1 >= kNameSize || part[i] > 0x7E || part[i] < 0x20) {
            return false;
        }
        name[n++] = (char)part[i];
    }
    name[n] = 0;
    return true;
}

bool JoinWidePath(CHAR16 *path, const CHAR16 *directory, const CHAR16 *part)
{
    UINTN n = 0;
    for (; directory[n] != 0; n++) {
        path[n] = directory[n];
    }
    // A directory that ends in a backslash gets no second one: "\" and "a" give "\a", "\runs\3"
    // and "a" give "\runs\3\a".
    if (n == 0 || path[n - 1] != L'\\') {
        path[n++] = L'\\';
    }
    for (UINTN i = 0; part[i] != 0; i++) {
        if (n + 1 >= kPathSize) {
            return false;
        }
        path[n++] = part[i];
    }
    path[n] = 0;
    return true;
}

// Case counts. A name that comes back from the volume in another case matches no entry, so its
// file is sent.
bool SameText(const char *a, const char *b)
{
    UINTN i = 0;
    for (; a[i] != 0 && a[i] == b[i]; i++) {
    }
    return a[i] == b[i];
}

// Whether the file (name relative to the directory sent) is one the request
// brought that nothing wrote since: it need not go back.
bool Unchanged(const Received *received, const char *name, const EFI_FILE_INFO *info)
{
    if ((info->Attribute & EFI_FILE_ARCHIVE) != 0) {
        return false;
    }
    for (uint32_t n = 0; n < received->count; n++) {
        const uint8_t *entry = received->table + n * kEntrySize;
        const char *entryName = (const char *)entry;
        // For directory "\runs\3" the prefix is "runs\3\", so the entry "runs\3\a" matches the
        // name "a". The prefix is shorter than the name field, which keeps the comparison inside
        // the entry.
        if (entry[kNameSize - 1] == 0 &&
            CompareMem((char *)entryName, (char *)received->prefix, received->prefixLength) == 0 &&
            SameText(entryName + received->prefixLength, name)) {
            // A second test beside the archive bit: a file whose size differs from the request's
            // goes back even when unmarked.
            return ReadLe32(entry + kNameSize + 4) == info->FileSize;
        }
    }
    return false;
}

// Directory reads return "." and ".." as well; following them would lead the walk back into the
// same directory or out of it. A name such as ".a" is an ordinary one.
bool IsDotName(const CHAR16 *name)
{
    return name[0] == L'.' && (name[1] == 0 || (name[1] == L'.' && name[2] == 0));
}

// Lists every file under directory (absolute) that the run changed or
// created, names relative to the directory the walk began at (prefix "").
bool ListFiles(EFI_FILE_HANDLE root, const CHAR16 *directory, const char *prefix,
               const Received *received, Outgoing *files, UINTN *count)
{
    // Recursion shares files and count, so the result is one flat list. Directories get no entry
    // of their own, and an empty one leaves no trace in the answer.
    EFI_FILE_HANDLE handle = nullptr;
    if (EFI_ERROR(uefi_call_wrapper(root->Open, 5, root, &handle, (CHAR16 *)directory,
                                    EFI_FILE_MODE_READ, 0))) {
        return false;
    }
    const UINTN infoSize = SIZE_OF_EFI_FILE_INFO + kPathSize * sizeof(CHAR16);
    EFI_FILE_INFO *info = (EFI_FILE_INFO *)AllocatePool(infoSize);
    bool ok = info != nullptr;
    while (ok) {
        // Read takes the buffer's size here and returns the record's, so it is set anew every
        // round. A returned 0 means the end of the directory.
        UINTN size = infoSize;
        if (EFI_ERROR(uefi_call_wrapper(handle->Read, 3, handle, &size, info))) {
            ok = false;
            break;
        }
        if (size == 0) {
            break;
        }
        if (IsDotName(info->FileName)) {
            continue;
        }
        // Checked before the entry is looked at: once 4096 files are listed, any further entry
        // fails the walk, even an unchanged file.
        if (*count == kMaxEntries) {
            ok = false;
            break;
        }
        char name[kNameSize];
        CHAR16 path[kPathSize];
        if (!JoinName(name, prefix, info->FileName) ||
            !JoinWidePath(path, directory, info->FileName)) {
            ok = false;
        } else if ((info->Attribute & EFI_FILE_DIRECTORY) != 0) {
            // The files below get this entry's name as their prefix, while path stays absolute for
            // opening.
            ok = ListFiles(root, path, name, received, files, count);
        } else if (info->FileSize >= 0x7FFFFFFF) {
            ok = false;
        } else if (!Unchanged(received, name, info)) {
            Outgoing *file = &files[(*count)++];
            CopyMem(file->name, name, sizeof name);
            CopyMem(file->path, path, sizeof path);
            file->size = (uint32_t)info->FileSize;
        }
    }
    if (info != nullptr) {
        FreePool(info);
    }
    uefi_call_wrapper(handle->Close, 1, handle);
    return ok;
}

// The request's entry table, read again from the disk it still lies on; a
// table that cannot be read leaves nothing known as received, and every
// file goes back.
void ReadReceived(const ExchangeDisk *disk, const uint8_t *header, const CHAR16 *directory,
                  Received *received, Pages *table)
{
    // Set first, so that each early return leaves an empty table, with which Unchanged reports
    // nothing as unchanged.
    received->count = 0;
    table->data = nullptr;
    uint32_t count = ReadLe32(header + 16);
    UINTN n = 0;
    // Entry names have no leading backslash, so "\runs\3" becomes "runs\3\".
    for (UINTN i = directory[0] == L'\\' ? 1 : 0; directory[i] != 0; i++) {
        // Keeps room for this character, the closing backslash and the zero.
        if (n + 2 >= kNameSize || directory[i] > 0x7E) {
            return;
        }
        received->prefix[n++] = (char)directory[i];
    }
    if (n > 0 && received->prefix[n - 1] != '\\') {
        received->prefix[n++] = '\\';
    }
    received->prefix[n] = 0;
    received->prefixLength = n;
    UINTN bytes = RoundUp(kHeaderSize + count * kEntrySize, disk->blockSize);
    // The count is tested before memory is taken for it. A null data afterwards tells SendFiles
    // that there is nothing to free; if just the read fails, the pages stay with the caller.
    if (count > kMaxEntries || !AllocatePages(table, bytes)) {
        table->data = nullptr;
        return;
    }
    if (ReadDisk(disk, table->data, bytes)) {
        received->table = table->data + kHeaderSize;
        received->count = count;
    }
}

bool ReadInto(EFI_FILE_HANDLE root, const Outgoing *file, uint8_t *data)
{
    EFI_FILE_HANDLE handle = nullptr;
    if (EFI_ERROR(uefi_call_wrapper(root->Open, 5, root, &handle, (CHAR16 *)file->path,
                                    EFI_FILE_MODE_READ, 0))) {
        return false;
    }
    // Read may return fewer bytes than asked for without an error, so a file shorter than when it
    // was listed counts as a failure.
    UINTN got = file->size;
    bool ok =
        !EFI_ERROR(uefi_call_wrapper(handle->Read, 3, handle, &got, data)) && got == file->size;
    uefi_call_wrapper(handle->Close, 1, handle);
    return ok;
}

}  // namespace

int ReceiveFiles(EFI_FILE_HANDLE root, char *error, UINTN errorSize)
{
    Pages header;
    if (!AllocatePages(&header, kHeaderSize)) {
        CopyText(error, errorSize, "ktqifwctl: out of memory");
        return 0;
    }
    ExchangeDisk disk;
    int ok = 0;
    Pages message = {0, 0, nullptr};
    if (!FindDisk(&disk, header.data)) {
        CopyText(error, errorSize, "ktqifwctl: no exchange disk");
    } else if (!WaitForRequest(&disk, header.data)) {
        CopyText(error, errorSize, "ktqifwctl: cannot read the exchange disk");
    } else {
        uint32_t length = ReadLe32(header.data + 20);
        // The disk's size is a whole number of blocks, so a length that fits still fits after
        // rounding up.
        if (length < kHeaderSize || length > disk.size ||
            !AllocatePages(&message, RoundUp(length, disk.blockSize))) {
            CopyText(error, errorSize, "ktqifwctl: the request does not fit");
        } else if (!ReadDisk(&disk, message.data, length)) {
            CopyText(error, errorSize, "ktqifwctl: cannot read the request");
        } else {
            // Marked before the files are written, so a later receive does not take the same
            // request again, even if writing them fails. Just the first 512 bytes are rewritten:
            // sequence number and count stay in the header and the entry table behind it is
            // untouched, which SendFiles needs.
            WriteLe32(header.data + 8, kKindTaken);
            ok = WriteDisk(&disk, header.data, kHeaderSize) &&
                 WriteEntries(root, message.data, length, error, errorSize);
        }
        if (message.data != nullptr) {
            FreePages(&message);
        }
    }
    FreePages(&header);
    return ok;
}

int SendFiles(EFI_FILE_HANDLE root, const CHAR16 *directory, char *error, UINTN errorSize)
{
    // 4096 records of 948 bytes are almost 4 MB, too much for the stack.
    Outgoing *files = (Outgoing *)AllocatePool(kMaxEntries * sizeof(Outgoing));
    Pages header;
    if (files == nullptr || !AllocatePages(&header, kHeaderSize)) {
        CopyText(error, errorSize, "ktqifwctl: out of memory");
        if (files != nullptr) {
            FreePool(files);
        }
        return 0;
    }
    ExchangeDisk disk;
    UINTN count = 0;
    int ok = 0;
    Received received = {nullptr, 0, {0}, 0};
    Pages table = {0, 0, nullptr};
    bool found = FindDisk(&disk, header.data) && ReadLe32(header.data + 8) == kKindTaken;
    if (found) {
        ReadReceived(&disk, header.data, directory, &received, &table);
    }
    if (!found) {
        CopyText(error, errorSize, "ktqifwctl: no request to answer");
    } else if (!ListFiles(root, directory, "", &received, files, &count)) {
        CopyText(error, errorSize, "ktqifwctl: cannot list the run's files");
    } else {
        // Data begins behind the table at a multiple of 512: three entries end at 512 + 960 =
        // 1472, so the first file lies at 1536. The sum is 64 bits wide and is checked against the
        // disk and the 32-bit length field before it is narrowed.
        UINT64 length = RoundUp(kHeaderSize + count * kEntrySize, kHeaderSize);
        for (UINTN n = 0; n < count; n++) {
            length += RoundUp(files[n].size, kHeaderSize);
        }
        Pages message;
        if (length > disk.size || length > 0x7FFFFFFF ||
            !AllocatePages(&message, RoundUp((UINTN)length, disk.blockSize))) {
            CopyText(error, errorSize, "ktqifwctl: the answer does not fit");
        } else {
            uint8_t *data = message.data;
            CopyMem(data, (char *)kMagic, sizeof kMagic);
            WriteLe32(data + 8, kKindAnswer);
            // The header still has the request's sequence number, by which the host can tell which
            // run this answers.
            WriteLe32(data + 12, ReadLe32(header.data + 12));
            WriteLe32(data + 16, (uint32_t)count);
            WriteLe32(data + 20, (uint32_t)length);
            UINTN offset = RoundUp(kHeaderSize + count * kEntrySize, kHeaderSize);
            ok = 1;
            // Offsets advance by the same rounding as the sum above, so the last file ends within
            // length. An empty file takes no space and shares its offset with the next one. A
            // failed read stops the loop before anything is written, and the disk still holds the
            // taken request.
            for (UINTN n = 0; n < count && ok; n++) {
                uint8_t *entry = data + kHeaderSize + n * kEntrySize;
                CopyMem(entry, files[n].name, kNameSize);
                WriteLe32(entry + kNameSize, (uint32_t)offset);
                WriteLe32(entry + kNameSize + 4, files[n].size);
                ok = ReadInto(root, &files[n], data + offset);
                offset += RoundUp(files[n].size, kHeaderSize);
            }
            if (!ok) {
                CopyText(error, errorSize, "ktqifwctl: cannot read the run's files");
            } else if (!WriteDisk(&disk, data, (UINTN)length)) {
                CopyText(error, errorSize, "ktqifwctl: cannot write the answer");
                ok = 0;
            } else {
                // Sent after the write and flush have succeeded, so the host finds a complete
                // answer. For run 7 the line is "KTQI-SENT 7"; 10 characters, up to 10 digits and
                // the zero fit in 32 bytes.
                char sent[32];
                FwText event;
                FwTextStart(&event, sent, sizeof sent);
                FwTextString(&event, "KTQI-SENT ");
                FwTextDecimal(&event, ReadLe32(header.data + 12));
                SignalHost(sent);
            }
            FreePages(&message);
        }
    }
    // Kept until here because received.table points into these pages during the walk.
    if (table.data != nullptr) {
        FreePages(&table);
    }
    FreePages(&header);
    FreePool(files);
    return ok;
}
