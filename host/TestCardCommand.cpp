// filter-host testcard: a picture to try a filter on.
#include <cstdio>

#include "Command.h"
#include "Image.h"
#include "TestCard.h"

namespace {

const char* const kUsage =
    "usage: filter-host testcard OUT\n"
    "\n"
    "Writes a 640x480 test image to OUT (PNG or JPEG by extension): colour bars,\n"
    "a grey ramp, a colour ramp and an alpha ramp.\n";

int runTestCard(const std::vector<std::string>& args) {
    // The arguments exclude the subcommand's name, so exactly one is left: the output path.
    if (args.size() != 1) {
        throw UsageError{"testcard takes one argument, the output file"};
    }
    writeImage(args[0], makeTestCard());
    // The size here and in the usage text is typed in, not taken from the image, so both must
    // change together with makeTestCard.
    std::printf("%s: 640x480 test card\n", args[0].c_str());
    return 0;
}

}  // namespace

const Command kTestCardCommand = {"testcard", kUsage, runTestCard};
