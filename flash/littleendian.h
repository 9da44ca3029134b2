// Little-endian fields of firmware tables, ROM images and the test machine's
// own exchange formats, read and written byte by byte: they need not be
// aligned, and the value does not depend on the host.
#ifndef KTQI_LITTLEENDIAN_H
#define KTQI_LITTLEENDIAN_H

#include <stdint.h>

inline uint16_t ReadLe16(const uint8_t *p)
{
    return (uint16_t)(p[0] | (p[1] << 8));
}

inline uint32_t ReadLe32(const uint8_t *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

inline void WriteLe32(uint8_t *p, uint32_t value)
{
    p[0] = (uint8_t)value;
    p[1] = (uint8_t)(value >> 8);
    p[2] = (uint8_t)(value >> 16);
    p[3] = (uint8_t)(value >> 24);
}

#endif
