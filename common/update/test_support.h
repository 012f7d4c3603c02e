// Test support for the update library and the update routine: ELF file headers written by
// the tests, and a fixed machine name from uname. Test code only.
#pragma once

#include <elf.h>
#include <sys/utsname.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "common/util/osutil/osutil.h"

namespace morvex::update::testsupport {

// A little-endian ELF file header of the class, OSABI and machine, cut to `size` bytes
// (0: whole).
inline std::string ElfHeader(int elfClass, int osabi, int machine, size_t size = 0) {
  std::string h(elfClass == ELFCLASS64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr), '\0');
  std::memcpy(h.data(), ELFMAG, SELFMAG);
  h[EI_CLASS] = static_cast<char>(elfClass);
  h[EI_DATA] = ELFDATA2LSB;
  h[EI_VERSION] = EV_CURRENT;
  h[EI_OSABI] = static_cast<char>(osabi);
  h[offsetof(Elf64_Ehdr, e_type)] = ET_EXEC;
  h[offsetof(Elf64_Ehdr, e_machine)] = static_cast<char>(machine & 0xff);
  h[offsetof(Elf64_Ehdr, e_machine) + 1] = static_cast<char>(machine >> 8);
  if (size != 0) h.resize(size);
  return h;
}

// uname answers "Linux" and the machine name (osutil::SetUnameForTest(nullptr) restores it).
inline void UseMachine(const std::string& machine) {
  osutil::SetUnameForTest([machine]() -> base::Result<utsname> {
    utsname u{};
    std::strncpy(u.sysname, "Linux", sizeof u.sysname - 1);
    std::strncpy(u.machine, machine.c_str(), sizeof u.machine - 1);
    return u;
  });
}

}  // namespace morvex::update::testsupport
