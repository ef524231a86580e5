// What the agent's tests and benchmarks call inside KorvalenMicAgent.cpp. The agent is one source
// file; the tests build it a second time as a library without main (KORVALEN_AGENT_NO_MAIN) and
// reach its insides through the declarations below.
#pragma once

#include <CoreAudio/CoreAudio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

// The real-time boundary. A function marked KORVALEN_NONBLOCKING runs on an audio IO thread: it
// must not allocate, lock, make a system call or log. Clang checks the marked functions at compile
// time (-Wfunction-effects) and RealtimeSanitizer checks them at run time; other compilers see
// nothing.
#if defined(__clang__) && defined(__has_cpp_attribute)
#if __has_cpp_attribute(clang::nonblocking)
#define KORVALEN_NONBLOCKING [[clang::nonblocking]]
#endif
#endif
#ifndef KORVALEN_NONBLOCKING
#define KORVALEN_NONBLOCKING
#endif

// The pass-through engine: two IO procedures sharing a single-producer, single-consumer ring.
// pt::InIO produces (input device's IO thread), pt::OutIO consumes (output device's IO thread),
// the main thread resets the engine while neither runs and reads the atomics below for its log.
namespace pt {

inline constexpr std::uint32_t kRingLength = 48000;  // one second at the engine rate

extern std::atomic<float> gRing[kRingLength];
extern std::atomic<std::uint64_t> gW;  // samples ever appended; never reset
extern std::atomic<std::uint64_t> gR;  // samples consumed
extern std::atomic<double> gInRate;    // nominal rate of the input device, Hz
extern double gPhase;                  // input frames from the previous value to the next ring sample
extern float gLast;                    // previous processed input value
extern std::atomic<float> gGain;       // gain in force
extern std::atomic<double> gFill;      // smoothed fill, samples
extern std::atomic<double> gTarget;    // fill to hold, samples
extern std::int32_t gBlocks;           // input callbacks since the reset, up to 300
extern double gLearnSum;               // sum of the fills seen while learning
extern std::atomic<double> gDrift;     // integral term of the fill controller
extern bool gPrimed;                   // the output plays from the ring
extern std::atomic<std::uint32_t> gCut;  // overfill cuts since process start
extern std::atomic<std::uint32_t> gDry;  // underruns since process start
extern std::atomic<bool> gLegacy;      // legacy mode: fixed ratio, automatic gain, soft clip
extern float gFixedGain;               // gain of normal mode

// What the main thread watches while the procedures run, as a device's format may change under
// them and the audio system may stop calling them (a restart, an unplugged device, a sleep).
extern std::atomic<std::uint64_t> gInCycles;   // pt::InIO calls since process start
extern std::atomic<std::uint64_t> gOutCycles;  // pt::OutIO calls since process start
extern std::atomic<std::uint32_t> gInFrames;   // frames of the last input callback
extern std::atomic<std::uint32_t> gOutFrames;  // frames of the last output callback
// Set by pt::InIO when the input's frames no longer match the format of the reset: another
// buffer layout, or time stamps that show another rate. From then on it appends nothing, so that
// the recording hears silence rather than time-stretched audio, until the next reset.
extern std::atomic<bool> gFormatChanged;
// The rate the time stamps show once they flagged it, measured from the first interval off the
// nominal rate to the last; 0 else. gSeenCommon: the common rate the last two intervals both lay
// near (0 when they did not); gSeenSpan: the seconds measured across.
extern std::atomic<double> gSeenRate;
extern std::atomic<double> gSeenCommon;
extern std::atomic<double> gSeenSpan;
// Set with gFormatChanged by a new buffer layout, cleared once the interval that follows it has
// been measured: until then the new run's rate is not known.
extern std::atomic<bool> gAwaitRate;
extern std::atomic<std::uint32_t> gInChannels;  // channels of the first callback since the reset; 0 before
// Host clock ticks to seconds, for the time stamps' host times. Set once at start.
extern double gSecondsPerHostTick;
// The host times at which this run's input procedure was first called, its output procedure
// first called, and the output first played from the ring; 0 until then. The debug log's start
// line is made of them.
extern std::atomic<std::uint64_t> gFirstInHostTime;
extern std::atomic<std::uint64_t> gFirstOutHostTime;
extern std::atomic<std::uint64_t> gPrimedHostTime;

OSStatus InIO(AudioObjectID inDevice, const AudioTimeStamp* inNow, const AudioBufferList* inInputData,
              const AudioTimeStamp* inInputTime, AudioBufferList* outOutputData,
              const AudioTimeStamp* inOutputTime, void* inClientData) KORVALEN_NONBLOCKING;

OSStatus OutIO(AudioObjectID inDevice, const AudioTimeStamp* inNow, const AudioBufferList* inInputData,
               const AudioTimeStamp* inInputTime, AudioBufferList* outOutputData,
               const AudioTimeStamp* inOutputTime, void* inClientData) KORVALEN_NONBLOCKING;

// Prepares the engine for a run on a new pair of devices. Only while neither procedure is
// registered. A nominal rate outside 1 kHz to 1 MHz (NaN included) counts as 48000 Hz.
void Reset(double inNominalRate);

// A rate measured from time stamps, as the device's own: the common rate within 0.5 % of it, else
// the measurement itself.
double CommonRate(double inMeasured);

// The rate the input's time stamps have shown, once it can be trusted: a common rate that two
// intervals in a row agreed on, else the rate measured across a quarter of a second (the common
// rate within 0.5 % of it, when there is one); 0 before.
double MeasuredRate();
// The input's frames changed format and what they changed to is known: the engine may be set up
// again. Main thread.
bool FormatSettled();
// The rate a new run on the same input is set up at: the measured rate when it is known and the
// device's nominal rate is more than the tolerance off it, else the nominal rate.
double SetUpRate(double inNominal);

// The ring fill as the main thread logs it while both procedures run: never a wrapped value.
std::uint64_t RingFill();

}  // namespace pt

// The environment (KW_PT_LEGACY, KW_PT_GAIN) into the engine's mode and fixed gain.
void ReadEnvironment();
// The "--calls" report: one line on standard output.
void PrintCalls();
// Asks the output device to deliver no input streams to the given IO procedure.
void TurnOffInputStreams(AudioObjectID output, AudioDeviceIOProcID proc);

// The command channel: bytes as they arrive on standard input, in pieces of any size, become
// lines; each complete line is dispatched in order. A line longer than 1 MiB is dropped whole and
// answered as an unknown command.
class CommandChannel {
public:
    void Feed(const char* bytes, size_t count);

private:
    std::string pending_;
    bool overlong_ = false;
};
