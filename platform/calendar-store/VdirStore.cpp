#include "VdirStore.hpp"

#include "IcsBlanks.hpp"
#include "IcsBounds.hpp"
#include "IcsDocument.hpp"
#include "IcsTime.hpp"
#include "IcsWriter.hpp"
#include "SeriesExpansion.hpp"

#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <variant>

namespace korvalen {

std::unique_ptr<CalendarStore> OpenCalendarStore() {
    return std::make_unique<calendarstore::VdirStore>(calendarstore::VdirLayout::RootFromEnvironment());
}

} // namespace korvalen

namespace korvalen::calendarstore {

namespace {

// A parsed calendar file, freed when it goes.
class ParsedFile {
public:
    explicit ParsedFile(const std::string& text) {
        root_ = icalparser_parse_string(icsblanks::Protect(text).c_str());
        if (!root_) return;
        icsblanks::Restore(root_);
        if (icalcomponent_isa(root_) == ICAL_VCALENDAR_COMPONENT) {
            calendar_ = root_;
        } else if (icalcomponent_isa(root_) == ICAL_XROOT_COMPONENT) {
            calendar_ = icalcomponent_get_first_component(root_, ICAL_VCALENDAR_COMPONENT);
        }
    }
    ParsedFile(const ParsedFile&) = delete;
    ParsedFile& operator=(const ParsedFile&) = delete;
    ~ParsedFile() {
        if (root_) icalcomponent_free(root_);
    }

    icalcomponent* calendar() const { return calendar_; }

    std::vector<icalcomponent*> events() const {
        std::vector<icalcomponent*> out;
        if (!calendar_) return out;
        for (icalcomponent* e = icalcomponent_get_first_component(calendar_, ICAL_VEVENT_COMPONENT); e;
             e = icalcomponent_get_next_component(calendar_, ICAL_VEVENT_COMPONENT)) {
            out.push_back(e);
        }
        return out;
    }

private:
    icalcomponent* root_ = nullptr;
    icalcomponent* calendar_ = nullptr;
};

bool IsOverride(icalcomponent* vevent) {
    return icalcomponent_get_first_property(vevent, ICAL_RECURRENCEID_PROPERTY) != nullptr;
}

// The UID's bytes as the file has them (unescaped), or none.
std::optional<std::string> UidOf(icalcomponent* vevent) {
    const char* uid = icalcomponent_get_uid(vevent);
    if (!uid) return std::nullopt;
    return std::string(uid);
}

// A digest of an event without a UID, from its content (FNV-1a, 64 bits): the same event gives
// the same digest in every run.
uint64_t Digest(icalcomponent* vevent) {
    char* text = icalcomponent_as_ical_string_r(vevent);
    uint64_t hash = 1469598103934665603ULL;
    for (const char* c = text; c && *c; ++c) {
        hash ^= static_cast<unsigned char>(*c);
        hash *= 1099511628211ULL;
    }
    std::free(text);
    return hash;
}

bool RangeThisAndFuture(icalcomponent* vevent) {
    icalproperty* rid = icalcomponent_get_first_property(vevent, ICAL_RECURRENCEID_PROPERTY);
    icalparameter* range = rid ? icalproperty_get_first_parameter(rid, ICAL_RANGE_PARAMETER) : nullptr;
    return range && icalparameter_get_range(range) == ICAL_RANGE_THISANDFUTURE;
}

// Which of two copies of one event (or of one edited occurrence) is the later revision: the
// higher SEQUENCE, then the later DTSTAMP, then the later LAST-MODIFIED, then the later in the file.
struct Revision {
    int sequence = 0;
    double stamp = 0;
    double modified = 0;
    size_t position = 0;

    Revision(icalcomponent* vevent, size_t index) : position(index) {
        if (icalproperty* p = icalcomponent_get_first_property(vevent, ICAL_SEQUENCE_PROPERTY)) {
            sequence = icalproperty_get_sequence(p);
        }
        if (icalproperty* p = icalcomponent_get_first_property(vevent, ICAL_DTSTAMP_PROPERTY)) {
            stamp = icstime::Instant(icalproperty_get_dtstamp(p));
        }
        if (icalproperty* p = icalcomponent_get_first_property(vevent, ICAL_LASTMODIFIED_PROPERTY)) {
            modified = icstime::Instant(icalproperty_get_lastmodified(p));
        }
    }
    bool operator<(const Revision& o) const {
        return std::tie(sequence, stamp, modified, position) < std::tie(o.sequence, o.stamp, o.modified, o.position);
    }
};

// One event of a file: every VEVENT of its UID (or the one VEVENT without a UID), sorted out into
// the series' latest revision and the latest revision of each edited occurrence.
struct FileEvent {
    std::optional<std::string> uid;
    std::optional<uint64_t> anonymous;
    std::vector<size_t> members;                // every VEVENT of it, as indexes of the file's events
    std::optional<size_t> master;               // the latest revision without RECURRENCE-ID
    std::map<int64_t, size_t> overrides;        // slot -> latest revision of that occurrence
    std::set<int64_t> ranges;                   // slots whose override covers the later ones too
};

// A parsed file with its events sorted out.
class FileEvents {
public:
    explicit FileEvents(const std::string& text) : parsed_(text) {
        if (!parsed_.calendar()) return;
        vevents_ = parsed_.events();
        std::map<std::string, size_t> byUid;
        for (size_t i = 0; i < vevents_.size(); ++i) {
            const auto uid = UidOf(vevents_[i]);
            size_t at = events_.size();
            if (uid) {
                const auto [it, added] = byUid.emplace(*uid, events_.size());
                at = it->second;
                if (added) events_.push_back(FileEvent{uid, std::nullopt, {}, std::nullopt, {}, {}});
            } else {
                events_.push_back(FileEvent{std::nullopt, Digest(vevents_[i]), {}, std::nullopt, {}, {}});
            }
            events_[at].members.push_back(i);
        }
        for (FileEvent& e : events_) {
            // Copies of one event without RECURRENCE-ID are its revisions; without a UID an event
            // has no series to belong to, so its RECURRENCE-ID means nothing.
            for (size_t i : e.members) {
                if (e.uid && IsOverride(vevents_[i])) continue;
                if (!e.master || Revision(vevents_[*e.master], *e.master) < Revision(vevents_[i], i)) e.master = i;
            }
            if (!e.uid) continue;
            for (size_t i : e.members) {
                if (!IsOverride(vevents_[i])) continue;
                const auto slot = slotOf(e, i);
                if (!slot) continue;
                const auto [it, added] = e.overrides.emplace(*slot, i);
                if (!added && Revision(vevents_[it->second], it->second) < Revision(vevents_[i], i)) it->second = i;
            }
            for (const auto& [slot, i] : e.overrides) {
                if (RangeThisAndFuture(vevents_[i])) e.ranges.insert(slot);
            }
        }
    }

