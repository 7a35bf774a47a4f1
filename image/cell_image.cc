/*
 * Holds the shared cell image pointer, null until a buffer is obtained.
 */
#include "image/cell_image.h"

std::uint8_t* g_cell_image = nullptr;
