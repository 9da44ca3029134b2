// ProgressFn, the progress display's call, which the flash and engine
// operations take without depending on the console.
#ifndef KTQI_PROGRESS_H
#define KTQI_PROGRESS_H

#include <stdint.h>

typedef void (*ProgressFn)(uint32_t position, uint32_t total);

const uint32_t kProgressStart = 0xFFFFFFFEu;  // position of the start call
const uint32_t kProgressEnd = 0xFFFFFFFFu;    // position of the end call

#endif
