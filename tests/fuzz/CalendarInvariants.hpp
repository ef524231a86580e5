// What every save and remove of the calendar store must leave alone, checked after each one by
// the calendar fuzz targets: every file but the named event's stays byte for byte; in that file,
// every byte outside the named event's VEVENTs stays; a file goes only when nothing but the named
// event (and time zones) was in it. A broken rule aborts with the two texts, as a finding.
//
// The VEVENTs are found here by a reading of their own (lines, folds, BEGIN and END), and the
// UID of each by libical reading that VEVENT alone, so the check does not lean on the store's
// own splitting of the file.
#pragma once

#include "StoreIdentifier.hpp"

#include <libical/ical.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace korvalen::fuzz {

// The .ics files below the store's root, by their path relative to it.
inline std::map<std::string, std::string> Snapshot(const std::filesystem::path& root)
{
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file() || it->path().extension() != ".ics") {
            continue;
        }
        std::ifstream in(it->path(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        files[std::filesystem::relative(it->path(), root).string()] = text.str();
    }
    return files;
}

namespace invariants {

[[noreturn]] inline void Broken(const std::string& what, const std::string& before, const std::string& after)
{
    std::fprintf(stderr, "calendar store invariant broken: %s\n--- before\n%s\n--- after\n%s\n", what.c_str(),
                 before.c_str(), after.c_str());
    std::abort();
}

// A VEVENT directly inside the file's first VCALENDAR: its bytes and its UID as libical reads it.
struct Block {
    size_t begin = 0;
    size_t end = 0;
    std::optional<std::string> uid;
};

struct Reading {
    std::vector<Block> events;
    std::vector<std::string> others;  // names of every other component, at any depth
};

inline std::string Upper(std::string s)
{
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return s;
}

// White space as libical's parser knows it (isspace in the C locale), vertical tab and form feed
// included: "END:\vVEVENT" is written VEVENT to the store as it is to libical.
inline std::string Trim(const std::string& s)
{
    constexpr const char* kSpace = " \t\n\v\f\r";
    const size_t a = s.find_first_not_of(kSpace);
    if (a == std::string::npos) {
        return "";
    }
    return s.substr(a, s.find_last_not_of(kSpace) - a + 1);
}

inline std::optional<std::string> UidOf(const std::string& vevent)
{
    // Alone, so that its own line ends (CR only, say) are read as in its file.
    icalcomponent* root = icalparser_parse_string(vevent.c_str());
    if (!root) {
        return std::nullopt;
    }
    std::optional<std::string> uid;
    icalcomponent* e = icalcomponent_isa(root) == ICAL_VEVENT_COMPONENT
                           ? root
                           : icalcomponent_get_first_component(root, ICAL_VEVENT_COMPONENT);
    if (e && icalcomponent_get_uid(e)) {
        uid = icalcomponent_get_uid(e);
    }
    icalcomponent_free(root);
    return uid;
}

// Lines end at LF (a CR only where no LF follows, as libical reads CR-only files), after a
// byte-order mark at the start; a line starting with a blank continues the one before; BEGIN and
// END must pair up, by name or by the kind libical reads them as, and the first calendar must
// close. None when they do not (the store must then leave the file alone).
inline std::optional<Reading> Read(const std::string& text)
{
    struct Open {
        std::string name;          // as written after the colon
        icalcomponent_kind kind;   // as libical reads it, after the name's ';' or ':'
        size_t begin;
    };
    std::vector<Open> open;
    Reading out;
    bool calendarSeen = false;
    size_t at = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    while (at < text.size()) {
        const size_t lineBegin = at;
        std::string line;
        bool continuation = false;
        while (true) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) {
                end = text.find('\r', at);
            }
            const size_t next = end == std::string::npos ? text.size() : end + 1;
            if (end == std::string::npos) {
                end = text.size();
            }
            std::string piece = text.substr(at, end - at);
            if (!piece.empty() && piece.back() == '\r') {
                piece.pop_back();
            }
            line += continuation ? piece.substr(std::min<size_t>(1, piece.size())) : piece;
            continuation = true;
            at = next;
            if (at >= text.size() || (text[at] != ' ' && text[at] != '\t')) {
                break;
            }
        }
        const size_t nameEnd = line.find_first_of(";:");
        const std::string name = Upper(Trim(line.substr(0, nameEnd)));
        if (name != "BEGIN" && name != "END") {
            continue;
        }
        // The value after the first colon outside quotes and not after a backslash.
        size_t colon = std::string::npos;
        bool quoted = false;
        for (size_t i = 0; i < line.size(); ++i) {
            if (i > 0 && line[i - 1] == '\\') {
                continue;
            }
            if (line[i] == '"') {
                quoted = !quoted;
            } else if (line[i] == ':' && !quoted) {
                colon = i;
                break;
            }
        }
        const std::string value = Upper(Trim(colon == std::string::npos ? "" : line.substr(colon + 1)));
        // libical keeps blanks before the value here: "BEGIN: VEVENT" is no VEVENT to it.
        std::string after = nameEnd == std::string::npos ? "" : Upper(line.substr(nameEnd + 1));
        const icalcomponent_kind kind = icalenum_string_to_component_kind(after.substr(0, after.find(',')).c_str());
        if (name == "BEGIN") {
            open.push_back({value, kind, lineBegin});
            continue;
        }
        if (open.empty()) {
            continue;  // a stray END, which libical passes over
        }
        const bool named = open.back().kind != ICAL_NO_COMPONENT && open.back().kind != ICAL_X_COMPONENT;
        if (open.back().name != value && !(named && open.back().kind == kind)) {
            return std::nullopt;
        }
        const Open closed = open.back();
        open.pop_back();
        const bool inFirstCalendar = open.size() == 1 && open[0].kind == ICAL_VCALENDAR_COMPONENT && !calendarSeen;
        if (closed.kind == ICAL_VEVENT_COMPONENT && inFirstCalendar) {
            Block b{closed.begin, at, std::nullopt};
            b.uid = UidOf(text.substr(b.begin, b.end - b.begin));
            out.events.push_back(b);
        } else if (closed.kind == ICAL_VCALENDAR_COMPONENT && open.empty() && !calendarSeen) {
            calendarSeen = true;
        } else if (open.empty() || (open.size() == 1 && open[0].kind == ICAL_VCALENDAR_COMPONENT)) {
            // Whatever else a file holds at the top or directly in a calendar.
            out.others.push_back(value);
        }
    }
    // What follows the first calendar may stay open: libical has read the calendar by then.
    if (!calendarSeen) {
        return std::nullopt;
    }
    return out;
}

