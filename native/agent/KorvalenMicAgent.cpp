// korvalen-mic-agent: the controller of the KorvalenMic driver. While another application records
// from "Korvalen Microphone" it passes the real default input through to "Korvalen Output", from
// where the driver loops it back to the microphone.
//
// The desktop application starts it as a child process: commands arrive as lines on standard
// input, replies leave as JSON lines on standard output; "--probe" and "--calls" are one-shot
// reports. Threads: the main thread runs the loop, the commands and the shutdown; the audio
// system runs pt::InIO and pt::OutIO on its IO threads, and OnAudioEvent, the property listener,
// on a thread of its own, where it only notes a restart and wakes the main thread through the wake
// pipe; signal handlers only set gStop.

#include "KorvalenMicAgent.h"

#include <CoreAudio/CoreAudio.h>

#include <CoreFoundation/CoreFoundation.h>
#include <mach/mach_time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

// ================================================================================================
// Pass-through engine
//
// pt::InIO runs on the input device's IO thread, pt::OutIO on the output device's IO thread; they
// share the ring through gW (written only by InIO) and gR (written only by OutIO, and by the reset
// while neither runs). Everything else belongs to one of the two procedures. The values that the
// main thread logs while the procedures run are atomics accessed relaxed: a value one callback old
// is fine there, a torn one is not.
// ================================================================================================

