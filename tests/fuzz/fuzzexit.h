// The core ends a run by calling exit(). Fuzz targets are linked with
// -Wl,--wrap=exit so that an exit inside RunGuarded returns to it instead of
// ending the fuzzer; anywhere else exit behaves as usual.
#ifndef KTQI_TESTS_FUZZEXIT_H
#define KTQI_TESTS_FUZZEXIT_H

// Calls body(context); returns -1 when it returned, else the exit code it
// ended with.
int RunGuarded(void (*body)(void *context), void *context);

#endif
