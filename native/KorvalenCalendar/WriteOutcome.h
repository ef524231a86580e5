#pragma once

// What the bridge makes of the store's answer to a save or a remove.
//
// EventKit answers NO without an error in one case it documents as no failure: an event that had
// nothing unsaved (it is in the store already, as it stands). Every other NO is a failure, also
// when EventKit gives no reason: reporting it as done would tell the user that an event was
// saved or removed when the store holds nothing of the kind.

namespace korvalen {

enum class WriteKind { Save, Remove };

enum class WriteOutcome {
    Done,
    Failed,               // the store's own error says why
    FailedWithoutReason,  // the store gave no error: report kSaveRefused or kRemoveRefused
};

constexpr const char* kSaveRefused = "The calendar store did not save the event.";
constexpr const char* kRemoveRefused = "The calendar store did not remove the event.";

struct WriteAnswer {
    bool written = false;          // what the write returned
    bool error = false;            // whether it gave an error
    bool eventIsNew = true;        // the event has never been saved (after the write)
    bool eventHasChanges = true;   // the event holds changes the store does not have (after the write)
};

inline WriteOutcome writeOutcome(WriteKind kind, const WriteAnswer& answer)
{
    if (answer.written) {
        return WriteOutcome::Done;
    }
    if (answer.error) {
        return WriteOutcome::Failed;
    }
    if (kind == WriteKind::Save && !answer.eventIsNew && !answer.eventHasChanges) {
        return WriteOutcome::Done;
    }
    return WriteOutcome::FailedWithoutReason;
}

} // namespace korvalen
