// The /docs page: one self-contained HTML document (no outside scripts, fonts or styles) that
// carries the API description inline and renders it in the browser. Pure; any thread.
#pragma once
#include <string>

#include "util/json.h"

namespace sg::apidoc {

std::string docs_page(const Json& description);

}  // namespace sg::apidoc
