// The CoreAudioTypes framework's umbrella, where newer SDKs keep the audio types.
#pragma once

#include <CoreAudio/CoreAudioTypes.h>
