// The trace's end of a stretch of guest execution. A trace line is written when the next
// instruction starts, since only then is it known which registers the instruction changed;
// the host calls flush_trace before it changes registers itself (the firmware runner between
// its calls), so that its loads are not shown as the last instruction's work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace x86run {

// Writes the pending line, with what changed since it was taken, and forgets it.
void flush_trace();

// Text for standard error that an instruction's work produced (a POST code it wrote): with a
// line pending it follows that line, so that it comes after the instruction that caused it;
// otherwise it is written at once.
void write_after_instruction(const char* text, size_t size);

}  // namespace x86run
