/*
 * Turns a file name into a volume mapping and a path with backslashes only. A name with its own
 * mapping is resolved without the current directory; otherwise that directory supplies the mapping
 * and, for a relative name, the start of the path. A name that does not fit fails the call.
 */
#include "platform/efi/runtime/filename.h"

namespace {

const size_t kWhole = (size_t)-1;

uint16_t Separated(uint16_t c)
{
    return c == '/' ? '\\' : c;
}

size_t Length(const uint16_t *text)
{
    size_t length = 0;
    while (text[length])
        length++;
    return length;
}

// Appends at the terminator, so target must already hold a string; on false it may be left without
// one.
bool AppendWide(uint16_t *target, size_t capacity, const uint16_t *text)
{
    size_t at = Length(target);
    for (size_t i = 0; text[i]; i++) {
        if (at + 1 >= capacity)
            return false;
        target[at++] = Separated(text[i]);
    }
    target[at] = 0;
    return true;
}

// Up to count characters of text, or all of it.
bool AppendNarrow(uint16_t *target, size_t capacity, const char *text, size_t count = kWhole)
{
    size_t at = Length(target);
    for (size_t i = 0; i < count && text[i]; i++) {
        if (at + 1 >= capacity)
            return false;
        target[at++] = Separated((unsigned char)text[i]);
    }
    target[at] = 0;
    return true;
}

// "FS0:\dir" into its mapping and its path; false for anything else.
bool SplitCurrentDirectory(const uint16_t *current, VolumePath *out)
{
    if (!current)
        return false;
    size_t colon = 0;
    while (current[colon] && current[colon] != ':')
        colon++;
    // The characters up to the colon and the terminator need colon + 2 entries: 5 for "FS0:".
    if (current[colon] != ':' || colon + 2 > kMaxMappingLength)
        return false;
    for (size_t i = 0; i <= colon; i++)
        out->mapping[i] = current[i];
    out->mapping[colon + 1] = 0;
    out->path[0] = 0;
    if (current[colon + 1] != '\\' && !AppendNarrow(out->path, kMaxPathLength, "\\"))
        return false;
    return AppendWide(out->path, kMaxPathLength, current + colon + 1);
}

}  // namespace

bool ResolveFileName(const char *name, const uint16_t *currentDirectory, VolumePath *out)
{
    out->mapping[0] = 0;
    out->path[0] = 0;

    // A colon before the first separator ends a mapping name.
    const char *colon = nullptr;
    for (const char *c = name; *c && *c != '/' && *c != '\\'; c++)
        if (*c == ':')
            colon = c;
    if (colon) {
        const char *rest = colon + 1;
        if (!AppendNarrow(out->mapping, kMaxMappingLength, name, (size_t)(rest - name)))
            return false;
        // FS0:x becomes \x, taken from the volume's root.
        if (*rest != '/' && *rest != '\\' && !AppendNarrow(out->path, kMaxPathLength, "\\"))
            return false;
        return AppendNarrow(out->path, kMaxPathLength, rest);
    }

    bool haveCurrent = SplitCurrentDirectory(currentDirectory, out);
    // A failed split can leave parts behind, so both are emptied and the name resolves with an
    // empty mapping.
    if (!haveCurrent) {
        out->mapping[0] = 0;
        out->path[0] = 0;
    }
    if (name[0] == '/' || name[0] == '\\') {
        out->path[0] = 0;
        return AppendNarrow(out->path, kMaxPathLength, name);
    }
    size_t length = Length(out->path);
    if ((length == 0 || out->path[length - 1] != '\\') &&
        !AppendNarrow(out->path, kMaxPathLength, "\\"))
        return false;
    return AppendNarrow(out->path, kMaxPathLength, name);
}
