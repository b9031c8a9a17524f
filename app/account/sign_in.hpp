#pragma once

// Sign-in through the system browser: begin_login asks the web API for the provider's sign-in
// address and opens it, poll_login collects the session once the user has finished there, and
// cancel_login forgets the sign-in that waits. A random state ties the two requests together;
// `login_generation` lets a running poll notice that it was cancelled or replaced.

#include <memory>
#include <string>

#include "app/account/account_environment.hpp"
#include "app/desktop/app_state.hpp"
#include "support/result.hpp"
#include "support/task.hpp"

namespace corvalin::account {

// Whether `url` may be opened for `provider`: https, the provider's host (parsed, lower case),
// no user name, no password.
bool is_sign_in_address(std::string_view url, Provider provider, const SignInHosts& hosts);

support::Task<Result<void, std::string>> begin_login(std::shared_ptr<desktop::AppState> state,
                                                    std::shared_ptr<const AccountEnvironment> env, Provider provider);

// True once signed in, false while the user has not finished in the browser.
support::Task<Result<bool, std::string>> poll_login(std::shared_ptr<desktop::AppState> state,
                                                   std::shared_ptr<const AccountEnvironment> env);

support::Task<void> cancel_login(std::shared_ptr<desktop::AppState> state);

}  // namespace corvalin::account
