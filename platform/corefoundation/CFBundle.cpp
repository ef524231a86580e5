// CFBundle: the bundles a host has opened, by folder and by identifier, with their Info.plist and
// their resources. Opened bundles stay for the life of the process (a plug-in may look its bundle
// up at any time), as loaded bundles do on a Mac.
#include "Runtime.hpp"

#include "Plist.hpp"

#include <CoreFoundation/CFBundle.h>
#include <CoreFoundation/CFNumber.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using korvalen::audio::PlistValue;

// stat follows symbolic links, so a link to a regular file counts as a file. A missing or
// unreadable path makes stat fail and gives false.
bool IsFile(const std::string& path)
{
    struct stat st{};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsFolder(const std::string& path)
{
    struct stat st{};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---- .strings files ----
// The text form: "key" = "value"; pairs (a key or value may also be a bare word), C comments,
// backslash escapes (\n \t \r \" \\ \Uxxxx and octal), in UTF-8 or UTF-16 with a byte-order mark.
// A compiled table is a property list holding one dictionary of strings.

class StringsParser {
public:
    // The parser owns its text and walks it once through at_, which Skip and Token move forward,
    // so one parser serves one call of Parse.
    explicit StringsParser(std::u16string text) : text_(std::move(text)) {}

    // Reads one pair per round and stops with false at the first thing that does not fit. Pairs
    // read before that stay in out, so the caller has to discard them, as ReadTable does. Text
    // with nothing but blanks and comments parses as an empty table.
    bool Parse(std::map<std::u16string, std::u16string>& out)
    {
        for (;;) {
            Skip();
            if (at_ >= text_.size()) {
                return true;
            }
            std::u16string key;
            std::u16string value;
            if (!Token(key)) {
                return false;
            }
            Skip();
            if (Peek() == u';') {  // "key"; stands for "key" = "key";
                ++at_;
                out[key] = key;
                continue;
            }
            if (Peek() != u'=') {
                return false;
            }
            ++at_;
            Skip();
            if (!Token(value)) {
                return false;
            }
            Skip();
            if (Peek() != u';') {
                return false;
            }
            ++at_;
            // A key that appears twice in one file takes its last value. Between localizations it
            // is the other way round: TableNamed keeps the first.
            out[key] = value;
        }
    }

private:
    // The NUL returned at the end of the text matches none of the quote, equals sign or semicolon
    // the callers test for, so they need no bounds check of their own.
    char16_t Peek() const { return at_ < text_.size() ? text_[at_] : u'\0'; }

    // Moves at_ to the next character that belongs to a token or separator. A byte-order mark
    // counts as blank, so one left over from decoding does no harm.
    void Skip()
    {
        while (at_ < text_.size()) {
            const char16_t c = text_[at_];
            if (c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == 0xFEFF) {
                ++at_;
            } else if (c == u'/' && at_ + 1 < text_.size() && text_[at_ + 1] == u'*') {
                const size_t end = text_.find(u"*/", at_ + 2);
                at_ = end == std::u16string::npos ? text_.size() : end + 2;
            } else if (c == u'/' && at_ + 1 < text_.size() && text_[at_ + 1] == u'/') {
                const size_t end = text_.find(u'\n', at_);
                at_ = end == std::u16string::npos ? text_.size() : end + 1;
            } else {
                return;
            }
        }
    }

    static bool Bare(char16_t c)
    {
        return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
               c == u'_' || c == u'.' || c == u'$' || c == u':' || c == u'/' || c == u'-';
    }

    // Appends one token to out, which the caller passes in empty. A quoted token may be empty, but
    // a bare word needs at least one character: a stray character such as "=" therefore ends Parse
    // with false instead of leaving at_ stuck in place.
    bool Token(std::u16string& out)
    {
        if (Peek() != u'"') {
            while (at_ < text_.size() && Bare(text_[at_])) {
                out += text_[at_++];
            }
            return !out.empty();
        }
        ++at_;
        while (at_ < text_.size()) {
            char16_t c = text_[at_++];
            if (c == u'"') {
                return true;
            }
            if (c != u'\\') {
                out += c;
                continue;
            }
            // A backslash as the very last character has nothing to escape, and the string is not
            // closed either.
            if (at_ >= text_.size()) {
                return false;
            }
            c = text_[at_++];
            switch (c) {
            case u'n': out += u'\n'; break;
            case u't': out += u'\t'; break;
            case u'r': out += u'\r'; break;
            case u'a': out += u'\a'; break;
            case u'b': out += u'\b'; break;
            case u'f': out += u'\f'; break;
            case u'v': out += u'\v'; break;
            case u'U':
            case u'u': {
                // Takes up to four hex digits and stops early at any other character. For \U00e9
                // the unit goes 0, 0, 14, then 14 * 16 + 9 = 233, which is é. The result is one
                // UTF-16 unit, so a character above U+FFFF takes two escapes, one for each
                // surrogate.
                char16_t unit = 0;
                int digits = 0;
                while (digits < 4 && at_ < text_.size()) {
                    const char16_t h = text_[at_];
                    const int v = h >= u'0' && h <= u'9' ? h - u'0'
                                  : h >= u'a' && h <= u'f' ? h - u'a' + 10
                                  : h >= u'A' && h <= u'F' ? h - u'A' + 10
                                                           : -1;
                    if (v < 0) {
                        break;
                    }
                    unit = static_cast<char16_t>(unit * 16 + v);
                    ++digits;
                    ++at_;
                }
                if (digits == 0) {
                    return false;
                }
                out += unit;
                break;
            }
            default:
                // One to three octal digits: the first is already in c and the loop takes at most
                // two more. For \101 the value goes 1, 8, 65, which is "A". The largest, \777, is
                // 511 and fits a char16_t.
                if (c >= u'0' && c <= u'7') {
                    int v = c - u'0';
                    for (int k = 0; k < 2 && at_ < text_.size() && text_[at_] >= u'0' && text_[at_] <= u'7'; ++k) {
                        v = v * 8 + (text_[at_++] - u'0');
                    }
                    out += static_cast<char16_t>(v);
                } else {
                    out += c;  // \" \\ \' and any other character stand for themselves
                }
            }
        }
        // The text ended before the closing quote.
        return false;
    }

    std::u16string text_;
    size_t at_ = 0;
};

// Turns the bytes of a text table into UTF-16 units, or nullopt when CoreFoundation cannot read
// them in the chosen encoding. Text without a UTF-16 mark is taken as UTF-8.
std::optional<std::u16string> Decode(const std::string& bytes)
{
    CFStringRef s = nullptr;
    const auto* data = reinterpret_cast<const UInt8*>(bytes.data());
    const auto size = static_cast<CFIndex>(bytes.size());
    // FF FE marks little-endian UTF-16 and FE FF big-endian. The mark stays in the data, and the
    // last argument of CFStringCreateWithBytes says that the bytes may start with one, which
    // settles the byte order.
    const bool utf16 = bytes.size() >= 2 && ((static_cast<unsigned char>(bytes[0]) == 0xFF &&
                                              static_cast<unsigned char>(bytes[1]) == 0xFE) ||
                                             (static_cast<unsigned char>(bytes[0]) == 0xFE &&
                                              static_cast<unsigned char>(bytes[1]) == 0xFF));
    s = CFStringCreateWithBytes(nullptr, data, size, utf16 ? kCFStringEncodingUnicode : kCFStringEncodingUTF8, true);
    if (s == nullptr) {
        return std::nullopt;
    }
    // CFStringGetLength counts UTF-16 units, not characters, so the buffer is exactly as long as
    // CFStringGetCharacters needs.
    std::u16string text(static_cast<size_t>(CFStringGetLength(s)), u'\0');
    CFStringGetCharacters(s, CFRange{0, CFStringGetLength(s)}, reinterpret_cast<UniChar*>(text.data()));
    CFRelease(s);
    return text;
}

using Table = std::map<std::u16string, std::u16string>;

// Brings property-list text to the same form as parsed .strings text, so both kinds of table can
// be searched with the units of a CFString key.
std::u16string Utf16(const std::string& utf8)
{
    CFStringRef s = cf::MakeString(utf8);
    std::u16string text(static_cast<size_t>(CFStringGetLength(s)), u'\0');
    CFStringGetCharacters(s, CFRange{0, CFStringGetLength(s)}, reinterpret_cast<UniChar*>(text.data()));
    CFRelease(s);
    return text;
}

// Reads either form of table. A failure shows up just as an empty table, so callers cannot tell a
// broken file from one without strings.
Table ReadTable(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Table table;
    // A binary property list has its mark at the very start, while in the XML form a declaration
    // and a doctype usually come before the tag, hence the search through all the bytes. compare
    // cuts its range to the text, so files under six bytes are fine.
    if (bytes.compare(0, 6, "bplist") == 0 || bytes.find("<plist") != std::string::npos) {
        std::string error;
        auto plist = korvalen::audio::ParsePlist(bytes, error);
        if (plist && plist->type == PlistValue::Type::Dict) {
            for (const auto& [key, value] : plist->dict) {
                // Values of other types, such as nested dictionaries, are passed over, and the
                // strings around them still count.
                if (value.type == PlistValue::Type::String) {
                    table[Utf16(key)] = Utf16(value.text);
                }
            }
        }
        // Returned even when the property list did not parse, so such bytes are not tried as text
        // afterwards.
        return table;
    }
    if (auto text = Decode(bytes)) {
        StringsParser parser(std::move(*text));
        if (!parser.Parse(table)) {
            table.clear();  // a table that does not parse gives nothing, as on a Mac
        }
    }
    return table;
}

// "de_DE.UTF-8" -> {"de_DE", "de"}; "C" and "POSIX" name no language.
std::vector<std::string> EnvironmentLanguages()
{
    // The POSIX order of precedence: the first variable that is set and not empty decides alone.
    // With LC_ALL=C and LANG=fr_FR the answer is no language, not French.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0') {
            continue;
        }
        std::string tag(value);
        // Cuts off the encoding and the modifier, so "sr_RS@latin" becomes "sr_RS". With neither
        // present, find_first_of gives npos and substr keeps the whole value.
        tag = tag.substr(0, tag.find_first_of(".@"));
        if (tag.empty() || tag == "C" || tag == "POSIX") {
            return {};
        }
        std::vector<std::string> out{tag};
        const size_t underscore = tag.find_first_of("_-");
        if (underscore != std::string::npos) {
            out.push_back(tag.substr(0, underscore));
        }
        return out;
    }
    return {};
}

}  // namespace