namespace pt {

static_assert(std::atomic<float>::is_always_lock_free);
static_assert(std::atomic<double>::is_always_lock_free);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

namespace {

constexpr double kEngineRate = 48000.0;  // the virtual devices' rate; 48 samples are 1 ms

// Nominal rates a device can have. Outside them (a denormal, infinity, NaN, 0, a negative value)
// the step of pt::InIO would make it loop practically for ever or write one sample and no more.
constexpr double kLowestRate = 1000.0;
constexpr double kHighestRate = 1000000.0;

// Fill controller: a PI controller on the smoothed ring fill, around a target it learns once the
// start-up has settled. The fill is a sawtooth of the two devices' buffer sizes; the smoothing
// keeps most of that sawtooth out of the conversion ratio.
constexpr double kFillOld = 0.95;
constexpr double kFillNew = 0.05;
constexpr std::int32_t kLearnFrom = 100;  // callbacks 1..100 are start-up and not learned from
constexpr std::int32_t kLearnUntil = 300; // the target is learned in callback 300
constexpr double kLearnCount = kLearnUntil - kLearnFrom;
constexpr double kTargetMin = 1440.0;     // 30 ms
constexpr double kTargetMax = 5760.0;     // 120 ms
constexpr double kStartTarget = 2880.0;   // 60 ms, until learned
constexpr double kIntegralGain = 0.0005;
constexpr double kProportionalGain = 0.05;
constexpr double kCorrectionLimit = 0.005;  // ±0.5 % of the nominal ratio

// Output side.
constexpr std::uint64_t kPrimeFill = 1920;   // 40 ms buffered before playing
constexpr std::uint64_t kCutFill = 12000;    // more than 250 ms buffered is cut ...
constexpr std::uint64_t kKeepAfterCut = 1920;  // ... back to the newest 40 ms

// Legacy automatic gain. The gate is the single-precision 0.004 so that a signal whose samples
// are 0.004 (as the input delivers them, in single precision) sits exactly at the gate.
constexpr double kLegacyGate = static_cast<double>(0.004f);
constexpr double kLegacyReference = 0.1;
constexpr double kLegacyGainMin = 1.0;
constexpr double kLegacyGainMax = 6.0;
constexpr double kLegacyGainOld = 0.9;
constexpr double kLegacyGainNew = 0.1;

// Buffers are interleaved 32-bit float; a channel count of 0 counts as 1. 64-bit arithmetic so
// that no channel count can overflow the frame size.
std::uint64_t Channels(const AudioBuffer& inBuffer) KORVALEN_NONBLOCKING
{
    return inBuffer.mNumberChannels == 0 ? 1 : inBuffer.mNumberChannels;
}

std::uint64_t FrameCount(const AudioBuffer& inBuffer) KORVALEN_NONBLOCKING
{
    return inBuffer.mDataByteSize / (4 * Channels(inBuffer));
}

// One mono value from frame k: every sample of that frame in every buffer that has data and holds
// the frame, averaged in single precision; 0 when none does.
float MonoMix(const AudioBufferList& inList, std::uint64_t k) KORVALEN_NONBLOCKING
{
    float sum = 0.0f;
    std::uint64_t count = 0;
    for (UInt32 b = 0; b < inList.mNumberBuffers; ++b) {
        const AudioBuffer& buffer = inList.mBuffers[b];
        if (buffer.mData == nullptr || FrameCount(buffer) < k + 1) {
            continue;
        }
        const std::uint64_t channels = Channels(buffer);
        const float* frame = static_cast<const float*>(buffer.mData) + k * channels;
        for (std::uint64_t c = 0; c < channels; ++c) {
            sum += frame[c];
        }
        count += channels;
    }
    return count == 0 ? 0.0f : sum / static_cast<float>(count);
}

// Normal mode: runs once per input callback, learning included, and returns the relative
// correction of the conversion step. A fuller ring than the target lengthens the step, so fewer
// ring samples are made per input frame.
double FillControl() KORVALEN_NONBLOCKING
{
    const double f = static_cast<double>(gW.load(std::memory_order_relaxed) -
                                         gR.load(std::memory_order_acquire));
    double fill = kFillOld * gFill.load(std::memory_order_relaxed) + kFillNew * f;
    double target = gTarget.load(std::memory_order_relaxed);

    double e = 0.0;
    const std::int32_t n = gBlocks;
    if (n >= kLearnUntil) {
        e = (fill - target) / target;
    } else {
        gBlocks = n + 1;
        if (n >= kLearnFrom) {
            gLearnSum += f;  // the instantaneous fill: the smoothed one still remembers start-up
        }
        if (n == kLearnUntil - 1) {
            target = std::clamp(gLearnSum / kLearnCount, kTargetMin, kTargetMax);
            fill = target;
        }
    }
    gFill.store(fill, std::memory_order_relaxed);
    gTarget.store(target, std::memory_order_relaxed);

    const double drift = std::clamp(gDrift.load(std::memory_order_relaxed) + kIntegralGain * e,
                                    -kCorrectionLimit, kCorrectionLimit);
    gDrift.store(drift, std::memory_order_relaxed);
    return std::clamp(drift + kProportionalGain * e, -kCorrectionLimit, kCorrectionLimit);
}

// Legacy mode: pulls the gain toward the one that brings this callback's RMS level to 0.1.
// Quiet callbacks (background noise, silence) leave it alone so that it does not creep up to
// the maximum between words.
float LegacyGain(const AudioBufferList& inList, float inGain) KORVALEN_NONBLOCKING
{
    double sumOfSquares = 0.0;
    std::uint64_t count = 0;
    for (UInt32 b = 0; b < inList.mNumberBuffers; ++b) {
        const AudioBuffer& buffer = inList.mBuffers[b];
        if (buffer.mData == nullptr || buffer.mDataByteSize < 4) {
            continue;
        }
        const std::uint64_t samples = buffer.mDataByteSize / 4;
        const float* data = static_cast<const float*>(buffer.mData);
        for (std::uint64_t i = 0; i < samples; ++i) {
            const double s = data[i];
            sumOfSquares += s * s;
        }
        count += samples;
    }
    const double level = count == 0 ? 0.0 : std::sqrt(sumOfSquares / static_cast<double>(count));
    if (!(level > kLegacyGate)) {
        return inGain;
    }
    const double wanted = std::clamp(kLegacyReference / level, kLegacyGainMin, kLegacyGainMax);
    return static_cast<float>(kLegacyGainOld * static_cast<double>(inGain) + kLegacyGainNew * wanted);
}

// The input's format, as the frames themselves show it. A device may change rate or channels
// under a running procedure (a headset that switches profile when its microphone opens), and its
// nominal rate may say so only later; the time stamps and the buffers say so at once.
constexpr double kRateTolerance = 0.02;      // beyond the fill controller's ±0.5 % and any clock's drift
constexpr double kRateAgreement = 0.01;      // two measurements of one new rate agree this well
constexpr double kCommonRateTolerance = 0.005;
// A device that changes rate carries its time line on at the new rate: the first interval after
// one on the nominal rate measures the new rate to within its clock's drift. Common rates lie 8 %
// or more apart, so an odd time stamp lands this close to one only by chance; such an interval is
// taken at once, a cycle before a second one could agree with it. After intervals already off the
// nominal rate (a clock that is simply off, coarse stamps) only agreement or the span counts.
constexpr double kExactRateTolerance = 0.0005;
constexpr double kCommonRates[] = {8000,  11025, 12000, 16000,  22050,  24000,  32000,
                                   44100, 48000, 88200, 96000, 176400, 192000};
// One callback interval's time stamps may be off by the scheduling of a cycle, which makes a rate
// measured from one interval a percent or more wrong. A new rate is taken at once when one interval
// lies within kExactRateTolerance of a common rate, or two in a row both lie within
// kCommonRateTolerance of one (a headset that switches profile); any other rate only once measured
// across this long, from the first time stamp off the nominal rate to the last, where a time
// stamp's error no longer counts.
constexpr double kSteadySpan = 0.25;  // seconds

// Owned by pt::InIO; the reset clears them while no procedure runs.
std::uint32_t gShape = 0;  // buffers and channels of the first callback after the reset; 0: none yet
bool gHaveTime = false;
Float64 gLastSampleTime = 0.0;
UInt64 gLastHostTime = 0;
double gOffRate = 0.0;  // the last measurement off the nominal rate; 0 when the last one was on it
double gOffCommon = 0.0;  // the common rate the last off measurement lay near; 0 when none
bool gLastOn = false;     // the last measurement lay on the nominal rate
bool gShapeChanged = false;  // this callback is the first in a new layout
// Where the intervals off the nominal rate began: the time stamp before the first of them.
bool gHaveSpan = false;
Float64 gSpanSampleTime = 0.0;
UInt64 gSpanHostTime = 0;

// The common rate within kCommonRateTolerance of the measured one; 0 when there is none.
double NearCommonRate(double inMeasured) KORVALEN_NONBLOCKING
{
    for (const double rate : kCommonRates) {
        if (std::fabs(inMeasured - rate) <= kCommonRateTolerance * rate) {
            return rate;
        }
    }
    return 0.0;
}

std::uint32_t ChannelsOf(const AudioBufferList& inList) KORVALEN_NONBLOCKING
{
    std::uint32_t channels = 0;
    for (UInt32 b = 0; b < inList.mNumberBuffers; ++b) {
        channels += static_cast<std::uint32_t>(Channels(inList.mBuffers[b]));
    }
    return channels;
}

std::uint32_t Shape(const AudioBufferList& inList) KORVALEN_NONBLOCKING
{
    return (inList.mNumberBuffers << 16) | (ChannelsOf(inList) & 0xFFFF);
}

enum class Frames { Usable, Skip };

// Keeps the watch on the input's format with this callback (the layout of the first callback
// since the reset, the rate the time stamps show) and flags gFormatChanged when the frames are no
// longer in the format of the reset; says whether this callback's frames may be used. A layout
// change counts at once; a rate shows only between two time stamps, and counts when two
// measurements in a row agree on it (one odd time stamp skews two measurements, in opposite
// directions). The callback whose measurement is off is skipped either way: one lost callback is
// an underrun, a wrong ratio would be heard as a pitch.
Frames TrackFormat(const AudioBufferList& inList, const AudioTimeStamp* inTime) KORVALEN_NONBLOCKING
{
    const std::uint32_t shape = Shape(inList);
    if (gShape == 0) {
        gShape = shape;
        gInChannels.store(ChannelsOf(inList), std::memory_order_relaxed);
    } else if (shape != gShape && !gFormatChanged.load(std::memory_order_relaxed)) {
        // A new layout often comes with a new rate (a headset's profile), which the next time
        // stamp shows: the change is settled only once that interval is measured.
        gAwaitRate.store(true, std::memory_order_relaxed);
        gFormatChanged.store(true, std::memory_order_release);
        gShapeChanged = true;
    }
    // The rate is measured on after a change was noticed, so that the new run can be set up at
    // the rate the device really runs at even while its nominal rate still says the old one.
    const bool changed = gFormatChanged.load(std::memory_order_relaxed);
    if (inTime == nullptr || (inTime->mFlags & kAudioTimeStampSampleHostTimeValid) != kAudioTimeStampSampleHostTimeValid) {
        gAwaitRate.store(false, std::memory_order_release);  // nothing to measure it by
        return changed ? Frames::Skip : Frames::Usable;
    }
    const bool awaited = gShapeChanged;
    gShapeChanged = false;
    bool off = false;
    if (gHaveTime) {
        const double frames = inTime->mSampleTime - gLastSampleTime;
        const double seconds = static_cast<double>(static_cast<std::int64_t>(inTime->mHostTime - gLastHostTime)) *
                               gSecondsPerHostTick;
        // A time line that jumped back or stood still (a restarted clock) measures nothing.
        if (frames > 0.0 && seconds > 0.0) {
            const double rate = frames / seconds;
            const double nominal = gInRate.load(std::memory_order_relaxed);
            off = std::fabs(rate - nominal) > kRateTolerance * nominal;
            if (off && !gHaveSpan) {
                gHaveSpan = true;
                gSpanSampleTime = gLastSampleTime;
                gSpanHostTime = gLastHostTime;
            }
            bool flagged = gFormatChanged.load(std::memory_order_relaxed);
            const double common = off ? NearCommonRate(rate) : 0.0;
            const bool exact = gLastOn && common > 0.0 && std::fabs(rate - common) <= kExactRateTolerance * common;
            if (off && (exact || (gOffRate > 0.0 && std::fabs(rate - gOffRate) <= kRateAgreement * rate))) {
                flagged = true;
                gFormatChanged.store(true, std::memory_order_release);
            }
            // Once flagged, every interval lengthens the span (one that happens to measure near
            // the nominal rate too); before, one on the nominal rate ends it.
            if (gHaveSpan && (off || flagged)) {
                const double spanFrames = inTime->mSampleTime - gSpanSampleTime;
                const double spanSeconds =
                    static_cast<double>(static_cast<std::int64_t>(inTime->mHostTime - gSpanHostTime)) * gSecondsPerHostTick;
                if (flagged && spanFrames > 0.0 && spanSeconds > 0.0) {
                    if (common > 0.0 && (exact || common == gOffCommon)) {
                        gSeenCommon.store(common, std::memory_order_relaxed);
                    }
                    gSeenSpan.store(spanSeconds, std::memory_order_relaxed);
                    gSeenRate.store(spanFrames / spanSeconds, std::memory_order_relaxed);
                }
            } else {
                gHaveSpan = false;
            }
            gOffRate = off ? rate : 0.0;
            gOffCommon = common;
            gLastOn = !off;
        }
    }
    gHaveTime = true;
    gLastSampleTime = inTime->mSampleTime;
    gLastHostTime = inTime->mHostTime;
    if (!awaited) {
        gAwaitRate.store(false, std::memory_order_release);  // after what this interval showed
    }
    return changed || off ? Frames::Skip : Frames::Usable;
}

}  // namespace

// Engine state. Initial values are those at process start; Reset prepares a new run.
std::atomic<float> gRing[kRingLength] = {};
std::atomic<std::uint64_t> gW{0};
std::atomic<std::uint64_t> gR{0};
std::atomic<double> gInRate{kEngineRate};
double gPhase = 0.0;
float gLast = 0.0f;
std::atomic<float> gGain{2.0f};
std::atomic<double> gFill{kStartTarget};
std::atomic<double> gTarget{kStartTarget};
std::int32_t gBlocks = 0;
double gLearnSum = 0.0;
std::atomic<double> gDrift{0.0};
bool gPrimed = false;
std::atomic<std::uint32_t> gCut{0};
std::atomic<std::uint32_t> gDry{0};
std::atomic<bool> gLegacy{false};
float gFixedGain = 1.0f;
std::atomic<std::uint64_t> gInCycles{0};
std::atomic<std::uint64_t> gOutCycles{0};
std::atomic<std::uint32_t> gInFrames{0};
std::atomic<std::uint32_t> gOutFrames{0};
std::atomic<bool> gFormatChanged{false};
std::atomic<double> gSeenRate{0.0};
std::atomic<double> gSeenCommon{0.0};
std::atomic<double> gSeenSpan{0.0};
std::atomic<bool> gAwaitRate{false};
std::atomic<std::uint32_t> gInChannels{0};
double gSecondsPerHostTick = 1e-9;
std::atomic<std::uint64_t> gFirstInHostTime{0};
std::atomic<std::uint64_t> gFirstOutHostTime{0};
std::atomic<std::uint64_t> gPrimedHostTime{0};

namespace {
// Notes the first time of this run in `slot`, from the cycle's own time stamp.
void NoteFirst(std::atomic<std::uint64_t>& slot, const AudioTimeStamp* inNow) KORVALEN_NONBLOCKING
{
    if (inNow != nullptr && inNow->mHostTime != 0 && slot.load(std::memory_order_relaxed) == 0) {
        slot.store(inNow->mHostTime, std::memory_order_relaxed);
    }
}
}  // namespace

// Input procedure: mixes each frame to mono, applies gain and clipping, converts to 48000 Hz by
// linear interpolation and appends to the ring. Looks only at the input list.
OSStatus InIO(AudioObjectID, const AudioTimeStamp* inNow, const AudioBufferList* inInputData,
              const AudioTimeStamp* inInputTime, AudioBufferList*, const AudioTimeStamp*, void*) KORVALEN_NONBLOCKING
{
    gInCycles.fetch_add(1, std::memory_order_relaxed);
    NoteFirst(gFirstInHostTime, inNow);
    if (inInputData == nullptr || inInputData->mNumberBuffers == 0) {
        return 0;
    }
    const AudioBufferList& in = *inInputData;
    const std::uint64_t frames = FrameCount(in.mBuffers[0]);
    gInFrames.store(static_cast<std::uint32_t>(std::min<std::uint64_t>(frames, UINT32_MAX)), std::memory_order_relaxed);
    if (TrackFormat(in, inInputTime) == Frames::Skip) {
        return 0;
    }
    const bool legacy = gLegacy.load(std::memory_order_relaxed);

    // Input frames per ring sample.
    double step = gInRate.load(std::memory_order_relaxed) / kEngineRate;
    if (!legacy) {
        step *= 1.0 + FillControl();
    }

    const float gain = legacy ? LegacyGain(in, gGain.load(std::memory_order_relaxed)) : gFixedGain;
    gGain.store(gain, std::memory_order_relaxed);
    // At a gain of exactly 1 the signal passes unshaped (and tanhf is spared); any other gain, and
    // legacy mode always, soft-clips so that loud input saturates instead of wrapping harshly.
    const bool hardClip = !legacy && gain == 1.0f;

    double phase = gPhase;
    float last = gLast;
    std::uint64_t w = gW.load(std::memory_order_relaxed);
    for (std::uint64_t k = 0; k < frames; ++k) {
        const float mono = MonoMix(in, k);
        const float y = hardClip ? std::clamp(mono, -1.0f, 1.0f) : std::tanh(mono * gain);

        // Ring samples fall between the previous value (phase 0) and this one (phase 1), which
        // delays the signal by one input frame.
        while (phase < 1.0) {
            const float p = static_cast<float>(phase);
            gRing[w % kRingLength].store(last + p * (y - last), std::memory_order_relaxed);
            ++w;
            gW.store(w, std::memory_order_release);  // publishes the slot just written
            phase += step;
        }
        phase -= 1.0;
        last = y;
    }
    gPhase = phase;
    gLast = last;
    return 0;
}

// Output procedure: plays one ring sample per output frame on every channel, after priming, and
// cuts back a ring that has grown too full. Looks only at the output list.
OSStatus OutIO(AudioObjectID, const AudioTimeStamp* inNow, const AudioBufferList*, const AudioTimeStamp*,
               AudioBufferList* outOutputData, const AudioTimeStamp*, void*) KORVALEN_NONBLOCKING
{
    gOutCycles.fetch_add(1, std::memory_order_relaxed);
    NoteFirst(gFirstOutHostTime, inNow);
    if (outOutputData == nullptr) {
        return 0;
    }
    AudioBufferList& out = *outOutputData;
    if (out.mNumberBuffers > 0) {
        const std::uint64_t outFrames = FrameCount(out.mBuffers[0]);
        gOutFrames.store(static_cast<std::uint32_t>(std::min<std::uint64_t>(outFrames, UINT32_MAX)),
                         std::memory_order_relaxed);
    }
    const std::uint64_t w = gW.load(std::memory_order_acquire);  // slots below w are written
    std::uint64_t r = gR.load(std::memory_order_relaxed);

    if (w - r > kCutFill) {
        r = w - kKeepAfterCut;
        gCut.fetch_add(1, std::memory_order_relaxed);
    }
    if (!gPrimed && w - r >= kPrimeFill) {
        gPrimed = true;
        NoteFirst(gPrimedHostTime, inNow);
    }
    bool playing = gPrimed;

    // Every buffer plays the same samples from r, so all buffers and channels carry one signal.
    std::uint64_t end = r;
    for (UInt32 b = 0; b < out.mNumberBuffers; ++b) {
        AudioBuffer& buffer = out.mBuffers[b];
        const std::uint64_t frames = FrameCount(buffer);
        end = r;
        if (buffer.mData == nullptr || frames == 0) {
            continue;
        }
        const std::uint64_t channels = Channels(buffer);
        float* samples = static_cast<float*>(buffer.mData);
        std::uint64_t p = r;
        for (std::uint64_t k = 0; k < frames; ++k) {
            float s = 0.0f;
            if (playing && p < w) {
                s = gRing[p % kRingLength].load(std::memory_order_relaxed);
                ++p;
            } else if (playing) {
                // Underrun: silent until 40 ms are buffered again, counted once.
                gPrimed = false;
                gDry.fetch_add(1, std::memory_order_relaxed);
                playing = false;
            }
            for (std::uint64_t c = 0; c < channels; ++c) {
                samples[k * channels + c] = s;
            }
        }
        end = p;
    }
    gR.store(end, std::memory_order_release);
    return 0;
}

void Reset(double inNominalRate)
{
    const bool usable = inNominalRate >= kLowestRate && inNominalRate <= kHighestRate;
    gInRate.store(usable ? inNominalRate : kEngineRate, std::memory_order_relaxed);
    gPhase = 0.0;
    gLast = 0.0f;
    gPrimed = false;
    gDrift.store(0.0, std::memory_order_relaxed);
    gFill.store(kStartTarget, std::memory_order_relaxed);
    gTarget.store(kStartTarget, std::memory_order_relaxed);
    gBlocks = 0;
    gLearnSum = 0.0;
    gShape = 0;
    gInChannels.store(0, std::memory_order_relaxed);
    gHaveTime = false;
    gOffRate = 0.0;
    gOffCommon = 0.0;
    gLastOn = false;
    gShapeChanged = false;
    gAwaitRate.store(false, std::memory_order_relaxed);
    gHaveSpan = false;
    gSeenRate.store(0.0, std::memory_order_relaxed);
    gSeenCommon.store(0.0, std::memory_order_relaxed);
    gSeenSpan.store(0.0, std::memory_order_relaxed);
    gFormatChanged.store(false, std::memory_order_release);
    gFirstInHostTime.store(0, std::memory_order_relaxed);
    gFirstOutHostTime.store(0, std::memory_order_relaxed);
    gPrimedHostTime.store(0, std::memory_order_relaxed);
    // Reading starts at the write position, so stale ring contents are never played; gW, the
    // gain and the counters carry on.
    gR.exchange(gW.load());
}

double CommonRate(double inMeasured)
{
    const double common = NearCommonRate(inMeasured);
    return common > 0.0 ? common : inMeasured;
}

double MeasuredRate()
{
    const double seen = gSeenRate.load(std::memory_order_relaxed);
    if (!(seen > 0.0)) {
        return 0.0;
    }
    if (const double common = gSeenCommon.load(std::memory_order_relaxed); common > 0.0) {
        return common;
    }
    return gSeenSpan.load(std::memory_order_relaxed) >= kSteadySpan ? CommonRate(seen) : 0.0;
}

bool FormatSettled()
{
    return gFormatChanged.load(std::memory_order_acquire) && !gAwaitRate.load(std::memory_order_acquire) &&
           (gSeenRate.load(std::memory_order_relaxed) == 0.0 || MeasuredRate() > 0.0);
}

double SetUpRate(double inNominal)
{
    const double measured = MeasuredRate();
    return measured > 0.0 && std::fabs(measured - inNominal) > kRateTolerance * inNominal ? measured : inNominal;
}

std::uint64_t RingFill()
{
    // The read position first: the writer only ever moves away from it, so a write position
    // loaded afterwards is never behind it and the difference cannot wrap.
    const std::uint64_t r = gR.load(std::memory_order_acquire);
    return gW.load(std::memory_order_acquire) - r;
}

}  // namespace pt