    icalcomponent* calendar() const { return parsed_.calendar(); }
    const std::vector<icalcomponent*>& vevents() const { return vevents_; }
    const std::vector<FileEvent>& events() const { return events_; }

    // The slot the RECURRENCE-ID of member `i` names, in its series' frame.
    std::optional<int64_t> slotOf(const FileEvent& e, size_t i) const {
        icalproperty* rid = icalcomponent_get_first_property(vevents_[i], ICAL_RECURRENCEID_PROPERTY);
        if (!rid) return std::nullopt;
        const icaltimetype t = icstime::PropertyTime(rid, calendar());
        if (icaltime_is_null_time(t)) return std::nullopt;
        if (e.master) {
            icalproperty* dtstart = icalcomponent_get_first_property(vevents_[*e.master], ICAL_DTSTART_PROPERTY);
            const icaltimetype start = dtstart ? icstime::PropertyTime(dtstart, calendar()) : icaltime_null_time();
            if (!icaltime_is_null_time(start)) return icstime::SlotInFrame(t, start);
        }
        return icstime::SlotSeconds(t);
    }

    // The event an identifier names: by its UID or digest, or, in its short form, the file's
    // only event.
    const FileEvent* find(const std::optional<std::string>& uid, const std::optional<uint64_t>& anonymous) const {
        if (!uid && !anonymous) return events_.size() == 1 ? &events_.front() : nullptr;
        for (const FileEvent& e : events_) {
            if (uid ? e.uid == uid : e.anonymous == anonymous) return &e;
        }
        return nullptr;
    }