// One opened bundle. The constructor converts the top level of Info.plist into CoreFoundation
// objects, and after that just the table cache changes, under tablesMutex, so the other members
// can be read without a lock.
struct __CFBundle final : cf::Object {
    __CFBundle(std::string folder, PlistValue plist)
        : Object(cf::kBundleTypeID), path(std::move(folder)), info(std::move(plist))
    {
        for (const auto& [key, value] : info.dict) {
            CFTypeRef converted = nullptr;
            switch (value.type) {
            case PlistValue::Type::String:
                converted = cf::MakeString(value.text);
                break;
            case PlistValue::Type::Integer: {
                // Base 0 lets the text choose its base by prefix: "0x10" gives 16.
                const long long n = std::strtoll(value.text.c_str(), nullptr, 0);
                converted = CFNumberCreate(nullptr, kCFNumberLongLongType, &n);
                break;
            }
            case PlistValue::Type::Real: {
                const double d = std::strtod(value.text.c_str(), nullptr);
                converted = CFNumberCreate(nullptr, kCFNumberDoubleType, &d);
                break;
            }
            case PlistValue::Type::Boolean:
                converted = value.boolean ? kCFBooleanTrue : kCFBooleanFalse;
                break;
            default:
                break;
            }
            // Kinds the switch does not convert, a nested dictionary for one, get no entry, so
            // looking them up gives null as if the key were missing.
            if (converted != nullptr) {
                values[key] = converted;
            }
        }
        identifier = info.String("CFBundleIdentifier").value_or("");
        // Made once and kept, so CFBundleGetIdentifier can lend it out without creating a string
        // on each call. A missing or empty identifier leaves it null.
        identifierString = identifier.empty() ? nullptr : cf::MakeString(identifier);
    }

