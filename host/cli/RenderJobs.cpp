#include "RenderJobs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <system_error>

#include "Command.h"
#include "FileOutput.h"
#include "HostError.h"
#include "PictureFormat.h"

namespace {

namespace fs = std::filesystem;

// The extension a written file of `format` gets.
const std::string& extensionOf(ImageFormat format) {
    return pictureFormat(format).extensions().front();
}

// An option of the command line that applies only to the formats with an
// ability: --quality to those of a quality.
struct FormatOption {
    bool RenderRequest::*given;
    const char* flag;
    bool FormatAbilities::*ability;
};

constexpr FormatOption kFormatOptions[] = {
    {&RenderRequest::qualityGiven, "--quality", &FormatAbilities::quality},
    {&RenderRequest::compressionGiven, "--compression", &FormatAbilities::compression},
    {&RenderRequest::losslessGiven, "--lossless", &FormatAbilities::lossless},
};

bool writes(const Job& job, const FormatOption& option) {
    return pictureFormat(job.format).abilities().*option.ability;
}

// "JPEG and WebP": the formats written that the option applies to.
std::string formatsFor(const FormatOption& option) {
    std::vector<std::string> labels;
    for (const PictureFormat* format : pictureFormats()) {
        if (format->abilities().writes && format->abilities().*option.ability) {
            labels.insert(labels.end(), format->labels().begin(), format->labels().end());
        }
    }
    return inWords(labels, " and ");
}

bool isFolder(const std::string& path) {
    struct stat status {};
    return path != "-" && stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool exists(const std::string& path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0;
}

// A name the host takes for a picture when it walks a folder: the
// extension, in any case, of a format it reads, not hidden (its own
// temporary files are).
bool isPictureName(const std::string& name) {
    return !name.empty() && name[0] != '.' && hasPictureExtension(name);
}

// The output for `input` in `folder`: the same name, with the extension of
// the format asked for, or the input's own when it is one the host writes.
Job jobInFolder(const std::string& input, const std::string& folder, const std::string& format) {
    const std::string name = fs::path(input).filename().string();
    const size_t dot = name.find_last_of('.');
    const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    std::string extension = dot == std::string::npos || dot == 0 ? "" : name.substr(dot + 1);
    ImageFormat imageFormat = kDefaultOutputFormat;
    if (!format.empty()) {
        imageFormat = formatFor("", format);
        extension = extensionOf(imageFormat);
    } else {
        try {
            imageFormat = outputFormatFor(name);
        } catch (const HostError&) {
            extension = extensionOf(imageFormat);
        }
    }
    return {input, folder + "/" + stem + "." + extension, imageFormat};
}

void makeFolder(const std::string& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error || !isFolder(folder)) {
        throw HostError("cannot make folder " + folder + ": " +
                        (error ? error.message() : std::strerror(ENOTDIR)));
    }
}

// The pictures in `folder`, in name order, each with the folder its output
// goes to; with `recursive`, those of its folders too, their tree kept
// under `outDir`. Hidden entries are passed over; what else is not taken
// is counted in `leftAlone`.
void walkFolder(const std::string& folder, const std::string& outDir, const RenderRequest& request,
                std::vector<Job>* jobs, LeftAlone* leftAlone) {
    std::vector<fs::directory_entry> entries;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        entries.push_back(*it);
    }
    if (error) {
        throw HostError("cannot read folder " + folder + ": " + error.message());
    }
    std::sort(entries.begin(), entries.end());
    for (const fs::directory_entry& entry : entries) {
        const std::string name = entry.path().filename().string();
        const std::string path = (fs::path(folder) / name).string();
        if (name.empty() || name[0] == '.') {
            continue;
        }
        if (entry.is_directory(error) && !entry.is_symlink()) {
            // The batch's own output folder inside its input is not input:
            // a second run would take the first one's outputs for pictures.
            std::error_code differs;
            if (fs::equivalent(path, request.outDir, differs)) {
                continue;
            }
            if (!request.recursive) {
                ++leftAlone->folders;
                continue;
            }
            walkFolder(path, (fs::path(outDir) / name).string(), request, jobs, leftAlone);
        } else if (!entry.is_regular_file(error)) {
            ++leftAlone->special;
        } else if (isPictureName(name)) {
            jobs->push_back(jobInFolder(path, outDir, request.format));
        } else {
            ++leftAlone->notPictures;
        }
    }
}

