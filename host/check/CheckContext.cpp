// What a check needs, made when first asked for (Conformance.h).
#include <memory>
#include <string>

#include "Conformance.h"
#include "HostError.h"

const PluginLibrary& CheckContext::library() {
    if (!library_) {
        try {
            library_ = std::make_unique<PluginLibrary>(options_.plugin);
        } catch (const HostError&) {
            throw CheckSkip{"the plug-in does not load (see check 'loads')"};
        }
    }
    return *library_;
}

EglSession& CheckContext::session() {
    if (!session_) {
        try {
            session_ = std::make_unique<EglSession>();
        } catch (const HostError& error) {
            throw CheckSkip{std::string("no GL context: ") + error.what()};
        }
    }
    return *session_;
}

FilterPluginTable* CheckContext::newTable() {
    // Kept before it is looked at: an unusable table too is destroyed with
    // the context.
    instances_.push_back(createInstance());
    FilterPluginTable* table = instances_.back()->table();
    prepare(table);
    return table;
}

std::unique_ptr<PluginInstance> CheckContext::newInstance() {
    std::unique_ptr<PluginInstance> instance = createInstance();
    prepare(instance->table());
    return instance;
}

std::unique_ptr<PluginInstance> CheckContext::createInstance() {
    const PluginLibrary& plugin = library();
    session();
    try {
        return std::make_unique<PluginInstance>(plugin, PluginInstance::Validation::None);
    } catch (const HostError&) {
        throw CheckSkip{"Create returned no table (see check 'create')"};
    }
}

void CheckContext::prepare(FilterPluginTable* table) {
    // A table with an entry missing is check 'create''s to report: no other
    // check calls into it, and so none calls a null entry.
    bool whole = table->marker == 1 && table->filter != nullptr;
    for (const TableEntry& entry : tableEntries(*table)) {
        whole = whole && entry.entry != nullptr;
    }
    if (!whole) {
        throw CheckSkip{"Create's table cannot be used (see check 'create')"};
    }
    // The answers were heard before the checks began; a table without its
    // option entries is for check 'create' to report, not to call.
    if (!options_.pluginOptions.empty() && table->setIntOption != nullptr &&
        table->setStrOption != nullptr) {
        applyPluginOptions(table, options_.pluginOptions, options_.plugin);
    }
}
