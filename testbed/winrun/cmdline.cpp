/*
 * Converts paths, argument lists and raw bytes into text for the Windows side, without shared
 * state.
 */
#include "testbed/winrun/cmdline.h"

std::string WindowsPath(const std::string &path)
{
    std::string result = "Z:";
    for (char c : path)
        result += c == '/' ? '\\' : c;
    return result;
}

// Backslashes are literal except before a quote, where each pair stands for
// one backslash and an odd one escapes the quote.
std::string WindowsCommandLine(const std::vector<std::string> &args)
{
    std::string line;
    for (const std::string &arg : args) {
        if (!line.empty())
            line += ' ';
        // An empty argument needs quotes too, or it would vanish from the line.
        if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) {
            line += arg;
            continue;
        }
        line += '"';
        size_t backslashes = 0;
        for (char c : arg) {
            if (c == '\\') {
                backslashes++;
                continue;
            }
            // One backslash before a quote becomes three: two for itself, one for the quote.
            if (c == '"')
                line.append(2 * backslashes + 1, '\\');
            else
                line.append(backslashes, '\\');
            backslashes = 0;
            line += c;
        }
        // Doubled because the closing quote follows: an argument ending in one backslash ends in
        // two, and the quote still closes.
        line.append(2 * backslashes, '\\');
        line += '"';
    }
    return line;
}

std::string Hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}
