/*
 * Simulates a hardware device from a description: an input that generates silence, a sine or the
 * audio of a file, or an output that ignores its mix. Its clock is a straight line from an anchor,
 * a pair of sample time and host time, and each format change moves the anchor to the point of
 * change. While IO runs, the control side posts a change under a sequence number and the IO thread
 * takes it at a cycle boundary; otherwise the control side applies it directly. BeginCycle renders
 * the input of a cycle, which ReadInput then copies out, so it has to come first.
 */
#include "HardwareDevice.hpp"

#include <mach/mach_time.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace korvalen::audio {

std::optional<HardwareConfig> HardwareConfig::FromJson(const nlohmann::json& j, std::string& error)
{
    if (!j.is_object()) {
        error = "a device is a JSON object";
        return std::nullopt;
    }
    HardwareConfig c;
    try {
        c.name = j.at("name").get<std::string>();
        c.uid = j.value("uid", c.name);
        const std::string direction = j.value("direction", "input");
        if (direction != "input" && direction != "output") {
            error = "direction is \"input\" or \"output\"";
            return std::nullopt;
        }
        c.input = direction == "input";
        // The direction is read before these because the defaults depend on it: 44100 Hz mono for
        // an input, 48000 Hz stereo for an output.
        c.rate = j.value("rate", c.input ? 44100.0 : 48000.0);
        c.channels = j.value("channels", c.input ? 1U : 2U);
        c.ppm = j.value("ppm", 0.0);
        if (j.contains("signal")) {
            const auto& s = j.at("signal");
            // The signal may be a bare string or an object with a type. A bare "sine" keeps the
            // default frequency and amplitude; a bare "wav" has no path, so the lookup below
            // throws and is reported as a bad description.
            const std::string type = s.is_string() ? s.get<std::string>() : s.at("type").get<std::string>();
            if (type == "silence") {
                c.signal = Signal::Silence;
            } else if (type == "sine") {
                c.signal = Signal::Sine;
                if (s.is_object()) {
                    c.frequency = s.value("frequency", c.frequency);
                    c.amplitude = s.value("amplitude", c.amplitude);
                }
            } else if (type == "wav") {
                c.signal = Signal::Wav;
                c.wavPath = s.at("path").get<std::string>();
            } else {
                error = "signal is silence, sine or wav";
                return std::nullopt;
            }
        }
    } catch (const nlohmann::json::exception& e) {
        error = std::string("bad device description: ") + e.what();
        return std::nullopt;
    }
    // The ranges are tested in negated form so that NaN, which fails every comparison, is refused
    // as well. The ppm limit keeps the clock factor between 0.9 and 1.1, and thus the ticks per
    // frame positive. The sine limits apply whatever the signal is: at 44100 Hz the frequency must
    // stay below 22050.
    if (c.name.empty() || c.uid.empty()) {
        error = "a device needs a name and a UID";
    } else if (!(c.rate >= 1000 && c.rate <= 768000)) {
        error = "rate must lie between 1000 and 768000 Hz";
    } else if (c.channels < 1 || c.channels > 32) {
        error = "channels must lie between 1 and 32";
    } else if (!(std::fabs(c.ppm) <= 100000)) {
        error = "ppm must lie between -100000 and 100000";
    } else if (!(c.frequency > 0 && c.frequency < c.rate / 2) || !(std::fabs(c.amplitude) <= 1)) {
        error = "sine frequency must be below half the rate and amplitude within 1";
    }
    // The text doubles as the verdict of the checks above, so the caller has to pass in an empty
    // string.
    if (!error.empty()) {
        return std::nullopt;
    }
    return c;
}

nlohmann::json HardwareConfig::ToJson() const
{
    nlohmann::json j{{"name", name},   {"uid", uid},           {"direction", input ? "input" : "output"},
                     {"rate", rate},   {"channels", channels}, {"ppm", ppm}};
    if (input) {
        switch (signal) {
        case Signal::Silence: j["signal"] = "silence"; break;
        // Written as an object, since a bare "sine" would lose the frequency and amplitude when
        // FromJson reads it back.
        case Signal::Sine: j["signal"] = {{"type", "sine"}, {"frequency", frequency}, {"amplitude", amplitude}}; break;
        case Signal::Wav: j["signal"] = {{"type", "wav"}, {"path", wavPath}}; break;
        }
    }
    return j;
}

