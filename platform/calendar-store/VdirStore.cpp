#include "VdirStore.hpp"

#include "IcsBlanks.hpp"
#include "IcsTime.hpp"
#include "IcsWriter.hpp"
#include "SeriesExpansion.hpp"

#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>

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

std::string UidOf(icalcomponent* vevent) {
    const char* uid = icalcomponent_get_uid(vevent);
    return uid ? uid : "";
}

std::optional<int64_t> OverrideSlot(icalcomponent* vevent, icalcomponent* calendar) {
    icalproperty* rid = icalcomponent_get_first_property(vevent, ICAL_RECURRENCEID_PROPERTY);
    if (!rid) return std::nullopt;
    const icaltimetype t = icstime::PropertyTime(rid, calendar);
    if (icaltime_is_null_time(t)) return std::nullopt;
    return icstime::SlotSeconds(t);
}

// The UID whose events a file's identifier names without a UID part: that of its first VEVENT.
std::string FirstUid(const ParsedFile& file) {
    const auto events = file.events();
    return events.empty() ? std::string() : UidOf(events.front());
}

// The identifier of the events of `uid` in a file whose first UID is `firstUid`.
StoreIdentifier EventFile(const StoreIdentifier& file, const std::string& uid, const std::string& firstUid) {
    return StoreIdentifier(file.account(), file.calendar(), file.file(), std::nullopt,
                           uid == firstUid ? std::nullopt : std::optional<std::string>(uid));
}

// Whether the file holds events of a UID other than `uid`.
bool HoldsOtherUids(const ParsedFile& file, const std::string& uid) {
    for (icalcomponent* e : file.events()) {
        if (UidOf(e) != uid) return true;
    }
    return false;
}

// Takes the events of `uid` out of `calendar` (keep = false), or all others (keep = true).
void RemoveEvents(icalcomponent* calendar, const std::string& uid, bool keep) {
    std::vector<icalcomponent*> gone;
    for (icalcomponent* e = icalcomponent_get_first_component(calendar, ICAL_VEVENT_COMPONENT); e;
         e = icalcomponent_get_next_component(calendar, ICAL_VEVENT_COMPONENT)) {
        if ((UidOf(e) == uid) != keep) gone.push_back(e);
    }
    for (icalcomponent* e : gone) {
        icalcomponent_remove_component(calendar, e);
        icalcomponent_free(e);
    }
}

icalcomponent* FirstMaster(const ParsedFile& file, const std::string* uid = nullptr) {
    for (icalcomponent* e : file.events()) {
        if (!IsOverride(e) && (!uid || UidOf(e) == *uid)) return e;
    }
    return nullptr;
}

