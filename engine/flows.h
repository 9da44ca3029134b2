// The three update operations: /i (UpdateBiosFlow), /2 (BackupPrimaryFlow)
// and /d (DiagImageFlow). Each fills the RomImage and ends in the erase,
// write and verify passes; no block is erased before every check of its flow
// has passed.
#ifndef KTQI_ENGINE_FLOWS_H
#define KTQI_ENGINE_FLOWS_H

void UpdateBiosFlow(void);
void BackupPrimaryFlow(void);
void DiagImageFlow(void);

// The exit routine's step for a failed run: a /d run must not leave the
// diagnostic region switched in, nor another region selected than the one
// DiagImageFlow found.
void UndoDiagSwitches(void);

#endif
