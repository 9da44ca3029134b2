// What tells the deliverables apart inside the shared core. Each deliverable's
// build sets these; the defaults are the Linux build's.
#ifndef KTQI_BUILDINFO_H
#define KTQI_BUILDINFO_H

#ifndef KTQI_VERSION
#define KTQI_VERSION "1.25"
#endif
#ifndef KTQI_SUFFIX
#define KTQI_SUFFIX "lnx"
#endif
// The Windows build compares option keys case-insensitively.
#ifndef KTQI_FOLD_OPTION_CASE
#define KTQI_FOLD_OPTION_CASE 0
#endif
// The EFI build asserts the table segment alignment and whole-kilobyte
// block lengths; the others let them through.
#ifndef KTQI_EFI_ASSERTS
#define KTQI_EFI_ASSERTS 0
#endif

#if KTQI_EFI_ASSERTS
#include <assert.h>
#define KTQI_ASSERT(expr) assert(expr)
#else
#define KTQI_ASSERT(expr) ((void)0)
#endif

#endif
