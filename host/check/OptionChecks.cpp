// The checks of the options a user gives with --option: that they change
// the pixels at all, and that they stay with the table they were given to.
// A plug-in sees its options through setIntOption and setStrOption after
// Create; one that keeps them in the library rather than in the table, or
// loses them at load, passes every check that has one table and no option.
#include <memory>
#include <string>
#include <vector>

#include "CheckHelpers.h"
#include "HostError.h"
#include "PluginLibrary.h"
#include "PluginOptions.h"
#include "Renderer.h"

namespace checks {

namespace {

// The options as the user wrote them: "strength=0, tone=warm".
std::string optionsText(const std::vector<PluginOption>& options) {
    std::string text;
    for (const PluginOption& option : options) {
        text += (text.empty() ? "" : ", ") + option.name + "=" + option.value;
    }
    return text;
}

const std::vector<PluginOption>& givenOptions(CheckContext& context) {
    const std::vector<PluginOption>& options = context.options().pluginOptions;
    if (options.empty()) {
        throw CheckSkip{"no --option given: give one the plug-in takes (--option NAME=VALUE)"};
    }
    return options;
}

// A table of the check's own, given `options` (none, or the user's): the
// context's tables all get the user's, and these checks need one without.
std::unique_ptr<PluginInstance> tableWith(CheckContext& context,
                                          const std::vector<PluginOption>& options) {
    const PluginLibrary& library = context.library();
    context.session();
    std::unique_ptr<PluginInstance> instance;
    try {
        instance = std::make_unique<PluginInstance>(library, PluginInstance::Validation::Full);
    } catch (const HostError&) {
        throw CheckSkip{"Create gives no table that can be used (see check 'create')"};
    }
    if (!options.empty()) {
        const std::string refused =
            applyPluginOptions(instance->table(), options, context.options().plugin);
        if (!refused.empty()) {
            fail(refused);
        }
    }
    return instance;
}

// The test card through a table of its own, made, drawn once and destroyed.
std::vector<uint8_t> cardAlone(CheckContext& context, const std::vector<PluginOption>& options) {
    const std::unique_ptr<PluginInstance> instance = tableWith(context, options);
    FrameRenderer renderer = makeRenderer(context, instance->table());
    return renderCard(renderer);
}

}  // namespace

std::string checkOptionChanges(CheckContext& context) {
    const std::vector<PluginOption>& options = givenOptions(context);
    // Without first: a library that keeps an option in a global has then
    // seen none, and the render without is the plug-in's own default.
    const std::vector<uint8_t> without = cardAlone(context, {});
    const std::vector<uint8_t> with = cardAlone(context, options);
    const int largest = largestDifference(without, with);
    const std::string given = optionsText(options);
    if (largest == 0) {
        fail(std::string(options.size() == 1 ? "option " : "options ") + given +
             " changed nothing: the test card renders the same with " +
             (options.size() == 1 ? "it" : "them") +
             " as without (does the table keep what setIntOption or setStrOption was given, "
             "through load, and hand it to the shader at draw? Or is it the plug-in's default?)");
    }
    return "with " + given + " the test card differs from without by up to " +
           std::to_string(largest) + " steps";
}

std::string checkOptionTables(CheckContext& context) {
    const std::vector<PluginOption>& options = givenOptions(context);
    // Each alone first, the one without options before any table has been
    // given one: what a library-wide option would change is not yet changed.
    const std::vector<uint8_t> aloneB = cardAlone(context, {});
    const std::vector<uint8_t> aloneA = cardAlone(context, options);
    // Then both at once in one context, as a host with two pipelines has
    // them, their frames taking turns.
    const std::unique_ptr<PluginInstance> a = tableWith(context, options);
    const std::unique_ptr<PluginInstance> b = tableWith(context, {});
    FrameRenderer rendererA = makeRenderer(context, a->table());
    FrameRenderer rendererB = makeRenderer(context, b->table());
    const std::string given = optionsText(options);
    std::vector<std::string> problems;
    for (int frame = 1; frame <= 4; ++frame) {
        const bool isA = frame % 2 == 1;
        const std::vector<uint8_t> render = renderCard(isA ? rendererA : rendererB);
        const int d = largestDifference(render, isA ? aloneA : aloneB);
        if (d != 0) {
            problems.push_back("frame " + std::to_string(frame) + ", of table " +
                               (isA ? "A (" + given + ")" : std::string("B (no options)")) +
                               ", differs from that table's render alone by " + std::to_string(d) +
                               " steps");
        }
    }
    if (!problems.empty()) {
        fail(joined(problems) +
             ": the two tables share what one was given (an option kept in the library rather "
             "than in the table?)");
    }
    const int apart = largestDifference(aloneA, aloneB);
    if (apart == 0) {
        return "tables A (" + given + ") and B (no options) render alike, so taking turns " +
               "shows nothing (see check 'option-changes')";
    }
    return "table A (" + given + ") and table B (no options), frames A, B, A, B, each as alone, " +
           std::to_string(apart) + " steps apart";
}

}  // namespace checks
