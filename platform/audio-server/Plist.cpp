#include "Plist.hpp"

#include <plist/plist.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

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

// libplist (2.2) ends the process with a failed assertion when it hands out a dictionary key that
// holds a NUL, and offers no way to read a key by its length. No bundle's Info.plist has such a key,
// so a document that could give one is refused before libplist parses it.

// XML: a NUL is no XML character, neither as a byte nor as a character reference.
bool XmlCouldHoldNul(const std::string& document)
{
    if (document.find('\0') != std::string::npos) {
        return true;
    }
    for (size_t at = document.find("&#"); at != std::string::npos; at = document.find("&#", at + 2)) {
        size_t i = at + 2;
        const bool hex = i < document.size() && (document[i] == 'x' || document[i] == 'X');
        if (hex) {
            ++i;
        }
        const size_t digits = i;
        while (i < document.size() && document[i] == '0') {
            ++i;
        }
        if (i > digits && i < document.size() && document[i] == ';') {
            return true;
        }
    }
    return false;
}

// Binary: every dictionary's keys are looked at in the object table. A table this walk cannot
// follow counts as holding one: such a file is broken, and libplist's reading of it is not trusted.
class BinaryPlist {
public:
    explicit BinaryPlist(const std::string& document) : d_(document) {}

    bool CouldHoldNulKey() const
    {
        constexpr size_t kHeader = 8, kTrailer = 32;
        if (d_.size() < kHeader + kTrailer) {
            return false;  // too short for libplist as well
        }
        const size_t trailer = d_.size() - kTrailer;
        const size_t offsetSize = Byte(trailer + 6);
        const size_t refSize = Byte(trailer + 7);
        uint64_t count = 0, table = 0;
        if (!BigEndian(trailer + 8, 8, count) || !BigEndian(trailer + 24, 8, table)) {
            return true;
        }
        if (offsetSize == 0 || offsetSize > 8 || refSize == 0 || refSize > 8 || table >= trailer ||
            count > (trailer - table) / offsetSize) {
            return true;
        }
        std::vector<size_t> offsets;
        for (uint64_t i = 0; i < count; ++i) {
            uint64_t offset = 0;
            if (!BigEndian(size_t(table + i * offsetSize), offsetSize, offset) || offset >= trailer) {
                return true;
            }
            offsets.push_back(size_t(offset));
        }
        for (size_t offset : offsets) {
            if ((Byte(offset) >> 4) != 0xD) {
                continue;
            }
            size_t keys = 0, first = 0;
            if (!Count(offset, keys, first) || keys > (trailer - first) / refSize) {
                return true;
            }
            for (size_t k = 0; k < keys; ++k) {
                uint64_t ref = 0;
                if (!BigEndian(first + k * refSize, refSize, ref) || ref >= offsets.size() ||
                    StringHoldsNul(offsets[size_t(ref)], trailer)) {
                    return true;
                }
            }
        }
        return false;
    }

private:
    unsigned Byte(size_t at) const { return at < d_.size() ? static_cast<unsigned char>(d_[at]) : 0; }

    bool BigEndian(size_t at, size_t width, uint64_t& out) const
    {
        if (width > 8 || at > d_.size() || width > d_.size() - at) {
            return false;
        }
        out = 0;
        for (size_t i = 0; i < width; ++i) {
            out = (out << 8) | Byte(at + i);
        }
        return true;
    }

    // An object's element count: the marker's low nibble, or an integer object after it.
    bool Count(size_t marker, size_t& count, size_t& payload) const
    {
        const unsigned low = Byte(marker) & 0x0F;
        if (low != 0x0F) {
            count = low;
            payload = marker + 1;
            return true;
        }
        const unsigned intMarker = Byte(marker + 1);
        if ((intMarker >> 4) != 0x1 || (intMarker & 0x0F) > 3) {
            return false;
        }
        const size_t width = size_t(1) << (intMarker & 0x0F);
        uint64_t n = 0;
        if (!BigEndian(marker + 2, width, n) || n > d_.size()) {
            return false;
        }
        count = size_t(n);
        payload = marker + 2 + width;
        return true;
    }

    // A key that is no string is libplist's to refuse; a string's bytes must lie in the file.
    bool StringHoldsNul(size_t marker, size_t end) const
    {
        const unsigned type = Byte(marker) >> 4;
        if (type != 0x5 && type != 0x6) {
            return false;
        }
        size_t units = 0, payload = 0;
        const size_t unit = type == 0x5 ? 1 : 2;
        if (!Count(marker, units, payload) || payload > end || units > (end - payload) / unit) {
            return true;
        }
        for (size_t i = 0; i < units; ++i) {
            const size_t at = payload + i * unit;
            if (Byte(at) == 0 && (unit == 1 || Byte(at + 1) == 0)) {
                return true;
            }
        }
        return false;
    }

    const std::string& d_;
};

}  // namespace

std::optional<PlistValue> ParsePlist(const std::string& document, std::string& error)
{
    // XML and binary property lists, as macOS reads them; nothing else.
    const bool binary = document.compare(0, 8, "bplist00") == 0;
    if (!binary && document.find("<plist") == std::string::npos) {
        error = "not a property list (neither XML nor binary)";
        return std::nullopt;
    }
    if (binary ? BinaryPlist(document).CouldHoldNulKey() : XmlCouldHoldNul(document)) {
        error = "a property list that could hold a NUL character in a key (no bundle's Info.plist does)";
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