// ---------------------------------------------------------------------------------------------
// Lookups, text helpers and the default-input state. Main thread only.
// ---------------------------------------------------------------------------------------------

namespace {

constexpr UInt32 FourCC(const char (&code)[5])
{
    return (UInt32(UInt8(code[0])) << 24) | (UInt32(UInt8(code[1])) << 16) |
           (UInt32(UInt8(code[2])) << 8) | UInt32(UInt8(code[3]));
}

// The driver's control protocol: heartbeat (written) and reader list (read).
constexpr AudioObjectPropertySelector kHeartbeatProperty = FourCC("kwhb");
constexpr AudioObjectPropertySelector kReadersProperty = FourCC("kwrd");

constexpr const char* kDriverBundleID = "com.korvalen.audio.KorvalenMic";
constexpr const char* kMicrophoneUID = "com.korvalen.audio.microphone";
constexpr const char* kOutputUID = "com.korvalen.audio.output";

constexpr const char* kDebugMarkerPath = "/tmp/kw-pt-debug";
constexpr const char* kDebugLogPath = "/tmp/kw-pt.log";

bool gWantDefault = false;
std::string gPreviousUID;
std::string gLastOtherUID;
// The virtual microphone was listed at the last look; cleared when the audio server restarts.
bool gMicrophoneListed = false;

}  // namespace

AudioObjectPropertyAddress GlobalAddress(AudioObjectPropertySelector selector)
{
    return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

// Reads a CFString property as UTF-8 text. A string longer than 511 bytes in UTF-8 does not
// fit the conversion buffer and gives empty text, never a cut-off (possibly invalid) prefix.
std::string StringProp(AudioObjectID object, AudioObjectPropertySelector selector)
{
    if (object == kAudioObjectUnknown) {
        return {};
    }
    const AudioObjectPropertyAddress address = GlobalAddress(selector);
    CFStringRef value = nullptr;
    UInt32 size = sizeof(value);
    if (AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &value) != kAudioHardwareNoError ||
        value == nullptr) {
        return {};
    }
    char buffer[512] = {};
    if (!CFStringGetCString(value, buffer, sizeof(buffer), kCFStringEncodingUTF8)) {
        buffer[0] = '\0';
    }
    CFRelease(value);
    return buffer;
}

