// What the main sequence and the exit routine need of the update engine.
#ifndef KTQI_ENGINE_H
#define KTQI_ENGINE_H

#include <stdint.h>

// The region selection saved by the /d flow; 0 until it has saved one.
extern uint8_t SavedSelection;

void AllocImageBuffers(void);
void FreeImageBuffers(void);
bool CloseInputFile(void);

void SaveFlashToFile(void);
void BackupPrimaryFlow(void);
void UpdateBiosFlow(void);
void DiagImageFlow(void);

#endif
