/*
 * Reads, writes and copies whole files through memory and takes paths apart, reporting failure by
 * return value.
 */
#include "testbed/winrun/files.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

bool Exists(const std::string &path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

bool ReadText(const std::string &path, std::string *text)
{
    // The "e" flag closes the descriptor on exec, so child processes do not inherit it.
    FILE *file = fopen(path.c_str(), "rbe");
    if (!file)
        return false;
    char chunk[65536];
    size_t got;
    text->clear();
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0)
        text->append(chunk, got);
    fclose(file);
    return true;
}

bool WriteText(const std::string &path, const std::string &text)
{
    std::string temporary = path + ".part";
    FILE *file = fopen(temporary.c_str(), "wb");
    if (!file)
        return false;
    bool ok = fwrite(text.data(), 1, text.size(), file) == text.size();
    // fclose comes first so that it runs even after a short write; its result counts because it
    // flushes.
    ok = fclose(file) == 0 && ok;
    return ok && rename(temporary.c_str(), path.c_str()) == 0;
}

bool CopyFile(const std::string &from, const std::string &to)
{
    std::string text;
    if (!ReadText(from, &text))
        return false;
    // Written in place, unlike WriteText, so a reader can see a partial copy.
    FILE *file = fopen(to.c_str(), "wb");
    if (!file)
        return false;
    bool ok = fwrite(text.data(), 1, text.size(), file) == text.size();
    return fclose(file) == 0 && ok;
}

std::string Absolute(const std::string &path)
{
    char *real = realpath(path.c_str(), nullptr);
    if (!real)
        return path;
    std::string result = real;
    free(real);
    return result;
}

std::string Directory(const std::string &path)
{
    size_t slash = path.rfind('/');
    // "a/b.txt" gives "a", and "b.txt" gives ".".
    return slash == std::string::npos ? "." : path.substr(0, slash);
}
