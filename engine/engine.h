// What the main sequence and the exit routine need of the update engine,
// besides the update operations themselves (engine/flows.h).
#ifndef KTQI_ENGINE_H
#define KTQI_ENGINE_H

void AllocImageBuffers(void);
void FreeImageBuffers(void);
bool CloseInputFile(void);

void SaveFlashToFile(void);

#endif
