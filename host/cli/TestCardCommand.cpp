// filter-host testcard: a picture to try a filter on.
#include <cstdio>
#include <memory>
#include <string>

#include "Command.h"
#include "FileOutput.h"
#include "Image.h"
#include "PictureFormat.h"
#include "TestCard.h"

// Adds the testcard subcommand, whose work happens in a callback CLI11 runs while it parses. By
// then this function has returned, so the shared Options, which the callback also holds, keeps the
// strings the parser fills alive. The format is settled and the output checked before the picture
// is made.
void addTestCardCommand(CLI::App& app, int& exitCode) {
    CLI::App* testcard = app.add_subcommand("testcard", "write a test picture");
    testcard->footer(
        "Writes a 640x480 test picture to OUT: colour bars, a grey ramp, a colour ramp and an "
        "alpha ramp. " +
        inWords(writtenFormatLabels()) +
        " by OUT's extension or --format; '-' writes to stdout, PNG unless --format says "
        "otherwise.");
    struct Options {
        std::string output;
        std::string format;
    };
    auto options = std::make_shared<Options>();
    testcard->add_option("OUT", options->output, "the picture to write")->required();
    testcard
        ->add_option("--format", options->format,
                     writtenFormatNamesInWords() + ", whatever OUT's extension")
        ->check(CLI::IsMember(writtenFormatNames()));
    testcard->callback([options, &exitCode] {
        const ImageFormat format = formatFor(options->output, options->format);
        checkWritable(options->output);
        writeImage(options->output, makeTestCard(), format);
        // With '-' the picture itself goes to stdout, and this line would end up among its bytes.
        if (options->output != "-") {
            std::printf("%s: 640x480 test card\n", options->output.c_str());
        }
        exitCode = 0;
    });
}
