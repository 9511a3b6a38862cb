#ifndef HOST_CHECK_RECORD_H
#define HOST_CHECK_RECORD_H

#include <array>
#include <cstddef>
#include <string>

// What a check's child sends its parent, and how the parent tells it from
// whatever else the plug-in wrote into the same pipe. The child runs the
// plug-in's code, and that code can find the pipe among its descriptors, so
// the parent believes one record only: the magic "FHCK", the 16 random bytes
// of this run's token, a verdict code (0 passed, 1 failed, 2 skipped, 3
// warning), the reason's length as 4 bytes little-endian, and the reason;
// nothing before it and nothing after it.

// Warning last, so that the verdicts a run counts keep their places in the
// reports written before there were warnings.
enum class Verdict { Passed, Failed, Skipped, Crashed, TimedOut, Warning };
constexpr size_t kVerdictCount = 6;

constexpr size_t kRunTokenSize = 16;
using RunToken = std::array<unsigned char, kRunTokenSize>;

constexpr size_t kRecordHeaderSize = 4 + kRunTokenSize + 1 + 4;
// A longer reason is cut to this; a record that claims more is not believed.
constexpr size_t kMaxReasonSize = size_t{64} * 1024;
constexpr size_t kMaxRecordSize = kRecordHeaderSize + kMaxReasonSize;

// A token from the kernel's random source, made before the child exists so
// that nothing the child does can choose it. Throws HostError without one.
RunToken makeRunToken();

// The record of `verdict` (passed, failed, skipped or warning) and `reason`.
std::string encodeResult(const RunToken& token, Verdict verdict, const std::string& reason);

struct DecodedResult {
    enum class Kind { Empty, Record, Other } kind = Kind::Empty;
    Verdict verdict = Verdict::Crashed;
    std::string reason;   // the record's, for a Record
    std::string problem;  // what the channel held instead, for Other
};

// What `channel` holds: nothing, exactly one record of `token`, or something
// else. `total` is how many bytes came down the channel, of which `channel`
// holds the first (a reader keeps no more than a record and a little).
DecodedResult decodeResult(const RunToken& token, const std::string& channel, size_t total);

#endif  // HOST_CHECK_RECORD_H
