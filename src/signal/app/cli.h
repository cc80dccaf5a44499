#pragma once
// farlook-signal's command line.
#include <optional>
#include <string>
#include <vector>

#include "signal/net/server.h"

namespace farlook::signal {

struct CliResult {
  std::optional<ServerConfig> config;  // empty: exit with status
  int status = 0;
  std::string message;  // usage or error, for the console
};

// Options: --listen HOST:PORT (an IPv6 host in brackets), --web DIR,
// --cert FILE, --key FILE, --help. "--opt=value" is accepted as well.
CliResult parseCommandLine(const std::vector<std::string>& args);

// The program: parse, listen, print the address as the first line of standard
// output, serve until SIGINT or SIGTERM.
int serverMain(int argc, char** argv);

}  // namespace farlook::signal
