// Divisions: reading files; the lock; the save protocol (staging, commit,
// recovery); the machine directory built on them.
#include "testbed/host/machinedir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

// Exactly eight characters with no terminating NUL, so it must not be used as a C string. The
// extern declaration in the header is what makes this const visible to other sources.
const char kDefaultRomId[8] = {'K', 'T', 'Q', 'I', '0', '1', '2', '5'};

namespace {

// Indexed by region number, so the order must follow the firmware model's region numbers.
const char *const kRegionFiles[kFwRegionCount] = {"primary.rom", "secondary.rom", "diag.rom"};

// Large enough for any state text: six lines of escaped 127-byte values.
const size_t kStateTextSize = 4096;

const char kCommitName[] = ".ktqi-commit";
const char kStagedPrefix[] = ".ktqi-save.";
// Begins with kStagedPrefix, so RemoveLeftovers finds an uncommitted list along with the numbered
// files. The commit's name does not, and so is never swept away there.
const char kListName[] = ".ktqi-save.list";

std::string PathOf(const char *directory, const std::string &name)
{
    return std::string(directory) + "/" + name;
}

// Returns 0, the failure result of the functions here, so that a caller can return the call
// itself.
int Refuse(char *error, size_t errorSize, const std::string &path, const char *what)
{
    snprintf(error, errorSize, "%s: %s", path.c_str(), what);
    return 0;
}

// To be called before anything else can change errno.
int RefuseErrno(char *error, size_t errorSize, const std::string &path)
{
    return Refuse(error, errorSize, path, strerror(errno));
}

// Reads a whole file. 1 read, 0 missing, -1 other failure (errno set). A
// program under a runner may change the directory as its user can, so a
// name in it that is a symbolic link is refused, never followed.
int ReadWholeFile(const std::string &path, std::string *contents)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    FILE *file = fd >= 0 ? fdopen(fd, "rb") : nullptr;
    if (file == nullptr) {
        if (fd >= 0) {
            close(fd);
        }
        // Only a missing file gives 0, which callers take as normal; a symbolic link or a denied
        // access gives -1.
        return errno == ENOENT ? 0 : -1;
    }
    contents->clear();
    char chunk[65536];
    size_t got = 0;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0) {
        contents->append(chunk, got);
    }
    // fread returns 0 both at the end and on an error, so ferror has to tell them apart, and
    // before fclose ends the stream.
    int failed = ferror(file);
    fclose(file);
    return failed ? -1 : 1;
}

// Reads a region file straight into its region of length bytes, as
// ReadWholeFile reads (a symbolic link refused): a ROM-sized copy in between
// would cost a run more than the read itself. 1 read, with the file's whole
// size in *size; 0 missing; -1 other failure (errno set).
int ReadRegionFile(const std::string &path, uint8_t *region, size_t length, size_t *size)
{
    // Bytes the file does not reach keep their earlier contents, so the caller must compare *size
    // with the region's length before using the region.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return errno == ENOENT ? 0 : -1;
    }
    // What lies past the region is only counted, for the message.
    char beyond[65536];
    size_t done = 0;
    for (;;) {
        // Once the region is full, reading goes on into beyond. With a region of 100 bytes and a
        // file of 130, 100 are stored, 30 only counted, and *size is 130.
        ssize_t got = done < length ? read(fd, region + done, length - done)
                                    : read(fd, beyond, sizeof beyond);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            // close may change errno, which the caller turns into the message.
            int code = errno;
            close(fd);
            errno = code;
            *size = done;
            return got < 0 ? -1 : 1;
        }
        done += (size_t)got;
    }
}

// ---------------------------------------------------------------------------
// The save protocol (see machinedir.h; machinedir.py does the same).

std::string StagedName(size_t index)
{
    return kStagedPrefix + std::to_string(index);
}

