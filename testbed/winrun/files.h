// Whole files and paths, as winrun's session, runs and batches use them.
#ifndef KTQI_WINRUN_FILES_H
#define KTQI_WINRUN_FILES_H

#include <string>

bool Exists(const std::string &path);

bool ReadText(const std::string &path, std::string *text);

// Under another name first, then renamed: a reader never sees part of it.
bool WriteText(const std::string &path, const std::string &text);

bool CopyFile(const std::string &from, const std::string &to);

// The real path, or path itself when it does not exist.
std::string Absolute(const std::string &path);

std::string Directory(const std::string &path);

#endif
