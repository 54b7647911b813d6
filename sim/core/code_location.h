// Where in the firmware's source a host code address lies: function, file
// and line from the executable's symbols and line table.
#pragma once

#include <string>

namespace sim {

// "function (file.cpp:123)", with the function the code was inlined into
// when it differs; the register proxy and core intrinsics are skipped, so
// an access point names the firmware code that made the access. Falls back
// to the dynamic symbol or the bare address when no line table is found.
std::string describe_code_address(const void *address);

// "ns::(anonymous namespace)::f(int)" -> "ns::f": how both cores name the
// function a location lies in.
std::string short_function_name(std::string name);

// `s` as one word for the shell (the tools asked about line tables).
std::string shell_quoted(const std::string &s);

} // namespace sim
