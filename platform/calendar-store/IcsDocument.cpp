#include "IcsDocument.hpp"

namespace korvalen::calendarstore {

std::optional<IcsDocument> IcsDocument::Parse(std::string text) {
    IcsDocument doc;
    doc.text_ = std::move(text);
    const std::string& t = doc.text_;
    IcsLineReader reader(t);
    if (reader.stop() != t.size()) return std::nullopt;

    // Components by their BEGIN and END lines, nested as libical nests them.
    std::vector<size_t> open;
    std::vector<std::string> written;  // per component, what its BEGIN line says after the colon
    std::optional<size_t> calendar;
    IcsLine line;
    while (reader.next(line)) {
        const size_t i = doc.lines_.size();
        doc.lines_.push_back(Line{line.begin, line.end, line.name, line.kind});
        if (i == 0) {
            const char last = t[line.end - 1];
            doc.lineEnd_ = last == '\r' ? "\r" : last == '\n' && line.end - line.begin >= 2 && t[line.end - 2] == '\r' ? "\r\n"
                                                                         : last == '\n' ? "\n" : "\r\n";
        }
        if (line.kind == IcsLine::Kind::Begin) {
            Component c;
            const char* name = icalcomponent_kind_to_string(line.component);
            c.name = line.component == ICAL_NO_COMPONENT || !name ? "" : name;
            c.first = i;
            c.kind = line.component;
            c.beginByte = line.begin;
            const size_t index = doc.components_.size();
            written.push_back(line.written);
            if (!open.empty()) doc.components_[open.back()].children.push_back(index);
            doc.components_.push_back(std::move(c));
            open.push_back(index);
        } else if (line.kind == IcsLine::Kind::End) {
            if (open.empty()) continue;  // an END before any BEGIN: libical passes over it
            Component& c = doc.components_[open.back()];
            // libical closes the innermost component whatever an END names; a file where the END
            // names neither what libical read nor what was written at the BEGIN is one whose
            // writer meant something else, and is left alone.
            // Kinds libical does not know by name (none, or any X- name) pair by name only.
            const bool named = c.kind != ICAL_NO_COMPONENT && c.kind != ICAL_X_COMPONENT;
            if (!(named && line.component == c.kind) && line.written != written[open.back()]) return std::nullopt;
            c.last = i;
            c.endByte = line.end;
            if (open.size() == 1 && c.name == "VCALENDAR" && !calendar) calendar = open.back();
            open.pop_back();
        }
    }
    if (!calendar) return std::nullopt;
    doc.calendar_ = *calendar;
    return doc;
}

std::vector<size_t> IcsDocument::events() const {
    std::vector<size_t> out;
    for (size_t child : calendar().children) {
        if (components_[child].name == "VEVENT") out.push_back(child);
    }
    return out;
}

std::string IcsDocument::inFileLineEnds(std::string_view text) const {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        if (text[i] == '\n') {
            out += lineEnd_;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

} // namespace korvalen::calendarstore