icalcomponent* FindOverride(const ParsedFile& file, const std::string& uid, int64_t slot) {
    for (icalcomponent* e : file.events()) {
        if (IsOverride(e) && UidOf(e) == uid && OverrideSlot(e, file.calendar()) == slot) return e;
    }
    return nullptr;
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
    const ParsedFile parsed(text);
    if (!parsed.calendar()) return;  // not iCalendar: skipped
    const StoreIdentifier id(folder.account, folder.calendar, file);
    const auto events = parsed.events();
    const std::string firstUid = FirstUid(parsed);

    std::map<std::string, std::set<int64_t>> overridden;
    for (icalcomponent* e : events) {
        if (const auto slot = OverrideSlot(e, parsed.calendar()); slot && IsOverride(e)) {
            overridden[UidOf(e)].insert(*slot);
        }
    }
    for (icalcomponent* e : events) {
        if (out.size() >= kMaxListed) return;
        const SeriesExpansion series(e, parsed.calendar());
        if (!series.valid()) continue;  // no usable DTSTART: skipped
        const double length = series.allDay() ? series.days() * 86400.0 : series.duration();
        std::vector<Occurrence> occurrences;
        VdirEvent::Origin origin;
        origin.file = EventFile(id, UidOf(e), firstUid);
        if (IsOverride(e)) {
            const auto slot = OverrideSlot(e, parsed.calendar());
            if (!slot) continue;
            const Occurrence o = series.first();
            if (!SeriesExpansion::Overlaps(o.start, o.end, start, end)) continue;
            occurrences.push_back(o);
            origin.kind = VdirEvent::Kind::Detached;
            origin.slotSeconds = *slot;
        } else {
            const auto it = overridden.find(UidOf(e));
            occurrences = series.expand(start, end, it == overridden.end() ? std::set<int64_t>{} : it->second);
            origin.kind = series.recurring() ? VdirEvent::Kind::SeriesOccurrence : VdirEvent::Kind::Single;
        }
        if (occurrences.empty()) continue;
        auto fields = std::make_shared<const EventFields>(ReadEventFields(e, parsed.calendar(), length, addresses_));
        for (const Occurrence& o : occurrences) {
            if (out.size() >= kMaxListed) return;
            VdirEvent::Origin own = origin;
            if (own.kind == VdirEvent::Kind::SeriesOccurrence) own.slotSeconds = o.slotSeconds;
            out.push_back(std::make_unique<VdirEvent>(own, fields, o.start, o.end, series.allDay(), folder.value));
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
    const ParsedFile parsed(*text);
    if (!parsed.calendar()) return nullptr;
    if (!addressesRead_) {
        addresses_ = layout_.addresses();
        addressesRead_ = true;
    }
    VdirEvent::Origin origin;
    // The event keeps the spelling it was asked by: an identifier once handed out stays valid.
    origin.file = StoreIdentifier(id->account(), id->calendar(), id->file(), std::nullopt, id->uid());
    const std::string uid = id->uid() ? *id->uid() : FirstUid(parsed);
    for (icalcomponent* e : parsed.events()) {
        if (UidOf(e) != uid) continue;
        const SeriesExpansion series(e, parsed.calendar());
        if (!series.valid()) continue;
        if (id->recurrenceSlot()) {
            if (!IsOverride(e) || OverrideSlot(e, parsed.calendar()) != id->recurrenceSlot()) continue;
            origin.kind = VdirEvent::Kind::Detached;
            origin.slotSeconds = *id->recurrenceSlot();
        } else {
            if (IsOverride(e)) continue;
            // As in EventKit, an identifier shared by a series names its first occurrence.
            origin.kind = series.recurring() ? VdirEvent::Kind::SeriesOccurrence : VdirEvent::Kind::Single;
            origin.slotSeconds = series.first().slotSeconds;
        }
        const Occurrence o = series.first();
        const double length = series.allDay() ? series.days() * 86400.0 : series.duration();
        auto fields = std::make_shared<const EventFields>(ReadEventFields(e, parsed.calendar(), length, addresses_));
        return std::make_unique<VdirEvent>(origin, fields, o.start, o.end, series.allDay(), folder->value);
    }
    return nullptr;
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
    icswriter::Apply(vevent, changes);
    const std::string text = icswriter::Serialize(vcalendar);
    icalcomponent_free(vcalendar);
    if (auto failed = files::CreateAtomicallyAt(dir.get(), file, text)) {
        return Failure("The event could not be written to \"" + calendar->title + "\"", *failed);
    }
    event.saved({VdirEvent::Kind::Single, StoreIdentifier(names->first, names->second, file), 0});
    return std::nullopt;
}

std::optional<StoreError> VdirStore::saveExisting(VdirEvent& event, Span span) {
    const VdirEvent::Origin origin = event.origin();
    const StoreIdentifier& id = *origin.file;
    std::string lockError;
    const auto lock = layout_.lock(lockError);
    if (!lock) return Failure("The calendar store cannot be locked", lockError);
    const UniqueFd dir = layout_.openCalendar(id.account(), id.calendar());
    const auto text = dir ? files::ReadAt(dir.get(), id.file(), kMaxFileBytes) : std::nullopt;
    if (!text) return StoreError{"The event no longer exists in its calendar."};
    const ParsedFile parsed(*text);
    const std::string& uid = event.fields().uid;
    icalcomponent* master = FirstMaster(parsed, &uid);
    icalcomponent* target = nullptr;
    VdirEvent::Origin result = origin;
    switch (origin.kind) {
    case VdirEvent::Kind::Single:
        target = master;
        break;
    case VdirEvent::Kind::Detached:
        target = FindOverride(parsed, uid, origin.slotSeconds);
        break;
    case VdirEvent::Kind::SeriesOccurrence:
        if (!master) break;
        if (span == Span::FutureEvents) {
            if (SeriesExpansion(master, parsed.calendar()).first().slotSeconds != origin.slotSeconds) {
                return StoreError{"Changing an occurrence and the ones after it is not supported by this store."};
            }
            target = master;
            break;
        }
        // Saving one occurrence detaches it: an override in the series' file takes its slot.
        target = FindOverride(parsed, uid, origin.slotSeconds);
        if (!target) {
            target = icalcomponent_new_clone(master);
            for (icalproperty_kind kind : {ICAL_RRULE_PROPERTY, ICAL_RDATE_PROPERTY, ICAL_EXDATE_PROPERTY,
                                           ICAL_EXRULE_PROPERTY}) {
                while (icalproperty* p = icalcomponent_get_first_property(target, kind)) {
                    icalcomponent_remove_property(target, p);
                    icalproperty_free(p);
                }
            }
            icalcomponent_add_property(
                target, SlotProperty(ICAL_RECURRENCEID_PROPERTY, master, parsed.calendar(), origin.slotSeconds));
            icalcomponent_add_component(parsed.calendar(), target);
        }
        result.kind = VdirEvent::Kind::Detached;
        break;
    case VdirEvent::Kind::New:
        break;
    }
    if (!target) return StoreError{"The event no longer exists in its calendar."};

    VdirEvent::Changes changes = event.changes();
    if (result.kind == VdirEvent::Kind::Detached && origin.kind == VdirEvent::Kind::SeriesOccurrence) {
        // A new override starts at the master's times: give it this occurrence's own.
        changes.start = event.startDate();
        changes.end = event.endDate();
    }
    icswriter::Apply(target, changes);
    const std::string out = icswriter::Serialize(parsed.calendar());

    // Moving to another calendar writes the file there and then removes it here. A file that
    // holds other UIDs too is split: this UID's events go to a file of their own there.
    const auto calendar = event.calendar();
    const auto names = calendar ? StoreIdentifier::ParseCalendar(calendar->calendarIdentifier) : std::nullopt;
    if (names && (names->first != id.account() || names->second != id.calendar())) {
        const UniqueFd to = layout_.openCalendar(names->first, names->second);
        if (!to) return StoreError{"The calendar \"" + calendar->title + "\" no longer exists."};
        if (!HoldsOtherUids(parsed, uid)) {
            if (auto failed = files::CreateAtomicallyAt(to.get(), id.file(), out)) {
                return Failure("The event could not be moved to \"" + calendar->title + "\"", *failed);
            }
            files::RemoveAt(dir.get(), id.file());
            result.file = StoreIdentifier(names->first, names->second, id.file());
        } else {
            icalcomponent* own = icalcomponent_new_clone(parsed.calendar());
            RemoveEvents(own, uid, true);
            const std::string moved = icswriter::Serialize(own);
            icalcomponent_free(own);
            RemoveEvents(parsed.calendar(), uid, false);
            const std::string rest = icswriter::Serialize(parsed.calendar());
            // The UID names the new file where it can; else (a name already taken there, or a
            // UID no file may be named after) a fresh one does.
            std::string name = uid + ".ics";
            std::optional<std::string> failed = std::string("no name");
            if (StoreIdentifier::IsPlainName(name)) failed = files::CreateAtomicallyAt(to.get(), name, moved);
            if (failed) {
                name = icswriter::NewUid() + ".ics";
                failed = files::CreateAtomicallyAt(to.get(), name, moved);
            }
            if (failed) return Failure("The event could not be moved to \"" + calendar->title + "\"", *failed);
            if (auto kept = files::WriteAtomicallyAt(dir.get(), id.file(), rest)) {
                files::RemoveAt(to.get(), name);
                return Failure("The event could not be moved to \"" + calendar->title + "\"", *kept);
            }
            result.file = StoreIdentifier(names->first, names->second, name);
        }
    } else if (auto failed = files::WriteAtomicallyAt(dir.get(), id.file(), out)) {
        return Failure("The event could not be written", *failed);
    }
    event.saved(result);
    return std::nullopt;
}

std::optional<StoreError> VdirStore::removeEvent(CalendarEvent& event, Span span, bool /*commit*/) {
    auto* own = dynamic_cast<VdirEvent*>(&event);
    if (!own || own->origin().kind == VdirEvent::Kind::New) return StoreError{"The event is not in the calendar store."};
    const VdirEvent::Origin origin = own->origin();
    const StoreIdentifier& id = *origin.file;
    std::string lockError;
    const auto lock = layout_.lock(lockError);
    if (!lock) return Failure("The calendar store cannot be locked", lockError);
    const UniqueFd dir = layout_.openCalendar(id.account(), id.calendar());
    const auto text = dir ? files::ReadAt(dir.get(), id.file(), kMaxFileBytes) : std::nullopt;
    if (!text) return StoreError{"The event no longer exists in its calendar."};
    const ParsedFile parsed(*text);
    if (!parsed.calendar()) return StoreError{"The event's file cannot be read."};
    const std::string& uid = own->fields().uid;
    icalcomponent* master = FirstMaster(parsed, &uid);

    bool wholeSeries = origin.kind == VdirEvent::Kind::Single;
    if (origin.kind == VdirEvent::Kind::SeriesOccurrence && span == Span::FutureEvents) {
        if (!master || SeriesExpansion(master, parsed.calendar()).first().slotSeconds != origin.slotSeconds) {
            return StoreError{"Removing an occurrence and the ones after it is not supported by this store."};
        }
        wholeSeries = true;
    }
    if (origin.kind == VdirEvent::Kind::Detached && span == Span::FutureEvents) {
        return StoreError{"Removing an occurrence and the ones after it is not supported by this store."};
    }

    if (wholeSeries) {
        for (icalcomponent* e : parsed.events()) {
            if (UidOf(e) == uid) {
                icalcomponent_remove_component(parsed.calendar(), e);
                icalcomponent_free(e);
            }
        }
    } else {
        // One occurrence goes: its override, if any, and its slot is excluded from the series.
        if (icalcomponent* detached = FindOverride(parsed, uid, origin.slotSeconds)) {
            icalcomponent_remove_component(parsed.calendar(), detached);
            icalcomponent_free(detached);
        }
        if (master) {
            icalcomponent_add_property(master,
                                       SlotProperty(ICAL_EXDATE_PROPERTY, master, parsed.calendar(), origin.slotSeconds));
            icswriter::Apply(master, VdirEvent::Changes{});
        }
    }
    std::optional<std::string> failed;
    if (parsed.events().empty()) {
        failed = files::RemoveAt(dir.get(), id.file());
    } else {
        failed = files::WriteAtomicallyAt(dir.get(), id.file(), icswriter::Serialize(parsed.calendar()));
    }
    if (failed) return Failure("The event could not be removed", *failed);
    return std::nullopt;
}

} // namespace korvalen::calendarstore
