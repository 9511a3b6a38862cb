// Colour profiles through filter-host render as a user runs it: a
// well-formed one travels byte for byte, in pieces or whole, and a damaged
// one, or one no output could carry, is dropped with one warning before the
// render and the picture is written without it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "FilterHostTest.h"
#include "Image.h"
#include "MetadataFixture.h"
#include "PictureFiles.h"

namespace {

using Bytes = std::vector<uint8_t>;

void put32(Bytes* bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        (*bytes)[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (24 - 8 * i));
    }
}

Bytes noise(size_t size) {
    Bytes bytes(size);
    uint32_t state = 99;
    for (uint8_t& byte : bytes) {
        state = state * 1103515245U + 12345U;
        byte = static_cast<uint8_t>(state >> 16);
    }
    return bytes;
}

struct Damage {
    const char* name;
    Bytes (*make)();
};

void PrintTo(const Damage& d, std::ostream* out) { *out << d.name; }

const Damage kDamages[] = {
    {"RandomBytes", [] { return noise(3144); }},
    {"Zeros", [] { return Bytes(3144, 0); }},
    {"Truncated",
     [] {
         Bytes profile = minimalIccProfile();
         profile.resize(200);  // its header still gives the whole size
         return profile;
     }},
    {"SizeFieldDisagrees",
     [] {
         Bytes profile = minimalIccProfile();
         put32(&profile, 0, 3144);
         return profile;
     }},
    {"NotAcsp",
     [] {
         Bytes profile = minimalIccProfile();
         std::memcpy(&profile[36], "acsq", 4);
         return profile;
     }},
    {"TagOutsideTheProfile",
     [] {
         Bytes profile = minimalIccProfile();
         put32(&profile, 148, 100000);  // the private tag's offset
         return profile;
     }},
    {"GreyProfileForColour",
     [] {
         Bytes profile = minimalIccProfile();
         std::memcpy(&profile[16], "GRAY", 4);
         return profile;
     }},
    {"AbstractClass",
     [] {
         Bytes profile = minimalIccProfile();
         std::memcpy(&profile[12], "abst", 4);
         return profile;
     }},
};

class DamagedProfiles : public MetadataTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedProfiles, AreDroppedWithOneWarningAndThePictureIsWritten) {
    const Bytes damaged = GetParam().make();
    for (const char* in : {"jpg", "png"}) {
        for (const char* out : {"png", "jpg"}) {
            SCOPED_TRACE(std::string(in) + " to " + out);
            const std::string input = std::string("damaged.") + in;
            const std::string output = std::string("out.") + out;
            writeBytes(path(input), photo(in, {}, damaged));

            const std::vector<std::string> lines = render(input, output);

            ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
            const std::string warning =
                "filter-host: warning: " + path(input) + ": its colour profile is dropped: ";
            EXPECT_EQ(lines[0].rfind(warning, 0), 0u) << lines[0];
            ASSERT_TRUE(std::filesystem::exists(path(output)));
            EXPECT_TRUE(profileIn(path(output)).empty());
            std::filesystem::remove(path(output));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Profiles, DamagedProfiles, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.name); });

// A JPEG's profile comes in pieces of 64 KB; pieces that do not fit
// together lose the profile, not the picture.
TEST_F(MetadataTest, AJpegProfileInPiecesThatDoNotFitIsDroppedWithOneWarning) {
    Bytes piece = ascii("ICC_PROFILE");
    piece.insert(piece.end(), {2, 3});  // the second of three, and no other
    const Bytes profile = minimalIccProfile();
    piece.insert(piece.end(), profile.begin(), profile.end());
    writeBytes(path("pieces.jpg"),
               withMarker(makeJpeg(JpegKind::Rgb, kBlocks, 2, 8, 0), 0xe2, piece));

    const std::vector<std::string> lines = render("pieces.jpg", "out.png");

    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "filter-host: warning: " + path("pieces.jpg") +
                            ": its colour profile is dropped: its pieces (APP2 markers) do not "
                            "fit together");
    EXPECT_TRUE(pngIccProfile(readBytes(path("out.png"))).empty());
}

TEST_F(MetadataTest, AWellFormedProfileTravelsByteForByte) {
    // Larger than one JPEG marker holds, so that it goes in pieces.
    Bytes profile = minimalIccProfile();
    const size_t used = profile.size();
    profile.resize(200000);
    const Bytes padding = noise(profile.size() - used);
    std::copy(padding.begin(), padding.end(), profile.begin() + static_cast<long>(used));
    put32(&profile, 0, static_cast<uint32_t>(profile.size()));
    for (const char* in : {"jpg", "png"}) {
        for (const char* out : {"png", "jpg"}) {
            SCOPED_TRACE(std::string(in) + " to " + out);
            const std::string input = std::string("profile.") + in;
            const std::string output = std::string("out.") + out;
            writeBytes(path(input), photo(in, {}, profile));
            EXPECT_TRUE(render(input, output).empty());
            EXPECT_EQ(profileIn(path(output)), profile);
        }
    }
}

// Hewlett-Packard's "sRGB IEC61966-2.1" (3144 bytes), which most photos
// carry and which libpng knows as an incorrect sRGB profile and refuses to
// write, as it comes in a real photo: a KDE wallpaper's preview, which the
// install script installs.
constexpr char kPhotoWithTheHpProfile[] = "/usr/share/wallpapers/Kite/contents/screenshot.jpg";

TEST_F(MetadataTest, TheMostCommonProfileOfAllIsCarried) {
    ASSERT_TRUE(std::filesystem::exists(kPhotoWithTheHpProfile))
        << kPhotoWithTheHpProfile << " is missing: scripts/install-deps.sh installs it "
        << "(plasma-workspace-wallpapers)";
    std::filesystem::copy_file(kPhotoWithTheHpProfile, path("photo.jpg"));
    const Bytes profile = decodeImage(readEncodedImage(path("photo.jpg"))).iccProfile;
    ASSERT_EQ(profile.size(), 3144U);
    ASSERT_EQ(std::string(profile.begin() + 4, profile.begin() + 8), "Lino") << "HP's CMM";
    for (const char* out : {"out.png", "out.jpg"}) {
        SCOPED_TRACE(out);
        EXPECT_TRUE(render("photo.jpg", out).empty()) << "no warning, no error";
        EXPECT_EQ(profileIn(path(out)), profile);
    }
}

}  // namespace
