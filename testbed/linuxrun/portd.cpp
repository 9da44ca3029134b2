// linuxrun-portd: serves the firmware model to a QEMU guest and runs that
// QEMU. The guest's RAM is a memory file (file offset = physical address)
// that QEMU maps shared; the guest's port writes arrive as writes to files
// of a FUSE file system, each the chardev of an isa-debugcon device. The
// write handler runs the firmware command before it replies, so the
// guest's `out` completes only once the command has finished.
//
//   linuxrun-portd WORKDIR RAM_MB PORT... -- QEMU ARGS
//
// This process (root) mounts the file system where only its children see
// it (a mount namespace of its own) and starts two children in the runners'
// sandbox (testbed/sandbox/sandbox.h), each with WORKDIR lent: the server
// (itself, --serve) on the connection and the memory file, and QEMU, whose
// arguments may name "@RAM@" (the memory file), "@MOUNT@/control" (the
// guest init's messages) and "@MOUNT@/port-XXXX" (writes to port 0xXXXX,
// for each PORT); its serial console goes to WORKDIR/console.log. It ends
// once both have, with 0 when QEMU exited with 0 (the guest powered off)
// or the server ended the boot, else 1; 128 + N when signal N stopped it.
//
// Batches come to the server on standard input, a line each:
//   STREAM OUTDIR COPY...
// STREAM: the file the guest unpacks (guestinit.c); COPY: the machine
// directories of its runs, by index. The guest init's messages, one line each:
//   R P              the next piece of the batch's stream, into the pages
//                    whose frame numbers the page at frame P lists
//   L N K            run N starts on copy K: the machine is loaded and laid out
//   E N STATUS       run N ended (wait status); the copy is saved
//   W KIND N LEN P   LEN bytes of run N's output, in the pages whose frame
//                    numbers the page at frame P lists: KIND o stdout, e
//                    stderr, p the relative path of a file that follows, d
//                    that file's bytes
//   D                the batch is done
// What happens goes to standard output, one line each, for the caller:
//   refused N MESSAGE | load N | end N STATUS | reset N | done
// and each run's output into OUTDIR/N/: stdout, stderr, files (one line per
// file: index and the path in hex) and f0, f1, ...
// The keyboard controller's port is one of these files too (the machine has
// none of its own): 0xFE there resets the machine. The run then ends where
// it is, as far as the machine can tell: no further command of it is
// carried out and nothing it prints after shows; once the init has handed
// over its files, the copy is saved and the boot ends.
#define FUSE_USE_VERSION 35

#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testbed/firmware/fwmodel.h"
#include "testbed/host/machinedir.h"
#include "testbed/sandbox/sandbox.h"