RenderPlan planOne(const RenderRequest& request) {
    if (request.files.size() != 2) {
        throw UsageError{"render takes PLUGIN IN OUT, or PLUGIN IN... --out-dir DIR"};
    }
    const std::string& in = request.files[0];
    const std::string& out = request.files[1];
    if (request.jobsGiven) {
        throw UsageError{"render: --jobs applies to --out-dir, where pictures render side by side"};
    }
    if (request.recursive) {
        throw UsageError{"render: --recursive applies to folders given with --out-dir"};
    }
    if (isFolder(in)) {
        throw UsageError{"render: " + in +
                         " is a folder; --out-dir DIR renders the pictures in it"};
    }
    if (isFolder(out)) {
        throw UsageError{"render: " + out + " is a folder; --out-dir " + out +
                         " renders into it under the pictures' own names"};
    }
    const Job job{in, out, formatFor(out, request.format)};
    if (!request.format.empty() && !isStandardOutput(out)) {
        try {
            if (outputFormatFor(out) != job.format) {
                throw UsageError{"render: --format " + request.format + " disagrees with " + out +
                                 ", whose name asks for another format"};
            }
        } catch (const HostError&) {
            // A name of no known format takes the one asked for.
        }
    }
    for (const FormatOption& option : kFormatOptions) {
        if (request.*option.given && !writes(job, option)) {
            throw UsageError{std::string("render: ") + option.flag + " applies to " +
                             formatsFor(option) + ", and this writes " + extensionOf(job.format) +
                             " to " + out};
        }
    }
    if (isStandardOutput(out) && isatty(STDOUT_FILENO) != 0 && !request.force) {
        throw UsageError{
            "render: will not write a picture to a terminal (redirect standard output, or add "
            "--force)"};
    }
    RenderPlan plan;
    if (request.noClobber && out != "-" && exists(out)) {
        plan.skipped = 1;
        return plan;
    }
    checkWritable(job.output);
    checkOutputsApart({job.input}, {job.output}, request.overwriteInput);
    plan.jobs.push_back(job);
    return plan;
}

RenderPlan planMany(const RenderRequest& request) {
    RenderPlan plan;
    plan.batch = true;
    std::vector<Job> jobs;
    for (const std::string& input : request.files) {
        if (input == "-") {
            throw UsageError{"render: '-' cannot go with --out-dir"};
        }
        if (isFolder(input)) {
            walkFolder(input, request.outDir, request, &jobs, &plan.leftAlone);
        } else {
            jobs.push_back(jobInFolder(input, request.outDir, request.format));
        }
    }
    std::map<std::string, std::string> inputOf;
    for (const Job& job : jobs) {
        const auto [other, added] = inputOf.emplace(job.output, job.input);
        if (!added) {
            throw UsageError{"render: " + other->second + " and " + job.input +
                             " would both write " + job.output};
        }
    }
    for (const FormatOption& option : kFormatOptions) {
        if (request.*option.given && std::none_of(jobs.begin(), jobs.end(), [&](const Job& job) {
                return writes(job, option);
            })) {
            throw UsageError{std::string("render: ") + option.flag + " applies to " +
                             formatsFor(option) + ", and no output here is one"};
        }
    }
    // Made once the command line is known to make sense.
    makeFolder(request.outDir);
    // An output may not be any input of the batch, skipped or not.
    std::vector<std::string> inputs;
    inputs.reserve(jobs.size());
    for (const Job& job : jobs) {
        inputs.push_back(job.input);
    }
    std::vector<std::string> outputs;
    for (Job& job : jobs) {
        if (request.noClobber && exists(job.output)) {
            ++plan.skipped;
            continue;
        }
        outputs.push_back(job.output);
        plan.jobs.push_back(std::move(job));
    }
    checkOutputsApart(inputs, outputs, request.overwriteInput);
    // Only then the folders of the tree, so that a batch refused leaves none.
    for (const Job& job : plan.jobs) {
        makeFolder(fs::path(job.output).parent_path().string());
        checkWritable(job.output);
    }
    return plan;
}

}  // namespace

RenderPlan planRender(const RenderRequest& request) {
    if (request.outDir.empty()) {
        return planOne(request);
    }
    return planMany(request);
}

std::string counted(size_t count, const char* noun) {
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// ", 3 files that are not pictures left alone": what the folders held
// besides their pictures, by kind; nothing when they held nothing else.
std::string leftAloneWords(const LeftAlone& left) {
    std::string words;
    if (left.folders > 0) {
        words += ", " + counted(left.folders, "folder") + " not entered (--recursive)";
    }
    if (left.notPictures == 1) {
        words += ", 1 file that is not a picture left alone";
    } else if (left.notPictures > 1) {
        words +=
            ", " + std::to_string(left.notPictures) + " files that are not pictures left alone";
    }
    if (left.special == 1) {
        words += ", 1 link or special file left alone";
    } else if (left.special > 1) {
        words += ", " + std::to_string(left.special) + " links and special files left alone";
    }
    return words;
}

std::string progressBar(size_t done, size_t total) {
    constexpr size_t kWidth = 20;
    const size_t filled = total == 0 ? kWidth : done * kWidth / total;
    return "[" + std::string(filled, '#') + std::string(kWidth - filled, ' ') + "] " +
           std::to_string(done) + "/" + std::to_string(total);
}
