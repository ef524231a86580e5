#include "IcsBlanks.hpp"

#include "IcsDocument.hpp"

#include <strings.h>

#include <cstring>

namespace korvalen::calendarstore::icsblanks {

namespace {

constexpr char kParameter[] = "X-KORVALEN-BLANKS";

bool Blank(char c) { return c == ' ' || c == '\t'; }

bool Guarded(std::string_view name) {
    for (const char* guarded : {"SUMMARY", "DESCRIPTION", "LOCATION"}) {
        if (name.size() == std::strlen(guarded) && strncasecmp(name.data(), guarded, name.size()) == 0) return true;
    }
    return false;
}

// Blanks as letters, which a parameter value can hold: s for a space, t for a tab.
std::string Letters(std::string_view blanks) {
    std::string out;
    for (char c : blanks) out.push_back(c == '\t' ? 't' : 's');
    return out;
}

std::string Blanks(std::string_view letters) {
    std::string out;
    for (char c : letters) {
        if (c == 's') out.push_back(' ');
        else if (c == 't') out.push_back('\t');
    }
    return out;
}

// One content line, unfolded, without its line end; rewritten when it is a guarded property.
void ProtectLine(std::string_view line, std::string& out) {
    size_t nameEnd = 0;
    while (nameEnd < line.size() && line[nameEnd] != ';' && line[nameEnd] != ':') ++nameEnd;
    if (!Guarded(line.substr(0, nameEnd))) {
        out.append(line);
        return;
    }
    // The value starts where libical's parser sees it start: a colon inside a quoted parameter
    // value or right after a backslash is not the one.
    const size_t colon = ValueColon(line);
    if (colon == std::string_view::npos || colon < nameEnd) {
        out.append(line);
        return;
    }
    const std::string_view value = line.substr(colon + 1);
    size_t first = 0;
    while (first < value.size() && Blank(value[first])) ++first;
    size_t last = value.size();
    while (last > first && Blank(value[last - 1])) --last;
    if (value.empty()) {
        out.append(line);  // no value at all: as libical has it
        return;
    }
    out.append(line.substr(0, nameEnd));
    out.append(";").append(kParameter).append("=");
    if (first == value.size()) {
        // Blanks only: the parser takes no empty value, so a stand-in goes in their place.
        out.append(Letters(value)).append(line.substr(nameEnd, colon - nameEnd)).append(":-");
        return;
    }
    out.append(Letters(value.substr(0, first))).append(".").append(Letters(value.substr(last)));
    out.append(line.substr(nameEnd, colon - nameEnd)).append(":").append(value.substr(first, last - first));
}

void RestoreProperty(icalproperty* p) {
    const char* noted = icalproperty_get_parameter_as_string(p, kParameter);
    const std::string letters = noted ? noted : "";
    const bool present = noted != nullptr;
    // Every one of them goes, forged ones too; bounded by the count, whatever libical does.
    for (int left = icalproperty_count_parameters(p); left > 0 && icalproperty_get_parameter_as_string(p, kParameter);
         --left) {
        icalproperty_remove_parameter_by_name(p, kParameter);
    }
    if (!present) return;
    icalvalue* value = icalproperty_get_value(p);
    if (!value || icalvalue_isa(value) != ICAL_TEXT_VALUE) return;
    std::string text;
    if (const size_t dot = letters.find('.'); dot == std::string::npos) {
        text = Blanks(letters);
    } else {
        const char* inner = icalvalue_get_text(value);
        text = Blanks(letters.substr(0, dot)) + (inner ? inner : "") + Blanks(letters.substr(dot + 1));
    }
    icalproperty_set_value(p, icalvalue_new_text(text.c_str()));
}

void RestoreComponent(icalcomponent* c) {
    for (icalproperty_kind kind : {ICAL_SUMMARY_PROPERTY, ICAL_DESCRIPTION_PROPERTY, ICAL_LOCATION_PROPERTY}) {
        for (icalproperty* p = icalcomponent_get_first_property(c, kind); p;
             p = icalcomponent_get_next_property(c, kind)) {
            RestoreProperty(p);
        }
    }
    for (icalcomponent* child = icalcomponent_get_first_component(c, ICAL_ANY_COMPONENT); child;
         child = icalcomponent_get_next_component(c, ICAL_ANY_COMPONENT)) {
        RestoreComponent(child);
    }
}

} // namespace

std::string Protect(std::string_view ics) {
    std::string out;
    out.reserve(ics.size() + ics.size() / 16);
    std::string line;
    size_t at = 0;
    while (at < ics.size()) {
        // A content line and its continuation lines (those that start with a blank), unfolded.
        line.clear();
        bool continuation = false;
        while (true) {
            size_t end = ics.find('\n', at);
            if (end == std::string_view::npos) end = ics.size();
            std::string_view piece = ics.substr(at, end - at);
            if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
            line.append(continuation ? piece.substr(1) : piece);
            continuation = true;
            at = end + 1;
            if (at >= ics.size() || !Blank(ics[at])) break;
        }
        ProtectLine(line, out);
        out.append("\r\n");
    }
    return out;
}

void Restore(icalcomponent* root) {
    if (root) RestoreComponent(root);
}

} // namespace korvalen::calendarstore::icsblanks
