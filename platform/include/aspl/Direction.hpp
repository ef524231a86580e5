// Stream direction, with the values of the stream direction property.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

namespace aspl {

enum class Direction : UInt32 {
    Output = 0,
    Input = 1,
};

}  // namespace aspl