HardwareConfig HardwareConfig::DefaultMicrophone()
{
    HardwareConfig c;
    c.name = "Built-in Microphone";
    c.uid = "BuiltInMicrophoneDevice";
    c.input = true;
    c.rate = 44100;
    c.channels = 1;
    c.signal = Signal::Sine;
    return c;
}

HardwareConfig HardwareConfig::DefaultSpeakers()
{
    HardwareConfig c;
    c.name = "Built-in Output";
    c.uid = "BuiltInSpeakerDevice";
    c.input = false;
    c.rate = 48000;
    c.channels = 2;
    return c;
}

HardwareDevice::HardwareDevice(AudioObjectID id, uint32_t bufferFrames, HardwareConfig config)
    : Device(id, bufferFrames), config_(std::move(config))
{
    mach_timebase_info_data_t tb{};
    mach_timebase_info(&tb);
    ticksPerSecond_ = Float64(tb.denom) / Float64(tb.numer) * 1000000000.0;
    runRate_ = config_.rate;
    runChannels_ = config_.channels;
    // A positive ppm makes the device run fast: 100 ppm at 48000 Hz gives 48004.8 frames per
    // second of host time, so each frame takes slightly fewer ticks.
    ticksPerFrame_ = ticksPerSecond_ / (runRate_ * (1.0 + config_.ppm * 1e-6));
    anchorHost_ = mach_absolute_time();
    ioRate_.store(runRate_);
    ioChannels_.store(runChannels_);
    // Sized for the largest channel count, so that a format change on the IO thread needs no
    // allocation.
    cycleInput_.assign(size_t(bufferFrames) * HardwareConfig::kMaxChannels, 0.0f);
}

std::unique_ptr<HardwareDevice> HardwareDevice::Create(AudioObjectID id, uint32_t bufferFrames,
                                                       const HardwareConfig& config, std::string& error)
{
    std::unique_ptr<HardwareDevice> device(new HardwareDevice(id, bufferFrames, config));
    if (config.input && config.signal == HardwareConfig::Signal::Wav) {
        SF_INFO info{};
        SNDFILE* file = sf_open(config.wavPath.c_str(), SFM_READ, &info);
        if (!file) {
            error = "cannot read " + config.wavPath + ": " + sf_strerror(nullptr);
            return nullptr;
        }
        // The upper bound is one hour at 768000 Hz, or 2,764,800,000 frames; it is checked before
        // the whole file is given memory.
        if (info.frames <= 0 || info.channels <= 0 || info.frames > 60LL * 60 * 768000) {
            sf_close(file);
            error = config.wavPath + " holds no usable audio";
            return nullptr;
        }
        device->wavChannels_ = uint32_t(info.channels);
        device->wav_.resize(size_t(info.frames) * size_t(info.channels));
        const sf_count_t got = sf_readf_float(file, device->wav_.data(), info.frames);
        sf_close(file);
        // Shrinks the buffer to the frames actually read, so that a short read does not loop over
        // a silent tail. A negative count is treated as none.
        device->wav_.resize(size_t(std::max<sf_count_t>(got, 0)) * size_t(info.channels));
        if (device->wav_.empty()) {
            error = config.wavPath + " holds no usable audio";
            return nullptr;
        }
    }
    return device;
}

void HardwareDevice::StartShape(bool input, SharedShape& shape) const
{
    shape = SharedShape{};
    // The device has one stream in its own direction; the shape of the other direction stays
    // empty.
    if (input == config_.input) {
        shape.streams = 1;
        shape.channels[0] = runChannels_;
    }
}

