#include "testbed/winrun/sessiondir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kPrefix[] = "ktqi-winrun-";

int RemoveEntry(const char *path, const struct stat *, int, struct FTW *)
{
    remove(path);
    return 0;
}

// The pid a session directory's name gives, or 0 when it is no such name
// (a directory still being made has a suffix).
pid_t NamedPid(const char *name)
{
    size_t length = strlen(kPrefix);
    if (strncmp(name, kPrefix, length) != 0 || name[length] == '\0')
        return 0;
    char *end = nullptr;
    long pid = strtol(name + length, &end, 10);
    return *end == '\0' && pid > 0 ? (pid_t)pid : 0;
}

// A winrun of an older build holds no lock: a directory is abandoned only
// when its winrun is gone too.
void RemoveAbandoned(const std::string &parent)
{
    DIR *directory = opendir(parent.c_str());
    if (!directory)
        return;
    while (struct dirent *entry = readdir(directory)) {
        pid_t owner = NamedPid(entry->d_name);
        if (owner == 0 || (owner != getpid() && kill(owner, 0) == 0))
            continue;
        std::string path = parent + "/" + entry->d_name;
        int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            RemoveTree(path);
        close(fd);
    }
    closedir(directory);
}

}  // namespace

void RemoveTree(const std::string &path)
{
    if (!path.empty())
        nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

int MakeSessionDirectory(const std::string &parent, std::string *path, int *lockFd, char *error,
                         size_t errorSize)
{
    RemoveAbandoned(parent);
    std::string final = parent + "/" + kPrefix + std::to_string(getpid());
    // Locked before it has the name other sessions look for.
    std::string making = final + ".new";
    int fd = -1;
    if (mkdir(making.c_str(), 0700) != 0 ||
        (fd = open(making.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0 ||
        flock(fd, LOCK_EX) != 0 || rename(making.c_str(), final.c_str()) != 0) {
        snprintf(error, errorSize, "%s: %s", final.c_str(), strerror(errno));
        if (fd >= 0)
            close(fd);
        rmdir(making.c_str());
        return 0;
    }
    *path = final;
    *lockFd = fd;
    return 1;
}
