/*
 * Builds and takes apart the single record that carries a check's verdict from child to parent.
 * makeRunToken() draws the random bytes, encodeResult() puts them behind the magic and adds
 * verdict, length and reason, and decodeResult() looks for the same prefix in what arrived. Its
 * tests run in a fixed order, from an empty channel through prefix, header, code and length to the
 * record's end, and the later ones index into the channel on the strength of the earlier ones.
 */
#include "CheckRecord.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "HostError.h"

namespace {

const char kMagic[4] = {'F', 'H', 'C', 'K'};

// Reads until the token is full, since one read may return less; an interrupted read is tried
// again, while end of file or another error gives false.
bool readUrandom(RunToken* token) {
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    size_t got = 0;
    while (got < token->size()) {
        const ssize_t n = ::read(fd, token->data() + got, token->size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    return got == token->size();
}

std::string prefixOf(const RunToken& token) {
    std::string prefix(kMagic, sizeof(kMagic));
    prefix.append(reinterpret_cast<const char*>(token.data()), token.size());
    return prefix;
}

// The start of `bytes`, readable in one line of a report.
std::string quoted(const std::string& bytes, size_t total) {
    // The cut counts source bytes, not characters written: one byte can become four, as in \x00.
    // The dots depend on `total`, since `bytes` may itself be only the start of what came.
    constexpr size_t kShown = 24;
    std::string text = "\"";
    for (size_t i = 0; i < bytes.size() && i < kShown; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c == '\n') {
            text += "\\n";
        } else if (c == '"' || c == '\\') {
            text += '\\';
            text += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            text += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\x%02x", c);
            text += escaped;
        }
    }
    return text + (total > kShown ? "\"..." : "\"");
}

std::string bytes(size_t count) {
    return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

DecodedResult other(std::string problem) {
    DecodedResult result;
    result.kind = DecodedResult::Kind::Other;
    result.problem = std::move(problem);
    return result;
}

}  // namespace

RunToken makeRunToken() {
    RunToken token{};
    const ssize_t n = getrandom(token.data(), token.size(), 0);
    // A short or failed getrandom falls through to the device, which fills the token again from
    // its first byte.
    if (n == static_cast<ssize_t>(token.size()) || readUrandom(&token)) {
        return token;
    }
    throw HostError(std::string("cannot make a token for a check's result: ") +
                    std::strerror(errno));
}

std::string encodeResult(const RunToken& token, Verdict verdict, const std::string& reason) {
    const std::string kept = reason.substr(0, kMaxReasonSize);
    std::string record = prefixOf(token);
    // These codes are the record's own, not the enum's values. A verdict other than passed,
    // skipped or warning goes out as 1, failed.
    record += static_cast<char>(verdict == Verdict::Passed    ? 0
                                : verdict == Verdict::Skipped ? 2
                                : verdict == Verdict::Warning ? 3
                                                              : 1);
    const auto length = static_cast<uint32_t>(kept.size());
    // Lowest byte first: a length of 300, 0x12c, becomes 2c 01 00 00.
    for (int shift = 0; shift < 32; shift += 8) {
        record += static_cast<char>((length >> shift) & 0xff);
    }
    return record + kept;
}

DecodedResult decodeResult(const RunToken& token, const std::string& channel, size_t total) {
    if (total == 0) {
        return {};
    }
    const std::string prefix = prefixOf(token);
    // The search covers the whole channel, so that output ahead of the record can be reported with
    // its size and not just as a missing record.
    const size_t at = channel.find(prefix);
    if (at == std::string::npos) {
        return other(bytes(total) + " and no result record of this run: " + quoted(channel, total));
    }
    if (at > 0) {
        return other(bytes(at) + " before the result record: " + quoted(channel.substr(0, at), at));
    }
    // From here the prefix is known to start at 0, and this makes the code and the four length
    // bytes safe to index.
    if (channel.size() < kRecordHeaderSize) {
        return other("a result record cut short after " + bytes(total));
    }
    const auto code = static_cast<unsigned char>(channel[prefix.size()]);
    if (code > 3) {
        return other("a result record with verdict code " + std::to_string(code));
    }
    uint32_t length = 0;
    // Read from the last byte back, which undoes the order encodeResult() wrote: 00 00 01 2c gives
    // 300 again.
    for (int i = 3; i >= 0; --i) {
        length = (length << 8) |
                 static_cast<unsigned char>(channel[prefix.size() + 1 + static_cast<size_t>(i)]);
    }
    if (length > kMaxReasonSize) {
        return other("a result record that claims a reason of " + bytes(length));
    }
    // A reason of 10 bytes ends the record at 25 + 10 = 35. That is held against `total`, not
    // channel.size(), because the reader may have dropped bytes past what it keeps.
    const size_t end = kRecordHeaderSize + length;
    if (total < end) {
        return other("a result record cut short after " + bytes(total) + " of " + bytes(end));
    }
    if (total > end) {
        // substr throws when its start lies past the end, hence the min.
        const std::string after = channel.substr(std::min(end, channel.size()));
        return other(after.find(prefix) != std::string::npos
                         ? "a second result record after the first"
                         : bytes(total - end) +
                               " after the result record: " + quoted(after, total - end));
    }
    DecodedResult result;
    result.kind = DecodedResult::Kind::Record;
    // Indexed by the record's code, so the order matters: code 3 is Warning here, while the enum's
    // fourth value is Crashed.
    const Verdict verdicts[] = {Verdict::Passed, Verdict::Failed, Verdict::Skipped,
                                Verdict::Warning};
    result.verdict = verdicts[code];
    result.reason = channel.substr(kRecordHeaderSize, length);
    return result;
}
