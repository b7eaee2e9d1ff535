#pragma once
// Cutting typed text into the chunks that go out as Unicode-string events.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace palomir::input {

inline constexpr std::size_t kTextChunkScalars = 20;

// The Unicode scalar values of UTF-8 text; each malformed sequence counts as
// one U+FFFD.
std::u32string utf8_scalars(std::string_view utf8);

std::u16string to_utf16(std::u32string_view scalars);

// Chunks of at most `per_chunk` scalar values, cut by count alone, as UTF-16.
std::vector<std::u16string> text_chunks(std::string_view utf8, std::size_t per_chunk = kTextChunkScalars);

}  // namespace palomir::input
