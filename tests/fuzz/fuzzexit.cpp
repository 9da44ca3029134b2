/*
 * Turns a guarded exit into a longjmp to RunGuarded's setjmp, passing the code through
 * guardedCode.
 */
#include "tests/fuzz/fuzzexit.h"

#include <setjmp.h>

extern "C" [[noreturn]] void __real_exit(int code);

namespace {

jmp_buf *guard;
int guardedCode;

}  // namespace

extern "C" [[noreturn]] void __wrap_exit(int code)
{
    if (guard == nullptr)
        __real_exit(code);
    guardedCode = code;
    jmp_buf *target = guard;
    // Cleared before jumping, since the buffer dies with RunGuarded's frame and a later exit would
    // use it.
    guard = nullptr;
    longjmp(*target, 1);
}

int RunGuarded(void (*body)(void *context), void *context)
{
    jmp_buf here;
    if (setjmp(here) != 0)
        return guardedCode;
    guard = &here;
    body(context);
    guard = nullptr;
    return -1;
}
