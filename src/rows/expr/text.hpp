// Unicode text helpers of the string functions: full case mapping, White_Space trimming and counting
// and slicing by code point. Text is UTF-8; a malformed byte counts as one character of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velvaroot {

// Full Unicode case mappings (one character may become several; a capital sigma ending a word lowers to
// the final small sigma), with an ASCII fast path.
std::string graph_text_lower(std::string_view text);
std::string graph_text_upper(std::string_view text);
// Strips leading and trailing characters with the Unicode White_Space property.
std::string_view graph_text_trim(std::string_view text);
// The number of characters (code points).
std::uint64_t graph_text_char_count(std::string_view text);
// The characters [start, end) (end saturating at the text's end).
std::string_view graph_text_slice(std::string_view text, std::uint64_t start, std::uint64_t end);

}  // namespace velvaroot
