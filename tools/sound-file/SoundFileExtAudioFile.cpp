// Sound files through AudioToolbox's ExtAudioFile (a Mac): it reads every format the system knows
// and converts to the float format asked for, so a Mac build needs no library of its own for it.
#include "SoundFile.hpp"

#include <AudioToolbox/AudioToolbox.h>
#include <CoreFoundation/CoreFoundation.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace korvalen::tools {

namespace {

// Frames per read or write call: ExtAudioFile counts them in 32 bits.
constexpr UInt32 kChunkFrames = 1 << 16;

// Interleaved, packed, little-endian 32-bit float: what WAV files hold as float and what the tools
// keep in memory.
AudioStreamBasicDescription FloatFormat(double sampleRate, unsigned channels)
{
    // The braces zero every field, among them mReserved, which has to be 0.
    AudioStreamBasicDescription format{};
    format.mSampleRate = sampleRate;
    format.mFormatID = kAudioFormatLinearPCM;
    // Without the non-interleaved flag all channels share one buffer, which is why the buffer
    // lists below hold a single entry; without the big-endian flag the samples are little-endian.
    format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
    format.mBitsPerChannel = 32;
    format.mChannelsPerFrame = channels;
    // In linear PCM a packet is one frame, so both byte counts are the same: 4 * 2 = 8 for stereo.
    format.mFramesPerPacket = 1;
    format.mBytesPerFrame = UInt32(sizeof(float)) * channels;
    format.mBytesPerPacket = format.mBytesPerFrame;
    return format;
}

// AudioToolbox's statuses are mostly four-character codes ('typ?', 'wht?').
std::string Describe(const char* what, OSStatus status)
{
    // The highest byte is the first character: 0x7479703F gives 't', 'y', 'p', '?'.
    const auto code = UInt32(status);
    char text[64];
    const char chars[4] = {char(code >> 24), char(code >> 16), char(code >> 8), char(code)};
    // One unprintable byte is enough to show the status as a number: -50 is 0xFFFFFFCE and prints
    // as -50. The cast is needed because isprint is undefined for negative char values other than
    // EOF.
    if (std::all_of(chars, chars + 4, [](char c) { return std::isprint(static_cast<unsigned char>(c)) != 0; })) {
        std::snprintf(text, sizeof text, "%s (status '%c%c%c%c')", what, chars[0], chars[1], chars[2], chars[3]);
    } else {
        std::snprintf(text, sizeof text, "%s (status %d)", what, int(status));
    }
    return text;
}

// The caller owns the URL and must release it; null means that no URL could be made from the path.
// The last argument says that the path is not a directory.
CFURLRef FileURL(const std::string& path)
{
    return CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(path.data()),
                                                   CFIndex(path.size()), false);
}

}  // namespace

