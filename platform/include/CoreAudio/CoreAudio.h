// Umbrella header, as on a Mac: the types, the object model and (when present) the client calls.
#pragma once

#include <CoreAudio/AudioHardwareBase.h>
#include <CoreAudio/CoreAudioTypes.h>
#if __has_include(<CoreAudio/AudioHardware.h>)
#include <CoreAudio/AudioHardware.h>
#endif
