/*
 * Gives one runner's programs an outside id of their own and lends them directories through mounts
 * that translate ids. MakeUserNamespace forks a short-lived helper whose new namespace maps id 0
 * to that outside id, and returns a descriptor for it. CloneIdmapped takes that descriptor to make
 * a detached mount, which AttachMount then puts in place. The functions keep no state; failures
 * travel back through errno or the error text.
 */
#include "testbed/sandbox/sandboxuser.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

int WriteProcFile(const char *path, const char *text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    ssize_t length = (ssize_t)strlen(text);
    int written = write(fd, text, (size_t)length) == length;
    // close may overwrite errno, and the caller reports the write's reason.
    int saved = errno;
    close(fd);
    errno = saved;
    return written;
}

// Runners alive at once have different pids and so different ids: pid 1234 gives 2130706432 + 1234
// = 2130707666.
unsigned SandboxId(pid_t runner)
{
    return kSandboxIdBase + (unsigned)runner;
}

int MakeUserNamespace(unsigned id, char *error, size_t errorSize)
{
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        snprintf(error, errorSize, "cannot create a pipe: %s", strerror(errno));
        return -1;
    }
    // Taken before the fork: a helper whose parent died before prctl took effect sees another
    // getppid and exits.
    pid_t parent = getpid();
    pid_t helper = fork();
    if (helper < 0) {
        snprintf(error, errorSize, "cannot fork: %s", strerror(errno));
        close(ready[0]);
        close(ready[1]);
        return -1;
    }
    if (helper == 0) {
        close(ready[0]);
        // The helper never outlives its parent, however that ends.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 || getppid() != parent ||
            unshare(CLONE_NEWUSER) != 0 || write(ready[1], "u", 1) != 1)
            _exit(1);
        for (;;)
            pause();
    }
    // With this end still open here, the read below would hang when the helper exits without
    // writing its byte; closed, it returns 0.
    close(ready[1]);
    char byte;
    ssize_t got = read(ready[0], &byte, 1);
    close(ready[0]);
    char path[64], map[64];
    // One id only: inside 0 is outside id, and no other id is mapped.
    snprintf(map, sizeof map, "0 %u 1\n", id);
    int ns = -1;
    if (got == 1) {
        snprintf(path, sizeof path, "/proc/%d/uid_map", (int)helper);
        int mapped = WriteProcFile(path, map);
        snprintf(path, sizeof path, "/proc/%d/gid_map", (int)helper);
        mapped = mapped && WriteProcFile(path, map);
        snprintf(path, sizeof path, "/proc/%d/ns/user", (int)helper);
        // Must be opened while the helper still lives, since the path goes with the process; the
        // descriptor then holds the namespace.
        ns = mapped ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    }
    int saved = errno;
    kill(helper, SIGKILL);
    waitpid(helper, nullptr, 0);
    if (got != 1)
        snprintf(error, errorSize, "%s", "cannot create a user namespace for the program");
    else if (ns < 0)
        snprintf(error, errorSize, "cannot map the program's user: %s", strerror(saved));
    return ns;
}

int CloneIdmapped(const char *source, int userns)
{
    int tree = open_tree(AT_FDCWD, source, OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC);
    if (tree < 0)
        return -1;
    struct mount_attr attributes;
    memset(&attributes, 0, sizeof attributes);
    attributes.attr_set = MOUNT_ATTR_IDMAP | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV;
    attributes.userns_fd = (uint64_t)userns;
    // The mapping can only be set while the mount is detached, so this comes before AttachMount.
    if (mount_setattr(tree, "", AT_EMPTY_PATH, &attributes, sizeof attributes) != 0) {
        int saved = errno;
        close(tree);
        errno = saved;
        return -1;
    }
    return tree;
}

// Takes over tree and closes it either way: once moved, the mount stays without the descriptor;
// after a failure the detached copy goes with it.
int AttachMount(int tree, const char *target)
{
    int ok = move_mount(tree, "", AT_FDCWD, target, MOVE_MOUNT_F_EMPTY_PATH) == 0;
    int saved = errno;
    close(tree);
    errno = saved;
    return ok;
}

int MountIdmapped(const char *source, const char *target, int userns)
{
    int tree = CloneIdmapped(source, userns);
    return tree >= 0 && AttachMount(tree, target);
}
