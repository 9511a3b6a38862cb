// The table of one filter class: Sepia in libsepia.so, or the class that
// FILTER_PLUGIN_CLASS names, declared in FILTER_PLUGIN_HEADER, in a filter
// library of its own. Besides deriving from IFilterPlugin (Destroy deletes it
// through the base), the class gives the table what the base does not:
//   const char* getFilterVendor();                        the vendor entry
//   int32_t binaryFormat;                                 getBinaryFormat's answer
//   int32_t releaseGL(uint32_t** names, int32_t* count);  the release entry
#if defined(FILTER_PLUGIN_CLASS) != defined(FILTER_PLUGIN_HEADER)
#error "define both FILTER_PLUGIN_CLASS and FILTER_PLUGIN_HEADER, or neither for Sepia"
#endif
#ifndef FILTER_PLUGIN_HEADER
#define FILTER_PLUGIN_HEADER "Sepia.h"
#endif

// The class first: the table's header takes a named class as declared.
#include FILTER_PLUGIN_HEADER

#include "FilterPluginTable.h"

#include <cstdlib>
#include <new>

// The entries have internal linkage: hosts reach them only through the table.
namespace {

bool hasFilter(const FilterPluginTable* table) {
    return table != nullptr && table->filter != nullptr;
}

const char* getVendor(FilterPluginTable* table) {
    return hasFilter(table) ? table->filter->getFilterVendor() : nullptr;
}

const char* getName(FilterPluginTable* table) {
    return hasFilter(table) ? table->filter->getFilterName() : nullptr;
}

int32_t isValid(FilterPluginTable* table) { return hasFilter(table) ? 1 : 0; }

bool usePrimaryProgram(FilterPluginTable* table) {
    return hasFilter(table) ? table->filter->getUsePrimaryProgram() : true;
}

// A null record is refused rather than dereferenced in the host's process.
int32_t setUniforms(FilterPluginTable* table, EglProgramInfo* info) {
    if (!hasFilter(table) || info == nullptr) {
        return FILTER_INVALID_HANDLE;
    }
    return table->filter->setExtUniformsGeneric(*info);
}

int32_t load(FilterPluginTable* table, bool useTexture2D) {
    return hasFilter(table) ? table->filter->loadGL(useTexture2D) : FILTER_INVALID_HANDLE;
}

int32_t draw(FilterPluginTable* table, int32_t arg1, int32_t arg2, bool flag) {
    return hasFilter(table) ? table->filter->drawGL(arg1, arg2, flag) : FILTER_INVALID_HANDLE;
}

int32_t getFixedCode(FilterPluginTable* table) {
    return hasFilter(table) ? 2 : FILTER_INVALID_HANDLE;
}

int32_t getBinaryFormat(FilterPluginTable* table) {
    return hasFilter(table) ? table->filter->binaryFormat : FILTER_INVALID_HANDLE;
}

int32_t setIntOption(FilterPluginTable* table, const char* name, int32_t value) {
    return hasFilter(table) ? table->filter->setIntExtOption(name, value) : FILTER_INVALID_HANDLE;
}

int32_t setStrOption(FilterPluginTable* table, const char* name, const char* value) {
    return hasFilter(table) ? table->filter->setStrExtOption(name, value) : FILTER_INVALID_HANDLE;
}

// Null out-parameters are refused rather than written through.
int32_t release(FilterPluginTable* table, uint32_t** names, int32_t* count) {
    if (!hasFilter(table) || names == nullptr || count == nullptr) {
        return FILTER_INVALID_HANDLE;
    }
    return table->filter->releaseGL(names, count);
}

}  // namespace

// Create and Destroy are C entry points: an exception must not unwind into
// the host, so allocation failures come back as a null table.
extern "C" FilterPluginTable* Create() {
    auto* table = static_cast<FilterPluginTable*>(calloc(1, sizeof(FilterPluginTable)));
    if (table == nullptr) {
        return nullptr;
    }
    table->marker = 1;
    try {
        table->filter = new FILTER_PLUGIN_CLASS();
    } catch (...) {
        free(table);
        return nullptr;
    }
    table->getVendor = getVendor;
    table->getName = getName;
    table->isValid = isValid;
    table->usePrimaryProgram = usePrimaryProgram;
    table->setUniforms = setUniforms;
    table->load = load;
    table->draw = draw;
    table->getFixedCode = getFixedCode;
    table->getBinaryFormat = getBinaryFormat;
    table->setIntOption = setIntOption;
    table->setStrOption = setStrOption;
    table->release = release;
    return table;
}

extern "C" void Destroy(FilterPluginTable* table) {
    if (table == nullptr) {
        return;
    }
    // Through the base class's virtual deleting destructor, as the ABI
    // promises, so a derived destructor always runs first.
    delete static_cast<IFilterPlugin*>(table->filter);
    free(table);
}