void HardwareDevice::Reanchor(Float64 boundary, Float64 rate, uint32_t channels)
{
    const Float64 frames = boundary - anchorSample_;
    // Host time, sine phase and file position are first carried to the boundary at the old rate,
    // so this must precede the assignments below. With the anchor at sample 0, 48000 Hz and 0 ppm,
    // a boundary at 48000 moves the host time on by one second, and the new spacing starts there
    // without a jump.
    anchorHost_ += static_cast<UInt64>(static_cast<int64_t>(std::llround(frames * ticksPerFrame_)));
    sinePhase_ = std::fmod(sinePhase_ + frames * 2.0 * std::numbers::pi * config_.frequency / runRate_,
                           2.0 * std::numbers::pi);
    if (!wav_.empty()) {
        const Float64 fileFrames = Float64(wav_.size() / wavChannels_);
        wavPosition_ = std::fmod(wavPosition_ + frames * wavStep_, fileFrames);
        // Keeps the file's speed in real time: going from 48000 to 96000 Hz halves the step. It
        // needs the old runRate_, which is overwritten below.
        wavStep_ *= runRate_ / rate;
    }
    anchorSample_ = boundary;
    runRate_ = rate;
    runChannels_ = channels;
    ticksPerFrame_ = ticksPerSecond_ / (rate * (1.0 + config_.ppm * 1e-6));
    ioRate_.store(rate, std::memory_order_relaxed);
    ioChannels_.store(channels, std::memory_order_relaxed);
}

void HardwareDevice::SwitchFormat(Float64 rate, uint32_t channels)
{
    if (!IO().Running()) {
        // No IO thread: the clock moves on from the present.
        const Float64 now = anchorSample_ + Float64(static_cast<int64_t>(mach_absolute_time() - anchorHost_)) / ticksPerFrame_;
        Reanchor(now, rate, channels);
        // Levelling both counters with the posted number also drops an earlier change that was
        // posted but never taken; the one just applied wins.
        takenSequence_ = pendingSequence_.load();
        appliedSequence_.store(takenSequence_);
        return;
    }
    // Sequentially consistent throughout, so that a reader that sees the same even number before
    // and after reading the values has the values of that number.
    const uint32_t sequence = pendingSequence_.load();
    // An odd number marks the values as being written: from 4 it goes to 5, and to 6 once both are
    // stored. The number is loaded and stored in separate steps, so only one thread may post at a
    // time.
    pendingSequence_.store(sequence + 1);
    pendingRate_.store(rate);
    pendingChannels_.store(channels);
    pendingSequence_.store(sequence + 2);
}

bool HardwareDevice::SwitchPending() const
{
    // True from the moment a change is being posted until it is applied. The acquire load pairs
    // with the release store in TakeFormatChange, so a caller that sees the change applied also
    // sees what was written before that store.
    return appliedSequence_.load(std::memory_order_acquire) != pendingSequence_.load(std::memory_order_acquire);
}

void HardwareDevice::FinishSwitch()
{
    // Covers a change posted while IO ran whose thread ended before reaching a boundary to take
    // it. With a live thread this does nothing, as the anchor is then the thread's to move.
    if (IO().Running() || !SwitchPending()) {
        return;
    }
    // The difference is taken as signed, so that an anchor slightly ahead of the present gives a
    // few negative frames rather than an enormous count.
    const Float64 now = anchorSample_ + Float64(static_cast<int64_t>(mach_absolute_time() - anchorHost_)) / ticksPerFrame_;
    Reanchor(now, pendingRate_.load(), pendingChannels_.load());
    takenSequence_ = pendingSequence_.load();
    appliedSequence_.store(takenSequence_);
}

void HardwareDevice::PublishFormat(Float64 rate, uint32_t channels)
{
    // Updates the description that ToJson reports. Clock, BeginCycle and ReadInput work from the
    // run values instead and do not read these two fields.
    config_.rate = rate;
    config_.channels = channels;
}

bool HardwareDevice::TakeFormatChange(Float64 boundary, SharedShape& input, SharedShape& output)
{
    const uint32_t sequence = pendingSequence_.load();
    // An equal number means nothing new, and an odd one that the values are still being written;
    // in both cases the cycle goes on in the old format.
    if (sequence == takenSequence_ || (sequence & 1U) != 0) {
        return false;
    }
    const Float64 rate = pendingRate_.load();
    const uint32_t channels = pendingChannels_.load();
    if (pendingSequence_.load() != sequence) {
        return false;  // written meanwhile: taken at the next boundary
    }
    takenSequence_ = sequence;
    Reanchor(boundary, rate, channels);
    SharedShape& mine = config_.input ? input : output;
    mine.streams = 1;
    mine.channels[0] = channels;
    // Stored last, so that the change counts as applied only after the anchor and the shape are in
    // place.
    appliedSequence_.store(sequence, std::memory_order_release);
    return true;
}

