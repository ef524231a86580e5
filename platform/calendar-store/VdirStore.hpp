#pragma once

#include "CalendarStore.h"
#include "VdirEvent.hpp"
#include "SeriesExpansion.hpp"
#include "VdirFiles.hpp"
#include "VdirLayout.hpp"

#include <libical/ical.h>

#include <thread>
#include <variant>

namespace korvalen::calendarstore {

// The calendar store on a vdir (see VdirLayout for the folders), read and written with libical.
// Nothing is cached between runs: every listing parses the files of the window's calendars.
class VdirStore final : public CalendarStore {
public:
    explicit VdirStore(std::string root);
    ~VdirStore() override;

    // Most occurrences one listing returns, whatever the store holds.
    static constexpr size_t kMaxListed = 250000;
    // Larger files are not calendar items anyone wrote by hand or sync; they are skipped.
    static constexpr size_t kMaxFileBytes = 16 * 1024 * 1024;
    // EventKit's cut: a window covers at most four years (1461 days).
    static constexpr double kMaxWindow = 1461.0 * 86400.0;

    int authorizationStatusForEvents() override;
    void requestFullAccessToEvents(AccessCompletion completion) override;
    std::vector<Calendar> calendarsForEvents() override;
    EventPredicate predicateForEvents(double start, double end,
                                      const std::optional<std::vector<Calendar>>& calendars) override;
    std::vector<std::unique_ptr<CalendarEvent>> eventsMatchingPredicate(const EventPredicate& predicate) override;
    std::unique_ptr<CalendarEvent> eventWithIdentifier(const std::string& identifier) override;
    std::optional<Calendar> defaultCalendarForNewEvents() override;
    std::unique_ptr<CalendarEvent> newEvent() override;
    std::optional<StoreError> saveEvent(CalendarEvent& event, Span span, bool commit) override;
    std::optional<StoreError> removeEvent(CalendarEvent& event, Span span, bool commit) override;

    const VdirLayout& layout() const { return layout_; }

private:
    // Calendars, creating the local one when the store has none.
    std::vector<VdirLayout::CalendarFolder> calendarFolders();
    void listFile(const VdirLayout::CalendarFolder& folder, const std::string& file, const std::string& text,
                  double start, double end, std::vector<std::unique_ptr<CalendarEvent>>& out);
    std::optional<StoreError> saveNew(VdirEvent& event);
    std::optional<StoreError> saveExisting(VdirEvent& event, Span span);

    // One try at a write: done, refused with an error, or lost to another writer's change.
    enum class Written { Done, Changed };
    using Attempt = std::variant<Written, StoreError>;
    Attempt saveOnce(VdirEvent& event, Span span, int dir, VdirEvent::Origin& result);
    Attempt moveOnce(const files::FileState& state, const std::string& out, bool wholeFile, const Calendar& to,
                     const std::pair<std::string, std::string>& names, int dir, VdirEvent::Origin& result);
    Attempt removeOnce(const VdirEvent::Origin& origin, Span span, int dir);

    VdirLayout layout_;
    std::vector<std::string> addresses_;
    SeriesExpansion::Budget budget_;  // what the listing under way may still walk
    bool addressesRead_ = false;
    std::thread accessAnswer_;
};

} // namespace korvalen::calendarstore
