#include "IcsLines.hpp"

#include <strings.h>

namespace korvalen::calendarstore {

namespace {

// libical's parser reads its input in pieces of at most this many bytes (its buffer of 80 with
// the terminating NUL).
constexpr size_t kPiece = 79;

// The first `c` at or after `from` that the parser finds: the byte at `from` itself is never
// taken, nor one right after a backslash; with `quotes`, none between double quotes (a quote
// right after a backslash does not count either).
size_t NextChar(std::string_view s, size_t from, char c, bool quotes) {
    bool quoted = false;
    for (size_t i = from + 1; i < s.size(); ++i) {
        if (s[i - 1] == '\\') continue;
        if (quotes && s[i] == '"') {
            quoted = !quoted;
        } else if (!quoted && s[i] == c) {
            return i;
        }
    }
    return std::string_view::npos;
}

std::string_view TrimmedEnd(std::string_view s) {
    while (!s.empty() && IcsSpace(s.back())) s.remove_suffix(1);
    return s;
}

void Upper(std::string_view s, std::string& out) {
    out.assign(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
}

// The component a BEGIN line opens, from the text after its name's separator: the first value
// (up to a comma that is not escaped), matched by libical's own table.
icalcomponent_kind BeginKind(std::string_view line, size_t valueAt) {
    const std::string_view rest = line.substr(valueAt);
    if (rest.empty()) return ICAL_NO_COMPONENT;
    size_t next = std::string_view::npos;
    const bool quoted = rest.front() == '"' && rest.back() == '"';
    if (!quoted) {
        size_t from = 0;
        while (true) {
            next = NextChar(rest, from, ',', true);
            if (next == std::string_view::npos) break;
            // The parser also takes a comma three bytes after a backslash as escaped.
            const size_t inLine = valueAt + next;
            if (inLine >= 3 && line[inLine - 3] == '\\') {
                from = next + 1;
                continue;
            }
            break;
        }
    }
    const std::string value(TrimmedEnd(next == std::string_view::npos ? rest : rest.substr(0, next)));
    return icalenum_string_to_component_kind(value.c_str());
}

} // namespace

IcsLineReader::IcsLineReader(std::string_view text) : text_(text) {
    stop_ = text.find('\0');
    if (stop_ == std::string_view::npos) stop_ = text.size();
    if (stop_ >= 3 && static_cast<unsigned char>(text[0]) == 0xEF && static_cast<unsigned char>(text[1]) == 0xBB &&
        static_cast<unsigned char>(text[2]) == 0xBF) {
        bom_ = true;
        pos_ = 3;
    }
}

bool IcsLineReader::piece(size_t& at, size_t& size, bool& crEnded) {
    if (pos_ >= stop_) return false;
    // The next LF and CR are remembered, so that a text of CR-ended lines is not searched to
    // its end once per line.
    const auto nextOf = [&](char c, size_t& cached, bool& known) {
        if (!known || (cached != std::string_view::npos && cached < pos_)) {
            cached = text_.substr(0, stop_).find(c, pos_);
            known = true;
        }
        return cached;
    };
    crEnded = false;
    if (const size_t lf = nextOf('\n', lf_, lfKnown_); lf != std::string_view::npos) {
        size = lf + 1 - pos_;
    } else if (const size_t cr = nextOf('\r', cr_, crKnown_); cr != std::string_view::npos) {
        // Only where no LF follows at all does a CR end a line (and it stands for an LF).
        size = cr + 1 - pos_;
        crEnded = true;
    } else {
        size = stop_ - pos_;
    }
    // A longer line comes in more pieces; a CR-ended piece cut short still gets its last byte
    // turned into the line end, as the parser does.
    if (size > kPiece) size = kPiece;
    at = pos_;
    pos_ += size;
    return true;
}

bool IcsLineReader::next(IcsLine& line) {
    std::string& raw = line.raw;
    while (true) {
        raw.clear();
        line.begin = std::string::npos;
        bool continuation = false;
        bool bufferFull = false;
        while (true) {
            if (pending_) {
                std::string_view p = text_.substr(pendingAt_, pendingSize_);
                const char last = pendingCr_ ? '\n' : p.back();
                bufferFull = pendingSize_ == kPiece && last != '\n';
                if (continuation) {
                    continuation = false;
                    raw.pop_back();  // the LF
                    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
                    p.remove_prefix(1);  // the blank
                }
                if (pendingCr_ && !p.empty()) {
                    raw.append(p.substr(0, p.size() - 1));
                    raw.push_back('\n');
                } else {
                    raw.append(p);
                }
                if (line.begin == std::string::npos) line.begin = pendingAt_;
                line.end = pendingAt_ + pendingSize_;
                pending_ = false;
            }
            if (!piece(pendingAt_, pendingSize_, pendingCr_)) {
                if (!raw.empty()) break;
                return false;
            }
            pending_ = true;
            const char first = text_[pendingAt_];
            if (raw.size() >= 2 && raw.back() == '\n' && (first == ' ' || first == '\t')) {
                continuation = true;
            } else if (!bufferFull) {
                break;
            }
        }
        if (raw.empty()) continue;  // nothing read yet: the parser's first, empty line
        if (raw.size() >= 2 && raw.back() == '\n') {
            raw.pop_back();
            if (raw.back() == '\r') raw.pop_back();
        } else if (raw == "\n") {
            raw.clear();
        }
        break;
    }

    // The parser strips trailing white space, but never the line's first byte.
    line.length = raw.size();
    while (line.length > 1 && IcsSpace(raw[line.length - 1])) --line.length;
    if (line.length == 1 && (raw[0] == '\n')) line.length = 0;
    const std::string_view t = line.text();
    line.name.clear();
    line.separator = std::string::npos;
    line.component = ICAL_NO_COMPONENT;
    if (t.find_first_not_of(" \t\n") == std::string_view::npos) {
        line.kind = IcsLine::Kind::Blank;
        return true;
    }
    // The parser looks for each separator on its own, but with the same quotes and backslashes,
    // so the first of either is found in one pass.
    size_t sep = std::string_view::npos;
    {
        bool quoted = false;
        for (size_t i = 1; i < t.size(); ++i) {
            if (t[i - 1] == '\\') continue;
            if (t[i] == '"') {
                quoted = !quoted;
            } else if (!quoted && (t[i] == ';' || t[i] == ':')) {
                sep = i;
                break;
            }
        }
    }
    const std::string_view name = sep == std::string_view::npos ? std::string_view() : TrimmedEnd(t.substr(0, sep));
    if (name.empty()) {
        line.kind = IcsLine::Kind::NoName;
        return true;
    }
    line.separator = sep;
    Upper(name, line.name);
    line.written.clear();
    if (line.name == "BEGIN" || line.name == "END") {
        const size_t colon = NextChar(t, 0, ':', true);
        std::string_view written = colon == std::string_view::npos ? std::string_view() : t.substr(colon + 1);
        while (!written.empty() && IcsSpace(written.front())) written.remove_prefix(1);
        Upper(TrimmedEnd(written), line.written);
    }
    if (line.name == "BEGIN") {
        line.kind = IcsLine::Kind::Begin;
        line.component = BeginKind(t, sep + 1);
    } else if (line.name == "END") {
        line.kind = IcsLine::Kind::End;
        line.component = BeginKind(t, sep + 1);  // libical passes over it; the cutter does not
    } else {
        line.kind = IcsLine::Kind::Property;
    }
    return true;
}

size_t PlainValueStart(const IcsLine& line) {
    if (line.kind != IcsLine::Kind::Property) return std::string::npos;
    const std::string_view t = line.text();
    size_t at = line.separator + 1;
    // The parser's walk over the parameters: each ends at the next ';' before the value's ':'.
    for (int count = 0; count < 100; ++count) {
        if (t[at - 1] == ':') return at;
        const size_t colon = NextChar(t, at, ':', true);
        size_t next = NextChar(t, at, ';', true);
        if (colon == std::string_view::npos) return std::string::npos;
        if (next == std::string_view::npos || next > colon) next = colon;
        std::string_view parameter = t.substr(at, next - at);
        while (!parameter.empty() && IcsSpace(parameter.front())) parameter.remove_prefix(1);
        while (!parameter.empty() && IcsSpace(parameter.back())) parameter.remove_suffix(1);
        at = next + 1;
        const size_t equals = NextChar(parameter, 0, '=', true);
        if (equals == std::string_view::npos) return std::string::npos;  // the parser gives up here
        if (equals + 1 < parameter.size() && parameter[equals + 1] == '"') {
            const size_t open = equals + 2;
            if (!(open < parameter.size() && parameter[open] == '"') && NextChar(parameter, open, '"', false) == std::string_view::npos) {
                return std::string::npos;
            }
        }
        // A TZID parameter may make the parser look for the value's colon elsewhere.
        if (equals == 4 && strncasecmp(parameter.data(), "TZID", 4) == 0) return std::string::npos;
    }
    return std::string::npos;
}

} // namespace korvalen::calendarstore
