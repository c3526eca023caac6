#pragma once
// Argument hygiene for engine command lines: profile, model and user arguments may repeat a
// switch, which the engine would reject or misread.
#include <cstddef>
#include <string>
#include <vector>

namespace kelvra::runner {

// args[i] is a boolean switch: it begins with "-" and is last, or the next argument begins
// with "-" and is not a number ("-1", "-0.5" are values).
bool isBoolFlag(const std::vector<std::string>& args, std::size_t i);
// Drops later repeats of boolean switches; options with a value are copied with their value
// and never deduplicated. The input is not changed.
std::vector<std::string> DedupeBoolFlags(const std::vector<std::string>& args);

}  // namespace kelvra::runner
