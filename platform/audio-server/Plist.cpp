#include "Plist.hpp"

#include <cctype>
#include <fstream>
#include <sstream>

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

class Parser {
public:
    explicit Parser(const std::string& s) : s_(s) {}

    std::optional<PlistValue> Document(std::string& error)
    {
        SkipMisc();
        if (!Tag("plist", true)) {
            error = "no <plist> element";
            return std::nullopt;
        }
        auto v = Value(0);
        if (!v || !CloseTag("plist")) {
            error = error_.empty() ? "malformed <plist>" : error_;
            return std::nullopt;
        }
        return v;
    }

private:
    static constexpr int kMaxDepth = 64;

    void SkipSpace()
    {
        while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) {
            ++pos_;
        }
    }

    // Declarations, doctype and comments between elements.
    void SkipMisc()
    {
        for (;;) {
            SkipSpace();
            if (s_.compare(pos_, 4, "<!--") == 0) {
                const size_t end = s_.find("-->", pos_ + 4);
                pos_ = end == std::string::npos ? s_.size() : end + 3;
            } else if (s_.compare(pos_, 2, "<?") == 0 || s_.compare(pos_, 2, "<!") == 0) {
                const size_t end = s_.find('>', pos_);
                pos_ = end == std::string::npos ? s_.size() : end + 1;
            } else {
                return;
            }
        }
    }

    // <name ...> (attributes ignored). selfClosing reports <name/>.
    bool Tag(const std::string& name, bool allowAttributes, bool* selfClosing = nullptr)
    {
        SkipMisc();
        const size_t save = pos_;
        if (s_.compare(pos_, 1 + name.size(), "<" + name) != 0) {
            return false;
        }
        size_t p = pos_ + 1 + name.size();
        if (p >= s_.size() || !(s_[p] == '>' || s_[p] == '/' || std::isspace(static_cast<unsigned char>(s_[p])))) {
            return false;
        }
        const size_t end = s_.find('>', p);
        if (end == std::string::npos) {
            pos_ = save;
            return false;
        }
        const bool self = s_[end - 1] == '/';
        if (!allowAttributes && end != p + (self ? 1 : 0)) {
            // Stray text inside the tag; still accept, attributes carry nothing we need.
        }
        if (selfClosing) {
            *selfClosing = self;
        } else if (self) {
            pos_ = save;
            return false;
        }
        pos_ = end + 1;
        return true;
    }

    bool CloseTag(const std::string& name)
    {
        SkipMisc();
        const std::string close = "</" + name;
        if (s_.compare(pos_, close.size(), close) != 0) {
            return false;
        }
        const size_t end = s_.find('>', pos_);
        if (end == std::string::npos) {
            return false;
        }
        pos_ = end + 1;
        return true;
    }

    std::optional<std::string> Text(const std::string& name)
    {
        const size_t end = s_.find("</" + name, pos_);
        if (end == std::string::npos) {
            return std::nullopt;
        }
        std::string raw = s_.substr(pos_, end - pos_);
        pos_ = end;
        if (!CloseTag(name)) {
            return std::nullopt;
        }
        std::string out;
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != '&') {
                out += raw[i];
                continue;
            }
            const size_t semi = raw.find(';', i);
            if (semi == std::string::npos) {
                return std::nullopt;
            }
            const std::string entity = raw.substr(i + 1, semi - i - 1);
            if (entity == "amp") out += '&';
            else if (entity == "lt") out += '<';
            else if (entity == "gt") out += '>';
            else if (entity == "quot") out += '"';
            else if (entity == "apos") out += '\'';
            else return std::nullopt;
            i = semi;
        }
        return out;
    }

    std::optional<PlistValue> Value(int depth)
    {
        if (depth > kMaxDepth) {
            error_ = "property list nested too deeply";
            return std::nullopt;
        }
        PlistValue v;
        bool self = false;
        for (const char* scalar : {"string", "integer", "real", "data", "date"}) {
            if (Tag(scalar, false, &self)) {
                v.type = std::string(scalar) == "integer" ? PlistValue::Type::Integer
                       : std::string(scalar) == "real"    ? PlistValue::Type::Real
                       : std::string(scalar) == "data"    ? PlistValue::Type::Data
                                                          : PlistValue::Type::String;
                if (self) {
                    return v;
                }
                auto t = Text(scalar);
                if (!t) {
                    return std::nullopt;
                }
                v.text = *t;
                return v;
            }
        }
        for (const bool which : {true, false}) {
            const char* name = which ? "true" : "false";
            if (Tag(name, false, &self)) {
                v.type = PlistValue::Type::Boolean;
                v.boolean = which;
                if (!self && !CloseTag(name)) {
                    return std::nullopt;
                }
                return v;
            }
        }
        if (Tag("array", false, &self)) {
            v.type = PlistValue::Type::Array;
            if (self) {
                return v;
            }
            while (!CloseTag("array")) {
                auto item = Value(depth + 1);
                if (!item) {
                    return std::nullopt;
                }
                v.array.push_back(std::move(*item));
            }
            return v;
        }
        if (Tag("dict", false, &self)) {
            v.type = PlistValue::Type::Dict;
            if (self) {
                return v;
            }
            while (!CloseTag("dict")) {
                if (!Tag("key", false)) {
                    return std::nullopt;
                }
                auto key = Text("key");
                if (!key) {
                    return std::nullopt;
                }
                auto item = Value(depth + 1);
                if (!item) {
                    return std::nullopt;
                }
                v.dict[*key] = std::move(*item);
            }
            return v;
        }
        return std::nullopt;
    }

    const std::string& s_;
    size_t pos_ = 0;
    std::string error_;
};

}  // namespace

std::optional<PlistValue> ParsePlist(const std::string& xml, std::string& error)
{
    Parser parser(xml);
    return parser.Document(error);
}

std::optional<PlistValue> ReadPlistFile(const std::string& path, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path;
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return ParsePlist(text.str(), error);
}

}  // namespace korvalen::audio
