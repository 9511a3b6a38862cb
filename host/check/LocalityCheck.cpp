// Whether the plug-in is pixel-local: a finding, not a fault. `filter-host
// render` draws a large picture in strips only for a plug-in the same probe
// finds so, and a filter author should know which way it went and why.
#include <string>

#include "CheckHelpers.h"
#include "LocalityProbe.h"
#include "Renderer.h"

namespace checks {

std::string checkPixelLocal(CheckContext& context) {
    FilterPluginTable* table = context.newTable();
    FrameRenderer renderer = makeRenderer(context, table);
    const LocalityFinding finding = probedLocality(renderer);
    const std::string largest = std::to_string(finding.largestDifference) + " step" +
                                (finding.largestDifference == 1 ? "" : "s");
    if (finding.pixelLocal) {
        return "pixel-local: the probe's noise rendered in pieces differs from it rendered whole "
               "by " +
               largest + " (" + std::to_string(kLocalityTolerance) +
               " allowed for GL's rounding), so render draws large pictures in strips";
    }
    return "not pixel-local: the probe's noise rendered in pieces differs from it rendered whole "
           "by " +
           largest + ", first at " + finding.where +
           ", as a filter that samples its neighbours, its place (v_texcoord) or the frame's size "
           "does; render draws each picture whole, up to " +
           std::to_string(maxRenderableSide()) + " a side";
}

}  // namespace checks