    ~__CFBundle() override
    {
        for (const auto& [key, value] : values) {
            CFRelease(value);
        }
        if (identifierString != nullptr) {
            CFRelease(identifierString);
        }
    }

    // Two bundles are equal when their folders are. The cast does not check the type of other, so
    // it must already be known to be a bundle. Hash uses the same path, which keeps equal bundles
    // at equal hashes.
    bool Equals(const Object& other) const override { return path == static_cast<const __CFBundle&>(other).path; }
    CFHashCode Hash() const override { return std::hash<std::string>{}(path); }
    std::string Describe() const override { return "CFBundle " + path; }

    std::string Resources() const { return path + "/Contents/Resources"; }

    // The .lproj folders to look in, best first.
    std::vector<std::string> Localizations() const
    {
        // With LANG=de_DE.UTF-8 and a development region of "fr", the order is de_DE, de, fr, en,
        // English, Base. Folders that do not exist drop out below.
        std::vector<std::string> wanted = EnvironmentLanguages();
        if (auto region = info.String("CFBundleDevelopmentRegion")) {
            wanted.push_back(*region);
        }
        for (const char* fallback : {"en", "English", "Base"}) {
            wanted.emplace_back(fallback);
        }
        std::vector<std::string> found;
        for (const std::string& language : wanted) {
            const std::string folder = Resources() + "/" + language + ".lproj";
            // The same name can be wanted twice, for example "en" as both development region and
            // fallback. Its first, better place is the one kept.
            if (IsFolder(folder) && std::find(found.begin(), found.end(), folder) == found.end()) {
                found.push_back(folder);
            }
        }
        return found;
    }

