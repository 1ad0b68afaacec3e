/*
 * Copies argv's entries after the first; an argc of 0 gives none.
 */
#include "cli/command_line.h"

namespace qk::cli {

Result<std::vector<std::string>> commandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

}  // namespace qk::cli
