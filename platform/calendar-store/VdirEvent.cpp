/*
 * Presents a stored event as it was read, overlaid with the edits made since. Setters write only
 * to `changes_`; the getter of an editable property prefers the value there and falls back to
 * `fields_` or to the values given at construction. What was read thus stays intact until `saved`
 * folds the edits in and empties `changes_`. Status, location, organizer and attendees have no
 * setter and come straight from `fields_`.
 */
#include "VdirEvent.hpp"

#include <algorithm>

namespace korvalen::calendarstore {

VdirEvent::VdirEvent(Origin origin, std::shared_ptr<const EventFields> fields, std::optional<double> start,
                     std::optional<double> end, bool allDay, std::optional<Calendar> calendar)
    : origin_(std::move(origin)), fields_(std::move(fields)), start_(start), end_(end), allDay_(allDay),
      calendar_(std::move(calendar)) {}

std::optional<std::string> VdirEvent::eventIdentifier() const {
    if (!origin_.file) return std::nullopt;
    if (origin_.kind == Kind::Detached) {
        const StoreIdentifier& f = *origin_.file;
        // `file` carries no slot, so a detached occurrence gets its identifier built anew with the
        // slot added.
        return StoreIdentifier(f.account(), f.calendar(), f.file(), origin_.slotSeconds, f.uid(), f.anonymous()).text();
    }
    return origin_.file->text();
}

std::string VdirEvent::calendarItemIdentifier() const {
    if (auto id = eventIdentifier()) return *id;
    return fields_->uid;  // a new event: the UID its file will carry
}

std::optional<std::string> VdirEvent::title() const {
    return changes_.title ? changes_.title : fields_->title;
}

std::optional<double> VdirEvent::startDate() const {
    return changes_.start ? changes_.start : start_;
}

std::optional<double> VdirEvent::endDate() const {
    return changes_.end ? changes_.end : end_;
}

bool VdirEvent::isAllDay() const { return changes_.allDay.value_or(allDay_); }

int VdirEvent::status() const { return fields_->status; }

std::optional<std::string> VdirEvent::location() const { return fields_->location; }

std::optional<Calendar> VdirEvent::calendar() const {
    return changes_.calendar ? changes_.calendar : calendar_;
}

std::optional<std::string> VdirEvent::notes() const {
    // The outer optional says whether `setNotes` was called, the inner one is the value: after
    // `setNotes(std::nullopt)` the result is none, not the notes read earlier. `URL` works the
    // same way.
    return changes_.notes ? *changes_.notes : fields_->notes;
}

std::optional<std::string> VdirEvent::URL() const {
    return changes_.url ? *changes_.url : fields_->url;
}

std::optional<Participant> VdirEvent::organizer() const { return fields_->organizer; }

std::vector<Participant> VdirEvent::attendees() const { return fields_->attendees; }

std::vector<Alarm> VdirEvent::alarms() const {
    return changes_.alarms ? *changes_.alarms : fields_->alarms;
}

void VdirEvent::setCalendar(const Calendar& calendar) { changes_.calendar = calendar; }
void VdirEvent::setTitle(const std::string& title) { changes_.title = title; }
void VdirEvent::setStartDate(double seconds) { changes_.start = seconds; }
void VdirEvent::setEndDate(double seconds) { changes_.end = seconds; }
void VdirEvent::setAllDay(bool allDay) { changes_.allDay = allDay; }
void VdirEvent::setNotes(const std::optional<std::string>& notes) { changes_.notes = notes; }
void VdirEvent::setURL(const std::optional<std::string>& url) { changes_.url = url; }

void VdirEvent::removeAlarm(const Alarm& alarm) {
    std::vector<Alarm> now = alarms();
    const auto it = std::find(now.begin(), now.end(), alarm);
    // Without a match `changes_.alarms` stays as it was, so a vain removal doesn't count as an
    // edit. Of several equal alarms only the first goes.
    if (it == now.end()) return;
    now.erase(it);
    changes_.alarms = std::move(now);
}

void VdirEvent::addAlarm(const Alarm& alarm) {
    // The edit is recorded as a whole list, so it must start from the current alarms, earlier
    // edits included.
    std::vector<Alarm> now = alarms();
    now.push_back(alarm);
    changes_.alarms = std::move(now);
}

void VdirEvent::saved(Origin origin) {
    origin_ = std::move(origin);
    // `fields_` is shared and const, so the edits go into a copy and other holders keep the old
    // values.
    auto fields = std::make_shared<EventFields>(*fields_);
    if (changes_.title) fields->title = changes_.title;
    if (changes_.notes) fields->notes = *changes_.notes;
    if (changes_.url) fields->url = *changes_.url;
    if (changes_.alarms) fields->alarms = *changes_.alarms;
    fields_ = std::move(fields);
    // These getters still read `changes_`, so it may be cleared only after them.
    start_ = startDate();
    end_ = endDate();
    allDay_ = isAllDay();
    calendar_ = calendar();
    changes_ = Changes{};
}

} // namespace korvalen::calendarstore
