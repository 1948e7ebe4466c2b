// Glob patterns over paths relative to a root, matched at every depth: "*.md" matches a file
// name at any depth, "**/" matches zero or more folders, "*" and "?" never cross "/",
// "[...]" is a class (a leading "!" or "^" negates), matching is case-sensitive.
#pragma once
#include <string_view>

namespace sg {

bool glob_match(std::string_view pattern, std::string_view relative_path);

}  // namespace sg