    // The identifier an event of this file is listed by. It depends on nothing but the event and
    // the file's name, so it stays when other events come or go: the short form for the one
    // event of a file named after its UID (as this store, khal and vdirsyncer name them), else
    // the form with the UID or digest.
    StoreIdentifier identifierOf(const StoreIdentifier& file, const FileEvent& e) const {
        if (events_.size() == 1 && e.uid && file.file() == *e.uid + ".ics") {
            return StoreIdentifier(file.account(), file.calendar(), file.file());
        }
        return StoreIdentifier(file.account(), file.calendar(), file.file(), std::nullopt, e.uid, e.anonymous);
    }

private:
    ParsedFile parsed_;
    std::vector<icalcomponent*> vevents_;
    std::vector<FileEvent> events_;
};

// A change of the file's bytes: [begin, end) becomes `text`.
struct Splice {
    size_t begin;
    size_t end;
    std::string text;
};

std::string Spliced(const std::string& text, std::vector<Splice> splices) {
    std::sort(splices.begin(), splices.end(), [](const Splice& a, const Splice& b) {
        return a.begin != b.begin ? a.begin > b.begin : a.end > b.end;
    });
    std::string out = text;
    for (const Splice& s : splices) out.replace(s.begin, s.end - s.begin, s.text);
    return out;
}

// Whether a file's text holds nothing but an empty calendar (time zones at most), so that it may go.
bool HoldsNothing(const std::string& text) {
    const auto doc = IcsDocument::Parse(text);
    if (!doc) return false;
    for (size_t child : doc->calendar().children) {
        if (doc->components()[child].name != "VTIMEZONE") return false;
    }
    const auto blank = [](std::string_view s) {
        return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
    };
    const auto& c = doc->calendar();
    std::string_view before = std::string_view(text).substr(0, c.beginByte);
    if (before.substr(0, 3) == "\xEF\xBB\xBF") before.remove_prefix(3);  // a byte-order mark
    return blank(before) && blank(std::string_view(text).substr(c.endByte));
}

// A date-valued property in the master's frame for `slot` (RECURRENCE-ID, EXDATE).
icalproperty* SlotProperty(icalproperty_kind kind, icalcomponent* master, icalcomponent* calendar, int64_t slot) {
    icalproperty* dtstart = icalcomponent_get_first_property(master, ICAL_DTSTART_PROPERTY);
    const icaltimetype like = icstime::PropertyTime(dtstart, calendar);
    icaltimetype t = icstime::SlotTime(slot, like);
    const bool zoned = !t.is_date && t.zone && !icaltime_is_utc(t);
    if (zoned) t.zone = nullptr;  // written as local time with the master's TZID parameter
    icalproperty* p = icalproperty_new(kind);
    icalproperty_set_value(p, t.is_date ? icalvalue_new_date(t) : icalvalue_new_datetime(t));
    if (t.is_date) icalproperty_add_parameter(p, icalparameter_new_value(ICAL_VALUE_DATE));
    if (zoned) {
        if (icalparameter* tzid = icalproperty_get_first_parameter(dtstart, ICAL_TZID_PARAMETER)) {
            icalproperty_add_parameter(p, icalparameter_new_clone(tzid));
        }
    }
    return p;
}

StoreError Failure(const std::string& what, const std::string& why) {
    return StoreError{why.empty() ? what : what + ": " + why};
}

void QuietLibical() {
    static std::once_flag once;
    std::call_once(once, [] {
        icalerror_set_errors_are_fatal(0);
        // The builtin zones libical loads live for the process; free them at its end.
        std::atexit([] { icaltimezone_free_builtin_timezones(); });
    });
}

} // namespace

VdirStore::VdirStore(std::string root) : layout_(std::move(root)) { QuietLibical(); }

VdirStore::~VdirStore() {
    if (accessAnswer_.joinable()) accessAnswer_.join();
}

int VdirStore::authorizationStatusForEvents() { return layout_.authorization(); }

void VdirStore::requestFullAccessToEvents(AccessCompletion completion) {
    // The user's answer to a first request is yes; a decided status stays as it is.
    bool granted = false;
    std::optional<StoreError> error;
    {
        std::string lockError;
        const auto lock = layout_.lock(lockError);
        if (!lock) {
            error = Failure("The calendar store cannot be locked", lockError);
        } else if (layout_.authorization() == AuthorizationNotDetermined) {
            if (auto failed = layout_.setAuthorization(AuthorizationFullAccess)) {
                error = Failure("The answer cannot be recorded", *failed);
            }
        }
        granted = layout_.authorization() == AuthorizationFullAccess;
    }
    if (accessAnswer_.joinable()) accessAnswer_.join();
    // EventKit answers on a queue of its own; so does this store.
    accessAnswer_ = std::thread([completion = std::move(completion), granted, error] { completion(granted, error); });
}

std::vector<VdirLayout::CalendarFolder> VdirStore::calendarFolders() {
    auto folders = layout_.calendars();
    if (folders.empty()) {
        std::string lockError;
        if (const auto lock = layout_.lock(lockError); lock && layout_.calendars().empty()) {
            layout_.createLocalCalendar();
        }
        folders = layout_.calendars();
    }
    return folders;
}

std::vector<Calendar> VdirStore::calendarsForEvents() {
    std::vector<Calendar> out;
    for (auto& folder : calendarFolders()) out.push_back(std::move(folder.value));
    return out;
}

EventPredicate VdirStore::predicateForEvents(double start, double end,
                                             const std::optional<std::vector<Calendar>>& calendars) {
    EventPredicate p;
    if (std::isfinite(start) && !std::isnan(end) && end > start) {
        p.startDate = start;
        p.endDate = end - start > kMaxWindow ? start + kMaxWindow : end;
    }  // else an empty window: it matches nothing
    if (calendars) {
        p.calendarIdentifiers.emplace();
        for (const Calendar& c : *calendars) p.calendarIdentifiers->push_back(c.calendarIdentifier);
    }
    return p;
}

std::vector<std::unique_ptr<CalendarEvent>> VdirStore::eventsMatchingPredicate(const EventPredicate& predicate) {
    std::vector<std::unique_ptr<CalendarEvent>> out;
    // The cut holds for any predicate, not only for those made by predicateForEvents.
    const double start = std::max(predicate.startDate, icstime::kEarliest);
    const double end = std::min({predicate.endDate, icstime::kLatest, start + kMaxWindow});
    if (!(end > start)) return out;
    if (!addressesRead_) {
        addresses_ = layout_.addresses();
        addressesRead_ = true;
    }
    budget_ = SeriesExpansion::Budget{};
    for (const auto& folder : layout_.calendars()) {
        if (predicate.calendarIdentifiers) {
            const auto& ids = *predicate.calendarIdentifiers;
            if (std::find(ids.begin(), ids.end(), folder.value.calendarIdentifier) == ids.end()) continue;
        }
        const UniqueFd dir = layout_.openCalendar(folder.account, folder.calendar);
        if (!dir) continue;
        for (const std::string& file : files::FilesIn(dir.get(), ".ics")) {
            if (out.size() >= kMaxListed) return out;
            const auto text = files::ReadAt(dir.get(), file, kMaxFileBytes);
            if (!text) continue;  // unreadable: the rest is still listed
            listFile(folder, file, *text, start, end, out);
        }
    }
    return out;
}

void VdirStore::listFile(const VdirLayout::CalendarFolder& folder, const std::string& file, const std::string& text,
                         double start, double end, std::vector<std::unique_ptr<CalendarEvent>>& out) {
    // Most files of a large store lie far from the window: their text says so without libical.
    if (const auto bounds = IcsBounds::Of(text); bounds && (bounds->latest < start || bounds->earliest > end)) return;
    const FileEvents parsed(text);
    if (!parsed.calendar()) return;  // not iCalendar: skipped
    const StoreIdentifier fileId(folder.account, folder.calendar, file);
    const auto& vevents = parsed.vevents();
    const auto push = [&](const VdirEvent::Origin& origin, const std::shared_ptr<const EventFields>& fields,
                          double from, double to, bool allDay) {
        out.push_back(std::make_unique<VdirEvent>(origin, fields, from, to, allDay, folder.value));
    };
    const auto fieldsOf = [&](icalcomponent* vevent, const SeriesExpansion& series) {
        const double length = series.allDay() ? series.days() * 86400.0 : series.duration();
        return std::make_shared<const EventFields>(ReadEventFields(vevent, parsed.calendar(), length, addresses_));
    };

    for (const FileEvent& event : parsed.events()) {
        if (out.size() >= kMaxListed) return;
        VdirEvent::Origin origin;
        origin.file = parsed.identifierOf(fileId, event);
        origin.uid = event.uid;
        origin.anonymous = event.anonymous;
        std::optional<SeriesExpansion> series;
        if (event.master) series.emplace(vevents[*event.master], parsed.calendar());
        const bool seriesValid = series && series->valid();

        if (seriesValid) {
            // An occurrence edited on its own is listed as the override, not as the series' slot.
            std::set<int64_t> overridden;
            for (const auto& [slot, i] : event.overrides) overridden.insert(slot);
            // Overrides that cover the later occurrences move them by their own shift.
            struct Range {
                int64_t slot;
                double shift;
                double length;
                std::shared_ptr<const EventFields> fields;
                bool allDay;
            };
            std::vector<Range> ranges;
            double widen = 0;
            for (int64_t slot : event.ranges) {
                icalcomponent* vevent = vevents[event.overrides.at(slot)];
                const SeriesExpansion own(vevent, parsed.calendar());
                if (!own.valid()) continue;
                const Occurrence was = series->occurrenceAt(icstime::SlotTime(slot, series->start()));
                const Occurrence now = own.first();
                ranges.push_back(Range{slot, now.start - was.start, now.end - now.start, fieldsOf(vevent, own), own.allDay()});
                widen = std::max(widen, std::fabs(now.start - was.start) + std::fabs((now.end - now.start) - (was.end - was.start)));
            }
            const auto occurrences = series->expand(start - widen, end + widen, overridden, budget_);
            std::shared_ptr<const EventFields> fields;
            VdirEvent::Origin own = origin;
            own.kind = series->recurring() ? VdirEvent::Kind::SeriesOccurrence : VdirEvent::Kind::Single;
            for (const Occurrence& o : occurrences) {
                if (out.size() >= kMaxListed) return;
                const Range* range = nullptr;
                for (const Range& r : ranges) {
                    if (r.slot <= o.slotSeconds && (!range || r.slot > range->slot)) range = &r;
                }
                double from = o.start, to = o.end;
                if (range) {
                    from = o.start + range->shift;
                    to = from + range->length;
                }
                if (!SeriesExpansion::Overlaps(from, to, start, end)) continue;
                if (!range && !fields) fields = fieldsOf(vevents[*event.master], *series);
                own.slotSeconds = o.slotSeconds;
                push(own, range ? range->fields : fields, from, to, range ? range->allDay : series->allDay());
            }
        }
        for (const auto& [slot, i] : event.overrides) {
            if (out.size() >= kMaxListed) return;
            // RFC 5545: an EXDATE takes the occurrence out even where an override edits it.
            if (seriesValid && series->excludedSlot(slot)) continue;
            const SeriesExpansion own(vevents[i], parsed.calendar());
            if (!own.valid()) continue;
            const Occurrence o = own.first();
            if (!SeriesExpansion::Overlaps(o.start, o.end, start, end)) continue;
            VdirEvent::Origin detached = origin;
            detached.kind = VdirEvent::Kind::Detached;
            detached.slotSeconds = slot;
            push(detached, fieldsOf(vevents[i], own), o.start, o.end, own.allDay());
        }
    }
}

std::unique_ptr<CalendarEvent> VdirStore::eventWithIdentifier(const std::string& identifier) {
    const auto id = StoreIdentifier::Parse(identifier);
    if (!id) return nullptr;
    const auto folder = layout_.calendar(id->account(), id->calendar());
    if (!folder) return nullptr;
    const UniqueFd dir = layout_.openCalendar(id->account(), id->calendar());
    if (!dir) return nullptr;
    const auto text = files::ReadAt(dir.get(), id->file(), kMaxFileBytes);
    if (!text) return nullptr;
    const FileEvents parsed(*text);
    if (!parsed.calendar()) return nullptr;
    const FileEvent* event = parsed.find(id->uid(), id->anonymous());
    if (!event) return nullptr;
    if (!addressesRead_) {
        addresses_ = layout_.addresses();
        addressesRead_ = true;
    }
    VdirEvent::Origin origin;
    // The event keeps the spelling it was asked by: an identifier once handed out stays valid.
    origin.file = StoreIdentifier(id->account(), id->calendar(), id->file(), std::nullopt, id->uid(), id->anonymous());
    origin.uid = event->uid;
    origin.anonymous = event->anonymous;
    std::optional<SeriesExpansion> series;
    if (event->master) series.emplace(parsed.vevents()[*event->master], parsed.calendar());
    icalcomponent* vevent = nullptr;
    if (id->recurrenceSlot()) {
        const auto it = event->overrides.find(*id->recurrenceSlot());
        if (it == event->overrides.end()) return nullptr;
        if (series && series->valid() && series->excludedSlot(it->first)) return nullptr;
        vevent = parsed.vevents()[it->second];
        origin.kind = VdirEvent::Kind::Detached;
        origin.slotSeconds = it->first;
    } else {
        if (!series || !series->valid()) return nullptr;
        vevent = parsed.vevents()[*event->master];
        // As in EventKit, an identifier shared by a series names its first occurrence.
        origin.kind = series->recurring() ? VdirEvent::Kind::SeriesOccurrence : VdirEvent::Kind::Single;
        origin.slotSeconds = series->first().slotSeconds;
    }
    const SeriesExpansion own(vevent, parsed.calendar());
    if (!own.valid()) return nullptr;
    const Occurrence o = own.first();
    const double length = own.allDay() ? own.days() * 86400.0 : own.duration();
    auto fields = std::make_shared<const EventFields>(ReadEventFields(vevent, parsed.calendar(), length, addresses_));
    return std::make_unique<VdirEvent>(origin, fields, o.start, o.end, own.allDay(), folder->value);
}

std::optional<Calendar> VdirStore::defaultCalendarForNewEvents() {
    for (auto& folder : calendarFolders()) {
        const UniqueFd dir = layout_.openCalendar(folder.account, folder.calendar);
        if (dir && ::faccessat(dir.get(), ".", W_OK, 0) == 0) return std::move(folder.value);
    }
    return std::nullopt;
}

std::unique_ptr<CalendarEvent> VdirStore::newEvent() {
    auto fields = std::make_shared<EventFields>();
    fields->uid = icswriter::NewUid();
    return std::make_unique<VdirEvent>(VdirEvent::Origin{}, std::move(fields), std::nullopt, std::nullopt, false,
                                       std::nullopt);
}

std::optional<StoreError> VdirStore::saveEvent(CalendarEvent& event, Span span, bool /*commit*/) {
    // Every save is written at once; there is no batch to commit later.
    auto* own = dynamic_cast<VdirEvent*>(&event);
    if (!own) return StoreError{"The event does not belong to this calendar store."};
    if (auto problem = icswriter::Check(own->changes(), own->startDate(), own->endDate())) {
        return StoreError{*problem};
    }
    return own->origin().kind == VdirEvent::Kind::New ? saveNew(*own) : saveExisting(*own, span);
}

std::optional<StoreError> VdirStore::saveNew(VdirEvent& event) {
    const auto calendar = event.calendar();
    if (!calendar) return StoreError{"The event has no calendar."};
    if (!event.startDate() || !event.endDate()) return StoreError{"The event has no start or end date."};
    const auto names = StoreIdentifier::ParseCalendar(calendar->calendarIdentifier);
    if (!names) return StoreError{"The event's calendar is not in this store."};
    std::string lockError;
    const auto lock = layout_.lock(lockError);
    if (!lock) return Failure("The calendar store cannot be locked", lockError);
    const UniqueFd dir = layout_.openCalendar(names->first, names->second);
    if (!dir) return StoreError{"The calendar \"" + calendar->title + "\" no longer exists."};

    const std::string uid = event.fields().uid;
    const std::string file = uid + ".ics";
    icalcomponent* vcalendar = icswriter::NewCalendar();
    icalcomponent* vevent = icswriter::NewEvent(uid);
    icalcomponent_add_component(vcalendar, vevent);
    VdirEvent::Changes changes = event.changes();
    if (!changes.title) changes.title = event.title();
    changes.start = event.startDate();
    changes.end = event.endDate();
    const icswriter::EventEdit edit = icswriter::Edit(vevent, changes);
    const auto doc = IcsDocument::Parse(icswriter::Serialize(vcalendar));
    icalcomponent_free(vcalendar);
    if (!doc || doc->events().size() != 1) return StoreError{"The event could not be written."};
    const IcsDocument::Component& written = doc->components()[doc->events().front()];
    const std::string text = Spliced(doc->text(), {{written.beginByte, written.endByte, icswriter::Edited(*doc, written, edit)}});
    if (auto failed = files::CreateAtomicallyAt(dir.get(), file, text)) {
        return Failure("The event could not be written to \"" + calendar->title + "\"", *failed);
    }
    event.saved({VdirEvent::Kind::Single, StoreIdentifier(names->first, names->second, file), 0, uid, std::nullopt});
    return std::nullopt;
}

namespace {

constexpr const char* kCannotSplice =
    "The event's file cannot be changed without rewriting the rest of it (its text cannot be matched "
    "event by event to what the calendar reads in it).";
constexpr const char* kGone = "The event no longer exists in its calendar.";
constexpr const char* kChanging =
    "The event's file was changed by another program while it was being written; nothing was changed.";

// libical's own text of a VEVENT as it read it: two readings of one event agree when these do.
std::string Canonical(icalcomponent* vevent) {
    char* text = icalcomponent_as_ical_string_r(vevent);
    std::string out = text ? text : "";
    std::free(text);
    return out;
}

// A text block read alone, as the whole file is read; none when it is not one VEVENT.
std::optional<std::string> CanonicalAlone(std::string_view block) {
    icalcomponent* root = icalparser_parse_string(icsblanks::Protect(block).c_str());
    if (!root) return std::nullopt;
    icsblanks::Restore(root);
    std::optional<std::string> out;
    if (icalcomponent_isa(root) == ICAL_VEVENT_COMPONENT) out = Canonical(root);
    icalcomponent_free(root);
    return out;
}

// A file's events with its bytes, under the store's lock, for one write. Each VEVENT libical
// reads is matched to the text block that holds it by identity, never by position: the block,
// read alone, must give the very event. When any event has no block or any block no event, the
// file has no document, and the write is refused.
struct FileForWrite {
    FileEvents events;
    std::optional<IcsDocument> document;
    std::vector<size_t> blocks;  // per VEVENT of `events`, its component in `document`

