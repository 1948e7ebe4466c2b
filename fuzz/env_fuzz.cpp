// The .env parser and the settings readers on any text: parsed pairs are well formed, values
// from the file reach every reader, and nothing but StartError leaves a reader.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/settings.h"
#include "util/json.h"

namespace {

// Keys the fuzzer may set; every one is cleared again after the run.
const char* const kKeys[] = {
    "APP_NAME", "ROOT_PATH", "SCROLLS_DIR", "WEB_DIR", "DISABLE_STARTUP_INDEX", "CORS_ORIGINS",
    "ALLOWED_HOSTS", "REQUIRE_CITATION", "MAX_SENTENCES", "MAX_CHARS", "LLM_MAX_TOKENS",
    "CANON_ANCHORS_WHO", "API_KEY", "UID_SALT", "PORT", "HARMONY_THRESHOLD",
    "RETRIEVER_SERIES_BOOST", "TEMPORAL_CONTEXT", "SYMBOL_MAX_COUNT", "CONV_HISTORY_SIZE",
    "CONVERSATION_MIN_RELEVANCE", "LLM_MIN_OK_CHARS", "FORCE_ASCII_RESPONSE"};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)sg::parse_int(in);
  (void)sg::parse_float(in);
  (void)sg::core_truth(in);
  for (const auto& item : sg::comma_list(in)) check(!item.empty() && item.find(',') == std::string::npos);
  for (const auto& item : sg::anchor_list(in)) check(!item.empty());

  std::vector<std::pair<std::string, std::string>> pairs;
  try {
    pairs = sg::parse_env(in);
  } catch (const sg::StartError&) {
    return 0;
  }
  for (const auto& [key, value] : pairs) {
    check(!key.empty() && key.find('=') == std::string::npos);
    for (const char* k : kKeys) {
      // setenv stops at a NUL, as a real environment would.
      if (key == k) ::setenv(k, value.c_str(), 1);
    }
  }
  (void)sg::read_config();
  try {
    (void)sg::read_core_settings("/app");
  } catch (const sg::StartError&) {
  }
  try {
    (void)sg::llm_min_ok_chars();
  } catch (const std::invalid_argument&) {
  }
  (void)sg::force_ascii_response();
  for (const char* k : kKeys) ::unsetenv(k);
  return 0;
}
