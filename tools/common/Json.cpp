/*
 * Formats single strings and numbers as JSON tokens, each returned as a new string for the caller
 * to place.
 */
#include "Json.h"

#include <cmath>
#include <cstdio>

namespace kestro_tools {

std::string JsonString(std::string_view text) {
    std::string out = "\"";
    // Unsigned matters: where char is signed, UTF-8 bytes from 0x80 up would be negative and fall
    // into the c < 0x20 branch.
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char escape[8];
                    std::snprintf(escape, sizeof(escape), "\\u%04x", c);
                    out += escape;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

std::string JsonNumber(double v) {
    if (!std::isfinite(v)) return "null";
    char text[32];
    // The float 0.1f, widened to double, comes out as 0.100000001.
    std::snprintf(text, sizeof(text), "%.9g", v);
    return text;
}

}  // namespace kestro_tools
