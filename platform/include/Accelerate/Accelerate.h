/* Stand-in for the Accelerate umbrella: of its libraries only the vector calls of vDSP that audio
 * drivers use (clear, scale, add, copy), plainly implemented. */
#pragma once

#include <vecLib/vecLib.h>
