#pragma once

// UTF-8 text helpers.

#include <cstddef>
#include <string>
#include <string_view>

namespace corvalin::support {

bool is_valid_utf8(std::string_view bytes);

// Decodes bytes as UTF-8, replacing every invalid sequence with U+FFFD (as a lossy decoder that
// substitutes one replacement character per maximal invalid subpart).
std::string utf8_lossy(std::string_view bytes);

// Removes leading and trailing Unicode white space (White_Space property).
std::string_view trim(std::string_view text);

// Full Unicode case mapping (locale-independent) through ICU.
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// Number of Unicode scalar values in valid UTF-8 text.
std::size_t char_count(std::string_view text);

// The first `max_chars` scalar values of valid UTF-8 text.
std::string_view truncate_chars(std::string_view text, std::size_t max_chars);

// Text from outside made safe to store and show: every control character (C0, DEL, C1), line and
// paragraph separator (U+2028, U+2029), default-ignorable code point (Unicode's property: the
// bidirectional formatting characters, zero-width and other invisible ones such as U+00AD,
// U+034F, U+180E, U+200B, U+2060-U+206F, U+3164, U+FEFF, the variation selectors, the tags
// U+E0000-U+E0FFF), interlinear annotation mark (U+FFF9-U+FFFB) and noncharacter (U+FDD0-U+FDEF,
// U+FFFE, U+FFFF and the last two of every plane) becomes U+FFFD, so a name can neither break a
// line, reorder what is shown around it nor pass for another, and the change stays visible.
// U+200D and U+FE0E/U+FE0F, which emoji need, stay. One scalar value for one: the count of
// characters is kept. Invalid UTF-8 is replaced as utf8_lossy does.
std::string replace_control_characters(std::string_view text);

}  // namespace corvalin::support