// A name the protocol may replace: a relative path of real components that
// stays clear of the protocol's own files.
bool IsSavableName(const std::string &name)
{
    // A leading slash would escape the directory, and the ".ktqi-" prefix would let a save
    // overwrite its own commit or staged files.
    if (name.empty() || name[0] == '/' || name.compare(0, 6, ".ktqi-") == 0) {
        return false;
    }
    size_t start = 0;
    for (;;) {
        size_t end = name.find('/', start);
        std::string part = name.substr(start, end == std::string::npos ? end : end - start);
        // An empty part comes from a doubled or a trailing slash: "a//b" and "a/" are refused,
        // "a/b" passes.
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        if (end == std::string::npos) {
            return true;
        }
        start = end + 1;
    }
}

// An erased region is all 0xFF, the same contents Allocate gives a region without a file.
bool IsErased(const uint8_t *region, uint32_t size)
{
    for (uint32_t i = 0; i < size; i++) {
        if (region[i] != 0xFF) {
            return false;
        }
    }
    return true;
}

bool Exists(const char *directory, const char *name)
{
    // lstat looks at the name itself, so even a symbolic link that points nowhere counts as
    // present.
    struct stat info;
    return lstat(PathOf(directory, name).c_str(), &info) == 0;
}

// True when name already holds exactly these bytes.
bool HoldsBytes(int dirFd, const char *name, const void *data, size_t length)
{
    // Each failure here means "not the same", so the file is simply staged and any real problem
    // shows up in the write.
    int fd = openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return false;
    }
    struct stat info;
    // The size is compared first, so a file of another length is never read. With length 0 the
    // loop is skipped and data is not touched, so it may be null.
    bool same = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (size_t)info.st_size == length;
    const char *bytes = (const char *)data;
    size_t done = 0;
    char chunk[65536];
    while (same && done < length) {
        ssize_t got = read(fd, chunk, sizeof chunk < length - done ? sizeof chunk : length - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // A read of 0 means the file became shorter after fstat, and that counts as a difference.
        same = got > 0 && memcmp(chunk, bytes + done, (size_t)got) == 0;
        done += got > 0 ? (size_t)got : 0;
    }
    close(fd);
    return same;
}

// Writes a new file in the directory and flushes it to disk. It takes the
// mode (without set-ID bits) and owner of the regular file it is to
// replace, if any. The staged name is made afresh: whatever a program left
// there, a symbolic link above all, is removed rather than written
// through. 0 with errno set.
int WriteStaged(int dirFd, const char *staged, const char *replaced, const void *data,
                size_t length)
{
    struct stat old;
    bool hasOld = replaced != nullptr && fstatat(dirFd, replaced, &old, AT_SYMLINK_NOFOLLOW) == 0 &&
                  S_ISREG(old.st_mode);
    // A missing staged name is the normal case. O_EXCL below then makes the open fail if the name
    // has come back in between.
    if (unlinkat(dirFd, staged, 0) != 0 && errno != ENOENT) {
        return 0;
    }
    int fd = openat(dirFd, staged, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        return 0;
    }
    // Holds the first error. Later steps run only while it is 0, but the descriptor is closed in
    // any case. On failure the partial file stays, and the caller removes it.
    int failed = 0;
    // Root saving a user's directory leaves the files the user's; anyone
    // else cannot give a file away and keeps it as their own.
    if (hasOld && ((fchown(fd, old.st_uid, old.st_gid) != 0 && errno != EPERM) ||
                   fchmod(fd, old.st_mode & 0777) != 0)) {
        failed = errno;
    }
    const char *bytes = (const char *)data;
    size_t done = 0;
    while (failed == 0 && done < length) {
        ssize_t put = write(fd, bytes + done, length - done);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        // A write that makes no progress is treated as a full disk, since it sets no errno and
        // would otherwise loop forever.
        if (put <= 0) {
            failed = put < 0 ? errno : ENOSPC;
            break;
        }
        done += (size_t)put;
    }
    // The contents must be on disk before any rename gives them their final name; otherwise a
    // crash could leave the new name with missing data.
    if (failed == 0 && fsync(fd) != 0) {
        failed = errno;
    }
    if (close(fd) != 0 && failed == 0) {
        failed = errno;
    }
    // Set last because close may have changed it; the caller reads the reason from here.
    errno = failed;
    return failed == 0;
}

