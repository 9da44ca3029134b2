#include "platform/efi/runtime/volume.h"

#include <stddef.h>

extern "C" {
#include <efilib.h>
#include <efishell.h>
}

namespace {

enum { kMaxPath = 512 };

const CHAR16 kBackslash[] = {'\\', 0};

// A name split into the mapping of its volume ("FS0:", empty for the
// volume of the current directory) and its path on that volume.
struct VolumePath {
    CHAR16 mapping[32];
    CHAR16 path[kMaxPath];
};

bool Append(CHAR16 *target, size_t capacity, const CHAR16 *text)
{
    size_t at = 0;
    while (target[at])
        at++;
    for (size_t i = 0; text[i]; i++) {
        if (at + 1 >= capacity)
            return false;
        target[at++] = text[i] == '/' ? '\\' : text[i];
    }
    target[at] = 0;
    return true;
}

bool AppendNarrow(CHAR16 *target, size_t capacity, const char *text, size_t length)
{
    size_t at = 0;
    while (target[at])
        at++;
    for (size_t i = 0; i < length; i++) {
        if (at + 1 >= capacity)
            return false;
        char c = text[i];
        target[at++] = c == '/' ? '\\' : (CHAR16)(unsigned char)c;
    }
    target[at] = 0;
    return true;
}

EFI_SHELL_PROTOCOL *FindShell(void)
{
    EFI_SHELL_PROTOCOL *shell = nullptr;
    if (EFI_ERROR(bootServices->LocateProtocol(&ShellProtocolGuid, nullptr, (void **)&shell)))
        return nullptr;
    return shell;
}

// The shell gives its current directory as "FS0:\dir"; without a shell (or
// before a mapping is chosen) there is none.
bool SplitCurrentDirectory(EFI_SHELL_PROTOCOL *shell, VolumePath *out)
{
    const CHAR16 *current = shell ? shell->GetCurDir(nullptr) : nullptr;
    if (!current)
        return false;
    size_t colon = 0;
    while (current[colon] && current[colon] != ':')
        colon++;
    if (current[colon] != ':' || colon + 2 > sizeof out->mapping / sizeof out->mapping[0])
        return false;
    for (size_t i = 0; i <= colon; i++)
        out->mapping[i] = current[i];
    out->mapping[colon + 1] = 0;
    return Append(out->path, kMaxPath, current + colon + 1);
}

bool ResolveName(EFI_SHELL_PROTOCOL *shell, const char *name, VolumePath *out)
{
    out->mapping[0] = 0;
    out->path[0] = 0;
    const char *colon = nullptr;
    for (const char *c = name; *c && *c != '/' && *c != '\\'; c++)
        if (*c == ':')
            colon = c;
    if (colon) {
        size_t length = (size_t)(colon - name) + 1;
        if (length + 1 > sizeof out->mapping / sizeof out->mapping[0])
            return false;
        if (!AppendNarrow(out->mapping, sizeof out->mapping / sizeof out->mapping[0], name, length))
            return false;
        const char *rest = colon + 1;
        if (*rest != '/' && *rest != '\\' && !Append(out->path, kMaxPath, kBackslash))
            return false;
        return AppendNarrow(out->path, kMaxPath, rest, strlena((const CHAR8 *)rest));
    }
    if (name[0] == '/' || name[0] == '\\') {
        SplitCurrentDirectory(shell, out);
        out->path[0] = 0;
    } else if (SplitCurrentDirectory(shell, out)) {
        size_t length = StrLen(out->path);
        if ((length == 0 || out->path[length - 1] != '\\') && !Append(out->path, kMaxPath, kBackslash))
            return false;
    } else if (!Append(out->path, kMaxPath, kBackslash)) {
        return false;
    }
    return AppendNarrow(out->path, kMaxPath, name, strlena((const CHAR8 *)name));
}

EFI_FILE_HANDLE OpenRoot(EFI_HANDLE device)
{
    EFI_FILE_IO_INTERFACE *volume = nullptr;
    if (EFI_ERROR(bootServices->HandleProtocol(device, &FileSystemProtocol, (void **)&volume)))
        return nullptr;
    EFI_FILE_HANDLE root = nullptr;
    if (EFI_ERROR(volume->OpenVolume(volume, &root)))
        return nullptr;
    return root;
}

EFI_FILE_HANDLE OpenMappedRoot(EFI_SHELL_PROTOCOL *shell, const CHAR16 *mapping)
{
    if (!shell)
        return nullptr;
    EFI_DEVICE_PATH *path = (EFI_DEVICE_PATH *)shell->GetDevicePathFromMap(mapping);
    if (!path)
        return nullptr;
    EFI_HANDLE device = nullptr;
    if (EFI_ERROR(bootServices->LocateDevicePath(&FileSystemProtocol, &path, &device)))
        return nullptr;
    return OpenRoot(device);
}

EFI_FILE_HANDLE OpenImageRoot(void)
{
    EFI_LOADED_IMAGE *image = nullptr;
    if (EFI_ERROR(bootServices->HandleProtocol(imageHandle, &LoadedImageProtocol, (void **)&image)))
        return nullptr;
    return OpenRoot(image->DeviceHandle);
}

}  // namespace

EFI_FILE_HANDLE OpenNamedFile(const char *name, UINT64 mode)
{
    EFI_SHELL_PROTOCOL *shell = FindShell();
    VolumePath resolved;
    if (!ResolveName(shell, name, &resolved))
        return nullptr;
    EFI_FILE_HANDLE root =
        resolved.mapping[0] ? OpenMappedRoot(shell, resolved.mapping) : OpenImageRoot();
    if (!root)
        return nullptr;
    EFI_FILE_HANDLE file = nullptr;
    EFI_STATUS status = root->Open(root, &file, resolved.path, mode, 0);
    root->Close(root);
    return EFI_ERROR(status) ? nullptr : file;
}
