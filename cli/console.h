// Console output: whether standard output is a terminal, unbuffered writes to it,
// and the fixed texts (brand line, start-up banner, help). The *Text functions are
// pure so tests can compare bytes; the others write. Called from the main thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qk::cli {

inline constexpr std::string_view kProductName = "DORavod";
inline constexpr std::string_view kTagline = "local CORS web server";
inline constexpr std::string_view kPublisherHost = "doravod.example.org";
inline constexpr std::string_view kPublisherURL = "https://doravod.example.org";

// Platform: standard output is a character device (a console). Asked afresh.
bool isTTY();
// Platform: writes the bytes to standard output at once; failures are ignored.
void writeStdout(std::string_view text);
// Platform: a write to a pipe or socket whose reader has gone fails instead of
// ending the process, so that a launcher that closed standard output neither
// stops the help, the export or serving nor changes the exit status. Called
// first thing in main. (Windows raises no signal for this.)
void ignoreBrokenPipes();

// The two writes of the brand line (name line, rule line), coloured or plain.
std::vector<std::string> brandText(std::string_view name, std::string_view tagline, bool tty);
std::string bannerText(long long port, std::string_view servedDir, bool cache, bool tls,
                       const std::vector<std::string>& lanAddresses);
std::string helpText();

void brandStart(std::string_view name, std::string_view tagline);
void cliBanner(long long port, std::string_view dir, bool cache, bool tls);
void usage();

}  // namespace qk::cli
