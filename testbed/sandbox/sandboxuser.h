// The user a runner started by root runs its programs as: a user and group
// of their own, one per runner process, root only inside a user namespace
// whose id 0 is that outside id. Directories the programs need are handed
// over through mounts with that namespace's id mapping, so that the files
// of root show there as the programs' own and what they create lands as
// root's.
#ifndef KTQI_SANDBOX_SANDBOXUSER_H
#define KTQI_SANDBOX_SANDBOXUSER_H

#include <stddef.h>
#include <sys/types.h>

// Writes text to a /proc or /sys file in one write; 0 with errno when it
// fails.
int WriteProcFile(const char *path, const char *text);

// Far above the ids of ordinary accounts and service users.
const unsigned kSandboxIdBase = 0x7F000000u;

// The outside user and group of the programs of the runner with this pid.
unsigned SandboxId(pid_t runner);

// A user namespace in which id 0 is the outside user and group `id`: a
// helper process creates it, the caller (root) writes its maps, and the
// returned descriptor keeps it once the helper is gone. -1 with the reason
// in error.
int MakeUserNamespace(unsigned id, char *error, size_t errorSize);

// A detached mount of source (only it, not the mounts below it) with the id
// mapping of userns, nosuid and nodev; -1 with errno when it fails.
int CloneIdmapped(const char *source, int userns);

// Puts the detached mount tree over target in the caller's mount namespace
// and closes it. 0 with errno when it fails.
int AttachMount(int tree, const char *target);

// Both, in the caller's own, private mount namespace.
int MountIdmapped(const char *source, const char *target, int userns);

#endif