    // Returns the merged table for a name, reading the files on first use. The reference stays
    // valid after the lock is released, because std::map does not move its entries and nothing
    // removes or changes a stored table.
    const Table& TableNamed(const std::string& name)
    {
        // Held while the files are read too, so a second thread asking for the same table waits
        // and then finds it stored.
        std::lock_guard lock(tablesMutex);
        auto it = tables.find(name);
        if (it != tables.end()) {
            return it->second;
        }
        Table merged;
        // The best localization wins; the others fill in what it lacks.
        for (const std::string& folder : Localizations()) {
            const std::string file = folder + "/" + name + ".strings";
            if (IsFile(file)) {
                // merge leaves keys that are already present alone. If German has a = "Ja" and
                // English has a = "Yes" and b = "No", the result is a = "Ja", b = "No".
                merged.merge(ReadTable(file));
            }
        }
        // A name without any file is stored as an empty table. Files added later, or a changed
        // language in the environment, have no effect on a name already looked up.
        return tables.emplace(name, std::move(merged)).first->second;
    }

    const std::string path;
    const PlistValue info;
    std::map<std::string, CFTypeRef> values;
    std::string identifier;
    CFStringRef identifierString = nullptr;
    std::mutex tablesMutex;
    std::map<std::string, Table> tables;
};

namespace {

using Bundle = __CFBundle;

// The registry behind CFBundleCreate and CFBundleGetBundleWithIdentifier. Its mutex must be held
// for every use of byPath.
struct Bundles {
    std::mutex mutex;
    std::map<std::string, Bundle*> byPath;  // each holds one reference for the process's life
};

Bundles& TheBundles()
{
    // Allocated and not deleted, so the registry outlives static destructors that may still look
    // up a bundle at exit. The language makes the first initialization safe between threads.
    static Bundles* bundles = new Bundles;
    return *bundles;
}

// Checks the handle's type under the caller's function name. The result is not const because
// TableNamed fills the cache.
Bundle* Get(CFBundleRef bundle, const char* function)
{
    return const_cast<Bundle*>(cf::As<Bundle>(bundle, cf::kBundleTypeID, function));
}

CFStringRef Key(const char* text)
{
    return __CFStringMakeConstantString(text);
}

}  // namespace

