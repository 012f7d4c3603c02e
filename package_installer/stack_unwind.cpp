#include "package_installer/stack_unwind.h"

#define UNW_LOCAL_ONLY
#include <cxxabi.h>
#include <fmt/format.h>
#include <libunwind.h>

#include <cstdint>
#include <cstdlib>

namespace morvex::installer {
namespace {

constexpr int kMaxSteps = 64;
constexpr int kSkippedFrames = 2;

std::string Demangle(const char* name) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr) return name;
  std::string text = demangled;
  std::free(demangled);
  return text;
}

}  // namespace

// Kept out of line: the frame the walk starts from must be this constructor's own.
[[gnu::noinline]] StackUnwind::StackUnwind() {
  unw_context_t context;
  unw_cursor_t cursor;
  if (unw_getcontext(&context) != 0 || unw_init_local(&cursor, &context) != 0) return;
  for (int step = 1; step <= kMaxSteps && unw_step(&cursor) > 0; ++step) {
    if (step <= kSkippedFrames) continue;
    StackUnwindEntry entry;
    entry.index = static_cast<unsigned>(entries_.size() + 1);
    char name[256] = {};
    unw_word_t offset = 0;
    if (unw_get_proc_name(&cursor, name, sizeof name, &offset) == 0) {
      entry.offset = fmt::format("{:#x}", static_cast<std::uintptr_t>(offset));
    }
    unw_proc_info_t info{};
    entry.address = unw_get_proc_info(&cursor, &info) == 0
                        ? fmt::format("[{:#x}]", static_cast<std::uintptr_t>(info.start_ip))
                        : "[]";
    entry.name = Demangle(name);
    entries_.push_back(std::move(entry));
  }
}

std::ostream& operator<<(std::ostream& out, const StackUnwind& stack) {
  for (const StackUnwindEntry& e : stack.entries()) {
    out << "    [" << e.index << "] " << e.name;
    if (!e.offset.empty()) out << '+' << e.offset;
    out << e.address << '\n';
  }
  return out;
}

}  // namespace morvex::installer