// Ignores names that are not there and may change errno, so callers save their error code first.
void RemoveStaged(int dirFd, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        unlinkat(dirFd, StagedName(i).c_str(), 0);
    }
    unlinkat(dirFd, kListName, 0);
}

// Whatever a killed save staged and never committed.
void RemoveLeftovers(int dirFd)
{
    // fdopendir takes over the descriptor and closedir closes it, so it gets a duplicate and dirFd
    // stays usable.
    int listFd = dup(dirFd);
    DIR *listing = listFd >= 0 ? fdopendir(listFd) : nullptr;
    if (listing == nullptr) {
        if (listFd >= 0) {
            close(listFd);
        }
        return;
    }
    // Names are gathered first and removed after the listing ends, so that the directory does not
    // change under readdir.
    std::vector<std::string> names;
    while (struct dirent *entry = readdir(listing)) {
        if (strncmp(entry->d_name, kStagedPrefix, sizeof kStagedPrefix - 1) == 0) {
            names.push_back(entry->d_name);
        }
    }
    closedir(listing);
    // A read-only directory keeps them; nothing ever reads them.
    for (const std::string &name : names) {
        unlinkat(dirFd, name.c_str(), 0);
    }
}

// Returns a descriptor the caller must close, or -1 with the message already written.
int OpenDirectory(const char *directory, char *error, size_t errorSize)
{
    int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        snprintf(error, errorSize, "%s: not a machine directory", directory);
    }
    return fd;
}

// Closes the directory and reports in one step. The error code is a parameter because close may
// change errno.
int Fail(int dirFd, char *error, size_t errorSize, const std::string &path, int code,
         const char *outcome)
{
    close(dirFd);
    snprintf(error, errorSize, "%s: %s; %s", path.c_str(), strerror(code), outcome);
    return 0;
}

// Which outcome is reported depends on the commit: before it the staged files are removed, after
// it they must stay for RecoverMachineDirectory.
const char kLeftAsItWas[] = "the directory is left as it was";
const char kNextRunCompletes[] = "the next run on the directory completes the save";

// ---------------------------------------------------------------------------
// The machine directory.

int ParseFile(MachineDir *machine, const char *name, bool isState, char *error, size_t errorSize)
{
    std::string path = PathOf(machine->directory, name);
    std::string text;
    int found = ReadWholeFile(path, &text);
    if (found < 0) {
        return RefuseErrno(error, errorSize, path);
    }
    // A missing file is no error: the configuration keeps what it held, which is the defaults for
    // machine.conf and the values of machine.conf for the state.
    if (found == 0) {
        return 1;
    }
    // The parser takes a 32-bit length, and a larger size would be cut by the cast below.
    if (text.size() > 0xFFFFFFFFu) {
        return Refuse(error, errorSize, path, "too large");
    }
    return ParseMachineText(machine->config, path.c_str(), text.data(), (uint32_t)text.size(),
                            isState, error, (uint32_t)errorSize);
}

// Allocates the configuration and the regions, all erased.
int Allocate(MachineDir *machine, char *error, size_t errorSize)
{
    // The size depends on the configuration, so this runs after FinishMachineConfig. If an
    // allocation fails, the regions already made stay in the machine for FreeMachineDir to
    // release.
    machine->romSize = FwRomSize(machine->config);
    for (uint8_t i = 0; i < kFwRegionCount; i++) {
        machine->regions[i] = (uint8_t *)malloc(machine->romSize);
        if (machine->regions[i] == nullptr) {
            snprintf(error, errorSize, "out of memory for a %lu-byte region",
                     (unsigned long)machine->romSize);
            return 0;
        }
        memset(machine->regions[i], 0xFF, machine->romSize);
    }
    return 1;
}

