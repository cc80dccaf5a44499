#pragma once
// The one log of both programs: a line on standard error, prefixed with the
// local date and time as "2006/01/02 15:04:05 ". No levels.
#include <string_view>

namespace farlook::log {

// Writes prefix, text and a line feed in one write, so lines from several
// threads never mix. Control characters in text are written as escapes
// (\n, \xNN, ...), so text from a peer can never forge a line.
void line(std::string_view text);

// From here on, lines are dropped: the program has said that it is ending,
// and what its parts log while they are taken down would only follow that.
void end();

}  // namespace farlook::log
