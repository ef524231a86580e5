// An in-process stand-in for the audio system under the agent's calls: the CoreAudio client
// functions the agent uses, answered from a table the test fills in. It reports whatever sizes a
// test asks for, as a faulty or hostile server could, and records the sizes the agent hands over.
#pragma once

#include <CoreAudio/CoreAudio.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace fake {

// One property's value: its bytes, and the size reported for it (which need not match).
struct Value {
    std::vector<std::uint8_t> bytes;
    UInt32 reportedSize = 0;
    std::string text;  // for string properties: a new CFString with this text is returned
    bool isString = false;
};

struct Call {
    AudioObjectID object;
    AudioObjectPropertySelector selector;
    UInt32 size;  // the size the caller offered (get) or passed (set)
    std::vector<std::uint8_t> bytes;  // what a set passed
};

class AudioSystem {
public:
    static AudioSystem& Get();

    // Forgets every value and call.
    void Clear();
    void Put(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope,
             Value value);
    const Value* Find(AudioObjectID object, AudioObjectPropertySelector selector,
                      AudioObjectPropertyScope scope) const;

    std::vector<Call> gets;
    std::vector<Call> sets;

private:
    std::map<std::tuple<AudioObjectID, AudioObjectPropertySelector, AudioObjectPropertyScope>, Value> values_;
};

template <typename T>
std::vector<std::uint8_t> BytesOf(const T& value)
{
    const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
    return {p, p + sizeof(T)};
}

}  // namespace fake