// Overwrites pointers without freeing them, so it is for a fresh or an already released machine.
// The lock is set to -1 because 0 would be a valid descriptor, which FreeMachineDir would close.
void Clear(MachineDir *machine)
{
    machine->directory[0] = '\0';
    machine->lockFd = -1;
    machine->config = nullptr;
    for (uint8_t i = 0; i < kFwRegionCount; i++) {
        machine->regions[i] = nullptr;
        machine->regionFile[i] = false;
    }
    machine->romSize = 0;
    machine->commandLog = nullptr;
    machine->commandLogLength = 0;
    machine->commandLogCapacity = 0;
    machine->commandLogLost = false;
    machine->loadedState = nullptr;
    machine->loadedStateLength = 0;
}

int NewConfig(MachineDir *machine, char *error, size_t errorSize)
{
    machine->config = (MachineConfig *)calloc(1, sizeof(MachineConfig));
    if (machine->config == nullptr) {
        snprintf(error, errorSize, "out of memory for the machine description");
        return 0;
    }
    MachineDefaults(machine->config);
    return 1;
}

// Releases whatever part of the load succeeded. This works at each stage because Clear ran first
// and free accepts null.
int FailLoad(MachineDir *machine)
{
    FreeMachineDir(machine);
    return 0;
}

int AppendLog(MachineDir *machine, const char *text, size_t length)
{
    size_t needed = machine->commandLogLength + length;
    if (needed > machine->commandLogCapacity) {
        // Starts at 64 KiB and doubles until the text fits: with 65500 bytes held and 100 to add,
        // 65600 are needed and the capacity becomes 131072.
        size_t capacity = machine->commandLogCapacity ? machine->commandLogCapacity : 65536;
        while (capacity < needed) {
            capacity *= 2;
        }
        char *grown = (char *)realloc(machine->commandLog, capacity);
        // A failed realloc leaves the old block valid, so the log so far is still owned by the
        // machine and freed with it.
        if (grown == nullptr) {
            return 0;
        }
        machine->commandLog = grown;
        machine->commandLogCapacity = capacity;
    }
    memcpy(machine->commandLog + machine->commandLogLength, text, length);
    machine->commandLogLength = needed;
    return 1;
}

}  // namespace

int LockMachineDirectory(const char *directory, bool wait, int *lockFd, char *error,
                         size_t errorSize)
{
    *lockFd = -1;
    // The lock lasts as long as this descriptor is open. It is opened close-on-exec, so a program
    // started by exec does not keep the directory locked.
    int fd = OpenDirectory(directory, error, errorSize);
    if (fd < 0) {
        return 0;
    }
    // Interrupted waits end too: the caller's signal handler decides.
    if (flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
        int code = errno;
        close(fd);
        // Comes only from the non-blocking request, when another open descriptor holds the lock.
        if (code == EWOULDBLOCK) {
            snprintf(error, errorSize, "%s: the machine directory is in use by another run",
                     directory);
        } else {
            snprintf(error, errorSize, "%s: cannot lock the machine directory: %s", directory,
                     strerror(code));
        }
        return 0;
    }
    *lockFd = fd;
    return 1;
}