namespace {

const uint32_t kPage = 4096;
const uint32_t kIndexEntries = kPage / 4;

struct Port {
    std::string name;  // "port-00b2"
    uint16_t number;
};

struct Daemon {
    std::string outDir;
    FILE *stream = nullptr;  // the batch being handed over
    std::vector<std::string> copies;
    std::vector<Port> ports;
    uint8_t *ram = nullptr;
    uint64_t ramSize = 0;
    int ramFd = -1;
    // The run in progress, whose machine is loaded.
    long run = -1;
    MachineDir machine;
    FwModel model;
    bool loaded = false;
    bool reset = false;                 // the run reset the machine
    std::vector<uint8_t> savedWindows;  // the F segment and table window before the layout
    uint32_t tableBase = 0;
    std::string control;          // an unfinished control line
    FILE *currentFile = nullptr;  // the file of kind p/d being received
    unsigned fileCount = 0;
};

Daemon server;
struct fuse *session = nullptr;

void Report(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Report(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    putchar('\n');
    fflush(stdout);
}

int ReadRam(void *, uint32_t address, void *destination, uint32_t length)
{
    if ((uint64_t)address + length > server.ramSize)
        return 0;
    memcpy(destination, server.ram + address, length);
    return 1;
}

int WriteRam(void *, uint32_t address, const void *source, uint32_t length)
{
    if ((uint64_t)address + length > server.ramSize)
        return 0;
    memcpy(server.ram + address, source, length);
    return 1;
}

std::string RunDir(long run)
{
    return server.outDir + "/" + std::to_string(run);
}

void AppendTo(long run, const char *name, const uint8_t *data, size_t length)
{
    std::string path = RunDir(run) + "/" + name;
    FILE *file = fopen(path.c_str(), "ab");
    if (file != nullptr) {
        fwrite(data, 1, length, file);
        fclose(file);
    }
}

// The F segment and the table window go back to what the firmware left
// there, so that the next machine finds nothing of this one.
void Unload()
{
    if (!server.loaded)
        return;
    memcpy(server.ram + 0xF0000, server.savedWindows.data(), 0x10000);
    if (server.savedWindows.size() > 0x10000)
        memcpy(server.ram + server.tableBase, server.savedWindows.data() + 0x10000, 0x10000);
    FreeMachineDir(&server.machine);
    server.loaded = false;
}

void Load(long run, unsigned long copy)
{
    Unload();
    server.run = run;
    mkdir(RunDir(run).c_str(), 0700);
    char error[600];
    if (copy >= server.copies.size()) {
        Report("refused %ld no such machine", run);
        server.run = -1;
        return;
    }
    if (!LoadMachineDir(&server.machine, server.copies[copy].c_str(), false, error, sizeof error)) {
        FreeMachineDir(&server.machine);
        Report("refused %ld %s", run, error);
        server.run = -1;
        return;
    }
    if (server.machine.config->hostFaultCount > 0) {
        FreeMachineDir(&server.machine);
        Report("refused %ld host_fault lines are served only by the in-process backend "
               "(ktqisim)",
               run);
        server.run = -1;
        return;
    }
    uint32_t tableBase = server.machine.config->tableSegment << 4;
    server.savedWindows.assign(server.ram + 0xF0000, server.ram + 0x100000);
    bool tableApart = tableBase != 0xF0000 && (uint64_t)tableBase + 0x10000 <= server.ramSize;
    if (tableApart)
        server.savedWindows.insert(server.savedWindows.end(), server.ram + tableBase,
                                   server.ram + tableBase + 0x10000);
    server.tableBase = tableBase;
    server.model = FwModel{};
    server.model.config = server.machine.config;
    for (int i = 0; i < kFwRegionCount; i++)
        server.model.regions[i] = server.machine.regions[i];
    server.model.memory = FwMemory{nullptr, ReadRam, WriteRam};
    server.model.log = LogMachineCommand;
    server.model.logContext = &server.machine;
    server.loaded = true;
    if (!FwInit(&server.model, error, sizeof error)) {
        Unload();
        Report("refused %ld %s", run, error);
        server.run = -1;
        return;
    }
    Report("load %ld", run);
}

void Save(const char *event, long run, const char *detail)
{
    char error[600];
    if (server.loaded && !SaveMachineDir(&server.machine, error, sizeof error)) {
        AppendTo(run, "savefailed", (const uint8_t *)error, strlen(error));
    }
    Unload();
    Report("%s %ld%s", event, run, detail);
}

void CloseCurrentFile()
{
    if (server.currentFile != nullptr)
        fclose(server.currentFile);
    server.currentFile = nullptr;
}

// The guest's pages as the index at frame P lists them; nullptr for a
// frame outside its memory.
uint8_t *GuestPage(uint64_t indexFrame, uint32_t page)
{
    if ((indexFrame + 1) * kPage > server.ramSize)
        return nullptr;
    uint32_t frame;
    memcpy(&frame, server.ram + indexFrame * kPage + page * 4, 4);
    if (((uint64_t)frame + 1) * kPage > server.ramSize)
        return nullptr;
    return server.ram + (uint64_t)frame * kPage;
}

// LEN bytes from the pages listed at frame P; nothing when a frame lies
// outside the guest's memory.
bool Gather(uint64_t length, uint64_t indexFrame, std::vector<uint8_t> *data)
{
    if (length > (uint64_t)kIndexEntries * kPage)
        return false;
    data->clear();
    for (uint32_t page = 0; (uint64_t)page * kPage < length; page++) {
        const uint8_t *source = GuestPage(indexFrame, page);
        if (source == nullptr)
            return false;
        uint64_t piece = length - (uint64_t)page * kPage;
        data->insert(data->end(), source, source + (piece < kPage ? piece : kPage));
    }
    return true;
}

void Receive(char kind, long run, uint64_t length, uint64_t indexFrame)
{
    std::vector<uint8_t> data;
    if (run != server.run || !Gather(length, indexFrame, &data))
        return;
    // What the program printed after it reset the machine never showed.
    if (server.reset && (kind == 'o' || kind == 'e'))
        return;
    if (kind == 'o') {
        AppendTo(run, "stdout", data.data(), data.size());
    } else if (kind == 'e') {
        AppendTo(run, "stderr", data.data(), data.size());
    } else if (kind == 'p') {
        CloseCurrentFile();
        std::string line = std::to_string(server.fileCount) + " ";
        char hex[3];
        for (uint8_t byte : data) {
            snprintf(hex, sizeof hex, "%02x", byte);
            line += hex;
        }
        line += "\n";
        AppendTo(run, "files", (const uint8_t *)line.data(), line.size());
        std::string path = RunDir(run) + "/f" + std::to_string(server.fileCount++);
        server.currentFile = fopen(path.c_str(), "wb");
    } else if (kind == 'd' && server.currentFile != nullptr) {
        fwrite(data.data(), 1, data.size(), server.currentFile);
    }
}

bool NextBatch()
{
    char line[65536];
    if (fgets(line, sizeof line, stdin) == nullptr)
        return false;
    line[strcspn(line, "\n")] = '\0';
    std::vector<std::string> words;
    for (char *word = strtok(line, " "); word != nullptr; word = strtok(nullptr, " "))
        words.push_back(word);
    if (words.size() < 2)
        return false;
    server.stream = fopen(words[0].c_str(), "rb");
    server.outDir = words[1];
    server.copies.assign(words.begin() + 2, words.end());
    server.run = -1;
    return server.stream != nullptr;
}

void SendPiece(uint64_t indexFrame)
{
    std::vector<uint8_t> piece(kIndexEntries * kPage);
    uint32_t header[2] = {0xFFFFFFFFu, 0};
    size_t got = 0;
    if (server.stream != nullptr || NextBatch()) {
        got = fread(piece.data() + 8, 1, piece.size() - 8, server.stream);
        int next = fgetc(server.stream);
        header[0] = (uint32_t)got;
        header[1] = next != EOF;
        if (next == EOF) {
            fclose(server.stream);
            server.stream = nullptr;
        } else {
            ungetc(next, server.stream);
        }
    }
    memcpy(piece.data(), header, sizeof header);
    for (uint32_t page = 0; page * kPage < got + 8; page++) {
        uint8_t *target = GuestPage(indexFrame, page);
        if (target == nullptr)
            return;
        memcpy(target, piece.data() + page * kPage, kPage);
    }
}

void ControlLine(const std::string &line)
{
    char kind;
    long run;
    unsigned long copy;
    int status;
    unsigned long long length, frame;
    if (sscanf(line.c_str(), "R %llu", &frame) == 1) {
        SendPiece(frame);
    } else if (sscanf(line.c_str(), "L %ld %lu", &run, &copy) == 2) {
        CloseCurrentFile();
        server.fileCount = 0;
        server.reset = false;
        Load(run, copy);
    } else if (sscanf(line.c_str(), "E %ld %d", &run, &status) == 2 && run == server.run) {
        CloseCurrentFile();
        if (server.reset) {
            // The reset ends the boot: the next run gets a machine of its own.
            Save("reset", run, "");
            fuse_session_exit(fuse_get_session(session));
        } else {
            Save("end", run, (" " + std::to_string(status)).c_str());
        }
    } else if (sscanf(line.c_str(), "W %c %ld %llu %llu", &kind, &run, &length, &frame) == 4) {
        Receive(kind, run, length, frame);
    } else if (line == "D") {
        CloseCurrentFile();
        Report("done");
    }
}

void ControlBytes(const char *data, size_t length)
{
    for (size_t i = 0; i < length; i++) {
        if (data[i] == '\n') {
            ControlLine(server.control);
            server.control.clear();
        } else if (server.control.size() < 4096) {
            server.control += data[i];
        }
    }
}

const Port *PortOf(const char *path)
{
    for (const Port &port : server.ports)
        if (path[0] == '/' && port.name == path + 1)
            return &port;
    return nullptr;
}

bool Known(const char *path)
{
    return strcmp(path, "/control") == 0 || PortOf(path) != nullptr;
}

int GetAttr(const char *path, struct stat *info, struct fuse_file_info *)
{
    memset(info, 0, sizeof *info);
    if (strcmp(path, "/") == 0) {
        info->st_mode = S_IFDIR | 0700;
        info->st_nlink = 2;
    } else if (Known(path)) {
        info->st_mode = S_IFREG | 0600;
        info->st_nlink = 1;
    } else {
        return -ENOENT;
    }
    info->st_uid = getuid();
    info->st_gid = getgid();
    return 0;
}

int Open(const char *path, struct fuse_file_info *file)
{
    if (!Known(path))
        return -ENOENT;
    file->direct_io = 1;
    file->nonseekable = 1;
    return 0;
}

int Truncate(const char *path, off_t, struct fuse_file_info *)
{
    return Known(path) ? 0 : -ENOENT;
}

int Read(const char *, char *, size_t, off_t, struct fuse_file_info *)
{
    return 0;
}

int Write(const char *path, const char *data, size_t length, off_t, struct fuse_file_info *)
{
    if (strcmp(path, "/control") == 0) {
        ControlBytes(data, length);
    } else if (const Port *port = PortOf(path)) {
        // Once the machine is reset, nothing of the run reaches it.
        for (size_t i = 0; i < length && server.loaded && !server.reset; i++)
            server.reset =
                FwPortWrite(&server.model, port->number, (uint8_t)data[i]) == kFwPortReset;
    } else {
        return -ENOENT;
    }
    return (int)length;
}

int ReadDir(const char *path, void *buffer, fuse_fill_dir_t fill, off_t, struct fuse_file_info *,
            enum fuse_readdir_flags)
{
    if (strcmp(path, "/") != 0)
        return -ENOENT;
    fill(buffer, ".", nullptr, 0, (fuse_fill_dir_flags)0);
    fill(buffer, "..", nullptr, 0, (fuse_fill_dir_flags)0);
    fill(buffer, "control", nullptr, 0, (fuse_fill_dir_flags)0);
    for (const Port &port : server.ports)
        fill(buffer, port.name.c_str(), nullptr, 0, (fuse_fill_dir_flags)0);
    return 0;
}

// QEMU closes its files only as it ends: a run still in progress then
// could not finish, and its machine is not saved.
int Release(const char *path, struct fuse_file_info *)
{
    if (strcmp(path, "/control") != 0)
        return 0;
    CloseCurrentFile();
    if (server.loaded) {
        Report("aborted %ld", server.run);
        Unload();
    }
    fuse_session_exit(fuse_get_session(session));
    return 0;
}

void OnStop(int)
{
    if (session != nullptr)
        fuse_session_exit(fuse_get_session(session));
}

[[noreturn]] void Fail(const char *what)
{
    fprintf(stderr, "linuxrun-portd: %s: %s\n", what, strerror(errno));
    exit(125);
}

void ParsePorts(char **first, char **end)
{
    for (char **arg = first; arg < end; arg++) {
        char name[16];
        uint16_t number = (uint16_t)strtoul(*arg, nullptr, 0);
        snprintf(name, sizeof name, "port-%04x", number);
        server.ports.push_back(Port{name, number});
    }
}

// linuxrun-portd --serve FUSEFD RAMFD RAM_MB PORT...: the FUSE file system
// on a connection the launcher mounted, in the sandbox.
int Serve(int argc, char **argv)
{
    int fuseFd = atoi(argv[2]);
    server.ramFd = atoi(argv[3]);
    server.ramSize = strtoull(argv[4], nullptr, 0) << 20;
    ParsePorts(argv + 5, argv + argc);
    server.ram = (uint8_t *)mmap(nullptr, server.ramSize, PROT_READ | PROT_WRITE, MAP_SHARED,
                                 server.ramFd, 0);
    if (server.ram == MAP_FAILED)
        Fail("mapping the memory file");

    struct fuse_operations operations = {};
    operations.getattr = GetAttr;
    operations.open = Open;
    operations.truncate = Truncate;
    operations.read = Read;
    operations.write = Write;
    operations.release = Release;
    operations.readdir = ReadDir;
    char program[] = "linuxrun-portd";
    char *fuseArgv[] = {program, nullptr};
    struct fuse_args args = FUSE_ARGS_INIT(1, fuseArgv);
    session = fuse_new(&args, &operations, sizeof operations, nullptr);
    std::string device = "/dev/fd/" + std::to_string(fuseFd);
    if (session == nullptr || fuse_mount(session, device.c_str()) != 0) {
        fprintf(stderr, "linuxrun-portd: cannot serve the port files\n");
        return 125;
    }
    struct sigaction action = {};
    action.sa_handler = OnStop;
    sigemptyset(&action.sa_mask);
    for (int number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM})
        sigaction(number, &action, nullptr);
    fuse_loop(session);
    fuse_destroy(session);
    return 0;
}

std::string Substitute(std::string arg, const std::string &mount, int ramFd)
{
    for (size_t at; (at = arg.find("@RAM@")) != std::string::npos;)
        arg.replace(at, 5, "/proc/self/fd/" + std::to_string(ramFd));
    for (size_t at; (at = arg.find("@MOUNT@")) != std::string::npos;)
        arg.replace(at, 7, mount);
    return arg;
}

std::vector<char *> Pointers(std::vector<std::string> *words)
{
    std::vector<char *> pointers;
    for (std::string &word : *words)
        pointers.push_back(&word[0]);
    pointers.push_back(nullptr);
    return pointers;
}

volatile sig_atomic_t stopSignal = 0;

void OnLauncherStop(int number)
{
    stopSignal = number;
}

// linuxrun-portd WORKDIR RAM_MB PORT... -- QEMU ARGS: mounts the port files
// where only the server and QEMU see them, and starts both in the sandbox.
int Launch(int argc, char **argv)
{
    CallerSignals caller;
    SaveCallerSignals(&caller);
    // Whoever started this process takes it along when it dies.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::string work = argv[1];
    std::string ramMb = argv[2];
    int separator = 3;
    while (separator < argc && strcmp(argv[separator], "--") != 0)
        separator++;
    if (separator + 1 >= argc) {
        fprintf(stderr, "linuxrun-portd: no QEMU command\n");
        return 2;
    }

    // The mount lives in a namespace of this process and its children
    // only: it is gone with them, whatever ends them. The sandbox hides
    // /tmp, so it lies on a tmpfs of its own over /mnt.
    const std::string mount = "/mnt/linuxrun";
    if (unshare(CLONE_NEWNS) != 0)
        Fail("unshare");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        Fail("making the mounts private");
    if (::mount("linuxrun", "/mnt", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755") != 0 ||
        mkdir(mount.c_str(), 0755) != 0)
        Fail("/mnt");
    int fuseFd = open("/dev/fuse", O_RDWR);
    if (fuseFd < 0)
        Fail("/dev/fuse");
    std::string options =
        "fd=" + std::to_string(fuseFd) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
    if (::mount("linuxrun", mount.c_str(), "fuse.linuxrun", MS_NOSUID | MS_NODEV,
                options.c_str()) != 0)
        Fail("mounting the port files");

    int ramFd = memfd_create("linuxrun-ram", 0);
    if (ramFd < 0 || ftruncate(ramFd, (off_t)(strtoull(ramMb.c_str(), nullptr, 0) << 20)) != 0)
        Fail("memory file");

    struct sigaction action = {};
    action.sa_handler = OnLauncherStop;
    sigemptyset(&action.sa_mask);
    for (int number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM})
        sigaction(number, &action, nullptr);

    SandboxLend lent[] = {{work.c_str(), work.c_str()}};
    char error[512];
    std::vector<std::string> serveArgs = {"/proc/self/exe", "--serve", std::to_string(fuseFd),
                                          std::to_string(ramFd), ramMb};
    serveArgs.insert(serveArgs.end(), argv + 3, argv + separator);
    std::vector<char *> serveArgv = Pointers(&serveArgs);
    SandboxProgram serve = {serveArgv.data(), environ, work.c_str(), lent, 1, &caller, 0, 1, 2};
    pid_t served;
    if (!StartSandboxedProgram(&serve, &served, error, sizeof error)) {
        fprintf(stderr, "linuxrun-portd: cannot start the server: %s\n", error);
        return 125;
    }
    // QEMU must not hold the connection: once the server ends, its requests
    // must fail instead of waiting for an answer that never comes.
    fcntl(fuseFd, F_SETFD, FD_CLOEXEC);
    std::vector<std::string> qemuArgs;
    for (int i = separator + 1; i < argc; i++)
        qemuArgs.push_back(Substitute(argv[i], mount, ramFd));
    std::vector<char *> qemuArgv = Pointers(&qemuArgs);
    int nothing = open("/dev/null", O_RDONLY);
    int console = open((work + "/console.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    SandboxProgram qemu = {qemuArgv.data(), environ, work.c_str(), lent, 1,
                           &caller,         nothing, console,      2};
    pid_t emulator;
    if (!StartSandboxedProgram(&qemu, &emulator, error, sizeof error)) {
        fprintf(stderr, "linuxrun-portd: cannot start QEMU: %s\n", error);
        kill(served, SIGKILL);
        return 125;
    }
    // The connection, the memory and the caller's pipes are the children's
    // now: the connection ends with the server, the memory with the last
    // of them.
    close(fuseFd);
    close(ramFd);
    close(nothing);
    close(console);
    close(0);
    close(1);

    int qemuStatus = -1;
    bool ended = false;
    for (int left = 2; left > 0;) {
        int status;
        pid_t child = waitpid(-1, &status, 0);
        if (child < 0) {
            if (errno != EINTR)
                break;
            if (stopSignal != 0) {
                kill(emulator, SIGKILL);
                kill(served, SIGTERM);
            }
            continue;
        }
        left--;
        if (child == emulator) {
            qemuStatus = status;
        } else if (qemuStatus == -1) {
            ended = WIFEXITED(status) && WEXITSTATUS(status) == 0;
            kill(emulator, SIGKILL);
        }
    }
    if (stopSignal != 0)
        return 128 + stopSignal;
    return ended || (WIFEXITED(qemuStatus) && WEXITSTATUS(qemuStatus) == 0) ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc >= 5 && strcmp(argv[1], "--serve") == 0)
        return Serve(argc, argv);
    if (argc >= 4)
        return Launch(argc, argv);
    fprintf(stderr, "usage: linuxrun-portd WORKDIR RAM_MB PORT... -- QEMU ARGS\n");
    return 2;
}
