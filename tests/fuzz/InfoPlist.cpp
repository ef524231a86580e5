// The audio server's reader of bundles' Info.plist files, on any text, and the lookups the
// plug-in loader makes on what it returns.
#include "Plist.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

// Walks the whole tree, as a loader looking for its keys may.
size_t Walk(const korvalen::audio::PlistValue& value, int depth)
{
    size_t nodes = 1;
    if (depth > 10000) {
        return nodes;
    }
    for (const auto& element : value.array) {
        nodes += Walk(element, depth + 1);
    }
    for (const auto& [key, element] : value.dict) {
        nodes += key.size() > 0 ? Walk(element, depth + 1) : 1;
    }
    return nodes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string xml(reinterpret_cast<const char*>(data), size);
    std::string error;
    const auto plist = korvalen::audio::ParsePlist(xml, error);
    if (!plist) {
        return 0;
    }
    Walk(*plist, 0);
    for (const char* key : {"CFBundleIdentifier", "CFBundleExecutable", "CFPlugInFactories", "CFPlugInTypes",
                            "AudioServerPlugIn_LoadingConditions"}) {
        (void)plist->String(key);
        if (const auto* found = plist->Find(key)) {
            for (const auto& [name, element] : found->dict) {
                (void)element.String(name);
            }
        }
    }
    return 0;
}
