// Conversation off-ramp: decides from the question alone whether the traveler is leaving
// (a thank-you or a closing phrase) and builds the farewell returned instead of a reflection.
// Pure functions; safe to call from any thread.
#pragma once
#include <string>
#include <string_view>

namespace sg::off_ramp {

inline constexpr int EXIT_THRESHOLD = 3;
inline constexpr int DECISIVE_SCORE = 5;

// 5 for a pure thank-you or a hard closing phrase; otherwise the number of distinct soft
// keywords present as whole words (0 to 11).
int get_exit_score(std::string_view question);
// True exactly when the exit score reaches EXIT_THRESHOLD.
bool should_exit_gracefully(std::string_view question);
// The farewell quoting the traveler's final words (trimmed) between single quotes.
std::string generate_final_farewell(std::string_view final_words);

}  // namespace sg::off_ramp
