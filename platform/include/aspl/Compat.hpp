// Names that moved between SDK versions. The stand-in headers carry the new names
// (kAudioObjectPropertyElementMain), so nothing is needed here.
#pragma once
