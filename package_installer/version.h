#pragma once

namespace morvex::installer {

// The installer's version: what "-v" prints and what the "Agent" request header carries.
inline constexpr char kVersion[] = "1.0.2.580";

}  // namespace morvex::installer
