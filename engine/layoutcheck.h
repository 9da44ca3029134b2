// Checks that the firmware's boot-block area fits the RomImage before the
// boot-block sum reads it. Discovery has already refused block entries
// outside the ROM, but the area runs from the first boot block for the sum
// of all boot-block sizes, whatever addresses the later boot blocks carry,
// so a table whose boot blocks are not contiguous can still point past the
// image.
#ifndef KTQI_ENGINE_LAYOUTCHECK_H
#define KTQI_ENGINE_LAYOUTCHECK_H

// Ends the run with code 2 when the area leaves the image.
void CheckBootBlockArea(void);

#endif
