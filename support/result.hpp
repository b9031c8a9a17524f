#pragma once

#include <tl/expected.hpp>

namespace corvalin {

// An operation's outcome: a value or an error value. Nothing is thrown across modules.
template <class T, class E>
using Result = tl::expected<T, E>;

using tl::make_unexpected;
using tl::unexpected;

}  // namespace corvalin
