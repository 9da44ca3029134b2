// Reading a ROM file (/i) or a diagnostic image file (/d) into the RomImage,
// continued over numbered pieces (".001" to ".009") when the file is split
// over several disks.
#ifndef KTQI_ENGINE_ROMREAD_H
#define KTQI_ENGINE_ROMREAD_H

#include <stdint.h>
#include <stdio.h>

enum {
    kPieceNameSize = 80,  // the next piece's name, with its terminator
    kPieceMaxCount = 9
};

// The one open input file: the ROM file, the diagnostic file, or the piece
// of a split file that replaced it. Null while none is open.
extern FILE *inputFile;

struct FileReadState {
    char currentName[128];  // the file or piece being read
    uint32_t latestPieceSize;
    uint32_t fileBytesTotal;  // first file and every further piece opened
    uint32_t pieceStart;      // ROM position of the current piece's first byte
    int diskNumber;           // shown in the insert-disk prompt
};

extern FileReadState fileReadState;

bool OpenRomFile(void);
bool OpenDiagFile(void);
void ReadInputFileIntoImage(void);

#endif