extern "C" {

// These constants are set by function calls while the program or library loads, so static
// initializers in other source files cannot count on them being ready.
const CFStringRef kCFBundleInfoDictionaryVersionKey = Key("CFBundleInfoDictionaryVersion");
const CFStringRef kCFBundleExecutableKey = Key("CFBundleExecutable");
const CFStringRef kCFBundleIdentifierKey = Key("CFBundleIdentifier");
const CFStringRef kCFBundleVersionKey = Key("CFBundleVersion");
const CFStringRef kCFBundleDevelopmentRegionKey = Key("CFBundleDevelopmentRegion");
const CFStringRef kCFBundleNameKey = Key("CFBundleName");
const CFStringRef kCFBundleLocalizationsKey = Key("CFBundleLocalizations");

CFTypeID CFBundleGetTypeID(void)
{
    return cf::kBundleTypeID;
}

// Follows the Create rule: the caller owns one reference, whether the bundle is new or was opened
// before. Opening the same folder again gives the same object and does not read Info.plist a
// second time.
CFBundleRef CFBundleCreate(CFAllocatorRef, CFURLRef bundleURL)
{
    if (bundleURL == nullptr) {
        return nullptr;
    }
    char buffer[4096];
    if (!CFURLGetFileSystemRepresentation(bundleURL, true, reinterpret_cast<UInt8*>(buffer), sizeof buffer)) {
        return nullptr;
    }
    char resolved[4096];
    // Resolving links and ".." gives each folder one key in byPath, however it was spelled. If
    // realpath fails, as it does for a missing folder, the path is used as given.
    const std::string path = realpath(buffer, resolved) != nullptr ? resolved : buffer;
    Bundles& bundles = TheBundles();
    // Held until the new bundle is stored. Otherwise two threads could both miss the entry and
    // create two objects for one folder.
    std::lock_guard lock(bundles.mutex);
    auto it = bundles.byPath.find(path);
    if (it != bundles.byPath.end()) {
        CFRetain(it->second);
        return it->second;
    }
    std::string error;
    auto info = korvalen::audio::ReadPlistFile(path + "/Contents/Info.plist", error);
    // Nothing is stored on failure, so a later call tries the folder again.
    if (!info || info->type != PlistValue::Type::Dict) {
        return nullptr;
    }
    Bundle* bundle = cf::Register(new Bundle(path, std::move(*info)));
    bundles.byPath[path] = bundle;
    // The first reference belongs to byPath and this one to the caller, so the bundle survives
    // when the caller releases it.
    CFRetain(bundle);
    return bundle;
}

// Finds bundles that CFBundleCreate has already opened; it does not search the disk. The result is
// borrowed, and it stays valid because the registry keeps its reference.
CFBundleRef CFBundleGetBundleWithIdentifier(CFStringRef bundleID)
{
    if (bundleID == nullptr) {
        return nullptr;
    }
    const std::string wanted = cf::Text(bundleID);
    Bundles& bundles = TheBundles();
    std::lock_guard lock(bundles.mutex);
    for (const auto& [path, bundle] : bundles.byPath) {
        // An empty identifier would otherwise match a bundle that has none. If two bundles share
        // an identifier, the one whose path sorts first wins, since byPath is walked in order.
        if (!wanted.empty() && bundle->identifier == wanted) {
            return bundle;
        }
    }
    return nullptr;
}

CFBundleRef CFBundleGetMainBundle(void)
{
    return nullptr;
}

CFStringRef CFBundleGetIdentifier(CFBundleRef bundle)
{
    return Get(bundle, "CFBundleGetIdentifier")->identifierString;
}

// The URL holds the path as CFBundleCreate resolved it, which can differ from the URL passed in
// there. The caller releases it.
CFURLRef CFBundleCopyBundleURL(CFBundleRef bundle)
{
    const std::string& path = Get(bundle, "CFBundleCopyBundleURL")->path;
    return CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(path.c_str()),
                                                   static_cast<CFIndex>(path.size()), true);
}

// Built from the path alone, without checking that the folder exists.
CFURLRef CFBundleCopyResourcesDirectoryURL(CFBundleRef bundle)
{
    const std::string path = Get(bundle, "CFBundleCopyResourcesDirectoryURL")->Resources();
    return CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(path.c_str()),
                                                   static_cast<CFIndex>(path.size()), true);
}

