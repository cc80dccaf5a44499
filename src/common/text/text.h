#pragma once
// Small text helpers shared by the host and the server.

namespace farlook {

// The value of one hex digit (either case), or -1.
int hexValue(char c);

}  // namespace farlook