// Replies are built by hand, so every value goes through here: quote and backslash escaped,
// control bytes turned into blanks (keeps a reply on one line), UTF-8 passed through.
std::string Json(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            out += ' ';
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

// Asks the system object to translate a string (UID, bundle ID) into an object ID; 0 = none.
AudioObjectID TranslateToObject(AudioObjectPropertySelector selector, const std::string& text)
{
    const AudioObjectPropertyAddress address = GlobalAddress(selector);
    CFStringRef qualifier = CFStringCreateWithCString(kCFAllocatorDefault, text.c_str(), kCFStringEncodingUTF8);
    if (qualifier == nullptr) {
        return kAudioObjectUnknown;
    }
    AudioObjectID object = kAudioObjectUnknown;
    UInt32 size = sizeof(object);
    AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, sizeof(qualifier), &qualifier, &size, &object);
    CFRelease(qualifier);
    return object;
}

AudioObjectID FindDeviceByUID(const std::string& uid)
{
    return TranslateToObject(kAudioHardwarePropertyTranslateUIDToDevice, uid);
}

AudioObjectID FindDriverPlugIn()
{
    return TranslateToObject(kAudioHardwarePropertyTranslateBundleIDToPlugIn, kDriverBundleID);
}

// value is one of the constant strings "on" / "off"; the driver only reads it during the call.
void SetHeartbeat(CFStringRef value)
{
    const AudioObjectID plugIn = FindDriverPlugIn();
    if (plugIn == kAudioObjectUnknown) {
        return;
    }
    const AudioObjectPropertyAddress address = GlobalAddress(kHeartbeatProperty);
    AudioObjectSetPropertyData(plugIn, &address, 0, nullptr, sizeof(value), &value);
}

AudioObjectID SystemDevice(AudioObjectPropertySelector selector)
{
    const AudioObjectPropertyAddress address = GlobalAddress(selector);
    AudioObjectID device = kAudioObjectUnknown;
    UInt32 size = sizeof(device);
    AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, &device);
    return device;
}

AudioObjectID DefaultInputDevice()
{
    return SystemDevice(kAudioHardwarePropertyDefaultInputDevice);
}

OSStatus SetDefaultInputDevice(AudioObjectID device)
{
    const AudioObjectPropertyAddress address = GlobalAddress(kAudioHardwarePropertyDefaultInputDevice);
    return AudioObjectSetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, sizeof(device), &device);
}

// One process id of a comma-separated list: leading white space, an optional sign, decimal
// digits up to the first other character. Digits that do not fit a signed 32-bit value give
// 0, so that such a piece is dropped like any other non-positive one.
int32_t ParsePid(const std::string& piece)
{
    size_t i = 0;
    while (i < piece.size() && (piece[i] == ' ' || (piece[i] >= '\t' && piece[i] <= '\r'))) {
        ++i;
    }
    bool negative = false;
    if (i < piece.size() && (piece[i] == '+' || piece[i] == '-')) {
        negative = piece[i] == '-';
        ++i;
    }
    int64_t value = 0;
    for (; i < piece.size() && piece[i] >= '0' && piece[i] <= '9'; ++i) {
        value = value * 10 + (piece[i] - '0');
        if (value > INT32_MAX) {
            return 0;
        }
    }
    return static_cast<int32_t>(negative ? -value : value);
}

// Every positive value of a comma-separated list, each once.
std::set<int32_t> ParsePidList(const std::string& list)
{
    std::set<int32_t> pids;
    size_t start = 0;
    while (start < list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) {
            comma = list.size();
        }
        const int32_t pid = ParsePid(list.substr(start, comma - start));
        if (pid > 0) {
            pids.insert(pid);
        }
        start = comma + 1;
    }
    return pids;
}

// ---------------------------------------------------------------------------------------------
// Device events. The audio system calls its listeners on a thread of its own; they only note what
// happened and wake the main thread, which does the work on its next pass.
// ---------------------------------------------------------------------------------------------

namespace {

int gWakePipe[2] = {-1, -1};  // the listeners write, the main loop waits on the read end
// The audio server has restarted: every listener (but those of the restart), every IO procedure
// and every object id the agent held belonged to the server that has gone.
std::atomic<bool> gServiceRestarted{false};

void WakeMainThread()
{
    if (gWakePipe[1] >= 0) {
        const char byte = 1;
        // A full pipe wakes the main thread as well as one more byte would.
        const ssize_t ignored = write(gWakePipe[1], &byte, 1);
        (void)ignored;
    }
}

// Somebody may have started reading "Korvalen Microphone": it started running somewhere, or the
// driver's list of readers changed.
std::atomic<bool> gReaderNews{false};

OSStatus OnReaderEvent(AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void*)
{
    gReaderNews.store(true);
    WakeMainThread();
    return 0;
}

OSStatus OnAudioEvent(AudioObjectID, UInt32 count, const AudioObjectPropertyAddress* addresses, void*)
{
    for (UInt32 i = 0; addresses != nullptr && i < count; ++i) {
        if (addresses[i].mSelector == kAudioHardwarePropertyServiceRestarted) {
            gServiceRestarted.store(true);
        }
    }
    WakeMainThread();
    return 0;
}

// Both ends non-blocking: a listener never waits for the main thread, which drains all at once.
// Started with standard input (or output) closed, pipe() would hand out that very number, and the
// main loop would take the wake pipe for its commands and never see the end of its input: both ends
// are moved above the standard descriptors, which stay closed.
void OpenWakePipe()
{
    if (pipe(gWakePipe) != 0) {
        gWakePipe[0] = gWakePipe[1] = -1;
        return;
    }
    for (int& fd : gWakePipe) {
        if (fd <= STDERR_FILENO) {
            const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
            close(fd);
            fd = moved;
        }
    }
    if (gWakePipe[0] < 0 || gWakePipe[1] < 0) {
        for (int& fd : gWakePipe) {
            if (fd >= 0) {
                close(fd);
            }
            fd = -1;
        }
        return;
    }
    for (const int fd : gWakePipe) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
}

void DrainWakePipe()
{
    char bytes[64];
    while (read(gWakePipe[0], bytes, sizeof(bytes)) > 0) {
    }
}

struct Listened {
    AudioObjectID object;
    AudioObjectPropertyAddress address;
    AudioObjectPropertyListenerProc proc;
};

bool Listen(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope,
            std::vector<Listened>& listened, AudioObjectPropertyListenerProc proc = OnAudioEvent)
{
    const AudioObjectPropertyAddress address = {selector, scope, kAudioObjectPropertyElementWildcard};
    if (AudioObjectAddPropertyListener(object, &address, proc, nullptr) != kAudioHardwareNoError) {
        return false;
    }
    listened.push_back({object, address, proc});
    return true;
}

void StopListening(std::vector<Listened>& listened)
{
    for (const Listened& l : listened) {
        AudioObjectRemovePropertyListener(l.object, &l.address, l.proc, nullptr);
    }
    listened.clear();
}

// The restart's listener stays for the life of the process (the audio system keeps it across a
// restart); the system's other listeners are set up again after one. With no audio server yet,
// every pass tries again.
bool gListensForRestart = false;
std::vector<Listened> gSystemListened;

void ListenToSystem()
{
    if (!gListensForRestart) {
        const AudioObjectPropertyAddress address = {kAudioHardwarePropertyServiceRestarted, kAudioObjectPropertyScopeGlobal,
                                                    kAudioObjectPropertyElementMain};
        gListensForRestart =
            AudioObjectAddPropertyListener(kAudioObjectSystemObject, &address, OnAudioEvent, nullptr) ==
            kAudioHardwareNoError;
    }
    if (gSystemListened.empty()) {
        const bool all = Listen(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice,
                                kAudioObjectPropertyScopeGlobal, gSystemListened) &&
                         Listen(kAudioObjectSystemObject, kAudioHardwarePropertyDevices,
                                kAudioObjectPropertyScopeGlobal, gSystemListened);
        if (!all) {
            StopListening(gSystemListened);
        }
    }
}

// The listeners that tell of a new reader, on the microphone and plug-in objects they were added
// to. Set up whenever both are found and differ from what is listened to (the devices shown
// again, the server restarted), dropped when the microphone goes; nothing depends on them, as
// every pass reads the reader list anyway. A test switches them off to show just that.
AudioObjectID gReaderMic = kAudioObjectUnknown;
AudioObjectID gReaderPlugIn = kAudioObjectUnknown;
std::vector<Listened> gReaderListened;
bool gIgnoreReaderNews = false;
// When the last news of a reader came while the microphone ran (steady clock, ns; 0: none since
// the last setup), and the start of the run for the debug log's start line.
std::int64_t gReaderNewsNs = 0;
struct StartTrace {
    std::int64_t news = 0;
    std::int64_t setup = 0;
    std::int64_t started = 0;
    bool written = true;
};
StartTrace gStartTrace;

std::int64_t SteadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The period of the loop's pass while nothing hurries it; a test makes it long to show that the
// news of a reader, not the pass, starts the pass-through.
std::chrono::steady_clock::duration gPassPeriod = std::chrono::seconds(1);

void StopListeningForReaders()
{
    StopListening(gReaderListened);
    gReaderMic = kAudioObjectUnknown;
    gReaderPlugIn = kAudioObjectUnknown;
}

void ListenForReaders(AudioObjectID mic, AudioObjectID plugIn)
{
    if (gIgnoreReaderNews || (mic == gReaderMic && plugIn == gReaderPlugIn)) {
        return;
    }
    StopListeningForReaders();
    if (mic == kAudioObjectUnknown || plugIn == kAudioObjectUnknown) {
        return;
    }
    const bool both = Listen(mic, kAudioDevicePropertyDeviceIsRunningSomewhere, kAudioObjectPropertyScopeGlobal,
                             gReaderListened, OnReaderEvent) &&
                      Listen(plugIn, kReadersProperty, kAudioObjectPropertyScopeGlobal, gReaderListened,
                             OnReaderEvent);
    if (both) {
        gReaderMic = mic;
        gReaderPlugIn = plugIn;
    } else {
        StopListening(gReaderListened);  // tried again on the next pass
    }
}

// Whether any process runs the microphone's IO; false when it cannot be read.
bool RunningSomewhere(AudioObjectID device)
{
    const AudioObjectPropertyAddress address = GlobalAddress(kAudioDevicePropertyDeviceIsRunningSomewhere);
    UInt32 running = 0;
    UInt32 size = sizeof(running);
    return AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &running) == kAudioHardwareNoError &&
           running != 0;
}

