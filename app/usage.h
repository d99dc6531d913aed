// The help and version actions and their texts.
#pragma once

#include <string>

namespace tarvex {

// Print the usage text / the version line between two empty lines to standard output.
void showHelp();
void showVersion();

// The texts that showHelp and showVersion print.
std::string helpText();
std::string versionText();

}  // namespace tarvex