// Asks the file for its format and length, sets the float format as the one to read in, then fills
// the samples chunk by chunk. Once the file is open, each way out has to dispose of it.
std::optional<Sound> ReadSoundFile(const std::string& path, std::string& error)
{
    CFURLRef url = FileURL(path);
    if (!url) {
        error = "not a file path";
        return std::nullopt;
    }
    ExtAudioFileRef file = nullptr;
    OSStatus status = ExtAudioFileOpenURL(url, &file);
    // Only the open call needs the URL, so it is released before the status check and neither
    // branch can leak it.
    CFRelease(url);
    if (status != noErr) {
        error = Describe("cannot open it as a sound file", status);
        return std::nullopt;
    }
    AudioStreamBasicDescription fileFormat{};
    // The size goes in as the room available and comes back as the bytes filled in, so it is set
    // again before the next property.
    UInt32 size = sizeof fileFormat;
    status = ExtAudioFileGetProperty(file, kExtAudioFileProperty_FileDataFormat, &size, &fileFormat);
    SInt64 length = 0;
    if (status == noErr) {
        size = sizeof length;
        status = ExtAudioFileGetProperty(file, kExtAudioFileProperty_FileLengthFrames, &size, &length);
    }
    if (status != noErr) {
        ExtAudioFileDispose(file);
        error = Describe("cannot read its format", status);
        return std::nullopt;
    }
    Sound sound;
    // The length is signed and must be tested for <= 0 before the cast, which would turn -1 into a
    // huge count. The negated comparison also catches a NaN rate. The sound returned has 0
    // channels, for which frames() gives 0 without dividing.
    if (length <= 0 || fileFormat.mChannelsPerFrame == 0 || uint64_t(length) > kMaxSoundFrames ||
        !(fileFormat.mSampleRate > 0)) {
        ExtAudioFileDispose(file);
        return sound;
    }
    // Rate and channel count stay the file's own, so nothing is resampled or mixed and the length
    // in file frames also holds for the converted frames.
    const AudioStreamBasicDescription client = FloatFormat(fileFormat.mSampleRate, fileFormat.mChannelsPerFrame);
    status = ExtAudioFileSetProperty(file, kExtAudioFileProperty_ClientDataFormat, sizeof client, &client);
    if (status != noErr) {
        ExtAudioFileDispose(file);
        error = Describe("cannot convert it to float samples", status);
        return std::nullopt;
    }
    sound.sampleRate = fileFormat.mSampleRate;
    sound.channels = fileFormat.mChannelsPerFrame;
    // Sized once before the loop, so that each chunk is read straight into its place.
    sound.samples.resize(size_t(length) * sound.channels);
    size_t done = 0;
    while (done < size_t(length)) {
        // 150000 frames are asked for as 65536, 65536 and 18928. The read call overwrites this
        // count with the frames it delivered.
        UInt32 frames = UInt32(std::min<size_t>(size_t(length) - done, kChunkFrames));
        AudioBufferList list{};
        list.mNumberBuffers = 1;
        list.mBuffers[0].mNumberChannels = sound.channels;
        list.mBuffers[0].mDataByteSize = frames * client.mBytesPerFrame;
        list.mBuffers[0].mData = sound.samples.data() + done * sound.channels;
        status = ExtAudioFileRead(file, &frames, &list);
        if (status != noErr) {
            ExtAudioFileDispose(file);
            error = Describe("cannot read its samples", status);
            return std::nullopt;
        }
        if (frames == 0) {
            break;  // the header promised more than the file holds
        }
        // Advances by what was delivered, which may be less than was asked for, so the next chunk
        // follows without a gap.
        done += frames;
    }
    ExtAudioFileDispose(file);
    // Cuts the zeros left after an early end: 900 frames read of 1000 promised in stereo shrink
    // 2000 values to 1800.
    sound.samples.resize(done * sound.channels);
    return sound;
}

bool WriteWavFile(const std::string& path, double sampleRate, unsigned channels, const float* samples,
                  size_t frames, std::string& error)
{
    CFURLRef url = FileURL(path);
    if (!url) {
        error = "not a file path";
        return false;
    }
    const AudioStreamBasicDescription format = FloatFormat(sampleRate, channels);
    ExtAudioFileRef file = nullptr;
    // The file gets the same format as the samples in memory, and the erase flag lets it replace
    // an existing file.
    OSStatus status = ExtAudioFileCreateWithURL(url, kAudioFileWAVEType, &format, nullptr, kAudioFileFlags_EraseFile,
                                                &file);
    CFRelease(url);
    if (status != noErr) {
        error = Describe("cannot create a WAV file there", status);
        return false;
    }
    // A failure here is not handled at once: it keeps the loop from starting and is reported after
    // the file is disposed of.
    status = ExtAudioFileSetProperty(file, kExtAudioFileProperty_ClientDataFormat, sizeof format, &format);
    for (size_t done = 0; status == noErr && done < frames;) {
        const UInt32 n = UInt32(std::min<size_t>(frames - done, kChunkFrames));
        AudioBufferList list{};
        list.mNumberBuffers = 1;
        list.mBuffers[0].mNumberChannels = channels;
        list.mBuffers[0].mDataByteSize = n * format.mBytesPerFrame;
        // ExtAudioFileWrite only reads the buffer, but its list type is not const.
        list.mBuffers[0].mData = const_cast<float*>(samples + done * channels);
        status = ExtAudioFileWrite(file, n, &list);
        // Counted even if the write failed, which does no harm as the loop condition tests the
        // status first.
        done += n;
    }
    // Disposing writes what is still buffered and the header's final sizes.
    const OSStatus closed = ExtAudioFileDispose(file);
    // The first failure is the one reported; the status of closing counts only if everything
    // before it went well.
    if (status == noErr) {
        status = closed;
    }
    if (status != noErr) {
        error = Describe("cannot write the samples", status);
        return false;
    }
    return true;
}

}  // namespace korvalen::tools