// The input device's format as the engine was set up for it. A failed read says nothing.
bool ReadNominalRate(AudioObjectID device, Float64& rate)
{
    const AudioObjectPropertyAddress address = GlobalAddress(kAudioDevicePropertyNominalSampleRate);
    UInt32 size = sizeof(rate);
    return AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &rate) == kAudioHardwareNoError &&
           size == sizeof(rate);
}

// The input channels of all the device's streams; 0 when they cannot be read.
UInt32 InputChannels(AudioObjectID device)
{
    const AudioObjectPropertyAddress address = {kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput,
                                                kAudioObjectPropertyElementMain};
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(device, &address, 0, nullptr, &size) != kAudioHardwareNoError ||
        size < offsetof(AudioBufferList, mBuffers)) {
        return 0;
    }
    std::vector<std::uint64_t> storage((size + 7) / 8, 0);  // aligned for the list's pointers
    auto* list = reinterpret_cast<AudioBufferList*>(storage.data());
    if (AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, list) != kAudioHardwareNoError ||
        size < offsetof(AudioBufferList, mBuffers)) {
        return 0;
    }
    const size_t fits = (size - offsetof(AudioBufferList, mBuffers)) / sizeof(AudioBuffer);
    UInt32 channels = 0;
    for (size_t b = 0; b < std::min<size_t>(list->mNumberBuffers, fits); ++b) {
        channels += list->mBuffers[b].mNumberChannels;
    }
    return channels;
}

// The device's input streams, whose formats have listeners of their own.
std::vector<AudioObjectID> InputStreams(AudioObjectID device)
{
    const AudioObjectPropertyAddress address = {kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput,
                                                kAudioObjectPropertyElementMain};
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(device, &address, 0, nullptr, &size) != kAudioHardwareNoError) {
        return {};
    }
    std::vector<AudioObjectID> streams(size / sizeof(AudioObjectID));
    if (streams.empty()) {
        return {};
    }
    size = static_cast<UInt32>(streams.size() * sizeof(AudioObjectID));
    if (AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, streams.data()) != kAudioHardwareNoError) {
        return {};
    }
    streams.resize(std::min<size_t>(streams.size(), size / sizeof(AudioObjectID)));
    return streams;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pass-through setup and teardown. Main thread only; the IO procedures never run while the
// engine state is reset here.
// ---------------------------------------------------------------------------------------------

namespace pt {

bool gRunning = false;
AudioObjectID gIn = kAudioObjectUnknown;
AudioObjectID gOut = kAudioObjectUnknown;
AudioDeviceIOProcID gInProc = nullptr;
AudioDeviceIOProcID gOutProc = nullptr;
std::set<int32_t> gOwn;

// The next call of UpdatePassThrough sets the engine up again even on the same devices: its
// procedures stopped being called, or the input's frames changed format under them. Set by
// pt::WatchProcedures, cleared by pt::Stop.
bool gRestart = false;

namespace {

// What the input device said when the engine was set up on it.
Float64 gSetupNominal = 0.0;
UInt32 gSetupChannels = 0;
std::vector<Listened> gDeviceListened;

// The main thread's view of the procedures: when their call counts last moved.
using Clock = std::chrono::steady_clock;
struct Progress {
    std::uint64_t cycles = 0;
    Clock::time_point moved;
    bool called = false;  // at least once since the setup
};
Progress gInProgress;
Progress gOutProgress;

// A procedure not called for this long has stopped: a few of its periods, and never less than
// the longest wait that scheduling alone may cause. Before its first call, the time a device
// may take to start.
constexpr auto kStalledAfter = std::chrono::milliseconds(400);
constexpr auto kStalledBeforeFirstCall = std::chrono::milliseconds(1000);
constexpr double kStalledPeriods = 3.0;

// A pair whose start was refused (another process holds a device for itself, say) is tried again
// after a pause that doubles from the first to the longest; the longest keeps the pass-through
// running within about a second of the device accepting.
constexpr auto kFirstRetry = std::chrono::milliseconds(100);
constexpr auto kLongestRetry = std::chrono::milliseconds(800);
AudioObjectID gRefusedIn = kAudioObjectUnknown;
AudioObjectID gRefusedOut = kAudioObjectUnknown;
Clock::duration gRetryPause{};
Clock::time_point gRetryAt = Clock::time_point::max();

}  // namespace

void NoteRefusedStart(AudioObjectID input, AudioObjectID output, Clock::time_point now)
{
    const bool again = input == gRefusedIn && output == gRefusedOut && gRetryPause > Clock::duration::zero();
    gRetryPause = again ? std::min<Clock::duration>(2 * gRetryPause, kLongestRetry) : Clock::duration(kFirstRetry);
    gRefusedIn = input;
    gRefusedOut = output;
    gRetryAt = now + gRetryPause;
}

void ForgetRefusedStart()
{
    gRefusedIn = gRefusedOut = kAudioObjectUnknown;
    gRetryPause = {};
    gRetryAt = Clock::time_point::max();
}

bool WaitingToRetry(AudioObjectID input, AudioObjectID output, Clock::time_point now)
{
    return input == gRefusedIn && output == gRefusedOut && now < gRetryAt;
}

Clock::time_point RetryDue()
{
    return gRetryAt;
}

void Stop()
{
    gRestart = false;
    if (!gRunning) {
        return;
    }
    StopListening(gDeviceListened);
    if (gInProc != nullptr) {
        AudioDeviceStop(gIn, gInProc);
        AudioDeviceDestroyIOProcID(gIn, gInProc);
    }
    if (gOutProc != nullptr) {
        AudioDeviceStop(gOut, gOutProc);
        AudioDeviceDestroyIOProcID(gOut, gOutProc);
    }
    gOutProc = nullptr;
    gInProc = nullptr;
    gOut = kAudioObjectUnknown;
    gIn = kAudioObjectUnknown;
    gRunning = false;
}

// Both procedures have been called since the engine was set up.
bool Delivering()
{
    return gRunning && gInProgress.called && gOutProgress.called;
}

// Looks at the running engine's procedures (their call counts since the last look) and marks the
// engine for a new setup (gRestart) when the input's frames changed format, or a procedure has not
// been called for longer than its device could take; says whether it did.
bool WatchProcedures(Clock::time_point now)
{
    if (!gRunning) {
        return false;
    }
    if (FormatSettled()) {
        gRestart = true;
        return true;
    }
    const auto stalled = [now](Progress& progress, std::uint64_t cycles, std::uint32_t frames, double rate) {
        if (cycles != progress.cycles) {
            progress.cycles = cycles;
            progress.moved = now;
            progress.called = true;
            return false;
        }
        const auto period = std::chrono::duration<double>(kStalledPeriods * frames / rate);
        const auto limit = progress.called
                               ? kStalledAfter + std::chrono::duration_cast<Clock::duration>(period)
                               : Clock::duration(kStalledBeforeFirstCall);
        return now - progress.moved > limit;
    };
    if (stalled(gInProgress, gInCycles.load(std::memory_order_relaxed), gInFrames.load(std::memory_order_relaxed),
                gInRate.load(std::memory_order_relaxed)) ||
        stalled(gOutProgress, gOutCycles.load(std::memory_order_relaxed), gOutFrames.load(std::memory_order_relaxed),
                kEngineRate)) {
        gRestart = true;
    }
    return gRestart;
}

}  // namespace pt

