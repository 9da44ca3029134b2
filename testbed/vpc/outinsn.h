// Decoding of the byte-wide port writes that a program without I/O
// privilege faults on: "out dx, al" (EE) and "out imm8, al" (E6 ib), each
// with or without operand-size prefixes.
#ifndef KTQI_VPC_OUTINSN_H
#define KTQI_VPC_OUTINSN_H

#include <stddef.h>
#include <stdint.h>

struct OutInstruction {
    uint16_t port;
    uint8_t value;
    uint32_t length;  // bytes to step over
};

// code: the bytes at the faulting instruction pointer; eax and edx: the
// registers at the fault. 1 with the decoded write, 0 when the bytes are no
// such instruction.
int DecodeOut(const uint8_t *code, size_t available, uint32_t eax, uint32_t edx,
              OutInstruction *out);

#endif
