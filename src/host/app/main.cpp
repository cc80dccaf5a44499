#include "host/app/app.h"

int main(int argc, char** argv) { return farlook::host::run(farlook::host::commandLine(argc, argv)); }
