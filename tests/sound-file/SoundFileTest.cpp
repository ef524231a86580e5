// The recorder's and the player's sound files on this system's file access: what is written reads
// back sample for sample, other sample formats arrive as float, and what cannot be read or written
// says so instead of handing over silence.
#include "SoundFile.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using korvalen::tools::ReadSoundFile;
using korvalen::tools::Sound;
using korvalen::tools::WriteWavFile;

namespace {

class SoundFile : public testing::Test {
protected:
    void SetUp() override
    {
        // A writable array, because mkdtemp replaces the X characters in place.
        char name[] = "/tmp/korvalen-sound-file-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string Path(const char* name) const { return (dir_ / name).string(); }

    std::filesystem::path dir_;
};

// A different value in every frame and channel, so that a shift, a swap or a lost chunk shows.
std::vector<float> Samples(size_t frames, unsigned channels)
{
    std::vector<float> samples(frames * channels);
    for (size_t i = 0; i < samples.size(); ++i) {
        // The factor keeps every value within 0.9 of zero, inside full scale, so clipping cannot
        // alter a sample.
        samples[i] = float(std::sin(double(i) * 0.37)) * 0.9f;
    }
    return samples;
}

// The stream is closed on return, so the bytes are in the file before a test opens it for reading.
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// WAV numbers are little-endian, so the low byte goes first: 8000, or 0x1F40, becomes 40 1F.
void Put16(std::vector<uint8_t>& out, unsigned value)
{
    out.push_back(uint8_t(value));
    out.push_back(uint8_t(value >> 8));
}

void Put32(std::vector<uint8_t>& out, uint32_t value)
{
    Put16(out, value & 0xffff);
    Put16(out, value >> 16);
}

// A 16-bit integer PCM WAV file, mono, 8000 Hz.
std::vector<uint8_t> Pcm16Wav(const std::vector<int16_t>& samples)
{
    std::vector<uint8_t> out;
    const uint32_t data = uint32_t(samples.size() * 2);
    for (char c : std::string("RIFF")) out.push_back(uint8_t(c));
    // The RIFF size leaves out its own 8-byte header: 4 for WAVE, 24 for the format chunk and 8
    // for the data header make 36. Five samples add 10 bytes, giving 46 in a file of 54.
    Put32(out, 36 + data);
    for (char c : std::string("WAVEfmt ")) out.push_back(uint8_t(c));
    // Length of the format chunk's body, the six fields that follow: 2 + 2 + 4 + 4 + 2 + 2. Adding
    // a field means changing this and the 36 above.
    Put32(out, 16);
    Put16(out, 1);        // integer PCM
    Put16(out, 1);        // channels
    Put32(out, 8000);     // rate
    Put32(out, 16000);    // bytes per second
    Put16(out, 2);        // bytes per frame
    Put16(out, 16);       // bits
    for (char c : std::string("data")) out.push_back(uint8_t(c));
    Put32(out, data);
    // The cast keeps the two's complement bits: -16384 becomes 0xC000, stored as 00 C0.
    for (int16_t s : samples) Put16(out, uint16_t(s));
    return out;
}

}  // namespace

TEST_F(SoundFile, WhatIsWrittenReadsBackSampleForSample)
{
    struct Case {
        double rate;
        unsigned channels;
        size_t frames;
    };
    // One frame, the tools' own format, more channels than a stereo file, and more frames than
    // one chunk of the platform's reads and writes.
    const Case cases[] = {{44100, 1, 1}, {48000, 2, 4800}, {16000, 3, 70000 + 17}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " channels, " << c.frames << " frames");
        const std::vector<float> samples = Samples(c.frames, c.channels);
        std::string error;
        ASSERT_TRUE(WriteWavFile(Path("out.wav"), c.rate, c.channels, samples.data(), c.frames, error)) << error;
        const std::optional<Sound> sound = ReadSoundFile(Path("out.wav"), error);
        ASSERT_TRUE(sound) << error;
        EXPECT_EQ(sound->sampleRate, c.rate);
        EXPECT_EQ(sound->channels, c.channels);
        EXPECT_EQ(sound->frames(), c.frames);
        // Exact equality is right here, since 32-bit floats are stored as they are; any scaling or
        // conversion on the way would show.
        EXPECT_EQ(sound->samples, samples);
    }
}