// The text without the VEVENTs `named` picks.
template <typename Named>
std::string Rest(const std::string& text, const Reading& reading, Named named)
{
    std::string rest;
    size_t at = 0;
    for (const Block& b : reading.events) {
        if (!named(b)) {
            continue;
        }
        rest.append(text, at, b.begin - at);
        at = b.end;
    }
    rest.append(text, at, std::string::npos);
    return rest;
}

} // namespace invariants

// Checks what a save or remove of the event `identifier` (none: a new event) left behind.
inline void CheckOnlyNamedChanged(const std::map<std::string, std::string>& before,
                                  const std::map<std::string, std::string>& after,
                                  const std::optional<std::string>& identifier)
{
    using namespace invariants;
    std::optional<calendarstore::StoreIdentifier> id;
    if (identifier) {
        id = calendarstore::StoreIdentifier::Parse(*identifier);
    }
    std::string namedFile;
    if (id) {
        namedFile = (std::filesystem::path(id->account()) / id->calendar() / id->file()).string();
    }
    for (const auto& [path, text] : before) {
        const auto now = after.find(path);
        if (path == namedFile) {
            continue;
        }
        if (now == after.end()) {
            Broken("the file " + path + " went, though the write named another", text, "");
        }
        if (now->second != text) {
            Broken("the file " + path + " changed, though the write named another", text, now->second);
        }
    }
    const auto was = before.find(namedFile);
    if (!id || was == before.end()) {
        return;
    }
    const std::string& old = was->second;
    const auto now = after.find(namedFile);
    const auto reading = Read(old);
    if (!reading) {
        if (now == after.end() || now->second != old) {
            Broken("a file whose components do not pair up was changed", old, now == after.end() ? "" : now->second);
        }
        return;
    }
    std::set<std::string> oldUids;
    for (const Block& b : reading->events) {
        if (b.uid) {
            oldUids.insert(*b.uid);
        }
    }
    // Which VEVENTs the identifier names: those of its UID; without a UID, those without one (and,
    // after a save, the one that got a UID of its own); in the short form, every one.
    const auto namedBefore = [&](const Block& b) {
        if (id->uid()) {
            return b.uid == id->uid();
        }
        if (id->anonymous()) {
            return !b.uid.has_value();
        }
        return true;
    };
    const auto namedAfter = [&](const Block& b) {
        if (id->anonymous() && b.uid && !oldUids.count(*b.uid)) {
            return true;
        }
        return namedBefore(b);
    };
    const std::string rest = Rest(old, *reading, namedBefore);
    if (now == after.end()) {
        // Gone: only the named event (and time zones) may have been in it.
        for (const std::string& other : reading->others) {
            if (other != "VTIMEZONE" && other != "STANDARD" && other != "DAYLIGHT") {
                Broken("the file went with a " + other + " in it", old, "");
            }
        }
        for (const Block& b : reading->events) {
            if (!namedBefore(b)) {
                Broken("the file went with another event in it", old, "");
            }
        }
        return;
    }
    const auto newReading = Read(now->second);
    if (!newReading) {
        Broken("the components of the written file do not pair up", old, now->second);
    }
    if (Rest(now->second, *newReading, namedAfter) != rest) {
        Broken("bytes outside the named event changed", old, now->second);
    }
}

} // namespace korvalen::fuzz