namespace {

// The longest decimal number at the start of the text (after white space): sign, digits, a
// point, more digits, an exponent; 0 when there is none. Unlike strtod it takes no hexadecimal,
// "inf" or "nan", so "0x2" reads as 0 and not as 2.
double LeadingDecimal(const char* text)
{
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) {
        ++p;
    }
    const char* const start = p;
    if (*p == '+' || *p == '-') {
        ++p;
    }
    const auto digits = [&p] {
        const char* const from = p;
        while (*p >= '0' && *p <= '9') {
            ++p;
        }
        return p != from;
    };
    bool any = digits();
    if (*p == '.') {
        ++p;
        any = digits() || any;
    }
    if (!any) {
        return 0.0;
    }
    if (*p == 'e' || *p == 'E') {
        const char* const mantissaEnd = p;
        ++p;
        if (*p == '+' || *p == '-') {
            ++p;
        }
        if (!digits()) {
            p = mantissaEnd;
        }
    }
    // Only the characters checked above reach strtod, so it reads exactly this decimal text.
    const std::string number(start, p);
    return std::strtod(number.c_str(), nullptr);
}

}  // namespace

// Read once at start, before anything else touches the engine.
void ReadEnvironment()
{
    pt::gLegacy.store(std::getenv("KW_PT_LEGACY") != nullptr);
    // Test hooks: the idle pass period in milliseconds, and no listening for readers.
    if (const char* text = std::getenv("KORVALEN_AGENT_PASS_PERIOD_MS")) {
        const double ms = LeadingDecimal(text);
        if (ms >= 10 && ms <= 600000) {
            gPassPeriod = std::chrono::milliseconds(static_cast<long>(ms));
        }
    }
    gIgnoreReaderNews = std::getenv("KORVALEN_AGENT_IGNORE_READER_NEWS") != nullptr;
    pt::gFixedGain = 1.0f;
    if (const char* text = std::getenv("KW_PT_GAIN")) {
        const auto gain = static_cast<float>(LeadingDecimal(text));
        if (gain >= 0.5f && gain <= 4.0f) {
            pt::gFixedGain = gain;
        }
    }
}

// The output device's own input streams are of no use to pt::OutIO; turning them off spares
// the audio system from delivering them.
void TurnOffInputStreams(AudioObjectID output, AudioDeviceIOProcID proc)
{
    const AudioObjectPropertyAddress address = {
        kAudioDevicePropertyIOProcStreamUsage, kAudioObjectPropertyScopeInput, kAudioObjectPropertyElementMain};
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(output, &address, 0, nullptr, &size) != kAudioHardwareNoError ||
        size == 0) {
        return;
    }
    // A block too small for its own header (mIOProc, mNumberStreams) cannot name our procedure;
    // it is treated like a failed size query.
    if (size < offsetof(AudioHardwareIOProcStreamUsage, mStreamIsOn)) {
        return;
    }
    auto* usage = static_cast<AudioHardwareIOProcStreamUsage*>(std::calloc(1, size));
    if (usage == nullptr) {
        return;
    }
    usage->mIOProc = reinterpret_cast<void*>(proc);
    if (AudioObjectGetPropertyData(output, &address, 0, nullptr, &size, usage) == kAudioHardwareNoError) {
        // Never trust the count beyond the block that was actually allocated.
        const size_t fits = size >= offsetof(AudioHardwareIOProcStreamUsage, mStreamIsOn)
                                ? (size - offsetof(AudioHardwareIOProcStreamUsage, mStreamIsOn)) / sizeof(UInt32)
                                : 0;
        const size_t count = std::min<size_t>(usage->mNumberStreams, fits);
        for (size_t i = 0; i < count; ++i) {
            usage->mStreamIsOn[i] = 0;
        }
        AudioObjectSetPropertyData(output, &address, 0, nullptr, size, usage);
    }
    std::free(usage);
}

// Reads what the input device reports of its format now and says whether the engine must be set
// up again for it. A rate or channel count that only now says what the engine already runs with
// (a late notice of a change the frames themselves showed) is news, not a change: it becomes what
// later reports are compared with.
bool RefreshInputFormat(AudioObjectID input)
{
    Float64 nominal = 0.0;
    if (ReadNominalRate(input, nominal) && nominal != pt::gSetupNominal) {
        if (nominal != pt::gInRate.load(std::memory_order_relaxed)) {
            return true;
        }
        pt::gSetupNominal = nominal;
    }
    const UInt32 channels = InputChannels(input);
    if (channels != 0 && pt::gSetupChannels != 0 && channels != pt::gSetupChannels) {
        if (channels != pt::gInChannels.load(std::memory_order_relaxed)) {
            return true;
        }
        pt::gSetupChannels = channels;
    }
    return false;
}

// The driver's reader list names a process other than this one and the application's own.
bool ForeignReaderListed(AudioObjectID plugIn)
{
    if (plugIn == kAudioObjectUnknown) {
        return false;
    }
    const int32_t self = static_cast<int32_t>(getpid());
    for (const int32_t pid : ParsePidList(StringProp(plugIn, kReadersProperty))) {
        if (pid != self && pt::gOwn.count(pid) == 0) {
            return true;
        }
    }
    return false;
}

void UpdatePassThrough()
{
    // A refused start is remembered only while its pair is still the one wanted: a call that
    // ends anywhere else forgets it, so that no pass waits for a retry nobody needs.
    struct KeepRefusal {
        bool keep = false;
        ~KeepRefusal()
        {
            if (!keep) {
                pt::ForgetRefusedStart();
            }
        }
    } refusal;

    // 1. The virtual microphone, and no wish to be the default input.
    const AudioObjectID mic = FindDeviceByUID(kMicrophoneUID);
    if (mic == kAudioObjectUnknown || gWantDefault) {
        pt::Stop();
        return;
    }

    // 2, 3. Somebody other than us or the application records from it.
    if (!ForeignReaderListed(FindDriverPlugIn())) {
        pt::Stop();
        return;
    }

    // 4. The real default input, else the last real one seen.
    AudioObjectID input = DefaultInputDevice();
    if (input == kAudioObjectUnknown || input == mic) {
        input = FindDeviceByUID(gLastOtherUID);
    }
    if (input == kAudioObjectUnknown) {
        pt::Stop();
        return;
    }

    // 5. The output device.
    const AudioObjectID output = FindDeviceByUID(kOutputUID);
    if (output == kAudioObjectUnknown) {
        pt::Stop();
        return;
    }

    // A pair that refused to start waits out its pause; another pair is tried at once.
    if (!pt::gRunning && pt::WaitingToRetry(input, output, pt::Clock::now())) {
        refusal.keep = true;
        return;
    }

    // 6. Already running on this pair, and the procedures still called on frames of the format
    // they were set up for: leave the learned state alone.
    if (pt::gRunning && pt::gIn == input && pt::gOut == output && !pt::gRestart) {
        if (!RefreshInputFormat(input)) {
            return;
        }
    }

    // 7. Possibly running on another pair, or on this one in another format. A rate that the
    // input's time stamps showed is kept for the new run while the device's nominal rate has not
    // caught up with it.
    const bool sameInput = pt::gRunning && pt::gIn == input;
    pt::Stop();
    gStartTrace = {gReaderNewsNs, SteadyNs(), 0, false};
    gReaderNewsNs = 0;

    // 8, 9. Full reset for the new pair.
    Float64 nominal = 48000.0;
    ReadNominalRate(input, nominal);
    pt::Reset(sameInput ? pt::SetUpRate(nominal) : nominal);
    pt::gSetupNominal = nominal;
    pt::gSetupChannels = InputChannels(input);

    // 10, 11. Register; nothing is left behind when either fails.
    if (AudioDeviceCreateIOProcID(input, pt::InIO, nullptr, &pt::gInProc) != kAudioHardwareNoError) {
        pt::gInProc = nullptr;
        return;
    }
    if (AudioDeviceCreateIOProcID(output, pt::OutIO, nullptr, &pt::gOutProc) != kAudioHardwareNoError) {
        AudioDeviceDestroyIOProcID(input, pt::gInProc);
        pt::gInProc = nullptr;
        pt::gOutProc = nullptr;
        return;
    }

    // 12.
    TurnOffInputStreams(output, pt::gOutProc);

    // 13, 14.
    pt::gIn = input;
    pt::gOut = output;
    pt::gRunning = true;
    // Told at once when either device goes away or the input changes format, also as its IO
    // starts (a headset changes profile when its microphone opens). Listeners that cannot be
    // added leave it to the passes and the procedures' own watch.
    Listen(input, kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, pt::gDeviceListened);
    Listen(input, kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput, pt::gDeviceListened);
    Listen(input, kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal, pt::gDeviceListened);
    Listen(output, kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal, pt::gDeviceListened);
    for (const AudioObjectID stream : InputStreams(input)) {
        Listen(stream, kAudioStreamPropertyVirtualFormat, kAudioObjectPropertyScopeGlobal, pt::gDeviceListened);
        Listen(stream, kAudioStreamPropertyPhysicalFormat, kAudioObjectPropertyScopeGlobal, pt::gDeviceListened);
    }
    const auto now = pt::Clock::now();
    pt::gInProgress = {pt::gInCycles.load(), now, false};
    pt::gOutProgress = {pt::gOutCycles.load(), now, false};
    // A refused start leaves nothing behind: a registration that is never called would only be
    // found stalled a second later and set up again, once a second for as long as it refuses.
    OSStatus started = AudioDeviceStart(input, pt::gInProc);
    if (started == kAudioHardwareNoError) {
        started = AudioDeviceStart(output, pt::gOutProc);
    }
    if (started != kAudioHardwareNoError) {
        pt::Stop();
        pt::NoteRefusedStart(input, output, pt::Clock::now());
        refusal.keep = true;
    }
    gStartTrace.started = SteadyNs();
}

