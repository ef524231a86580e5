/* Stand-in for vecLib's umbrella: vDSP only. */
#pragma once

#include <vecLib/vDSP.h>
