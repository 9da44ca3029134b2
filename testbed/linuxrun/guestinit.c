/* The init of linuxrun's guest: receives batches of runs from the host and
 * runs each, one after another, handing its results back as it goes.
 * linuxrun-portd (portd.cpp) holds the messages; the kernel hands over
 * lrcontrol=PORT, the port of the messages, in the environment.
 *
 * A batch arrives as one stream of records, each a kind byte, the path's
 * length and the data's length (32 bits each, little-endian), the path and
 * the data: 'F' a file, relative to the batch's directory /batch. There,
 * progs/P are the programs, runs/K the copies of the machine directories
 * (the working directories of their runs), in/N each run's standard input,
 * and runs.tab holds one record per run of NUL-terminated fields: N, K, P,
 * the argument count, the arguments (the first is argv[0]).
 *
 * 32-bit and static, so that the same file runs on the 32-bit and the 64-bit
 * kernel. It runs only in the guest: it writes to ports. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/io.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

enum { kPage = 4096, kChunkPages = 1024, kChunk = kPage * kChunkPages };

static uint8_t chunk[kChunk] __attribute__((aligned(kPage)));
static uint32_t chunkIndex[kPage / 4] __attribute__((aligned(kPage)));
static uint32_t indexFrame;
static unsigned controlPort;

static void Say(const char *text)
{
    for (; *text; text++)
        outb((unsigned char)*text, controlPort);
}

static void Sayf(const char *format, ...) __attribute__((format(printf, 1, 2)));
static void Sayf(const char *format, ...)
{
    char line[256];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    Say(line);
}

static uint32_t FrameOf(int pagemap, const void *address)
{
    uint64_t entry = 0;
    off_t where = (off_t)((uintptr_t)address / kPage) * 8;
    if (pread(pagemap, &entry, sizeof entry, where) != (ssize_t)sizeof entry)
        return 0;
    return (uint32_t)(entry & ((1ull << 55) - 1));
}

/* The chunk and its index stay where they are for the whole boot: locked,
 * and nothing else of the guest asks for their memory. */
static int LockChunk(void)
{
    if (mlock(chunk, sizeof chunk) != 0 || mlock(chunkIndex, sizeof chunkIndex) != 0)
        return 0;
    int pagemap = open("/proc/self/pagemap", O_RDONLY);
    if (pagemap < 0)
        return 0;
    for (unsigned i = 0; i < kChunkPages; i++)
        chunkIndex[i] = FrameOf(pagemap, chunk + (size_t)i * kPage);
    indexFrame = FrameOf(pagemap, chunkIndex);
    close(pagemap);
    return indexFrame != 0;
}

static void Send(char kind, long run, const void *data, size_t length)
{
    const uint8_t *bytes = data;
    do {
        size_t piece = length < kChunk ? length : kChunk;
        memcpy(chunk, bytes, piece);
        Sayf("W %c %ld %zu %u\n", kind, run, piece, indexFrame);
        bytes += piece;
        length -= piece;
    } while (length > 0);
}

/* What a run may change in its directory: every file but the machine's
 * own, which the host keeps. */
struct Seen {
    char *path;
    off_t size;
    struct timespec modified;
};

static struct Seen *seen;
static size_t seenCount, seenCapacity;

static int MachineFile(const char *path)
{
    static const char *const names[] = {"machine.conf",  "state",    "primary.rom",
                                        "secondary.rom", "diag.rom", "commands.log"};
    for (size_t i = 0; i < sizeof names / sizeof names[0]; i++)
        if (strcmp(path, names[i]) == 0)
            return 1;
    return 0;
}

typedef void (*Visit)(const char *path, const struct stat *info, long run);

