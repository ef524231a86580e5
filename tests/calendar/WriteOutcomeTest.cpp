// What a save or remove that answered NO means: EventKit's one documented NO that is no failure
// (an event already saved, with nothing unsaved) against every other NO, with or without an error.
#include "WriteOutcome.h"

#include <gtest/gtest.h>

namespace {

using korvalen::WriteAnswer;
using korvalen::WriteKind;
using korvalen::WriteOutcome;

TEST(WriteOutcome, OnlyANoWithNothingLeftToSaveIsDone)
{
    struct Case {
        const char* what;
        WriteKind kind;
        WriteAnswer answer;  // written, error, event is new, event has changes
        WriteOutcome outcome;
    };
    const Case cases[] = {
        {"saved", WriteKind::Save, {true, false, false, false}, WriteOutcome::Done},
        {"removed", WriteKind::Remove, {true, false, false, false}, WriteOutcome::Done},
        {"save refused with an error", WriteKind::Save, {false, true, true, true}, WriteOutcome::Failed},
        {"remove refused with an error", WriteKind::Remove, {false, true, false, false}, WriteOutcome::Failed},
        {"stored event, nothing unsaved", WriteKind::Save, {false, false, false, false}, WriteOutcome::Done},
        {"new event not saved, no error", WriteKind::Save, {false, false, true, true}, WriteOutcome::FailedWithoutReason},
        {"new event without changes, no error", WriteKind::Save, {false, false, true, false},
         WriteOutcome::FailedWithoutReason},
        {"stored event, changes not saved, no error", WriteKind::Save, {false, false, false, true},
         WriteOutcome::FailedWithoutReason},
        {"remove refused, no error", WriteKind::Remove, {false, false, false, false},
         WriteOutcome::FailedWithoutReason},
        {"remove of a new event, no error", WriteKind::Remove, {false, false, true, false},
         WriteOutcome::FailedWithoutReason},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(korvalen::writeOutcome(c.kind, c.answer), c.outcome) << c.what;
    }
}

} // namespace
