/*
 * Resolves a prompts folder once, when the manager is built, then reads prompt files from it fresh
 * on each get call. get joins the name to that folder and checks that the result is a regular file
 * of valid UTF-8. It then normalises line endings, and any failure at any step returns the
 * caller's default. PM builds one shared instance on first use, so the working directory at that
 * moment fixes the folder.
 */
#include "llm/prompt_manager.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "core/settings.h"
#include "util/text.h"

namespace sg {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDefaultFolder = "prompts";

std::string resolve_folder(std::string_view folder) {
  std::string chosen(folder);
  if (chosen.empty()) chosen = env_get("PROMPTS_DIR").value_or(kDefaultFolder);
  std::error_code ec;
  // An empty choice, from PROMPTS_DIR being set but empty, means the working directory itself.
  fs::path path = chosen.empty() ? fs::current_path(ec) : fs::absolute(chosen, ec);
  if (ec) path = fs::path(chosen);
  // weakly_canonical resolves links only in the leading parts that exist, so a folder not yet
  // created still yields a usable path.
  fs::path resolved = fs::weakly_canonical(path, ec);
  if (ec) resolved = path.lexically_normal();
  // "/a/b/" and "/a/b" are the same folder; keep the form without the trailing separator.
  std::string out = resolved.string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string normalise_newlines(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      // Skipping the following "\n" turns "a\r\nb" into "a\nb" instead of "a\n\nb".
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

PromptManager::PromptManager(std::string_view folder) : base_dir_(resolve_folder(folder)) {}

std::string PromptManager::get(std::string_view name, std::string_view def) const {
  try {
    const fs::path path = fs::path(base_dir_) / fs::path(name);
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::string(def);
    // Binary mode keeps every "\r" for normalise_newlines to handle in one place.
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::string(def);
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !sg::text::valid_utf8(raw)) return std::string(def);
    return normalise_newlines(raw);
  } catch (...) {
    return std::string(def);
  }
}

PromptManager& PM() {
  static PromptManager instance;
  return instance;
}

}  // namespace sg