static void Walk(const char *relative, Visit visit, long run)
{
    DIR *directory = opendir(relative[0] ? relative : ".");
    if (directory == NULL)
        return;
    struct dirent *entry;
    while ((entry = readdir(directory)) != NULL) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        char path[4096];
        snprintf(path, sizeof path, "%s%s%s", relative, relative[0] ? "/" : "", entry->d_name);
        struct stat info;
        if (lstat(path, &info) != 0)
            continue;
        if (S_ISDIR(info.st_mode))
            Walk(path, visit, run);
        else if (S_ISREG(info.st_mode) && !MachineFile(path))
            visit(path, &info, run);
    }
    closedir(directory);
}

static void Remember(const char *path, const struct stat *info, long run)
{
    (void)run;
    if (seenCount == seenCapacity) {
        seenCapacity = seenCapacity ? seenCapacity * 2 : 64;
        seen = realloc(seen, seenCapacity * sizeof *seen);
    }
    seen[seenCount++] = (struct Seen){strdup(path), info->st_size, info->st_mtim};
}

static void SendIfChanged(const char *path, const struct stat *info, long run)
{
    for (size_t i = 0; i < seenCount; i++) {
        if (strcmp(seen[i].path, path) == 0) {
            if (seen[i].size == info->st_size && seen[i].modified.tv_sec == info->st_mtim.tv_sec &&
                seen[i].modified.tv_nsec == info->st_mtim.tv_nsec)
                return;
            break;
        }
    }
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return;
    Send('p', run, path, strlen(path));
    ssize_t got;
    while ((got = read(fd, chunk, kChunk)) > 0)
        Sayf("W d %ld %zd %u\n", run, got, indexFrame);
    close(fd);
}

static void Forget(void)
{
    for (size_t i = 0; i < seenCount; i++)
        free(seen[i].path);
    seenCount = 0;
}

static void SetPolicy(int policy)
{
    struct sched_param param = {.sched_priority = policy == SCHED_FIFO ? 50 : 0};
    sched_setscheduler(0, policy, &param);
}

/* Hands on what the program writes as it writes it: this process runs
 * before the program again once a write of the program woke it, so
 * everything the program wrote before it reset the machine has reached the
 * host by then. */
static void Relay(long run, int out, int err)
{
    struct pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t got = read(fds[i].fd, chunk, kChunk);
            if (got > 0) {
                Sayf("W %c %ld %zd %u\n", i == 0 ? 'o' : 'e', run, got, indexFrame);
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                open--;
            }
        }
    }
}

