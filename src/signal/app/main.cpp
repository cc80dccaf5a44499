// farlook-signal: the reference signaling server and the controller page's web server.
#include "signal/app/cli.h"

int main(int argc, char** argv) { return farlook::signal::serverMain(argc, argv); }
