#pragma once

#include <boost/asio/awaitable.hpp>

namespace corvalin::support {

namespace asio = boost::asio;

// A coroutine task on the asynchronous runtime.
template <class T = void>
using Task = asio::awaitable<T>;

}  // namespace corvalin::support