// The caller must hold the lock, since this would otherwise remove or rename the staged files of a
// save in progress.
int RecoverMachineDirectory(const char *directory, char *error, size_t errorSize)
{
    int dirFd = OpenDirectory(directory, error, errorSize);
    if (dirFd < 0) {
        return 0;
    }
    std::string commitPath = PathOf(directory, kCommitName);
    std::string list;
    int found = ReadWholeFile(commitPath, &list);
    if (found < 0) {
        return Fail(dirFd, error, errorSize, commitPath, errno, "cannot complete the last save");
    }
    if (found > 0) {
        // The line number in the list is the staged number: for "primary.rom" and "state",
        // .ktqi-save.0 becomes primary.rom and .ktqi-save.1 becomes state. The number advances
        // even when a staged file is already gone, so the rest stay matched.
        size_t index = 0;
        size_t start = 0;
        while (start < list.size()) {
            size_t end = list.find('\n', start);
            end = end == std::string::npos ? list.size() : end;
            std::string name = list.substr(start, end - start);
            start = end + 1;
            // The list is read from a directory others may write to, so each name is checked
            // again; one such as "../x" would move a file out of the directory. The commit file is
            // left in place.
            if (!IsSavableName(name)) {
                close(dirFd);
                snprintf(error, errorSize, "%s: names '%s', which no save writes",
                         commitPath.c_str(), name.c_str());
                return 0;
            }
            // A staged file already gone was renamed before the run died.
            if (renameat(dirFd, StagedName(index++).c_str(), dirFd, name.c_str()) != 0 &&
                errno != ENOENT) {
                return Fail(dirFd, error, errorSize, PathOf(directory, name), errno,
                            "cannot complete the last save");
            }
        }
        // The renames must reach the disk before the commit goes, or a crash could lose both. The
        // second flush makes the removal itself last.
        if (fsync(dirFd) != 0 || unlinkat(dirFd, kCommitName, 0) != 0 || fsync(dirFd) != 0) {
            return Fail(dirFd, error, errorSize, commitPath, errno,
                        "cannot complete the last save");
        }
    }
    // Must come after the commit is handled, as until then the staged files may be the only copy
    // of the new contents.
    RemoveLeftovers(dirFd);
    close(dirFd);
    return 1;
}

int SaveMachineFiles(const char *directory, const MachineFile *files, size_t count, char *error,
                     size_t errorSize)
{
    // All names are checked before the directory is opened, so a bad one stops the save with
    // nothing staged.
    for (size_t i = 0; i < count; i++) {
        if (!IsSavableName(files[i].name)) {
            return Refuse(error, errorSize, PathOf(directory, files[i].name),
                          "not a file a save may write");
        }
    }
    int dirFd = OpenDirectory(directory, error, errorSize);
    if (dirFd < 0) {
        return 0;
    }
    std::vector<const MachineFile *> changed;
    std::string list;
    for (size_t i = 0; i < count; i++) {
        const MachineFile *file = &files[i];
        if (HoldsBytes(dirFd, file->name, file->data, file->length)) {
            continue;
        }
        // The number is the count of changed files so far, so unchanged ones use none: if
        // primary.rom is the same and state and commands.log differ, they are staged as 0 and 1.
        // Recovery relies on the list having the same order.
        if (!WriteStaged(dirFd, StagedName(changed.size()).c_str(), file->name, file->data,
                         file->length)) {
            int code = errno;
            // One more than the files recorded, because the one that just failed may have been
            // partly written.
            RemoveStaged(dirFd, changed.size() + 1);
            return Fail(dirFd, error, errorSize, PathOf(directory, file->name), code, kLeftAsItWas);
        }
        changed.push_back(file);
        list += file->name;
        list += '\n';
    }
    // With nothing to change no file is created, so this succeeds on a read-only directory too.
    if (changed.empty()) {
        close(dirFd);
        return 1;
    }

    // The rename of the list is the commit: up to it nothing a load reads
    // has changed.
    int code = 0;
    // The first flush makes the staged names last before a commit can refer to them. The || chain
    // stops at the first failure, so the rename happens only with a complete list on disk.
    if (fsync(dirFd) != 0 || !WriteStaged(dirFd, kListName, nullptr, list.data(), list.size()) ||
        renameat(dirFd, kListName, dirFd, kCommitName) != 0) {
        code = errno;
    } else if (fsync(dirFd) != 0) {
        code = errno;
        // The rename took place but may not last, so the commit is taken back. Otherwise the next
        // load would act on a list whose staged files are removed just below.
        unlinkat(dirFd, kCommitName, 0);
    }
    if (code != 0) {
        RemoveStaged(dirFd, changed.size());
        return Fail(dirFd, error, errorSize, PathOf(directory, kCommitName), code, kLeftAsItWas);
    }
    // From here on an error must not remove anything: the commit and the remaining staged files
    // are what the next load needs to finish.
    for (size_t i = 0; i < changed.size(); i++) {
        if (renameat(dirFd, StagedName(i).c_str(), dirFd, changed[i]->name) != 0) {
            return Fail(dirFd, error, errorSize, PathOf(directory, changed[i]->name), errno,
                        kNextRunCompletes);
        }
    }
    // Once the files are in place, the commit may go; a commit that came
    // back after a crash would take a later run's staged files for its own.
    if (fsync(dirFd) != 0 || unlinkat(dirFd, kCommitName, 0) != 0 || fsync(dirFd) != 0) {
        return Fail(dirFd, error, errorSize, PathOf(directory, kCommitName), errno,
                    kNextRunCompletes);
    }
    close(dirFd);
    return 1;
}

