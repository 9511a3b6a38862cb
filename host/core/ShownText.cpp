/*
 * Turns text of unknown origin into text a terminal can print without obeying it. codePointAt()
 * decodes one UTF-8 sequence and checks it, shown() decides for each code point whether to copy or
 * escape it, and byteEscapes() writes the escapes. shownLines() and shownMessage() cut their input
 * at line feeds first and pass each piece to shown(), which would otherwise turn those line feeds
 * into "\n".
 */
#include "ShownText.h"

#include <algorithm>

#include <cstdio>

namespace {

// What a sequence's first byte says: how long it is, its bits of the code
// point, and the least code point that may take that length.
struct Lead {
    size_t length = 0;
    uint32_t bits = 0;
    uint32_t least = 0;
};

Lead leadOf(unsigned char byte) {
    // 0xc0 and 0xc1 are left out: they could begin only overlong forms of code points below 0x80.
    // A length of 0 means the byte starts no sequence.
    if (byte >= 0xc2 && byte <= 0xdf) {
        return {2, byte & 0x1fU, 0x80};
    }
    if (byte >= 0xe0 && byte <= 0xef) {
        return {3, byte & 0x0fU, 0x800};
    }
    if (byte >= 0xf0 && byte <= 0xf4) {
        return {4, byte & 0x07U, 0x10000};
    }
    return {};
}

bool isControl(uint32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// The code points that reorder what a terminal shows around them.
bool isBidirectionalControl(uint32_t c) {
    return c == 0x061c || c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e) ||
           (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

// `at` must be below text.size(), since the first byte is read unchecked. For e2 82 ac the lead
// gives length 3 and bits 2; the next bytes make that 0x82, then 0x20ac.
CodePoint codePointAt(std::string_view text, size_t at) {
    const auto byte = [text](size_t i) { return static_cast<unsigned char>(text[i]); };
    if (byte(at) < 0x80) {
        return {byte(at), 1};
    }
    const Lead lead = leadOf(byte(at));
    const size_t length = lead.length;
    uint32_t value = lead.bits;
    if (length == 0 || at + length > text.size()) {
        return {};
    }
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xc0U) != 0x80) {
            return {};
        }
        value = (value << 6) | (byte(at + i) & 0x3fU);
    }
    // These can be told only from the whole value: e0 80 80 decodes to 0, below the least 0x800
    // for three bytes, and f4 90 80 80 to 0x110000.
    if (value < lead.least || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) {
        return {};
    }
    return {value, length};
}

std::string byteEscapes(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        char escaped[8];
        // The cast keeps a byte such as 0x80 from being sign-extended and printed as ffffff80.
        std::snprintf(escaped, sizeof(escaped), "\\x%02x", static_cast<unsigned char>(c));
        out += escaped;
    }
    return out;
}

std::string shown(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const CodePoint point = codePointAt(text, at);
        // A bad byte is taken alone, so the loop moves on and decoding resumes at the very next
        // byte.
        const size_t length = point.length == 0 ? 1 : point.length;
        const std::string_view bytes = text.substr(at, length);
        if (point.length != 0 && point.value == '\n') {
            out += "\\n";
        } else if (point.length == 0 || isControl(point.value) ||
                   isBidirectionalControl(point.value)) {
            out += byteEscapes(bytes);
        } else {
            out += bytes;
        }
        at += length;
    }
    return out;
}

std::string shownLines(std::string_view text, std::string_view prefix) {
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        out += prefix;
        out += shown(text.substr(start, end - start));
        out += '\n';
        start = end + 1;
    }
    return out;
}

// "a\nb\n" gives "a" and "  | b": the empty piece after the last line feed is no line. An empty
// message still gives one line feed.
std::string shownMessage(std::string_view message) {
    std::string out;
    size_t start = 0;
    for (bool first = true;; first = false) {
        const size_t end = std::min(message.find('\n', start), message.size());
        const std::string_view line = message.substr(start, end - start);
        if (!first && line.empty() && end == message.size()) {
            break;
        }
        // A line after the first is the plug-in's (already marked) or the
        // rest of a name that held a line feed: either way not the host's.
        if (!first && line.rfind("  | ", 0) != 0) {
            out += "  | ";
        }
        out += shown(line);
        out += '\n';
        if (end == message.size()) {
            break;
        }
        start = end + 1;
    }
    return out;
}
