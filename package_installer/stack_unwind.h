#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace morvex::installer {

// One frame of a captured stack: its number from 1, the procedure's (demangled) name, the
// instruction's offset into it ("0x..", empty when the name is unknown) and the procedure's
// start address ("[0x..]", "[]" when unknown).
struct StackUnwindEntry {
  unsigned index = 0;
  std::string name;
  std::string offset;
  std::string address;
};

// The calling thread's stack, captured at construction: at most 64 steps towards the
// outermost frame, without the first two frames reached (the construction and the crash
// handler that constructs it).
class StackUnwind {
 public:
  StackUnwind();

  const std::vector<StackUnwindEntry>& entries() const { return entries_; }

 private:
  std::vector<StackUnwindEntry> entries_;
};

// Each entry on a line of its own: four spaces, "[index] ", the name, "+" and the offset
// when there is one, and the address; "    [3] main+0x1c[0x9a0]".
std::ostream& operator<<(std::ostream& out, const StackUnwind& stack);

}  // namespace morvex::installer
