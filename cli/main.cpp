/*
 * Sets up pipe handling and OpenSSL, then returns runMain's result as the exit status.
 */
#include <string>
#include <vector>

#include "cli/console.h"
#include "cli/startup.h"
#include "server/openssl_start.h"

int main(int argc, char** argv) {
  qk::cli::ignoreBrokenPipes();
  qk::http::startOpenSsl();
  std::vector<std::string> args(argv + 1, argv + argc);
  return qk::cli::runMain(args);
}
