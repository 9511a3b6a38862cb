// The checks that hold the plug-in's renders to reference pictures the
// author recorded: the pixels a filter gives, not only that it gives some.
// A reference is one picture, the test card's 640x480 render, or a folder
// that also holds the test card at sizes a filter meets on other hosts
// (a frame of 1920x1080, an odd 201x307) and the author's own pictures:
//
//   DIR/testcard-640x480.png   DIR/testcard-1920x1080.png   DIR/testcard-201x307.png
//   DIR/inputs/NAME.EXT        an input picture of the author's, and
//   DIR/NAME.png               its expected render
//
// Both texture kinds are held to the same pictures, 2D and external-image
// alike, as in the one-picture form: a filter gives the same pixels
// whichever kind its input comes in, and the 2D render is what is recorded.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "CheckHelpers.h"
#include "HostError.h"
#include "Image.h"
#include "ImageCompare.h"
#include "PictureRender.h"
#include "Renderer.h"
#include "TestCard.h"

namespace checks {

namespace {

namespace fs = std::filesystem;

struct CardSize {
    int width;
    int height;
};

// The test card's sizes in a folder: the one-picture form's, a frame's, and
// one odd in both sides. A filter that takes its texel for 640x480's samples
// the wrong neighbours at both others, where the nearest texel of the one it
// takes is never the one beside: at 201 columns a third of a texel away.
constexpr CardSize kCardSizes[] = {{640, 480}, {1920, 1080}, {201, 307}};

std::string sizeText(int width, int height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

// A picture to render and the reference its render is held to.
struct Subject {
    std::string label;      // what it is, for the report; "" in the one-picture form
    std::string input;      // a picture file, or "" for the test card
    CardSize card{0, 0};    // the test card's size, for the test card
    std::string reference;  // the expected render
};

Image inputOf(const Subject& subject) {
    return subject.input.empty() ? makeTestCard(subject.card.width, subject.card.height)
                                 : readImage(subject.input);
}

// A folder rather than a picture: one that is there, or a path that ends in
// '/' or has no extension, as a picture's file always has.
bool isFolder(const std::string& path) {
    std::error_code error;
    return !path.empty() &&
           (path.back() == '/' || fs::is_directory(path, error) || !fs::path(path).has_extension());
}

// The author's pictures in DIR/inputs, each with its render's name.
std::vector<Subject> authorSubjects(const fs::path& folder) {
    std::vector<Subject> subjects;
    std::error_code error;
    const fs::path inputs = folder / "inputs";
    if (!fs::is_directory(inputs, error)) {
        return subjects;
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(inputs, error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name[0] == '.' || !entry.is_regular_file(error)) {
            continue;
        }
        const std::string stem = entry.path().stem().string();
        if (stem.rfind("testcard-", 0) == 0) {
            fail("inputs/" + name + " would have the name of a test card's reference; rename it");
        }
        subjects.push_back(
            {"inputs/" + name, entry.path().string(), {0, 0}, (folder / (stem + ".png")).string()});
    }
    std::sort(subjects.begin(), subjects.end(),
              [](const Subject& a, const Subject& b) { return a.label < b.label; });
    for (size_t i = 1; i < subjects.size(); ++i) {
        if (subjects[i].reference == subjects[i - 1].reference) {
            fail(subjects[i - 1].label + " and " + subjects[i].label + " would both render to " +
                 subjects[i].reference + "; rename one");
        }
    }
    return subjects;
}

std::vector<Subject> subjectsOf(const std::string& path) {
    if (!isFolder(path)) {
        return {{"", "", kCardSizes[0], path}};
    }
    const fs::path folder(path);
    std::vector<Subject> subjects;
    for (const CardSize size : kCardSizes) {
        subjects.push_back(
            {"the test card at " + sizeText(size.width, size.height), "", size,
             (folder / ("testcard-" + sizeText(size.width, size.height) + ".png")).string()});
    }
    const std::vector<Subject> own = authorSubjects(folder);
    subjects.insert(subjects.end(), own.begin(), own.end());
    return subjects;
}

// Where a picture about `reference` goes: beside it, "ref-diff-2d.png" or
// "ref-render-external.png".
std::string besideReference(const std::string& reference, const char* what, TextureKind kind) {
    const size_t slash = reference.find_last_of('/');
    const size_t dot = reference.find_last_of('.');
    const std::string stem = dot != std::string::npos && (slash == std::string::npos || dot > slash)
                                 ? reference.substr(0, dot)
                                 : reference;
    return stem + "-" + what + "-" + (useTexture2D(kind) ? "2d" : "external") + ".png";
}

// The largest difference of every subject held to its reference, for the
// note of a pass.
struct Held {
    ImageDifference last;
    int largest = 0;
};

// What is wrong with `rendered` against the subject's reference, or "".
std::string holdToReference(const Subject& subject, const Image& rendered, TextureKind kind,
                            int tolerance, Held* held) {
    const std::string& path = subject.reference;
    const std::string what = "the " + std::string(kindName(kind)) + " render" +
                             (subject.label.empty() ? "" : " of " + subject.label);
    std::error_code error;
    if (!subject.label.empty() && !fs::exists(path, error)) {
        return "no reference " + path + " for " + subject.label +
               " (check pixels-2d with --record writes it)";
    }
    Image reference;
    try {
        reference = readImage(path);
    } catch (const HostError& readError) {
        return readError.what();
    }
    if (reference.width != rendered.width || reference.height != rendered.height) {
        return "the reference " + path + " is " + sizeText(reference.width, reference.height) +
               (subject.label.empty() ? ", the test card " : ", the render ") +
               sizeText(rendered.width, rendered.height);
    }
    const ImageDifference difference = compareImages(reference, rendered, tolerance);
    held->last = difference;
    held->largest = std::max(held->largest, difference.largest);
    if (difference.within()) {
        return "";
    }
    // The render itself goes beside the difference, to look at or to take as
    // the new reference.
    const std::string picture = besideReference(path, "diff", kind);
    const std::string render = besideReference(path, "render", kind);
    std::string where = "difference picture " + picture + ", render " + render;
    try {
        writeImage(picture, differencePicture(reference, rendered, tolerance));
        writeImage(render, rendered);
    } catch (const HostError& writeError) {
        where = std::string("no difference picture: ") + writeError.what();
    }
    return what + " differs from " + path + ": " + describeDifference(difference, tolerance) +
           "; " + where;
}

std::string cardSizesText() {
    std::string text;
    for (const CardSize size : kCardSizes) {
        text += (text.empty() ? "" : ", ") + sizeText(size.width, size.height);
    }
    return text;
}

std::string ownPicturesText(size_t subjects) {
    const size_t own = subjects - std::size(kCardSizes);
    return std::to_string(own) + (own == 1 ? " picture" : " pictures") + " of inputs/";
}

// The note of a pass: what was recorded, or how close the renders came.
std::string passNote(const std::string& path, const std::vector<Subject>& subjects,
                     TextureKind kind, bool recorded, const Held& held, int tolerance) {
    const bool folder = !subjects.front().label.empty();
    if (recorded) {
        return folder ? "wrote the " + std::string(kindName(kind)) +
                            " renders of the test card at " + cardSizesText() + " and of " +
                            ownPicturesText(subjects.size()) + " into " + path
                      : "wrote the test card's 2D render to " + path;
    }
    if (!folder) {
        return describeDifference(held.last, tolerance);
    }
    return "the test card at " + cardSizesText() + " and " + ownPicturesText(subjects.size()) +
           " match " + path + " within " + std::to_string(tolerance) + " step" +
           (tolerance == 1 ? "" : "s") + "; largest difference " + std::to_string(held.largest);
}

std::string checkPixels(CheckContext& context, TextureKind kind) {
    const CheckOptions& options = context.options();
    if (options.reference.empty() && options.record.empty()) {
        throw CheckSkip{"no reference picture: give --reference IMAGE (--record IMAGE writes one)"};
    }
    FilterPluginTable* table = context.newTable();
    skipWithoutExternalImages(kind);
    // Recording writes the 2D renders; the external-image ones are then
    // held to them.
    const bool recording = !options.record.empty() && useTexture2D(kind);
    const std::string& path = options.record.empty() ? options.reference : options.record;
    std::error_code error;
    if (isFolder(path) && !recording && !fs::is_directory(path, error)) {
        fail("no reference folder " + path + " (--record " + path + " makes one)");
    }
    if (isFolder(path) && recording && !fs::create_directories(path, error) && error) {
        fail("cannot make the reference folder " + path + ": " + error.message());
    }
    const std::vector<Subject> subjects = subjectsOf(path);
    std::unique_ptr<FrameRenderer> renderer;
    try {
        renderer = std::make_unique<FrameRenderer>(context.session(), table, kind);
    } catch (const HostError& renderError) {
        fail(std::string("rendering the test card failed: ") + renderError.what());
    }
    std::vector<std::string> problems;
    Held held;
    for (const Subject& subject : subjects) {
        const std::string what = subject.label.empty() ? "the test card" : subject.label;
        try {
            const Image rendered = renderPicture(*renderer, inputOf(subject));
            if (recording) {
                writeImage(subject.reference, rendered);
                continue;
            }
            const std::string problem =
                holdToReference(subject, rendered, kind, options.tolerance, &held);
            if (!problem.empty()) {
                problems.push_back(problem);
            }
        } catch (const HostError& renderError) {
            problems.push_back((recording ? "recording " : "rendering ") + what +
                               " failed: " + renderError.what());
        }
    }
    if (!problems.empty()) {
        fail(joined(problems));
    }
    return passNote(path, subjects, kind, recording, held, options.tolerance);
}

}  // namespace

std::string checkPixels2D(CheckContext& context) {
    return checkPixels(context, TextureKind::Texture2D);
}
std::string checkPixelsExternal(CheckContext& context) {
    return checkPixels(context, TextureKind::External);
}

}  // namespace checks
