#pragma once
// Pixel rectangles of the X11 layer: areas of the screen (global pixels) and of frames.
#include "Platform/Linux/Frames/PixelRect.h"
