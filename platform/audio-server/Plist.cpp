#include "Plist.hpp"

#include <plist/plist.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

namespace korvalen::audio {

const PlistValue* PlistValue::Find(const std::string& key) const
{
    if (type != Type::Dict) {
        return nullptr;
    }
    auto it = dict.find(key);
    return it == dict.end() ? nullptr : &it->second;
}

std::optional<std::string> PlistValue::String(const std::string& key) const
{
    const PlistValue* v = Find(key);
    if (!v || v->type != Type::String) {
        return std::nullopt;
    }
    return v->text;
}

namespace {

// Nesting beyond this is no bundle's Info.plist; it is refused rather than followed.
constexpr int kMaxDepth = 64;

struct PlistFree {
    void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistFree>;

// A string libplist allocated, taken over.
std::string Take(char* text, size_t length)
{
    std::string out(text ? text : "", text ? length : 0);
    std::free(text);
    return out;
}

std::optional<PlistValue> Convert(plist_t node, int depth, std::string& error)
{
    if (depth > kMaxDepth) {
        error = "the property list nests deeper than " + std::to_string(kMaxDepth) + " levels";
        return std::nullopt;
    }
    PlistValue v;
    switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
        // By pointer and length: a string holding a NUL (a binary plist can) makes libplist's
        // copying accessor fail an assertion, which would end the server.
        uint64_t length = 0;
        const char* text = plist_get_string_ptr(node, &length);
        v.type = PlistValue::Type::String;
        v.text = text ? std::string(text, size_t(length)) : std::string();
        return v;
    }
    case PLIST_UINT: {
        uint64_t n = 0;
        plist_get_uint_val(node, &n);
        v.type = PlistValue::Type::Integer;
        v.text = std::to_string(n);
        return v;
    }
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        char text[64];
        std::snprintf(text, sizeof text, "%.17g", d);
        v.type = PlistValue::Type::Real;
        v.text = text;
        return v;
    }
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        v.type = PlistValue::Type::Boolean;
        v.boolean = b != 0;
        return v;
    }
    case PLIST_DATA: {
        char* bytes = nullptr;
        uint64_t length = 0;
        plist_get_data_val(node, &bytes, &length);
        v.type = PlistValue::Type::Data;
        v.text = Take(bytes, size_t(length));
        return v;
    }
    case PLIST_ARRAY: {
        v.type = PlistValue::Type::Array;
        const uint32_t count = plist_array_get_size(node);
        for (uint32_t i = 0; i < count; ++i) {
            auto item = Convert(plist_array_get_item(node, i), depth + 1, error);
            if (!item) {
                return std::nullopt;
            }
            v.array.push_back(std::move(*item));
        }
        return v;
    }
    case PLIST_DICT: {
        v.type = PlistValue::Type::Dict;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        for (;;) {
            char* key = nullptr;
            plist_t item = nullptr;
            plist_dict_next_item(node, it, &key, &item);
            if (!item) {
                std::free(key);
                break;
            }
            const std::string name = Take(key, key ? std::char_traits<char>::length(key) : 0);
            auto value = Convert(item, depth + 1, error);
            if (!value) {
                std::free(it);
                return std::nullopt;
            }
            v.dict[name] = std::move(*value);
        }
        std::free(it);
        return v;
    }
    default:
        // Dates and the archiver's UIDs have no use in a bundle's Info.plist: kept as opaque data.
        v.type = PlistValue::Type::Data;
        return v;
    }
}

}  // namespace

std::optional<PlistValue> ParsePlist(const std::string& document, std::string& error)
{
    // XML and binary property lists, as macOS reads them; nothing else.
    const bool binary = document.compare(0, 8, "bplist00") == 0;
    if (!binary && document.find("<plist") == std::string::npos) {
        error = "not a property list (neither XML nor binary)";
        return std::nullopt;
    }
    plist_t root = nullptr;
    if (binary) {
        plist_from_bin(document.data(), uint32_t(document.size()), &root);
    } else {
        plist_from_xml(document.data(), uint32_t(document.size()), &root);
    }
    PlistPtr owned(root);
    if (!root) {
        error = binary ? "a broken binary property list" : "a broken XML property list";
        return std::nullopt;
    }
    return Convert(root, 0, error);
}

std::optional<PlistValue> ReadPlistFile(const std::string& path, std::string& error)
{
    // A bundle's Info.plist is a few kilobytes; a file far beyond is not one.
    constexpr std::streamoff kMaxBytes = 1 << 20;
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        error = "cannot read " + path;
        return std::nullopt;
    }
    const std::streamoff size = in.tellg();
    if (size < 0 || size > kMaxBytes) {
        error = path + " is larger than 1 MiB";
        return std::nullopt;
    }
    in.seekg(0);
    std::string text(size_t(size), '\0');
    if (!in.read(text.data(), size)) {
        error = "cannot read " + path;
        return std::nullopt;
    }
    return ParsePlist(text, error);
}

}  // namespace korvalen::audio
