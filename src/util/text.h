// Code-point aware UTF-8 text helpers. Every length, cut and position here counts Unicode
// code points, and "whitespace" is the service's whitespace set (see is_space).
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sg::text {

// Decodes the code point at byte offset i and advances i past it. Invalid bytes decode as
// U+FFFD one byte at a time, so a loop over any input always terminates.
char32_t next_cp(std::string_view s, size_t& i);
void append_cp(std::string& out, char32_t cp);
std::u32string to_u32(std::string_view s);
std::string from_u32(std::u32string_view s);

size_t length(std::string_view s);                                   // in code points
std::string prefix(std::string_view s, size_t n);                    // first n code points
std::string_view prefix_view(std::string_view s, size_t n);          // the same, not copied
std::string substr(std::string_view s, size_t start, size_t n = std::string::npos);
// Byte offset of code point number cp_index (s.size() when past the end).
size_t byte_offset(std::string_view s, size_t cp_index);

bool valid_utf8(std::string_view s);
std::string drop_invalid_utf8(std::string_view s);                   // invalid bytes removed
bool is_ascii(std::string_view s);

// The service's whitespace set: U+0009-000D, U+001C-001F, U+0020, U+0085, U+00A0, U+1680,
// U+2000-200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_space(char32_t cp);
bool is_line_break(char32_t cp);
bool is_alpha(char32_t cp);    // Unicode letter
bool is_digit(char32_t cp);    // Unicode decimal digit (Nd)
bool is_alnum(char32_t cp);    // letter or any numeric (Nd, Nl, No)

std::string_view trim(std::string_view s);
std::string_view ltrim(std::string_view s);
std::string_view rtrim(std::string_view s);
// The start of ltrim(s) that runs through the first non-whitespace code point at or past
// code point n (all of ltrim(s) when there is none): prefix(trim(x), n) is the same for s and
// for the result, which is all a window of n code points needs to keep.
std::string_view window_source(std::string_view s, size_t n);
// Strips every code point of `chars` from both ends (or one end).
std::string_view strip_chars(std::string_view s, std::string_view chars);
std::string_view lstrip_chars(std::string_view s, std::string_view chars);
std::string_view rstrip_chars(std::string_view s, std::string_view chars);

std::string lower(std::string_view s);   // Unicode simple case mapping
std::string upper(std::string_view s);
std::string ascii_lower(std::string_view s);
std::string nfkc(std::string_view s);

// Lines split at every line break ("\r\n", "\n", "\r", U+000B, U+000C, U+001C-001E, U+0085,
// U+2028, U+2029); with keepends each line keeps its terminator. No empty last line.
std::vector<std::string> split_lines(std::string_view s, bool keepends = false);
// The line of `s` starting at byte `pos`, with the rules of split_lines, read one at a time;
// advances `pos` past its terminator. REQUIRES: pos < s.size().
std::string_view next_line(std::string_view s, size_t& pos, bool keepends = false);
// Split at runs of whitespace, dropping empty pieces (no separator argument).
std::vector<std::string> split_ws(std::string_view s);
// Split at every occurrence of sep (non-empty); keeps empty pieces.
std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);
bool contains(std::string_view s, std::string_view needle);
// Curly double quotes (U+201C, U+201D) become '"', curly single quotes (U+2018, U+2019) "'".
std::string straighten_quotes(std::string_view s);

}  // namespace sg::text
