#pragma once

// Sign-in through the system browser: begin_login asks the web API for the provider's sign-in
// address and opens it, poll_login collects the session once the user has finished there, and
// cancel_login forgets the sign-in that waits. A random state ties the two requests together;
// `login_generation` lets a running poll notice that it was cancelled or replaced.

#include <memory>
#include <optional>
#include <string>

#include "app/account/account_environment.hpp"
#include "app/desktop/app_state.hpp"
#include "support/result.hpp"
#include "support/task.hpp"

namespace corvalin::account {

// The address to open for `provider` when `url` may be opened: https, the provider's host (parsed,
// lower case), no user name, no password. It is `url` as the parser that checked it writes it out,
// so the browser is given exactly the address that was checked (a text another parser would read
// differently, with blanks or tabs, a backslash or no slashes after the scheme, is not passed on).
std::optional<std::string> sign_in_address(std::string_view url, Provider provider, const SignInHosts& hosts);

support::Task<Result<void, std::string>> begin_login(std::shared_ptr<desktop::AppState> state,
                                                    std::shared_ptr<const AccountEnvironment> env, Provider provider);

// True once signed in, false while the user has not finished in the browser.
support::Task<Result<bool, std::string>> poll_login(std::shared_ptr<desktop::AppState> state,
                                                   std::shared_ptr<const AccountEnvironment> env);

support::Task<void> cancel_login(std::shared_ptr<desktop::AppState> state);

}  // namespace corvalin::account
