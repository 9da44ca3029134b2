// Checks that the firmware's block table fits the RomImage before the engine
// turns its addresses into image offsets. The firmware's tables and romSize
// can disagree; nothing may then be read into, written from or erased for
// offsets outside the image.
#ifndef KTQI_ENGINE_LAYOUTCHECK_H
#define KTQI_ENGINE_LAYOUTCHECK_H

// Every entry lies inside romBase to romBase + romSize; ends the run with
// code 2 otherwise.
void CheckBlockLayout(void);

// The boot-block area and the ROM ID field lie inside the image; ends the run
// with code 2 otherwise.
void CheckRomLayout(void);

#endif
