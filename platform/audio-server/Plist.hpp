// Reads the property lists of plug-in bundles (Contents/Info.plist), XML or binary as macOS
// accepts both, with libplist: dictionaries, arrays, strings, integers, reals, booleans and data,
// which is all a bundle's Info.plist uses.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvalen::audio {

struct PlistValue {
    enum class Type { String, Integer, Real, Boolean, Data, Array, Dict };
    Type type = Type::String;
    std::string text;  // String, Data (as written), Integer and Real (as written)
    bool boolean = false;
    std::vector<PlistValue> array;
    std::map<std::string, PlistValue> dict;

    const PlistValue* Find(const std::string& key) const;
    // The string under key of a dictionary, if it is one.
    std::optional<std::string> String(const std::string& key) const;
};

// Parses a whole document; nullopt with a reason in error when it is not a property list.
std::optional<PlistValue> ParsePlist(const std::string& xml, std::string& error);
std::optional<PlistValue> ReadPlistFile(const std::string& path, std::string& error);

}  // namespace korvalen::audio
