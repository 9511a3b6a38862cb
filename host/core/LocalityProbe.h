#ifndef HOST_LOCALITY_PROBE_H
#define HOST_LOCALITY_PROBE_H

#include <cstddef>
#include <string>

#include "Renderer.h"

// Whether a plug-in's pixels can tell that a frame went through GL in
// pieces. A host cannot ask a plug-in whether each output pixel depends on
// its input pixel alone; it can only find out. The probe renders one frame
// of noise whole, then the same frame in uneven pieces (strips of the full
// width, a short one among them, and a band split into two tiles), each
// piece a frame of its own as the picture's strips are, and compares. A
// filter that samples a pixel's neighbours sees other neighbours at every
// seam; one that uses its place (v_texcoord) or the frame's size (draw's
// width and height) sees another place or size in every piece; either moves
// pixels by more than a step. What the probe cannot see: a filter that
// depends on sizes or places the probe does not make, or that changes its
// output only past a threshold the noise does not reach.

struct LocalityFinding {
    bool pixelLocal = false;
    int largestDifference = 0;  // steps, whole against pieces, over every channel
    std::string where;          // the first pixel that differed, "x 12, y 20"
    double milliseconds = 0;
};

// Whole and pieced renders may differ by this many steps and still be one
// filter's per-pixel output: GL's rounding of the same sums.
constexpr int kLocalityTolerance = 1;

// [gl-thread] Renders the probe through `renderer`, which must draw whole
// frames (no renderInPieces). Throws HostError when a render fails, with
// the call that failed named in its step.
LocalityFinding probePixelLocality(FrameRenderer& renderer);

// [gl-thread] Whether a renderer's frames may go in pieces of at most
// `piecePixels` (0: never), found once, when a frame or the host first needs
// to know: a frame that goes through GL in one piece gives the same pixels
// either way, and most never need the probe. Without `probe` pieces are
// taken on the user's word. Sets the renderer's pieces once found.
class PieceChoice {
public:
    PieceChoice(FrameRenderer& renderer, size_t piecePixels, bool probe);

    // Probes unless it is known; throws HostError when the probe's renders fail.
    bool pixelLocal();
    // What was found: "pixel-local, probed in 2.1 ms", or why not.
    const std::string& note() const { return note_; }
    // Before `width` x `height` goes through the renderer.
    void prepare(int width, int height);

private:
    void find();

    FrameRenderer& renderer_;
    const size_t piecePixels_;
    const bool probe_;
    const int maxSide_;
    bool known_ = false;
    bool local_ = false;
    std::string note_;
};

#endif  // HOST_LOCALITY_PROBE_H
