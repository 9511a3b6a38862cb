#ifndef HOST_SHOWN_TEXT_H
#define HOST_SHOWN_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Much of what filter-host shows is not its own: a plug-in's name, vendor
// and log lines, the lines it printed, a shader's log, the names of the
// files it was given. Those may hold any bytes, and a terminal takes some
// of them for commands (a title, a cleared line, a moved cursor) and a line
// feed for the start of a line of the host's own. Every front end shows
// such text through shown(), so that what reaches the terminal is text.

// UTF-8 text as it is, but control characters (C0, DEL, C1 as a byte and as
// U+0080..U+009F), the code points that reorder what a terminal shows, and
// bytes that are not UTF-8 written as "\xNN", byte by byte; a line feed as
// "\n", so that one line stays one. Shown text shown again is unchanged.
std::string shown(std::string_view text);

// Text of several lines, each shown as above after `prefix` and ended by a
// line feed: the line structure kept, and no line of it taken for one of
// the host's.
std::string shownLines(std::string_view text, std::string_view prefix);

// A message of the host's for the terminal, ended by a line feed: what it
// quotes (file names, the plug-in's words) shown as text, and every line
// after the first marked "  | " as not the host's own (the plug-in's lines
// under an error are marked so already), so that nothing in it starts a
// line of the host's.
std::string shownMessage(std::string_view message);

// The code point UTF-8 has at `at` and the bytes it takes; no bytes when
// what is there is not UTF-8 (an overlong form, a surrogate, a sequence cut
// short, a stray continuation byte).
struct CodePoint {
    uint32_t value = 0;
    size_t length = 0;
};
CodePoint codePointAt(std::string_view text, size_t at);

// "\xNN" for each byte of `bytes`.
std::string byteEscapes(std::string_view bytes);

#endif  // HOST_SHOWN_TEXT_H
