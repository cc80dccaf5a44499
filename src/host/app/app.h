#pragma once
// farlook-host's start-up and console face: options, identity, banner, the
// two long-running tasks, and the shutdown on interrupt or termination.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/app/identity.h"

namespace farlook::host {

// "linux" or "windows": shown in the banner and sent at registration.
std::string_view osName();

// The system's host name (Windows: the physical DNS host name), or os when
// that is empty or cannot be had.
std::string hostName(std::string_view os);
std::string hostNameOr(std::string name, std::string_view os);

// The six banner lines, each ended by a line feed.
std::string banner(const Config& config, std::string_view os, std::string_view host);

// The program's arguments as UTF-8, the program's name first. On Windows they
// come from the wide command line, not from argv.
std::vector<std::string> commandLine(int argc, char** argv);

// Runs the host. Returns the exit status when the options end the process
// (0 after -h, 2 after an error); otherwise ends the process itself with
// status 0 once an interrupt or termination notice arrives.
int run(std::span<const std::string> args);

}  // namespace farlook::host