static void Run(long run, long copy, long program, char **argv)
{
    char directory[64], input[64], path[64];
    snprintf(directory, sizeof directory, "/batch/runs/%ld", copy);
    snprintf(input, sizeof input, "/batch/in/%ld", run);
    snprintf(path, sizeof path, "/batch/progs/%ld", program);
    Sayf("L %ld %ld\n", run, copy);
    if (chdir(directory) != 0)
        return;
    Forget();
    Walk("", Remember, run);

    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0)
        return;
    pid_t child = fork();
    if (child == 0) {
        int in = open(input, O_RDONLY);
        dup2(in, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(in);
        close(out[0]);
        close(out[1]);
        close(err[0]);
        close(err[1]);
        execv(path, argv);
        fprintf(stderr, "linuxrun: cannot start the program: %s\n", strerror(errno));
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    SetPolicy(SCHED_FIFO);
    Relay(run, out[0], err[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    SetPolicy(SCHED_OTHER);
    Walk("", SendIfChanged, run);
    Sayf("E %ld %d\n", run, status);
}

/* The F segment as the firmware of a real machine leaves it: writable RAM
 * (i440FX PAM0), where the program writes the firmware's request block. */
static void OpenFSegment(void)
{
    int config = open("/sys/bus/pci/devices/0000:00:00.0/config", O_WRONLY);
    unsigned char value = 0x30;
    if (config >= 0) {
        pwrite(config, &value, 1, 0x59);
        close(config);
    }
}

static char *ReadAll(const char *path, size_t *length)
{
    int fd = open(path, O_RDONLY);
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0)
        return NULL;
    char *data = malloc((size_t)info.st_size + 1);
    *length = 0;
    ssize_t got;
    while (data && (got = read(fd, data + *length, (size_t)info.st_size - *length)) > 0)
        *length += (size_t)got;
    close(fd);
    return data;
}

static void RemoveTree(const char *path)
{
    DIR *directory = opendir(path);
    if (directory != NULL) {
        struct dirent *entry;
        while ((entry = readdir(directory)) != NULL) {
            if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
                continue;
            char inner[4096];
            snprintf(inner, sizeof inner, "%s/%s", path, entry->d_name);
            RemoveTree(inner);
        }
        closedir(directory);
        rmdir(path);
    } else {
        unlink(path);
    }
}

static void MakeParents(char *path)
{
    for (char *slash = strchr(path + 1, '/'); slash; slash = strchr(slash + 1, '/')) {
        *slash = '\0';
        mkdir(path, 0755);
        *slash = '/';
    }
}

/* The stream of the next batch, piece by piece through the chunk: its
 * first word is the piece's length, the second 1 while more follows, and
 * a length of 0xFFFFFFFF says there is no batch any more. */
static int ReceiveBatch(const char *target)
{
    int fd = open(target, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return 0;
    for (;;) {
        Sayf("R %u\n", indexFrame);
        uint32_t piece, more;
        memcpy(&piece, chunk, 4);
        memcpy(&more, chunk + 4, 4);
        if (piece == 0xFFFFFFFFu || piece > kChunk - 8) {
            close(fd);
            return 0;
        }
        if (write(fd, chunk + 8, piece) != (ssize_t)piece) {
            close(fd);
            return 0;
        }
        if (!more)
            break;
    }
    close(fd);
    return 1;
}

static int Unpack(const char *stream)
{
    size_t length;
    char *data = ReadAll(stream, &length);
    unlink(stream);
    if (data == NULL)
        return 0;
    for (size_t at = 0; at + 9 <= length;) {
        uint32_t pathLength, dataLength;
        memcpy(&pathLength, data + at + 1, 4);
        memcpy(&dataLength, data + at + 5, 4);
        at += 9;
        if (pathLength > 4000 || at + pathLength + dataLength > length)
            break;
        char path[4100];
        snprintf(path, sizeof path, "/batch/%.*s", (int)pathLength, data + at);
        at += pathLength;
        MakeParents(path);
        int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0755);
        if (fd >= 0) {
            write(fd, data + at, dataLength);
            close(fd);
        }
        at += dataLength;
    }
    free(data);
    return 1;
}

static void RunBatch(void)
{
    size_t length;
    char *table = ReadAll("/batch/runs.tab", &length);
    for (size_t at = 0; table && at < length;) {
        long fields[4];
        for (int i = 0; i < 4; i++) {
            fields[i] = strtol(table + at, NULL, 10);
            at += strlen(table + at) + 1;
        }
        char **argv = calloc((size_t)fields[3] + 1, sizeof *argv);
        for (long i = 0; i < fields[3] && at < length; i++) {
            argv[i] = table + at;
            at += strlen(table + at) + 1;
        }
        Run(fields[0], fields[1], fields[2], argv);
        free(argv);
    }
    free(table);
}

int main(void)
{
    mount("proc", "/proc", "proc", 0, NULL);
    mount("sysfs", "/sys", "sysfs", 0, NULL);
    mount("devtmpfs", "/dev", "devtmpfs", 0, NULL);
    const char *port = getenv("lrcontrol");
    controlPort = port ? (unsigned)strtoul(port, NULL, 0) : 0;
    if (controlPort == 0 || iopl(3) != 0 || !LockChunk()) {
        fprintf(stderr, "linuxrun: the guest init cannot reach the host\n");
        reboot(RB_POWER_OFF);
        return 1;
    }
    OpenFSegment();
    while (ReceiveBatch("/batch.stream")) {
        RemoveTree("/batch");
        mkdir("/batch", 0755);
        if (Unpack("/batch.stream"))
            RunBatch();
        chdir("/");
        Say("D\n");
    }
    reboot(RB_POWER_OFF);
    return 0;
}