// The marker and log sit at fixed paths in the shared /tmp, where another local user could
// plant a link or a file of theirs: never follow a link, never block on a FIFO, create the
// file private, and append only to a regular file of our own. Anything else skips the line.
void AppendDebugLine(const char* line, int length)
{
    if (length <= 0) {
        return;
    }
    const int fd = open(kDebugLogPath, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    struct stat info {};
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid()) {
        const ssize_t ignored = write(fd, line, size_t(length));
        (void)ignored;
    }
    close(fd);
}

void WriteDebugLine()
{
    if (!pt::gRunning || access(kDebugMarkerPath, F_OK) != 0) {
        return;
    }
    char line[256];
    const uint64_t fill = pt::RingFill();
    const int length = std::snprintf(line, sizeof(line),
        "%ld ring=%.1fms smooth=%.1fms target=%.1fms drift=%+.3f%% gain=%.2f dry=%u cut=%u inRate=%.0f legacy=%d\n",
        static_cast<long>(std::time(nullptr)), static_cast<double>(fill) / 48.0,
        pt::gFill.load(std::memory_order_relaxed) / 48.0, pt::gTarget.load(std::memory_order_relaxed) / 48.0,
        pt::gDrift.load(std::memory_order_relaxed) * 100.0,
        static_cast<double>(pt::gGain.load(std::memory_order_relaxed)), pt::gDry.load(std::memory_order_relaxed),
        pt::gCut.load(std::memory_order_relaxed), pt::gInRate.load(std::memory_order_relaxed),
        pt::gLegacy.load(std::memory_order_relaxed) ? 1 : 0);
    AppendDebugLine(line, std::min<int>(length, int(sizeof(line)) - 1));
}

// Once per run, when the output first plays and the debug marker is there: where the start's
// time went, for whoever measures how soon a recorder hears the microphone. On standard error,
// so that the debug log keeps its one kind of line. Every time in nanoseconds of the host clock
// (the steady clock here), 0 for a step that did not happen (no news: the pass found the reader).
void WriteStartTrace()
{
    const std::uint64_t primed = pt::gPrimedHostTime.load(std::memory_order_relaxed);
    if (gStartTrace.written || !pt::gRunning || primed == 0) {
        return;
    }
    gStartTrace.written = true;
    if (access(kDebugMarkerPath, F_OK) != 0) {
        return;
    }
    const auto ns = [](std::uint64_t hostTime) {
        return static_cast<double>(hostTime) * pt::gSecondsPerHostTick * 1e9;
    };
    char line[256];
    const int length = std::snprintf(line, sizeof(line),
        "start news_ns=%lld setup_ns=%lld started_ns=%lld first_in_ns=%.0f first_out_ns=%.0f primed_ns=%.0f\n",
        static_cast<long long>(gStartTrace.news), static_cast<long long>(gStartTrace.setup),
        static_cast<long long>(gStartTrace.started), ns(pt::gFirstInHostTime.load(std::memory_order_relaxed)),
        ns(pt::gFirstOutHostTime.load(std::memory_order_relaxed)), ns(primed));
    if (length > 0) {
        std::fwrite(line, 1, std::min<size_t>(size_t(length), sizeof(line) - 1), stderr);
        std::fflush(stderr);
    }
}

// ---------------------------------------------------------------------------------------------
// Default input switching and the one-shot reports. Main thread only.
// ---------------------------------------------------------------------------------------------

void Reply(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void DefaultOn()
{
    AudioObjectID mic = kAudioObjectUnknown;
    for (int attempt = 1; attempt <= 30; ++attempt) {
        mic = FindDeviceByUID(kMicrophoneUID);
        if (mic != kAudioObjectUnknown) {
            break;
        }
        // The driver shows its devices only while the heartbeat comes.
        SetHeartbeat(CFSTR("on"));
        usleep(100000);
    }
    if (mic == kAudioObjectUnknown) {
        Reply(R"({"ok":false,"error":"Korvalen Microphone is not on this Mac."})");
        return;
    }
    gMicrophoneListed = true;

    const AudioObjectID current = DefaultInputDevice();
    if (current != mic) {
        gPreviousUID = StringProp(current, kAudioDevicePropertyDeviceUID);
    }
    const std::string previousName = StringProp(FindDeviceByUID(gPreviousUID), kAudioObjectPropertyName);
    gWantDefault = true;
    pt::Stop();
    if (current != mic && SetDefaultInputDevice(mic) != kAudioHardwareNoError) {
        Reply(R"({"ok":false,"error":"macOS did not switch the microphone."})");
        return;
    }
    Reply(R"({"ok":true,"previous":)" + Json(previousName) + "}");
}

void DefaultOff()
{
    gWantDefault = false;
    const AudioObjectID mic = FindDeviceByUID(kMicrophoneUID);
    const AudioObjectID previous = gPreviousUID.empty() ? kAudioObjectUnknown : FindDeviceByUID(gPreviousUID);
    if (mic != kAudioObjectUnknown && DefaultInputDevice() == mic && previous != kAudioObjectUnknown) {
        SetDefaultInputDevice(previous);
    }
    gPreviousUID.clear();
}

void WatchDefaultInput()
{
    const AudioObjectID mic = FindDeviceByUID(kMicrophoneUID);
    AudioObjectID current = DefaultInputDevice();
    const bool listedAnew = mic != kAudioObjectUnknown && !gMicrophoneListed;
    gMicrophoneListed = mic != kAudioObjectUnknown;
    // The wish outlives the microphone's absence (a restart of the audio server, the driver
    // hiding its devices): once it is listed again it becomes the default again, and the device
    // that held the default meanwhile is the one to give back. Only as it reappears, so that an
    // input the user picks while the wish stands is still kept.
    if (listedAnew && gWantDefault && current != mic) {
        if (current != kAudioObjectUnknown) {
            gPreviousUID = StringProp(current, kAudioDevicePropertyDeviceUID);
        }
        if (SetDefaultInputDevice(mic) == kAudioHardwareNoError) {
            current = mic;
        }
    }
    if (current != kAudioObjectUnknown && current != mic) {
        gLastOtherUID = StringProp(current, kAudioDevicePropertyDeviceUID);
        return;
    }
    if (mic != kAudioObjectUnknown && !gWantDefault && !gLastOtherUID.empty()) {
        if (const AudioObjectID other = FindDeviceByUID(gLastOtherUID); other != kAudioObjectUnknown) {
            SetDefaultInputDevice(other);
        }
    }
}

void PrintProbe()
{
    const AudioObjectID mic = FindDeviceByUID(kMicrophoneUID);
    const AudioObjectID plugIn = FindDriverPlugIn();
    const AudioObjectID input = DefaultInputDevice();
    const AudioObjectID output = SystemDevice(kAudioHardwarePropertyDefaultOutputDevice);
    Reply(std::string(R"({"driverLoaded":)") + (plugIn != kAudioObjectUnknown ? "true" : "false") +
          R"(,"deviceListed":)" + (mic != kAudioObjectUnknown ? "true" : "false") +
          R"(,"defaultInput":)" + Json(StringProp(input, kAudioObjectPropertyName)) +
          R"(,"defaultOutput":)" + Json(StringProp(output, kAudioObjectPropertyName)) + "}");
}

void PrintCalls()
{
    const AudioObjectPropertyAddress listAddress = GlobalAddress(kAudioHardwarePropertyProcessObjectList);
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &listAddress, 0, nullptr, &size) !=
            kAudioHardwareNoError ||
        size == 0) {
        Reply("[]");
        return;
    }
    // Only whole ids are asked for: the read may fill no more than the vector holds.
    std::vector<AudioObjectID> processes(size / sizeof(AudioObjectID));
    if (processes.empty()) {
        Reply("[]");
        return;
    }
    size = static_cast<UInt32>(processes.size() * sizeof(AudioObjectID));
    if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &listAddress, 0, nullptr, &size, processes.data()) !=
        kAudioHardwareNoError) {
        processes.clear();
    }
    processes.resize(std::min<size_t>(processes.size(), size / sizeof(AudioObjectID)));

    std::string entries;
    for (const AudioObjectID process : processes) {
        const AudioObjectPropertyAddress runningAddress = GlobalAddress(kAudioProcessPropertyIsRunningInput);
        UInt32 running = 0;
        UInt32 runningSize = sizeof(running);
        if (AudioObjectGetPropertyData(process, &runningAddress, 0, nullptr, &runningSize, &running) !=
                kAudioHardwareNoError ||
            running == 0) {
            continue;
        }
        const AudioObjectPropertyAddress pidAddress = GlobalAddress(kAudioProcessPropertyPID);
        SInt32 pid = 0;
        UInt32 pidSize = sizeof(pid);
        AudioObjectGetPropertyData(process, &pidAddress, 0, nullptr, &pidSize, &pid);
        const std::string bundle = StringProp(process, kAudioProcessPropertyBundleID);
        if (!entries.empty()) {
            entries += ',';
        }
        entries += R"({"pid":)" + std::to_string(pid) + R"(,"bundle":)" + Json(bundle) + "}";
    }
    Reply("[" + entries + "]");
}