const char *RegionFileName(uint8_t region)
{
    return region < kFwRegionCount ? kRegionFiles[region] : "?";
}

int LoadMachineDir(MachineDir *machine, const char *directory, bool wait, char *error,
                   size_t errorSize)
{
    // Comes before the first possible failure, so that FreeMachineDir is allowed whatever the
    // result.
    Clear(machine);
    struct stat info;
    if (stat(directory, &info) != 0 || !S_ISDIR(info.st_mode)) {
        snprintf(error, errorSize, "%s: not a machine directory", directory);
        return 0;
    }
    // The >= keeps a byte for the terminator, so the strcpy below fits.
    if (strlen(directory) >= sizeof machine->directory) {
        snprintf(error, errorSize, "%s: name too long", directory);
        return 0;
    }
    strcpy(machine->directory, directory);
    // The order matters: lock before touching anything, recover before reading, machine.conf
    // before the state that overrides it, and finish the configuration before Allocate takes the
    // ROM size from it. The chain stops at the first failure and keeps its message.
    if (!LockMachineDirectory(directory, wait, &machine->lockFd, error, errorSize) ||
        !RecoverMachineDirectory(directory, error, errorSize) ||
        !NewConfig(machine, error, errorSize) ||
        !ParseFile(machine, "machine.conf", false, error, errorSize) ||
        !ParseFile(machine, "state", true, error, errorSize) ||
        !FinishMachineConfig(machine->config, error, (uint32_t)errorSize) ||
        !Allocate(machine, error, errorSize)) {
        return FailLoad(machine);
    }
    machine->loadedState = (char *)malloc(kStateTextSize);
    if (machine->loadedState == nullptr) {
        snprintf(error, errorSize, "out of memory for the state");
        return FailLoad(machine);
    }
    // Formatted from the parsed configuration rather than copied from the file, so SaveMachineDir
    // can compare it byte for byte with the text it formats later.
    machine->loadedStateLength =
        FormatMachineState(machine->config, machine->loadedState, kStateTextSize);
    for (uint8_t i = 0; i < kFwRegionCount; i++) {
        std::string path = PathOf(directory, kRegionFiles[i]);
        size_t size = 0;
        int found = ReadRegionFile(path, machine->regions[i], machine->romSize, &size);
        if (found < 0) {
            RefuseErrno(error, errorSize, path);
            return FailLoad(machine);
        }
        // A short file would leave the region partly erased and a long one would be cut, so both
        // are refused. A missing file leaves the region all 0xFF.
        if (found > 0 && size != machine->romSize) {
            snprintf(error, errorSize, "%s: holds %lu bytes, the ROM has %lu", path.c_str(),
                     (unsigned long)size, (unsigned long)machine->romSize);
            return FailLoad(machine);
        }
        machine->regionFile[i] = found > 0;
    }
    return 1;
}

