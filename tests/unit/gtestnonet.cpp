// Name lookup for the 32-bit GoogleTest build. GoogleTest can stream its
// results to a network address, which makes a static program take glibc's
// resolver and with it a link warning that the program needs the shared
// libraries at run time. The tests run on the test machine, without a
// network: every lookup fails, so streaming reports an unknown host.
#include <netdb.h>

extern "C" int getaddrinfo(const char *, const char *, const struct addrinfo *,
                           struct addrinfo **result)
{
    *result = nullptr;
    return EAI_NONAME;
}

extern "C" void freeaddrinfo(struct addrinfo *) {}
