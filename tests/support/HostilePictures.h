#ifndef TESTS_SUPPORT_HOSTILE_PICTURES_H
#define TESTS_SUPPORT_HOSTILE_PICTURES_H

// PNG and JPEG files built by hand to cost a reader what their headers
// declare, and good files near the same limits, for HostileFileTest.cpp and
// PictureLimitsTest.cpp; with the reasons the host gives when it refuses
// them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Image.h"

// --- PNG ---------------------------------------------------------------------

// A chunk of `type` with `data`, whose length field says `declared`.
void appendPngChunk(std::vector<uint8_t>* png, const char* type, const std::vector<uint8_t>& data,
                    uint32_t declared);

// A PNG signature and a 16x16 RGB header, then a chunk of `type` whose
// length says 2 GB and whose data is three bytes: a file of 44 bytes.
std::vector<uint8_t> pngWithHugeChunk(const char* type);

// A well-formed profile of `size` bytes: the minimal one with room after it,
// and its header's length to match. The room is zeros, or with `noisy`
// bytes that zlib cannot make smaller.
std::vector<uint8_t> iccProfileOf(size_t size, bool noisy = false);

// An 8x8 RGB PNG with that profile in its iCCP chunk; zlib makes the
// padding a few KB, unless it is noisy.
std::vector<uint8_t> pngWithProfile(size_t size, bool noisy = false);

std::vector<uint8_t> smallPng(int side);

// --- JPEG --------------------------------------------------------------------

// A grey progressive JPEG of `side` x `side` mid-grey pixels, built by
// hand: one DC scan, then `acScans` scans of the AC band that are as small
// as a scan can be, one end-of-band run over every block (a few bytes for
// a picture of any size), each of them one more pass over every block.
// With `empty` the AC scans hold no data at all.
std::vector<uint8_t> progressiveJpeg(int side, int acScans, bool empty);

inline const std::vector<std::vector<uint8_t>> kColours = {{200, 100, 50}, {50, 100, 200}};

std::vector<uint8_t> smallJpeg(const std::vector<uint8_t>& profile = {});

// A baseline JPEG cut within its scan and given an end-of-image marker:
// whole to look at, its last rows never sent.
std::vector<uint8_t> cutJpegMadeToLookWhole();

// `jpeg` with comment markers of 64 KB each after its SOI, `bytes` in all.
std::vector<uint8_t> withComments(const std::vector<uint8_t>& jpeg, size_t bytes);

std::vector<uint8_t> profileOf(size_t size);

std::vector<uint8_t> withJunk(std::vector<uint8_t> bytes, size_t junk);

// --- What the host says ------------------------------------------------------

std::string limitText(uint64_t width, uint64_t height);

inline const std::string kPng16Limit = limitText(16, 16);
inline const std::string kJpegLimit = limitText(64, 32);
inline const std::string kScanLimit = "more than " + std::to_string(kMaxJpegScans) + " scans";

#endif  // TESTS_SUPPORT_HOSTILE_PICTURES_H
