#include <windows.h>

#include <shellapi.h>  // after windows.h, which it needs

#include "base/windows_text.h"
#include "cli/command_line.h"
#include "cli/command_line_windows.h"

namespace qk::cli {

Result<std::vector<std::string>> argumentsOfCommandLine(const wchar_t* commandLine) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(commandLine, &argc);
  if (argv == nullptr) return Error("the command line can't be read");
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::optional<std::string> arg = win::toUtf8(argv[i]);
    if (!arg) {
      LocalFree(argv);
      return Error("argument " + std::to_string(i) + " is not valid UTF-16");
    }
    args.push_back(std::move(*arg));
  }
  LocalFree(argv);
  return args;
}

// argv holds the arguments in the ANSI code page, which can't hold most names.
Result<std::vector<std::string>> commandLineArguments(int, char**) {
  return argumentsOfCommandLine(GetCommandLineW());
}

}  // namespace qk::cli
