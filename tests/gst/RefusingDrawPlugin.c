/*
 * The spy plug-in (tests/fixtures/SpyPlugin.c), whose draw answers
 * FILTER_NOT_SUPPORTED from the second frame on: a plug-in that fails in the
 * middle of a stream, after a first frame went through.
 */
#define Create spyCreate
#include "SpyPlugin.c"
#undef Create

static int32_t refusingDraw(FilterPluginTable* table, int32_t width, int32_t height, bool flag) {
    static int frames;
    if (++frames >= 2) {
        return FILTER_NOT_SUPPORTED;
    }
    return draw(table, width, height, flag);
}

FILTER_TABLE_EXPORT FilterPluginTable* Create(void) {
    FilterPluginTable* table = spyCreate();
    if (table != NULL) {
        table->draw = refusingDraw;
    }
    return table;
}
