// Word tokens shared by the query guide, retrieval and resonance: lower-cased maximal runs
// of [a-z0-9][a-z0-9\-']*, stop words dropped, order and repeats kept. The learning journal
// shares only the stop words (see journal_tokens). Pure functions, safe from any thread.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace sg {

bool is_stop_word(std::string_view lower_word);
std::vector<std::string> word_tokens(std::string_view text);

}  // namespace sg
