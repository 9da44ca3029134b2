/*
 * Opens files by name through the firmware's file system protocol. OpenNamedFile asks the shell,
 * if there is one, for the current directory, has the name resolved to a volume and a path, opens
 * that volume's root and then the file from it. It relies on bootServices and imageHandle being
 * set beforehand.
 */
#include "platform/efi/runtime/volume.h"

#include "platform/efi/runtime/filename.h"

extern "C" {
#include <efilib.h>
#include <efishell.h>
}

namespace {

// Null when no shell protocol is installed; names without a mapping can still be opened then.
EFI_SHELL_PROTOCOL *FindShell(void)
{
    EFI_SHELL_PROTOCOL *shell = nullptr;
    if (EFI_ERROR(bootServices->LocateProtocol(&ShellProtocolGuid, nullptr, (void **)&shell)))
        return nullptr;
    return shell;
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

EFI_FILE_HANDLE OpenMappedRoot(EFI_SHELL_PROTOCOL *shell, const uint16_t *mapping)
{
    if (!shell)
        return nullptr;
    EFI_DEVICE_PATH *path = (EFI_DEVICE_PATH *)shell->GetDevicePathFromMap((const CHAR16 *)mapping);
    if (!path)
        return nullptr;
    EFI_HANDLE device = nullptr;
    // Finds the device on this path that carries a file system. The call moves path forward, which
    // touches only the local pointer.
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
    // The shell of this firmware keeps its current directory to itself and
    // gives it out through its protocol, not in the load options.
    const CHAR16 *current = shell ? shell->GetCurDir(nullptr) : nullptr;
    VolumePath resolved;
    if (!ResolveFileName(name, (const uint16_t *)current, &resolved))
        return nullptr;
    // A mapped name without a shell fails here rather than falling back to the program's own
    // volume.
    EFI_FILE_HANDLE root =
        resolved.mapping[0] ? OpenMappedRoot(shell, resolved.mapping) : OpenImageRoot();
    if (!root)
        return nullptr;
    EFI_FILE_HANDLE file = nullptr;
    EFI_STATUS status = root->Open(root, &file, (CHAR16 *)resolved.path, mode, 0);
    // The root is closed whether or not the open succeeded; the file's handle stays usable without
    // it.
    root->Close(root);
    return EFI_ERROR(status) ? nullptr : file;
}
