// The three passes that put the RomImage into the flash: erase every
// included block, then write every included block, then read every included
// block back and compare. /k and /c decide which blocks are included.
#ifndef KTQI_ENGINE_FLASHPASS_H
#define KTQI_ENGINE_FLASHPASS_H

// Each ends the run at the first block that fails.
void ErasePass(void);
void WritePass(void);
void VerifyPass(void);

#endif