    explicit FileForWrite(const std::string& text) : events(text), document(IcsDocument::Parse(text)) {
        if (document && !match()) document.reset();
    }
    const IcsDocument::Component& block(size_t i) const { return document->components()[blocks[i]]; }

private:
    bool match() {
        const auto& vevents = events.vevents();
        const std::vector<size_t> texts = document->events();
        if (texts.size() != vevents.size()) return false;
        std::map<std::string, std::vector<size_t>> byReading;  // blocks by what they read as, in file order
        for (auto it = texts.rbegin(); it != texts.rend(); ++it) {
            const IcsDocument::Component& c = document->components()[*it];
            const auto reading = CanonicalAlone(std::string_view(document->text()).substr(c.beginByte, c.endByte - c.beginByte));
            if (!reading) return false;
            byReading[*reading].push_back(*it);
        }
        blocks.clear();
        for (icalcomponent* vevent : vevents) {
            const auto it = byReading.find(Canonical(vevent));
            if (it == byReading.end() || it->second.empty()) return false;
            blocks.push_back(it->second.back());  // copies that read alike go in file order
            it->second.pop_back();
        }
        return true;
    }
};

// What a save changes in place, or the VEVENT a new override is made from.
struct SaveTarget {
    std::optional<size_t> target;  // the VEVENT changed in place
    std::optional<size_t> source;  // or the one a new override is made from
    VdirEvent::Origin result;
};

std::variant<SaveTarget, StoreError> ChooseTarget(const FileForWrite& file, const FileEvent& own,
                                                  const VdirEvent::Origin& origin, Span span) {
    const auto& vevents = file.events.vevents();
    SaveTarget out;
    out.result = origin;
    switch (origin.kind) {
    case VdirEvent::Kind::Single:
        out.target = own.master;
        break;
    case VdirEvent::Kind::Detached:
        if (const auto it = own.overrides.find(origin.slotSeconds); it != own.overrides.end()) out.target = it->second;
        break;
    case VdirEvent::Kind::SeriesOccurrence:
        if (!own.master) break;
        if (span == Span::FutureEvents) {
            if (SeriesExpansion(vevents[*own.master], file.events.calendar()).first().slotSeconds != origin.slotSeconds) {
                return StoreError{"Changing an occurrence and the ones after it is not supported by this store."};
            }
            out.target = own.master;
            break;
        }
        // Saving one occurrence detaches it: an override in the series' file takes its slot,
        // made from what the occurrence showed (the series, or an override of it and later ones).
        if (const auto it = own.overrides.find(origin.slotSeconds); it != own.overrides.end()) {
            out.target = it->second;
        } else {
            out.source = *own.master;
            for (int64_t slot : own.ranges) {
                if (slot <= origin.slotSeconds) out.source = own.overrides.at(slot);
            }
        }
        out.result.kind = VdirEvent::Kind::Detached;
        break;
    case VdirEvent::Kind::New:
        break;
    }
    if (!out.target && !out.source) return StoreError{kGone};
    return out;
}

// The splices that write the event's changes into its file: the target edited in place, or a
// new override after the event's last VEVENT. An event without a UID gets one (RFC 5545 asks for
// it), so that it and its occurrences keep one identity from now on.
std::vector<Splice> SaveSplices(const FileForWrite& file, const FileEvent& own, const VdirEvent& event,
                                SaveTarget& plan) {
    const auto& vevents = file.events.vevents();
    const IcsDocument& doc = *file.document;
    VdirEvent::Changes changes = event.changes();
    std::vector<Splice> splices;
    std::optional<std::string> newUid;
    if (!own.uid) newUid = icswriter::NewUid();
    const auto uidLine = [&] { return icswriter::Line(icalproperty_new_uid(newUid->c_str())); };
    const auto replace = [&](size_t vevent, const icswriter::EventEdit& edit) {
        const IcsDocument::Component& block = file.block(vevent);
        splices.push_back({block.beginByte, block.endByte, icswriter::Edited(doc, block, edit)});
    };
    if (plan.target) {
        icswriter::EventEdit edit = icswriter::Edit(vevents[*plan.target], changes);
        if (newUid) edit.set("UID", uidLine());
        replace(*plan.target, edit);
    } else {
        // A new override starts at this occurrence's own times.
        changes.start = event.startDate();
        changes.end = event.endDate();
        icswriter::EventEdit edit = icswriter::Edit(vevents[*plan.source], changes);
        for (const char* name : {"RRULE", "RDATE", "EXDATE", "EXRULE"}) edit.set(name, "");
        edit.set("RECURRENCE-ID", icswriter::Line(SlotProperty(ICAL_RECURRENCEID_PROPERTY, vevents[*own.master],
                                                               file.events.calendar(), plan.result.slotSeconds)));
        if (newUid) {
            edit.set("UID", uidLine());
            icswriter::EventEdit master;
            master.set("UID", uidLine());
            replace(*own.master, master);
        }
        size_t after = 0;
        for (size_t m : own.members) after = std::max(after, file.block(m).endByte);
        splices.push_back({after, after, icswriter::Edited(doc, file.block(*plan.source), edit)});
    }
    if (newUid) {
        const StoreIdentifier& id = *plan.result.file;
        plan.result.uid = newUid;
        plan.result.anonymous.reset();
        if (id.uid() || id.anonymous()) {
            plan.result.file = StoreIdentifier(id.account(), id.calendar(), id.file(), std::nullopt, newUid);
        }
    }
    return splices;
}

// A file's text split in two: the event's VEVENTs with the calendar's own lines and time zones,
// and the rest of the file without them.
struct Split {
    std::string moved;
    std::string rest;
};

std::optional<Split> SplitOut(const std::string& text, const VdirEvent::Origin& event) {
    const FileForWrite file(text);
    if (!file.document) return std::nullopt;
    const FileEvent* moving = file.events.find(event.uid, event.anonymous);
    if (!moving) return std::nullopt;
    const IcsDocument& doc = *file.document;
    const IcsDocument::Component& cal = doc.calendar();
    const auto& lines = doc.lines();
    Split out;
    std::vector<Splice> taken;
    size_t child = 0;
    for (size_t i = cal.first; i < cal.last; ++i) {
        if (child < cal.children.size() && i == doc.components()[cal.children[child]].first) {
            const IcsDocument::Component& c = doc.components()[cal.children[child]];
            if (c.name == "VTIMEZONE") out.moved.append(text, c.beginByte, c.endByte - c.beginByte);
            i = c.last;
            ++child;
            continue;
        }
        out.moved.append(text, lines[i].begin, lines[i].end - lines[i].begin);
    }
    std::vector<size_t> members = moving->members;
    std::sort(members.begin(), members.end(),
              [&](size_t a, size_t b) { return file.block(a).beginByte < file.block(b).beginByte; });
    for (size_t m : members) {
        const IcsDocument::Component& c = file.block(m);
        out.moved.append(text, c.beginByte, c.endByte - c.beginByte);
        taken.push_back({c.beginByte, c.endByte, ""});
    }
    out.moved.append(text, lines[cal.last].begin, lines[cal.last].end - lines[cal.last].begin);
    out.rest = Spliced(text, taken);
    return out;
}

// Whether the file holds nothing but this event's VEVENTs (and the calendar's lines and time
// zones), so that moving the event may move the file.
bool OnlyThisEvent(const FileForWrite& file, const FileEvent& own) {
    const auto& components = file.document->components();
    size_t events = 0;
    for (size_t child : file.document->calendar().children) {
        if (components[child].name == "VEVENT") {
            ++events;
        } else if (components[child].name != "VTIMEZONE") {
            return false;
        }
    }
    return events == own.members.size();
}

// Whether a text about to be written reads as it must: every event matched to its block, and
// the saved event found under its identity.
bool ReadsBack(const std::string& text, const std::optional<VdirEvent::Origin>& saved) {
    const FileForWrite file(text);
    if (!file.document) return false;
    return !saved || file.events.find(saved->uid, saved->anonymous) != nullptr;
}

} // namespace

VdirStore::Attempt VdirStore::saveOnce(VdirEvent& event, Span span, int dir, VdirEvent::Origin& result) {
    const VdirEvent::Origin origin = event.origin();
    const StoreIdentifier& id = *origin.file;
    const auto state = files::ReadStateAt(dir, id.file(), kMaxFileBytes);
    if (!state) return StoreError{kGone};
    const FileForWrite file(state->text);
    const FileEvent* own = file.events.find(origin.uid, origin.anonymous);
    if (!own) return StoreError{kGone};
    if (!file.document) return StoreError{kCannotSplice};

    auto chosen = ChooseTarget(file, *own, origin, span);
    if (auto* error = std::get_if<StoreError>(&chosen)) return *error;
    SaveTarget& plan = std::get<SaveTarget>(chosen);
    const std::string out = Spliced(state->text, SaveSplices(file, *own, event, plan));
    if (!ReadsBack(out, plan.result)) return StoreError{kCannotSplice};
    result = plan.result;

    const auto target = event.calendar();
    const auto names = target ? StoreIdentifier::ParseCalendar(target->calendarIdentifier) : std::nullopt;
    if (names && (names->first != id.account() || names->second != id.calendar())) {
        return moveOnce(*state, out, OnlyThisEvent(file, *own), *target, *names, dir, result);
    }
    std::string error;
    switch (files::ReplaceIfUnchangedAt(dir, id.file(), out, *state, kMaxFileBytes, error)) {
    case files::Replaced::Done: return Written::Done;
    case files::Replaced::Changed: return Written::Changed;
    case files::Replaced::Failed: break;
    }
    return Failure("The event could not be written", error);
}

// Moving to another calendar writes the event there and then takes it out here. The file goes
// whole when it holds nothing else; else this event's VEVENTs go to a file of their own there,
// and whatever else the file holds (other events, tasks, journal entries) stays.
VdirStore::Attempt VdirStore::moveOnce(const files::FileState& state, const std::string& out, bool wholeFile,
                                       const Calendar& to, const std::pair<std::string, std::string>& names, int dir,
                                       VdirEvent::Origin& result) {
    const StoreIdentifier& id = *result.file;
    const std::string& title = to.title;
    const UniqueFd target = layout_.openCalendar(names.first, names.second);
    if (!target) return StoreError{"The calendar \"" + title + "\" no longer exists."};
    std::string moved = out, rest;
    std::string name = id.file();
    if (!wholeFile) {
        auto split = SplitOut(out, result);
        if (!split) return StoreError{kCannotSplice};
        moved = std::move(split->moved);
        rest = std::move(split->rest);
        // The UID names the new file where it can; else (a name already taken there, or a UID no
        // file may be named after) a fresh one does.
        name = result.uid ? *result.uid + ".ics" : std::string();
    }
    std::optional<std::string> failed = std::string("no name");
    // The event keeps who may read it: the new file takes the old one's permissions.
    if (StoreIdentifier::IsPlainName(name)) failed = files::CreateAtomicallyAt(target.get(), name, moved, &state);
    if (failed && !wholeFile) {
        name = icswriter::NewUid() + ".ics";
        failed = files::CreateAtomicallyAt(target.get(), name, moved, &state);
    }
    if (failed) return Failure("The event could not be moved to \"" + title + "\"", *failed);
    std::string error;
    const files::Replaced left = wholeFile || HoldsNothing(rest)
                                     ? files::RemoveIfUnchangedAt(dir, id.file(), state, kMaxFileBytes, error)
                                     : files::ReplaceIfUnchangedAt(dir, id.file(), rest, state, kMaxFileBytes, error);
    if (left != files::Replaced::Done) {
        files::RemoveAt(target.get(), name);
        if (left == files::Replaced::Changed) return Written::Changed;
        return Failure("The event could not be moved to \"" + title + "\"", error);
    }
    result.file = StoreIdentifier(names.first, names.second, name);
    return Written::Done;
}

std::optional<StoreError> VdirStore::saveExisting(VdirEvent& event, Span span) {
    const StoreIdentifier& id = *event.origin().file;
    std::string lockError;
    const auto lock = layout_.lock(lockError);
    if (!lock) return Failure("The calendar store cannot be locked", lockError);
    const UniqueFd dir = layout_.openCalendar(id.account(), id.calendar());
    if (!dir) return StoreError{kGone};
    // Another program may change the file between the read and the rename: then the change is
    // made once more on what it wrote, and only a second such change gives up.
    for (int attempt = 0; attempt < 2; ++attempt) {
        VdirEvent::Origin result;
        const Attempt done = saveOnce(event, span, dir.get(), result);
        if (const auto* error = std::get_if<StoreError>(&done)) return *error;
        if (std::get<Written>(done) == Written::Done) {
            event.saved(result);
            return std::nullopt;
        }
    }
    return StoreError{kChanging};
}

VdirStore::Attempt VdirStore::removeOnce(const VdirEvent::Origin& origin, Span span, int dir) {
    const StoreIdentifier& id = *origin.file;
    const auto state = files::ReadStateAt(dir, id.file(), kMaxFileBytes);
    if (!state) return StoreError{kGone};
    const FileForWrite file(state->text);
    if (!file.events.calendar()) return StoreError{"The event's file cannot be read."};
    const FileEvent* found = file.events.find(origin.uid, origin.anonymous);
    if (!found) return StoreError{kGone};
    if (!file.document) return StoreError{kCannotSplice};
    const FileEvent& own = *found;
    const auto& vevents = file.events.vevents();
    icalcomponent* calendar = file.events.calendar();

    bool wholeSeries = origin.kind == VdirEvent::Kind::Single;
    if (origin.kind == VdirEvent::Kind::SeriesOccurrence && span == Span::FutureEvents) {
        if (!own.master || SeriesExpansion(vevents[*own.master], calendar).first().slotSeconds != origin.slotSeconds) {
            return StoreError{"Removing an occurrence and the ones after it is not supported by this store."};
        }
        wholeSeries = true;
    }
    if (origin.kind == VdirEvent::Kind::Detached && span == Span::FutureEvents) {
        return StoreError{"Removing an occurrence and the ones after it is not supported by this store."};
    }
    if (origin.kind == VdirEvent::Kind::Detached && !own.overrides.count(origin.slotSeconds)) return StoreError{kGone};

    std::vector<Splice> splices;
    if (wholeSeries) {
        for (size_t m : own.members) splices.push_back({file.block(m).beginByte, file.block(m).endByte, ""});
    } else {
        // One occurrence goes: its slot is excluded from the series, and its override goes
        // unless it also covers the later occurrences.
        if (!own.ranges.count(origin.slotSeconds)) {
            for (size_t m : own.members) {
                if (IsOverride(vevents[m]) && file.events.slotOf(own, m) == origin.slotSeconds) {
                    splices.push_back({file.block(m).beginByte, file.block(m).endByte, ""});
                }
            }
        }
        if (own.master) {
            icswriter::EventEdit edit = icswriter::Edit(vevents[*own.master], VdirEvent::Changes{});
            edit.added.emplace_back(
                "EXDATE",
                icswriter::Line(SlotProperty(ICAL_EXDATE_PROPERTY, vevents[*own.master], calendar, origin.slotSeconds)));
            splices.push_back({file.block(*own.master).beginByte, file.block(*own.master).endByte,
                               icswriter::Edited(*file.document, file.block(*own.master), edit)});
        }
    }
    const std::string out = Spliced(state->text, splices);
    std::string error;
    files::Replaced done;
    if (HoldsNothing(out)) {
        done = files::RemoveIfUnchangedAt(dir, id.file(), *state, kMaxFileBytes, error);
    } else {
        if (!ReadsBack(out, std::nullopt)) return StoreError{kCannotSplice};
        done = files::ReplaceIfUnchangedAt(dir, id.file(), out, *state, kMaxFileBytes, error);
    }
    if (done == files::Replaced::Failed) return Failure("The event could not be removed", error);
    return done == files::Replaced::Done ? Written::Done : Written::Changed;
}

std::optional<StoreError> VdirStore::removeEvent(CalendarEvent& event, Span span, bool /*commit*/) {
    auto* vdirEvent = dynamic_cast<VdirEvent*>(&event);
    if (!vdirEvent || vdirEvent->origin().kind == VdirEvent::Kind::New) {
        return StoreError{"The event is not in the calendar store."};
    }
    const VdirEvent::Origin origin = vdirEvent->origin();
    const StoreIdentifier& id = *origin.file;
    std::string lockError;
    const auto lock = layout_.lock(lockError);
    if (!lock) return Failure("The calendar store cannot be locked", lockError);
    const UniqueFd dir = layout_.openCalendar(id.account(), id.calendar());
    if (!dir) return StoreError{kGone};
    for (int attempt = 0; attempt < 2; ++attempt) {
        const Attempt done = removeOnce(origin, span, dir.get());
        if (const auto* error = std::get_if<StoreError>(&done)) return *error;
        if (std::get<Written>(done) == Written::Done) return std::nullopt;
    }
    return StoreError{kChanging};
}

} // namespace korvalen::calendarstore
