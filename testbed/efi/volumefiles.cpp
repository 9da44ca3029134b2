/*
 * Reads and writes whole files on the volume an image was loaded from, through the firmware's file
 * protocol. OpenImageVolume gives the root that the other calls open paths from, and JoinPath
 * builds such paths. Reading reports a missing file apart from a failed one, so callers can treat
 * absence as a default. The read and write functions close their file before they return.
 */
#include "testbed/efi/volumefiles.h"

EFI_FILE_HANDLE OpenImageVolume(EFI_HANDLE image)
{
    EFI_LOADED_IMAGE *loaded = nullptr;
    if (EFI_ERROR(uefi_call_wrapper(BS->HandleProtocol, 3, image, &LoadedImageProtocol,
                                    (void **)&loaded))) {
        return nullptr;
    }
    return LibOpenRoot(loaded->DeviceHandle);
}

// The size counts CHAR16s and must be at least 1, as the terminating zero is always written. A
// path that does not fit is cut without notice. An empty directory yields the bare name, and one
// that ends in a backslash gets no second one.
void JoinPath(CHAR16 *path, UINTN size, const CHAR16 *directory, const char *name)
{
    UINTN n = 0;
    for (UINTN i = 0; directory[i] != 0 && n + 1 < size; i++) {
        path[n++] = directory[i];
    }
    if (n > 0 && path[n - 1] != L'\\' && n + 1 < size) {
        path[n++] = L'\\';
    }
    for (UINTN i = 0; name[i] != 0 && n + 1 < size; i++) {
        path[n++] = (CHAR16)(unsigned char)name[i];
    }
    path[n] = 0;
}

bool DirectoryExists(EFI_FILE_HANDLE root, const CHAR16 *path)
{
    EFI_FILE_HANDLE file = nullptr;
    if (EFI_ERROR(uefi_call_wrapper(root->Open, 5, root, &file, (CHAR16 *)path, EFI_FILE_MODE_READ,
                                    0))) {
        return false;
    }
    EFI_FILE_INFO *info = LibFileInfo(file);
    bool directory = info != nullptr && (info->Attribute & EFI_FILE_DIRECTORY) != 0;
    if (info != nullptr) {
        FreePool(info);
    }
    uefi_call_wrapper(file->Close, 1, file);
    return directory;
}

namespace {

// Opens a plain file for reading and gives its size; the caller closes it.
FileReadResult OpenForReading(EFI_FILE_HANDLE root, const CHAR16 *path, EFI_FILE_HANDLE *file,
                              UINTN *size)
{
    EFI_STATUS status =
        uefi_call_wrapper(root->Open, 5, root, file, (CHAR16 *)path, EFI_FILE_MODE_READ, 0);
    if (status == EFI_NOT_FOUND) {
        return kFileMissing;
    }
    if (EFI_ERROR(status)) {
        return kFileFailed;
    }
    EFI_FILE_INFO *info = LibFileInfo(*file);
    // The size limit keeps the later casts to uint32_t exact and leaves room for the extra byte
    // ReadWholeFile allocates.
    bool plain = info != nullptr && (info->Attribute & EFI_FILE_DIRECTORY) == 0 &&
                 info->FileSize < 0x7FFFFFFF;
    if (plain) {
        *size = (UINTN)info->FileSize;
    }
    if (info != nullptr) {
        FreePool(info);
    }
    if (!plain) {
        // Callers close the file only after kFileRead, so a refused one must be closed here.
        uefi_call_wrapper((*file)->Close, 1, *file);
        return kFileFailed;
    }
    return kFileRead;
}

}  // namespace

// Reads only a file of exactly capacity bytes. Any other size still returns kFileRead with the
// buffer untouched, so the caller has to compare length with capacity.
FileReadResult ReadFileInto(EFI_FILE_HANDLE root, const CHAR16 *path, uint8_t *buffer,
                            uint32_t capacity, uint32_t *length)
{
    *length = 0;
    EFI_FILE_HANDLE file = nullptr;
    UINTN size = 0;
    FileReadResult opened = OpenForReading(root, path, &file, &size);
    if (opened != kFileRead) {
        return opened;
    }
    *length = (uint32_t)size;
    FileReadResult result = kFileRead;
    if (size == capacity) {
        UINTN got = size;
        EFI_STATUS status = uefi_call_wrapper(file->Read, 3, file, &got, buffer);
        if (EFI_ERROR(status) || got != size) {
            result = kFileFailed;
        }
    }
    uefi_call_wrapper(file->Close, 1, file);
    return result;
}

FileReadResult ReadWholeFile(EFI_FILE_HANDLE root, const CHAR16 *path, uint8_t **data,
                             uint32_t *length)
{
    *data = nullptr;
    *length = 0;
    EFI_FILE_HANDLE file = nullptr;
    UINTN size = 0;
    FileReadResult opened = OpenForReading(root, path, &file, &size);
    if (opened != kFileRead) {
        return opened;
    }
    // One byte more for a zero that length does not count, so text can be parsed as a string; an
    // empty file gives a one-byte buffer. The caller frees it with FreePool.
    uint8_t *buffer = (uint8_t *)AllocatePool(size + 1);
    FileReadResult result = kFileFailed;
    if (buffer != nullptr) {
        UINTN got = size;
        EFI_STATUS status = uefi_call_wrapper(file->Read, 3, file, &got, buffer);
        if (!EFI_ERROR(status) && got == size) {
            buffer[size] = 0;
            *data = buffer;
            *length = (uint32_t)size;
            result = kFileRead;
        } else {
            FreePool(buffer);
        }
    }
    uefi_call_wrapper(file->Close, 1, file);
    return result;
}

int WriteWholeFile(EFI_FILE_HANDLE root, const CHAR16 *path, const void *data, uint32_t length)
{
    EFI_FILE_HANDLE file = nullptr;
    bool replace = false;
    if (!EFI_ERROR(uefi_call_wrapper(root->Open, 5, root, &file, (CHAR16 *)path,
                                     EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0))) {
        // A file of the same size (a region, every time) is written over
        // where it lies, which spares the FAT driver freeing and allocating
        // its clusters; any other is deleted, the simple way to truncate a
        // longer one.
        EFI_FILE_INFO *info = LibFileInfo(file);
        replace = info == nullptr || (info->Attribute & EFI_FILE_DIRECTORY) != 0 ||
                  info->FileSize != length;
        if (info != nullptr) {
            FreePool(info);
        }
        if (replace) {
            // Delete also closes the handle, whatever its outcome, so the file is opened afresh
            // below.
            uefi_call_wrapper(file->Delete, 1, file);
        }
    } else {
        replace = true;
    }
    // For example, a commands.log grown from 120 to 180 bytes is created anew here, while a region
    // of unchanged size keeps the handle from the first open.
    if (replace &&
        EFI_ERROR(uefi_call_wrapper(root->Open, 5, root, &file, (CHAR16 *)path,
                                    EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE,
                                    0))) {
        return 0;
    }
    UINTN size = length;
    EFI_STATUS status = uefi_call_wrapper(file->Write, 3, file, &size, (void *)data);
    // Write reports the bytes it wrote through size, so a short write is caught even when the
    // status is a success.
    int ok = !EFI_ERROR(status) && size == length;
    // Data may still sit in the driver's buffers after Write, so a failed flush fails the whole
    // call.
    if (EFI_ERROR(uefi_call_wrapper(file->Flush, 1, file))) {
        ok = 0;
    }
    uefi_call_wrapper(file->Close, 1, file);
    return ok;
}