// ---------------------------------------------------------------------------------------------
// The process: modes, signals, the loop and the command channel.
// ---------------------------------------------------------------------------------------------

namespace {

volatile std::sig_atomic_t gStop = 0;

void OnStopSignal(int)
{
    gStop = 1;
}

constexpr size_t kInputChunk = 256;
// A command line longer than this cannot be a command; it is dropped so that a runaway writer
// cannot make the agent grow without end.
constexpr size_t kMaxLineLength = 1024 * 1024;

}  // namespace

void InstallSignals()
{
    struct sigaction stop {};
    stop.sa_handler = OnStopSignal;
    sigemptyset(&stop.sa_mask);
    stop.sa_flags = 0; // no SA_RESTART: the input wait must return when a signal arrives
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGHUP, &stop, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

void Dispatch(const std::string& line)
{
    if (line == "default on") {
        DefaultOn();
    } else if (line == "default off") {
        DefaultOff();
        UpdatePassThrough();
        Reply(R"({"ok":true})");
    } else if (line.compare(0, 4, "own ") == 0) {
        pt::gOwn = ParsePidList(line.substr(4));
    } else if (line.empty()) {
        // nothing
    } else {
        Reply(R"({"ok":false,"error":"unknown command"})");
    }
}

void CommandChannel::Feed(const char* bytes, size_t count)
{
    size_t start = 0;
    while (start < count) {
        const void* found = std::memchr(bytes + start, '\n', count - start);
        const size_t end = found ? size_t(static_cast<const char*>(found) - bytes) : count;
        if (!overlong_) {
            pending_.append(bytes + start, end - start);
            if (pending_.size() > kMaxLineLength) {
                pending_.clear();
                pending_.shrink_to_fit();
                overlong_ = true;
            }
        }
        if (found == nullptr) {
            break;
        }
        if (overlong_) {
            overlong_ = false;
            Reply(R"({"ok":false,"error":"unknown command"})");
        } else {
            std::string line;
            line.swap(pending_);
            Dispatch(line);
        }
        start = end + 1;
    }
}

namespace {

using Clock = std::chrono::steady_clock;

// A pass about once a second (gPassPeriod); after a restart of the audio server or procedures
// that stopped, ten a second until the pass-through runs again (for half a minute at most), so
// that a recorder that reads the microphone again (after the restart, on waking) is heard at once.
constexpr auto kHurriedPassPeriod = std::chrono::milliseconds(100);
constexpr auto kHurryFor = std::chrono::seconds(30);
// From the news that somebody opened the microphone until a reader other than us or the
// application shows in the driver's list (it does on the reader's first cycle), or for 2 s at
// most: a meeting's first words are not left waiting for the next pass.
constexpr auto kReaderPassPeriod = std::chrono::milliseconds(10);
constexpr auto kReaderWatchFor = std::chrono::seconds(2);
// How often the running engine's procedures are looked at between passes.
constexpr auto kWatchPeriod = std::chrono::milliseconds(20);

Clock::time_point gHurryUntil;
Clock::time_point gReaderWatchUntil;

// Steps 2 to 5 of the loop, after what the listeners reported.
void Pass()
{
    if (gServiceRestarted.exchange(false)) {
        // Every registration of the agent went with the old server, and ids may now name other
        // objects: the engine is set up anew on whatever the lookups find.
        StopListening(gSystemListened);
        StopListeningForReaders();
        pt::Stop();
        gMicrophoneListed = false;
        gHurryUntil = Clock::now() + kHurryFor;
    }
    ListenToSystem();
    SetHeartbeat(CFSTR("on"));
    ListenForReaders(FindDeviceByUID(kMicrophoneUID), FindDriverPlugIn());
    WatchDefaultInput();
    UpdatePassThrough();
    WriteDebugLine();
    if (pt::gRunning || Clock::now() >= gReaderWatchUntil) {
        gReaderWatchUntil = {};
        gReaderNewsNs = 0;
    }
    // Hurried passes look for a recorder; while a refused start waits, its retry sets the pace.
    if (pt::Delivering() || pt::RetryDue() != Clock::time_point::max()) {
        gHurryUntil = {};
    }
}

// A listener told that the microphone started or stopped running, or that the driver's readers
// changed: a pass at once, and while the microphone runs, passes close together until the
// reader shows.
void OnReaderNews(Clock::time_point now)
{
    if (gReaderMic != kAudioObjectUnknown && RunningSomewhere(gReaderMic)) {
        gReaderWatchUntil = now + kReaderWatchFor;
        gReaderNewsNs = SteadyNs();
    }
}

// Due: the time given has come; Pass: something else wants a pass at once.
enum class Waited { Due, Pass, Input, End };

// Waits until the next pass is due, standard input is readable, a listener woke the loop or the
// running engine needs setting up again.
Waited WaitForWork(Clock::time_point due)
{
    for (;;) {
        WriteStartTrace();
        const Clock::time_point now = Clock::now();
        if (gStop) {
            return Waited::Pass;
        }
        if (now >= due) {
            return Waited::Due;
        }
        if (pt::WatchProcedures(now)) {
            gHurryUntil = now + kHurryFor;
            return Waited::Pass;
        }
        auto timeout = std::chrono::duration_cast<std::chrono::microseconds>(due - now);
        if (pt::gRunning) {
            timeout = std::min<std::chrono::microseconds>(timeout, kWatchPeriod);
        }
        // poll(), not select(): the wake pipe may sit on a descriptor beyond what an fd_set holds.
        pollfd waits[2] = {{STDIN_FILENO, POLLIN, 0}, {gWakePipe[0], POLLIN, 0}};
        const nfds_t count = gWakePipe[0] >= 0 ? 2 : 1;
        // Rounded up, so that a wait shorter than a millisecond does not spin until it is due.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
        const int ready = poll(waits, count, static_cast<int>(std::min<std::int64_t>(ms, INT_MAX)));
        if (ready < 0 && errno == EINTR) {
            return Waited::Pass;
        }
        // Any other failure would fail again at once, for ever: it ends the input like a failed
        // read, rather than spinning through passes.
        if (ready < 0) {
            return Waited::End;
        }
        if (ready == 0) {
            continue;
        }
        if (count == 2 && (waits[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            DrainWakePipe();
            if (gReaderNews.exchange(false)) {
                OnReaderNews(now);
                return Waited::Pass;
            }
        }
        // A closed or failed standard input (hang-up, error, not open) reads as its end.
        return (waits[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0 ? Waited::Input : Waited::Pass;
    }
}

}  // namespace

int RunAgent()
{
    InstallSignals();
    OpenWakePipe();
    mach_timebase_info_data_t timebase{};
    if (mach_timebase_info(&timebase) == 0 && timebase.denom != 0) {
        pt::gSecondsPerHostTick = static_cast<double>(timebase.numer) / static_cast<double>(timebase.denom) * 1e-9;
    }
    CommandChannel channel;
    // While a reader is awaited, the loop looks at the driver's list every 10 ms and makes a whole
    // pass only when it names somebody else (or the pass is due anyway): a reader that turns out
    // to be the application's own costs one request per look, not a pass's dozen.
    bool lookOnly = false;
    Clock::time_point lastPass;
    for (;;) {
        if (gStop) {
            break;
        }
        if (!lookOnly || ForeignReaderListed(gReaderPlugIn)) {
            Pass();
            lastPass = Clock::now();
        }
        const Clock::time_point now = Clock::now();
        Clock::duration period = gPassPeriod;
        if (now < gHurryUntil) {
            period = std::min<Clock::duration>(period, kHurriedPassPeriod);
        }
        Clock::time_point due = lastPass + period;
        lookOnly = now < gReaderWatchUntil && now + kReaderPassPeriod < due;
        if (lookOnly) {
            due = now + kReaderPassPeriod;
        }
        // A refused start's retry comes when it is due, whatever the pace of the passes.
        const Waited waited = WaitForWork(std::min(due, pt::RetryDue()));
        if (waited == Waited::End) {
            break;
        }
        if (waited != Waited::Due) {
            lookOnly = false;
        }
        if (waited == Waited::Due || waited == Waited::Pass) {
            continue;
        }
        char chunk[kInputChunk];
        const ssize_t got = read(STDIN_FILENO, chunk, sizeof(chunk));
        if (got <= 0) {
            break;
        }
        channel.Feed(chunk, size_t(got));
    }

    pt::Stop();
    StopListeningForReaders();
    DefaultOff();
    // The remembered device may be gone: the virtual microphone is not left the default input
    // all the same, while another real one is known.
    WatchDefaultInput();
    SetHeartbeat(CFSTR("off"));
    return 0;
}

#ifndef KORVALEN_AGENT_NO_MAIN
int main(int argc, char** argv)
{
    ReadEnvironment();
    if (argc > 1 && std::strcmp(argv[1], "--probe") == 0) {
        PrintProbe();
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "--calls") == 0) {
        PrintCalls();
        return 0;
    }
    return RunAgent();
}
#endif
