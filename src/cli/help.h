// What the command line prints: the help text, the version line and the settings block.
// Main thread only.
#pragma once

#include <string>

#include "cli/options.h"

namespace kor {

// Writes the help text to standard output, each line flushed.
void outputHelpInfo(std::string progName);

// "replay_sender" and the version, as --version prints it (no newline).
std::string version_line();

// Writes the settings block to standard output, each line flushed.
void print_settings(const settings& s, const std::string& address);

}  // namespace kor
