// Settings that let the service start but not work as meant, found before anything is served.
// Each finding is one line on standard error and one `config.warn` or `config.err` event naming
// its setting; an error stops the start (exit status 2), a warning lets it go on.
#pragma once
#include <string>
#include <vector>

#include "core/settings.h"

namespace sg::app {

struct ConfigFinding {
  bool error = false;   // stops the start
  std::string setting;  // the key to fix
  std::string message;  // one line, naming the key; never a secret's value
};

// The findings for the settings in the environment, in a fixed order.
std::vector<ConfigFinding> check_config(const CoreSettings& s, const EnhancedConfig& cfg);

// Reports each finding; throws StartError with the first error's message after logging it.
void report_config(const std::vector<ConfigFinding>& findings);

}  // namespace sg::app
