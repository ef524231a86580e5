/*
 * Converts between the parts that name a calendar or event and one slash-separated text. `text`
 * percent-encodes each name before joining, so a slash in the text is always a separator and
 * `Split` can run before `Decode`. The parsers refuse any spelling the writing side would not
 * produce, which gives each identifier a single text that can be compared as a string. Failed
 * parsing returns an empty optional, never a partial result.
 */
#include "StoreIdentifier.hpp"

#include <charconv>
#include <cstdio>
#include <vector>

namespace korvalen::calendarstore {

namespace {

constexpr size_t kMaxNameBytes = 255;  // NAME_MAX on the file systems we run on

// Neither '/' nor '%' may join this set, as they separate the parts and start an escape. Adding or
// removing a character changes the text of existing names, and `Decode` then refuses the old
// spelling.
bool KeptAsIs(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '+' || c == '@' || c == '~' || c == '=' || c == ',';
}

// Works byte by byte, so a space becomes %20 and a two-byte UTF-8 letter becomes two escapes. The
// unsigned loop variable keeps the shift and the table index from going negative.
std::string Encode(std::string_view name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : name) {
        if (KeptAsIs(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;  // only the upper-case form `Encode` writes is accepted
}

// Undoes `Encode` and then encodes the result again to compare. "%41" decodes to "A", which is
// written plainly, so "%41" is refused; so is a raw space, which should have been %20.
std::optional<std::string> Decode(std::string_view part) {
    std::string out;
    for (size_t i = 0; i < part.size(); ++i) {
        if (part[i] != '%') {
            out.push_back(part[i]);
            continue;
        }
        // Both digits must lie inside the text: "a%20" passes, while "a%2" and "a%" fail.
        if (i + 2 >= part.size()) {
            return std::nullopt;
        }
        const int hi = Hex(part[i + 1]);
        const int lo = Hex(part[i + 2]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    // One spelling per name: the text must be exactly what Encode makes of the decoded name.
    if (Encode(out) != part) {
        return std::nullopt;
    }
    return out;
}

// The parts are views into `text` and last only as long as it does. Empty parts are kept, so
// "a//b" gives three, and the name checks of the parsers then refuse the empty one.
std::vector<std::string_view> Split(std::string_view text) {
    std::vector<std::string_view> parts;
    size_t from = 0;
    while (true) {
        const size_t slash = text.find('/', from);
        parts.push_back(text.substr(from, slash == std::string_view::npos ? text.npos : slash - from));
        if (slash == std::string_view::npos) break;
        from = slash + 1;
        // Stops at six parts with the rest unread; six is already more than the parsers accept.
        if (parts.size() > 5) break;  // more parts than any identifier has: refused whole
    }
    return parts;
}

// Case matters, and a name that is nothing but the extension does not count.
bool EndsWithIcs(std::string_view name) {
    return name.size() > 4 && name.substr(name.size() - 4) == ".ics";
}

} // namespace

// A UID wins: `anonymous` is dropped when both are given. The last initializer reads the member
// `uid_`, so `uid_` must be declared before `anonymous_` in the class. The names are not checked
// here; the parsers do that before calling.
StoreIdentifier::StoreIdentifier(std::string account, std::string calendar, std::string file,
                                 std::optional<int64_t> recurrenceSlot, std::optional<std::string> uid,
                                 std::optional<uint64_t> anonymous)
    : account_(std::move(account)), calendar_(std::move(calendar)), file_(std::move(file)),
      recurrenceSlot_(recurrenceSlot), uid_(std::move(uid)), anonymous_(uid_ ? std::nullopt : anonymous) {}

// Applies to the decoded name, so an encoded slash is caught too. Refusing a leading dot rules out
// "." and ".." as well as hidden files. The length is in bytes, not characters.
bool StoreIdentifier::IsPlainName(std::string_view name) {
    if (name.empty() || name.size() > kMaxNameBytes || name.front() == '.') {
        return false;
    }
    for (char c : name) {
        if (c == '/' || c == '\0') return false;
    }
    return true;
}

std::string StoreIdentifier::CalendarText(const std::string& account, const std::string& calendar) {
    return Encode(account) + "/" + Encode(calendar);
}

std::string StoreIdentifier::text() const {
    std::string out = CalendarText(account_, calendar_) + "/" + Encode(file_);
    if (uid_) {
        out += "/UID=" + Encode(*uid_);
    } else if (anonymous_) {
        // Sixteen digits and the closing null. The zero padding gives a fixed width, which `Parse`
        // demands: 255 becomes 00000000000000ff.
        char digits[17];
        std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(*anonymous_));
        out += std::string("/NOUID=") + digits;
    }
    if (recurrenceSlot_) {
        out += "/RID=" + std::to_string(*recurrenceSlot_);
    }
    return out;
}

std::optional<std::pair<std::string, std::string>> StoreIdentifier::ParseCalendar(std::string_view text) {
    const auto parts = Split(text);
    if (parts.size() != 2) {
        return std::nullopt;
    }
    auto account = Decode(parts[0]);
    auto calendar = Decode(parts[1]);
    if (!account || !calendar || !IsPlainName(*account) || !IsPlainName(*calendar)) {
        return std::nullopt;
    }
    return std::pair{std::move(*account), std::move(*calendar)};
}

// Takes account, calendar and file, then optionally UID= or NOUID=, then optionally RID=, in that
// order. `next` points at the first part not yet used.
std::optional<StoreIdentifier> StoreIdentifier::Parse(std::string_view text) {
    const auto parts = Split(text);
    if (parts.size() < 3 || parts.size() > 5) {
        return std::nullopt;
    }
    auto account = Decode(parts[0]);
    auto calendar = Decode(parts[1]);
    auto file = Decode(parts[2]);
    if (!account || !calendar || !file || !IsPlainName(*account) || !IsPlainName(*calendar) ||
        !IsPlainName(*file) || !EndsWithIcs(*file)) {
        return std::nullopt;
    }
    size_t next = 3;
    std::optional<std::string> uid;
    std::optional<uint64_t> anonymous;
    if (next < parts.size() && parts[next].substr(0, 4) == "UID=") {
        // The UID is only decoded, not held to the file name rules, so it may contain a slash or
        // be empty.
        uid = Decode(parts[next].substr(4));
        if (!uid) {
            return std::nullopt;
        }
        ++next;
    } else if (next < parts.size() && parts[next].substr(0, 6) == "NOUID=") {
        const std::string_view digits = parts[next].substr(6);
        uint64_t value = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
        // `from_chars` accepts fewer digits and stops quietly at the first bad character, so the
        // length and the end position are tested too.
        if (digits.size() != 16 || ec != std::errc() || end != digits.data() + digits.size()) {
            return std::nullopt;
        }
        for (char c : digits) {
            if (c >= 'A' && c <= 'F') return std::nullopt;  // one spelling: lower case
        }
        anonymous = value;
        ++next;
    }
    std::optional<int64_t> slot;
    if (next < parts.size()) {
        std::string_view rid = parts[next];
        if (rid.substr(0, 4) != "RID=" || rid.size() == 4) {
            return std::nullopt;
        }
        rid.remove_prefix(4);
        int64_t value = 0;
        const auto [end, ec] = std::from_chars(rid.data(), rid.data() + rid.size(), value);
        // Writing the number back refuses other spellings of it, such as "007" or "-0".
        if (ec != std::errc() || end != rid.data() + rid.size() || std::to_string(value) != rid) {
            return std::nullopt;
        }
        slot = value;
        ++next;
    }
    // Catches a part left over, for example a UID= that comes after the RID=.
    if (next != parts.size()) {
        return std::nullopt;
    }
    return StoreIdentifier(std::move(*account), std::move(*calendar), std::move(*file), slot, std::move(uid),
                           anonymous);
}

} // namespace korvalen::calendarstore
