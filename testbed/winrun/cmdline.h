// The Windows forms of what winrun hands to the launcher.
#ifndef KTQI_WINRUN_CMDLINE_H
#define KTQI_WINRUN_CMDLINE_H

#include <string>
#include <vector>

// An absolute Linux path as Wine's drive Z: shows it.
std::string WindowsPath(const std::string &path);

// The command line whose parse by the C runtime gives back exactly args.
std::string WindowsCommandLine(const std::vector<std::string> &args);

std::string Hex(const std::string &bytes);

#endif
