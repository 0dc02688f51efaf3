// The demonstration's `settings` subcommand: applies NAME=VALUE assignments
// to the seven settings of qvfs_globals and prints them all.
#ifndef QVFS_EXAMPLES_SETTINGS_COMMAND_H
#define QVFS_EXAMPLES_SETTINGS_COMMAND_H

#include <cstdio>
#include <string>

namespace qvfs_example {

// Sets one setting from "NAME=VALUE". NAME is a setting's name, with or
// without its namespace ("enable_i30_attrs" or "ntfs::enable_i30_attrs").
// Returns an empty string on success, otherwise what was wrong; nothing is
// set then.
std::string apply_setting(const std::string& assignment);

// Prints every setting with its value, one per line.
void print_settings(std::FILE* out);

}  // namespace qvfs_example

#endif  // QVFS_EXAMPLES_SETTINGS_COMMAND_H
