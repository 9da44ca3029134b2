// The directory of one winrun session on /dev/shm: its runs' areas and
// files and Wine's view of the prefixes. A session holds a lock on its
// directory while it lasts; a directory whose lock no one holds and whose
// winrun is gone was left by a winrun that was killed, and the next session
// to start removes it.
#ifndef KTQI_WINRUN_SESSIONDIR_H
#define KTQI_WINRUN_SESSIONDIR_H

#include <stddef.h>

#include <string>

// Makes parent/ktqi-winrun-PID (root's, 0700) locked by *lockFd, after
// removing the abandoned session directories beside it. 0 with the reason
// on failure.
int MakeSessionDirectory(const std::string &parent, std::string *path, int *lockFd, char *error,
                         size_t errorSize);

// Removes a directory and everything in it, without a process of its own
// (a session whose process name space has lost its first process can start
// none).
void RemoveTree(const std::string &path);

#endif
