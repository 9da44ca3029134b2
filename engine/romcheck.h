// The checks a ROM file must pass before it is programmed: its ROM ID against
// the BIOS in the flash (unless /x) and the word sum of its boot-block area.
#ifndef KTQI_ENGINE_ROMCHECK_H
#define KTQI_ENGINE_ROMCHECK_H

// Each returns 0 or the exit code of the failed check; CheckRomFile reports
// the failure, the caller ends the run.
int CheckRomFile(void);
int CompareRomId(void);
int CheckBootBlock(void);

#endif