bool HardwareDevice::Clock(Float64& zeroSample, UInt64& zeroHost, Float64& ticksPerFrame)
{
    // The anchor itself serves as the zero time stamp, so it stays the same from one format change
    // to the next.
    zeroSample = anchorSample_;
    zeroHost = anchorHost_;
    ticksPerFrame = ticksPerFrame_;
    return true;
}

void HardwareDevice::BeginCycle(const AudioServerPlugInIOCycleInfo& cycle)
{
    if (!config_.input) {
        return;
    }
    const uint32_t n = cycle.mNominalIOBufferFrameSize;
    const uint32_t ch = runChannels_;
    const Float64 t0 = cycle.mInputTime.mSampleTime - anchorSample_;  // frames since the anchor
    switch (config_.signal) {
    case HardwareConfig::Signal::Silence:
        std::fill(cycleInput_.begin(), cycleInput_.begin() + size_t(n) * ch, 0.0f);
        break;
    case HardwareConfig::Signal::Sine: {
        // By time, so that the signal is the same whatever cycles a reader sees.
        const Float64 w = 2.0 * std::numbers::pi * config_.frequency / runRate_;
        for (uint32_t i = 0; i < n; ++i) {
            // sinePhase_ is the phase at the anchor, which lets the wave continue without a step
            // after a format change.
            const Float64 phase = std::fmod((t0 + i) * w + sinePhase_, 2.0 * std::numbers::pi);
            const float v = config_.amplitude * float(std::sin(phase));
            for (uint32_t c = 0; c < ch; ++c) {
                cycleInput_[size_t(i) * ch + c] = v;
            }
        }
        break;
    }
    case HardwareConfig::Signal::Wav: {
        // The file frame of a device frame; between two file frames (after a change of rate) the
        // value lies on the line between them.
        const int64_t frames = int64_t(wav_.size() / wavChannels_);
        for (uint32_t i = 0; i < n; ++i) {
            const Float64 position = wavPosition_ + (t0 + i) * wavStep_;
            const Float64 whole = std::floor(position);
            const float frac = float(position - whole);
            // The position is negative for frames before the anchor, hence the wrap below. With
            // 100 file frames, position -0.25 has whole -1 and fraction 0.75, so f becomes 99 and
            // g 0, and the value lies three quarters of the way from the last frame to the first.
            int64_t f = int64_t(whole) % frames;
            if (f < 0) {
                f += frames;
            }
            const int64_t g = f + 1 == frames ? 0 : f + 1;
            for (uint32_t c = 0; c < ch; ++c) {
                // File channels repeat when the device has more of them, so a mono file feeds
                // every channel; with fewer device channels the surplus file channels are not
                // heard.
                const float a = wav_[size_t(f) * wavChannels_ + c % wavChannels_];
                const float b = wav_[size_t(g) * wavChannels_ + c % wavChannels_];
                cycleInput_[size_t(i) * ch + c] = frac == 0.0f ? a : a + (b - a) * frac;
            }
        }
        break;
    }
    }
}

void HardwareDevice::ReadInput(uint32_t, const AudioServerPlugInIOCycleInfo&, float* frames,
                               uint32_t frameCount)
{
    // The client ID plays no part: each caller in a cycle gets the same frames. The count must not
    // exceed the cycle's nominal size, since BeginCycle fills no more than that.
    std::memcpy(frames, cycleInput_.data(), size_t(frameCount) * runChannels_ * sizeof(float));
}

void HardwareDevice::WriteMix(uint32_t, const AudioServerPlugInIOCycleInfo&, float*, uint32_t)
{
    // The speakers play what they get; DeviceIO keeps the level for the controls to show.
}

}  // namespace korvalen::audio
