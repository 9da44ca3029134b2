// Whether this kernel's page flags vouch for the communication buffer's
// frame, as ktqilnx asks them on kernels that refuse to read RAM through
// /dev/mem, and for no page that could be someone else's. A buffer is held
// as the backend holds it (bufpage.cpp); beside it lie pages that fail one
// condition each.
//
// Nothing here writes a port or opens /dev/mem, so the program runs
// natively as root. Exit 0 when every case is answered as expected, 1 when
// one is not, 77 when this kernel cannot show it (no root, no page frames,
// no kpageflags).
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/linux/bufpage.h"

namespace {

const int kSkip = 77;

int failures;

void Expect(const char *what, int got, int expected)
{
    printf("%s: %s\n", what, got == expected ? "as expected" : "WRONG");
    failures += got != expected;
}

// A page of its own mapping, touched, and locked when asked: the page map
// then names it as it names the buffer's.
uint8_t *TouchedPage(int flags, bool lock)
{
    void *page = mmap(nullptr, kBufferPageSize, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (page == MAP_FAILED)
        return nullptr;
    memset(page, 1, kBufferPageSize);
    if (lock && mlock(page, kBufferPageSize) != 0)
        return nullptr;
    return (uint8_t *)page;
}

// The question of the backend asked about another page of this process,
// with the page map naming that page's own frame.
int Vouches(const BufferPage *buffer, uint8_t *page)
{
    BufferPage probe = *buffer;
    probe.page = page;
    return KernelVouchesForFrame(&probe, PagemapFrame(&probe));
}

}  // namespace

int main(void)
{
    if (geteuid() != 0 || access("/proc/kpageflags", R_OK) != 0) {
        printf("needs root and /proc/kpageflags\n");
        return kSkip;
    }
    BufferPage buffer, other;
    if (HoldBufferPage(1024, &buffer) != kHoldOk || HoldBufferPage(1024, &other) != kHoldOk) {
        printf("cannot hold the buffers\n");
        return 1;
    }
    uint64_t frame = PagemapFrame(&buffer);
    if (frame == 0) {
        printf("the page map gives no frames\n");
        return kSkip;
    }
    uint8_t *unlocked = TouchedPage(MAP_PRIVATE | MAP_ANONYMOUS, false);
    uint8_t *shared = TouchedPage(MAP_SHARED | MAP_ANONYMOUS, true);
    uint8_t *forked = TouchedPage(MAP_PRIVATE | MAP_ANONYMOUS, true);
    if (!unlocked || !shared || !forked) {
        printf("cannot map and lock the pages beside the buffer\n");
        return kSkip;
    }
    // After a fork the private page is mapped twice until one side writes.
    pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    if (child < 0) {
        printf("cannot fork\n");
        return kSkip;
    }

    Expect("the buffer's own frame", KernelVouchesForFrame(&buffer, frame), 1);
    Expect("another buffer's frame, locked and mapped once, but not this page's",
           KernelVouchesForFrame(&buffer, PagemapFrame(&other)), 0);
    Expect("an anonymous page that is not locked", Vouches(&buffer, unlocked), 0);
    Expect("a locked page of shared memory", Vouches(&buffer, shared), 0);
    Expect("a locked page mapped by two processes", Vouches(&buffer, forked), 0);

    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ReleaseBufferPage(&buffer);
    ReleaseBufferPage(&other);
    return failures == 0 ? 0 : 1;
}
