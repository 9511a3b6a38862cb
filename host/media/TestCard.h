#ifndef HOST_TEST_CARD_H
#define HOST_TEST_CARD_H

#include "Image.h"

// A picture to try a filter on without one of one's own, in four bands from
// the top: colour bars (white, yellow, cyan, green, magenta, red, blue,
// black), a grey ramp from black to white, a ramp through the hues, and an
// alpha ramp (orange from transparent to opaque).
Image makeTestCard(int width = 640, int height = 480);

#endif  // HOST_TEST_CARD_H
