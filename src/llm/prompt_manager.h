// PromptManager: plain-text prompt files read by name from one prompts folder, with the
// caller's default when a file is missing or unreadable. Nothing is cached, so an edited file
// counts from the next call.
#pragma once
#include <string>
#include <string_view>

namespace sg {

class PromptManager {
 public:
  // The folder is `folder` when non-empty, else PROMPTS_DIR when set (set but empty: the
  // working directory), else "prompts"; made absolute against the working directory now,
  // with symbolic links resolved.
  explicit PromptManager(std::string_view folder = {});

  const std::string& base_dir() const { return base_dir_; }

  // The text of `name` inside the folder when that is a regular file (links followed) that
  // reads as UTF-8, with "\r\n" and lone "\r" turned into "\n" (an empty file gives "").
  // Otherwise `def`. Never throws.
  std::string get(std::string_view name, std::string_view def = {}) const;

 private:
  std::string base_dir_;
};

// The shared prompt manager, created on the first call; the service makes that call while
// loading its components, after moving to the application root.
PromptManager& PM();

}  // namespace sg
