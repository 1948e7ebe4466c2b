// The service core's text sanitisers, applied to every distilled answer and final answer.
#pragma once
#include <string>
#include <string_view>

#include "util/json.h"

namespace sg {

// NFKC, then en/em dash -> "-", curly single quotes -> "'", curly double quotes -> '"',
// no-break space -> " ".
std::string sanitize_text(std::string_view s);

// Sanitised form of any value: texts sanitised (and, with force_ascii, each non-ASCII
// character becomes "?"), maps and lists recursively, keys and other values unchanged.
// Works in place on the value it is given, so a moved-in value is never copied.
Json sanitize_payload(Json v, bool force_ascii);
// force_ascii defaults to the FORCE_ASCII_ALL setting.
Json sanitize_payload(Json v);

}  // namespace sg
