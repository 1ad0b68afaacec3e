/*
 * Ignores broken pipes before anything can write, starts OpenSSL, then hands runMain the arguments
 * or their error.
 */
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/console.h"
#include "cli/startup.h"
#include "server/openssl_start.h"

int main(int argc, char** argv) {
  qk::cli::ignoreBrokenPipes();
  qk::http::startOpenSsl();
  return qk::cli::runMain(qk::cli::commandLineArguments(argc, argv));
}
