// Reading the whole flash, block by block: into the /s save file, or into
// the RomImage for the /2 backup.
#ifndef KTQI_ENGINE_FLASHSAVE_H
#define KTQI_ENGINE_FLASHSAVE_H

#include <stdio.h>

// The /s output file; open only inside SaveFlashToFile.
extern FILE *saveFile;

bool CreateSaveFile(void);
void ReadFlashIntoImage(void);

#endif
