/*
 * Matches one port write at the start of a byte buffer: operand-size prefixes are skipped, then
 * the opcode selects the port from dx or from the immediate byte.
 */
#include "testbed/vpc/outinsn.h"

namespace {

const uint8_t kOperandSizePrefix = 0x66;
const uint8_t kOutDxAl = 0xEE;
const uint8_t kOutImm8Al = 0xE6;
// The processor refuses instructions longer than 15 bytes.
const size_t kMaxInstructionLength = 15;

}  // namespace

int DecodeOut(const uint8_t *code, size_t available, uint32_t eax, uint32_t edx,
              OutInstruction *out)
{
    size_t limit = available < kMaxInstructionLength ? available : kMaxInstructionLength;
    size_t i = 0;
    // The operand-size prefix does not widen a byte-wide out.
    while (i < limit && code[i] == kOperandSizePrefix)
        i++;
    if (i >= limit)
        return 0;
    // Stored before the opcode is checked, so value may change even when 0 is returned.
    out->value = (uint8_t)eax;
    if (code[i] == kOutDxAl) {
        out->port = (uint16_t)edx;
        out->length = (uint32_t)(i + 1);
        return 1;
    }
    // 66 E6 64 gives port 0x64, length 3.
    if (code[i] == kOutImm8Al && i + 1 < limit) {
        out->port = code[i + 1];
        out->length = (uint32_t)(i + 2);
        return 1;
    }
    return 0;
}
