// What the command line prints: the help text, the version line and the settings block.
// Main thread only.
#pragma once

#include <string>

#include "cli/options.h"

namespace kor {

// The two texts of the help: as the tool was first written (Chinese option descriptions) and
// in English.
enum class help_language { original, english };

// The help's language from the environment's LANGUAGE, LC_ALL, LC_MESSAGES and LANG (null or
// empty when unset), chosen as gettext chooses a catalogue: the C and POSIX locales, and
// Chinese ones, read the original text; English and every other language read English.
// Pure; whether the locale is installed does not matter.
help_language choose_help_language(const char* language, const char* lc_all,
                                   const char* lc_messages, const char* lang);

// choose_help_language over this process's environment.
help_language help_language_of_environment();

// Writes the help text to standard output in the environment's language, each line flushed.
void outputHelpInfo(std::string progName);

// "replay_sender" and the version, as --version prints it (no newline).
std::string version_line();

// Writes the settings block to standard output, each line flushed.
void print_settings(const settings& s, const std::string& address);

}  // namespace kor
