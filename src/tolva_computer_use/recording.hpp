// tolva_computer_use.recording, what other modules of the kit call. Needs the GIL.
#pragma once

namespace tolva::cu::recording {

// Removes every record directory not yet removed (recordings under way, and removals that failed),
// as the process's exit does: for an end that skips the exit's callbacks (a signal's default
// action). Nothing in a child of os.fork(): its parent's recordings are not its own.
void remove_record_dirs();

}  // namespace tolva::cu::recording