// The value is borrowed from the bundle. It comes straight from Info.plist, with no localized
// table consulted.
CFTypeRef CFBundleGetValueForInfoDictionaryKey(CFBundleRef bundle, CFStringRef key)
{
    Bundle* b = Get(bundle, "CFBundleGetValueForInfoDictionaryKey");
    if (key == nullptr) {
        return nullptr;
    }
    auto it = b->values.find(cf::Text(key));
    return it == b->values.end() ? nullptr : it->second;
}

CFURLRef CFBundleCopyResourceURL(CFBundleRef bundle, CFStringRef resourceName, CFStringRef resourceType,
                                 CFStringRef subDirName)
{
    Bundle* b = Get(bundle, "CFBundleCopyResourceURL");
    if (resourceName == nullptr) {
        return nullptr;
    }
    std::string file = cf::Text(resourceName);
    const std::string type = resourceType != nullptr ? cf::Text(resourceType) : "";
    if (!type.empty()) {
        // The type may come with or without its dot: "icon" with "png" or ".png" gives "icon.png".
        file += (type[0] == '.' ? "" : ".") + type;
    }
    std::string sub = subDirName != nullptr ? cf::Text(subDirName) : "";
    // Names never leave the bundle's resources.
    for (const std::string* part : {&file, &sub}) {
        // Refuses two dots in a row anywhere, so a plain name like "a..b" is turned down as well.
        if (part->find("..") != std::string::npos) {
            return nullptr;
        }
    }
    // The name must be a single path component; a folder below the resources has to be given
    // through subDirName.
    if (file.empty() || file.find('/') != std::string::npos) {
        return nullptr;
    }
    if (!sub.empty()) {
        sub += "/";
    }
    // The Resources folder itself comes first, so a file there hides one of the same name in an
    // .lproj folder. A subdirectory is looked for inside each of these folders in turn.
    std::vector<std::string> folders{b->Resources()};
    for (const std::string& folder : b->Localizations()) {
        folders.push_back(folder);
    }
    for (const std::string& folder : folders) {
        const std::string candidate = folder + "/" + sub + file;
        // Folders count as resources too, and the URL is then marked as a directory.
        if (IsFile(candidate) || IsFolder(candidate)) {
            return CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(candidate.c_str()),
                                                           static_cast<CFIndex>(candidate.size()),
                                                           IsFolder(candidate));
        }
    }
    return nullptr;
}

// Looks in the table first, then falls back to value and last to the key itself. Each string
// returned is a new reference for the caller to release.
CFStringRef CFBundleCopyLocalizedString(CFBundleRef bundle, CFStringRef key, CFStringRef value, CFStringRef tableName)
{
    if (key == nullptr) {
        return value != nullptr ? CFStringCreateCopy(nullptr, value) : nullptr;
    }
    if (bundle != nullptr) {
        Bundle* b = Get(bundle, "CFBundleCopyLocalizedString");
        std::string name = tableName != nullptr ? cf::Text(tableName) : "Localizable";
        // The name becomes part of a file path, so one with a slash or two dots in a row is
        // replaced by the default table.
        if (name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos) {
            name = "Localizable";
        }
        const Table& table = b->TableNamed(name);
        std::u16string wanted(static_cast<size_t>(CFStringGetLength(key)), u'\0');
        CFStringGetCharacters(key, CFRange{0, CFStringGetLength(key)}, reinterpret_cast<UniChar*>(wanted.data()));
        auto it = table.find(wanted);
        // A key found with an empty translation still counts as found and gives an empty string.
        if (it != table.end()) {
            return CFStringCreateWithCharacters(nullptr, reinterpret_cast<const UniChar*>(it->second.data()),
                                                static_cast<CFIndex>(it->second.size()));
        }
    }
    // An empty value is treated like a missing one: key "Open" with value "" gives "Open", so an
    // untranslated text shows its key rather than nothing.
    if (value != nullptr && CFStringGetLength(value) > 0) {
        return CFStringCreateCopy(nullptr, value);
    }
    return CFStringCreateCopy(nullptr, key);
}

}  // extern "C"