TEST_F(SoundFile, WritesFloatWav)
{
    const std::vector<float> samples = Samples(10, 2);
    std::string error;
    ASSERT_TRUE(WriteWavFile(Path("out.wav"), 48000, 2, samples.data(), 10, error)) << error;
    std::ifstream in(Path("out.wav"), std::ios::binary);
    // 12 bytes of RIFF header, 8 of chunk header and 16 of format fields: just enough to reach the
    // bits per sample at offset 34.
    std::vector<uint8_t> head(36);
    in.read(reinterpret_cast<char*>(head.data()), std::streamsize(head.size()));
    ASSERT_EQ(in.gcount(), 36);
    EXPECT_EQ(std::string(head.begin(), head.begin() + 4), "RIFF");
    // Also settles that the format chunk comes first, which the fixed offsets below rely on.
    EXPECT_EQ(std::string(head.begin() + 8, head.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(head[20] | head[21] << 8, 3) << "not IEEE float samples";
    EXPECT_EQ(head[34] | head[35] << 8, 32) << "not 32 bits a sample";
}

TEST_F(SoundFile, AShorterFileReplacesALongerOne)
{
    const std::vector<float> longer = Samples(1000, 1);
    const std::vector<float> shorter(10, 0.25f);
    std::string error;
    ASSERT_TRUE(WriteWavFile(Path("out.wav"), 8000, 1, longer.data(), 1000, error)) << error;
    ASSERT_TRUE(WriteWavFile(Path("out.wav"), 8000, 1, shorter.data(), 10, error)) << error;
    const std::optional<Sound> sound = ReadSoundFile(Path("out.wav"), error);
    ASSERT_TRUE(sound) << error;
    // Comparing the whole vector also catches a leftover tail: 990 of the longer file's frames
    // would follow if it were not cut.
    EXPECT_EQ(sound->samples, shorter);
}

TEST_F(SoundFile, IntegerSamplesArriveAsFloat)
{
    WriteBytes(Path("pcm16.wav"), Pcm16Wav({0, 16384, -16384, 32767, -32768}));
    std::string error;
    const std::optional<Sound> sound = ReadSoundFile(Path("pcm16.wav"), error);
    ASSERT_TRUE(sound) << error;
    EXPECT_EQ(sound->sampleRate, 8000);
    // Channels and frames are asserted, not just expected, because the indexing below needs five
    // samples.
    ASSERT_EQ(sound->channels, 1u);
    ASSERT_EQ(sound->frames(), 5u);
    EXPECT_FLOAT_EQ(sound->samples[0], 0.0f);
    EXPECT_FLOAT_EQ(sound->samples[1], 0.5f);
    EXPECT_FLOAT_EQ(sound->samples[2], -0.5f);
    // Full scale is 32768, so 16384 gives exactly 0.5 and -32768 gives -1, but 32767 gives 0.99997
    // and needs the tolerance.
    EXPECT_NEAR(sound->samples[3], 1.0f, 1e-4);
    EXPECT_FLOAT_EQ(sound->samples[4], -1.0f);
}

// A valid header with a data length of 0 is a successful read of zero frames, distinct from the
// errors tested next.
TEST_F(SoundFile, AFileWithoutFramesHoldsNoAudio)
{
    WriteBytes(Path("empty.wav"), Pcm16Wav({}));
    std::string error;
    const std::optional<Sound> sound = ReadSoundFile(Path("empty.wav"), error);
    ASSERT_TRUE(sound) << error;
    EXPECT_EQ(sound->frames(), 0u);
}

TEST_F(SoundFile, WhatCannotBeReadIsAnError)
{
    WriteBytes(Path("text.wav"), {'n', 'o', 't', ' ', 'a', 'u', 'd', 'i', 'o', '\n'});
    std::filesystem::create_directory(dir_ / "folder.wav");
    for (const char* name : {"missing.wav", "text.wav", "folder.wav"}) {
        // Fresh for each name, so a message left by one failure cannot satisfy the check for the
        // next.
        std::string error;
        EXPECT_FALSE(ReadSoundFile(Path(name), error)) << name;
        EXPECT_FALSE(error.empty()) << name;
    }
}

TEST_F(SoundFile, WhatCannotBeWrittenIsAnError)
{
    const std::vector<float> samples = Samples(10, 1);
    std::string error;
    // The fixture creates only its own directory, and the writer is expected to fail rather than
    // create the missing folder.
    EXPECT_FALSE(WriteWavFile(Path("no-such-folder/out.wav"), 8000, 1, samples.data(), 10, error));
    EXPECT_FALSE(error.empty());
}
