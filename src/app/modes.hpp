// The command-line modes, answered before anything of the application exists.
#pragma once

#include <string>
#include <vector>

namespace vidovo {

enum class Mode { normal, helper, self_check, presence_test };

// Only the first argument after the program path counts, and only when it is exactly one of
// "--helper", "--self-check" or "--presence-test".
Mode classify_mode(const std::vector<std::string>& args);

// Runs the `--helper` mode with `verb` (empty when none was given): prints one JSON text and a line
// feed on standard output and answers the exit status (0 on success, 1 on failure).
int run_helper_mode(const std::string& verb);

// Runs a mode other than normal start and answers its exit status.
int run_mode(Mode mode, const std::vector<std::string>& args);

}  // namespace vidovo