int LoadDefaultMachine(MachineDir *machine, char *error, size_t errorSize)
{
    // The directory name stays empty, and that is how LogMachineCommand and SaveMachineDir know to
    // do nothing. No lock is taken.
    Clear(machine);
    if (!NewConfig(machine, error, errorSize) ||
        !FinishMachineConfig(machine->config, error, (uint32_t)errorSize) ||
        !Allocate(machine, error, errorSize)) {
        return FailLoad(machine);
    }
    FwMakeValidImage(machine->config, machine->regions[kFwPrimary], kDefaultRomId);
    return 1;
}

void LogMachineCommand(void *context, const FwLogEntry *entry)
{
    MachineDir *machine = (MachineDir *)context;
    // After one lost line no more are added, so the log never has a gap in its middle.
    if (machine->directory[0] == '\0' || machine->commandLogLost) {
        return;
    }
    char line[160];
    // The formatter is given 159 of the 160 bytes, which leaves one for the newline. AppendLog
    // goes by the length, so no terminator is needed.
    uint32_t length = FwFormatLogEntry(entry, line, sizeof line - 1);
    line[length++] = '\n';
    machine->commandLogLost = !AppendLog(machine, line, length);
}

int SaveMachineDir(MachineDir *machine, char *error, size_t errorSize)
{
    if (machine->directory[0] == '\0') {
        return 1;
    }
    // Saving the regions without the full log would break the pairing of the two, so nothing is
    // written at all.
    if (machine->commandLogLost) {
        return Refuse(error, errorSize, PathOf(machine->directory, "commands.log"),
                      "out of memory for the log; the directory is left as it was");
    }
    char state[kStateTextSize];
    uint32_t stateLength = FormatMachineState(machine->config, state, sizeof state);
    // Room for each region plus state and commands.log. The entries only point at the data, so the
    // buffers must stay unchanged until SaveMachineFiles returns.
    MachineFile files[kFwRegionCount + 2];
    size_t count = 0;
    for (uint8_t i = 0; i < kFwRegionCount; i++) {
        // Skips only an erased region that had no file. One loaded from a file is passed on even
        // if now erased, because the old contents on disk must be replaced.
        if (!machine->regionFile[i] && IsErased(machine->regions[i], machine->romSize))
            continue;
        files[count++] = MachineFile{kRegionFiles[i], machine->regions[i], machine->romSize};
    }
    // Left out only if the text equals the loaded one and no state file exists. If there is one it
    // is always passed on, and HoldsBytes decides whether it needs writing.
    if (!(stateLength == machine->loadedStateLength &&
          memcmp(state, machine->loadedState, stateLength) == 0 &&
          !Exists(machine->directory, "state"))) {
        files[count++] = MachineFile{"state", state, stateLength};
    }
    // An empty log still replaces an existing file, which would otherwise show the commands of an
    // earlier run. The null pointer is fine here because the length is 0.
    if (machine->commandLogLength != 0 || Exists(machine->directory, "commands.log")) {
        files[count++] =
            MachineFile{"commands.log", machine->commandLog, machine->commandLogLength};
    }
    return SaveMachineFiles(machine->directory, files, count, error, errorSize);
}

// Closing the descriptor releases the lock. Clear then resets each pointer, so a second call, such
// as one after a failed load, frees nothing twice.
void FreeMachineDir(MachineDir *machine)
{
    if (machine->lockFd >= 0) {
        close(machine->lockFd);
    }
    for (uint8_t i = 0; i < kFwRegionCount; i++) {
        free(machine->regions[i]);
    }
    free(machine->config);
    free(machine->commandLog);
    free(machine->loadedState);
    Clear(machine);
}
