// JSON pieces the programs' outputs share (kestro-client --json, the browser
// view's messages).
#pragma once

#include <string>
#include <string_view>

namespace kestro_tools {

// `text` as a JSON string literal, quotes included: the quote and backslash
// escaped, control characters and DEL as escapes, other bytes as they are.
std::string JsonString(std::string_view text);

// `v` with 9 significant digits (a float reads back exactly), or null when it
// is not finite, which JSON cannot say.
std::string JsonNumber(double v);

}  // namespace kestro_tools
