// korvalen-mic-agent: the controller of the KorvalenMic driver. While another application records
// from "Korvalen Microphone" it passes the real default input through to "Korvalen Output", from
// where the driver loops it back to the microphone.

#include "KorvalenMicAgent.h"

#include <CoreAudio/CoreAudio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>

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

// Input procedure: mixes each frame to mono, applies gain and clipping, converts to 48000 Hz by
// linear interpolation and appends to the ring. Looks only at the input list.
OSStatus InIO(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* inInputData,
              const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*, void*) KORVALEN_NONBLOCKING
{
    if (inInputData == nullptr || inInputData->mNumberBuffers == 0) {
        return 0;
    }
    const AudioBufferList& in = *inInputData;
    const std::uint64_t frames = FrameCount(in.mBuffers[0]);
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
OSStatus OutIO(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
               AudioBufferList* outOutputData, const AudioTimeStamp*, void*) KORVALEN_NONBLOCKING
{
    if (outOutputData == nullptr) {
        return 0;
    }
    AudioBufferList& out = *outOutputData;
    const std::uint64_t w = gW.load(std::memory_order_acquire);  // slots below w are written
    std::uint64_t r = gR.load(std::memory_order_relaxed);

    if (w - r > kCutFill) {
        r = w - kKeepAfterCut;
        gCut.fetch_add(1, std::memory_order_relaxed);
    }
    if (!gPrimed && w - r >= kPrimeFill) {
        gPrimed = true;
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
    gInRate.store(inNominalRate > 0.0 ? inNominalRate : kEngineRate, std::memory_order_relaxed);
    gPhase = 0.0;
    gLast = 0.0f;
    gPrimed = false;
    gDrift.store(0.0, std::memory_order_relaxed);
    gFill.store(kStartTarget, std::memory_order_relaxed);
    gTarget.store(kStartTarget, std::memory_order_relaxed);
    gBlocks = 0;
    gLearnSum = 0.0;
    // Reading starts at the write position, so stale ring contents are never played; gW, the
    // gain and the counters carry on.
    gR.exchange(gW.load());
}

}  // namespace pt
