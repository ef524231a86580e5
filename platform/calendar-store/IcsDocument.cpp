#include "IcsDocument.hpp"

#include <strings.h>

namespace korvalen::calendarstore {

namespace {

bool Blank(char c) { return c == ' ' || c == '\t'; }

std::string Upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::string_view Trimmed(std::string_view s) {
    while (!s.empty() && Blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && Blank(s.back())) s.remove_suffix(1);
    return s;
}

} // namespace

size_t ValueColon(std::string_view line) {
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        if (i > 0 && line[i - 1] == '\\') continue;
        if (line[i] == '"') {
            quoted = !quoted;
        } else if (line[i] == ':' && !quoted) {
            return i;
        }
    }
    return std::string_view::npos;
}

std::optional<IcsDocument> IcsDocument::Parse(std::string text) {
    IcsDocument doc;
    doc.text_ = std::move(text);
    const std::string& t = doc.text_;
    if (const size_t lf = t.find('\n'); lf != std::string::npos) doc.lineEnd_ = lf > 0 && t[lf - 1] == '\r' ? "\r\n" : "\n";

    size_t at = 0;
    while (at < t.size()) {
        Line line;
        line.begin = at;
        bool continuation = false;
        while (true) {
            size_t end = t.find('\n', at);
            const size_t next = end == std::string::npos ? t.size() : end + 1;
            if (end == std::string::npos) end = t.size();
            std::string_view piece(t.data() + at, end - at);
            if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
            line.unfolded.append(continuation ? piece.substr(1) : piece);
            continuation = true;
            at = next;
            if (at >= t.size() || !Blank(t[at])) break;
        }
        line.end = at;
        size_t nameEnd = 0;
        while (nameEnd < line.unfolded.size() && line.unfolded[nameEnd] != ';' && line.unfolded[nameEnd] != ':') ++nameEnd;
        line.name = Upper(Trimmed(std::string_view(line.unfolded).substr(0, nameEnd)));
        doc.lines_.push_back(std::move(line));
    }

    // Components by their BEGIN and END lines; an END must close the innermost open component.
    std::vector<size_t> open;
    std::optional<size_t> calendar;
    for (size_t i = 0; i < doc.lines_.size(); ++i) {
        const Line& line = doc.lines_[i];
        if (line.name != "BEGIN" && line.name != "END") continue;
        const std::string name = Upper(Trimmed(Value(line)));
        if (line.name == "BEGIN") {
            Component c;
            c.name = name;
            c.first = i;
            c.beginByte = line.begin;
            const size_t index = doc.components_.size();
            if (!open.empty()) doc.components_[open.back()].children.push_back(index);
            doc.components_.push_back(std::move(c));
            open.push_back(index);
        } else {
            if (open.empty() || doc.components_[open.back()].name != name) return std::nullopt;
            Component& c = doc.components_[open.back()];
            c.last = i;
            c.endByte = line.end;
            if (open.size() == 1 && name == "VCALENDAR" && !calendar) calendar = open.back();
            open.pop_back();
        }
    }
    if (!open.empty() || !calendar) return std::nullopt;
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

std::string_view IcsDocument::Value(const Line& line) {
    const std::string_view s(line.unfolded);
    const size_t colon = ValueColon(s);
    return colon == std::string_view::npos ? std::string_view() : s.substr(colon + 1);
}

std::optional<std::string> IcsDocument::firstValue(const Component& c, std::string_view name) const {
    size_t child = 0;
    for (size_t i = c.first + 1; i < c.last; ++i) {
        // Lines inside a child component belong to it.
        if (child < c.children.size() && i == components_[c.children[child]].first) {
            i = components_[c.children[child]].last;
            ++child;
            continue;
        }
        if (lines_[i].name == name) return std::string(Value(lines_[i]));
    }
    return std::nullopt;
}

bool IcsDocument::has(const Component& c, std::string_view name) const { return firstValue(c, name).has_value(); }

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
