// Reading the whole flash, block by block: into the /s save file, or into
// the RomImage for the /2 backup.
#ifndef KTQI_ENGINE_FLASHSAVE_H
#define KTQI_ENGINE_FLASHSAVE_H

void ReadFlashIntoImage(void);

#endif
