/*
 * Registers the desktop's account commands in the command table. Each handler fetches the managed
 * account environment (or passes on its error), reads any arguments from the invocation, awaits
 * the matching account operation with the call's state and turns its result into an answer.
 * Operations that yield nothing answer null, and poll_login answers with whatever the sign-in poll
 * returns.
 */
#include "app/desktop/account_commands.hpp"

#include "app/account/account_check.hpp"
#include "app/account/sign_in.hpp"

namespace corvalin::desktop {

namespace {

using account::AccountEnvironment;

// The `provider` argument: "google" or "apple", else the framework's refusal.
Result<account::Provider, std::string> provider_arg(const shell::Invocation& call) {
  // An error from string_arg is passed on unchanged.
  auto name = shell::string_arg(call, "provider");
  if (!name) return make_unexpected(std::move(name.error()));
  if (*name == "google") return account::Provider::Google;
  if (*name == "apple") return account::Provider::Apple;
  // An unknown name is refused in the same wording as other argument errors, for example "unknown
  // variant `x`".
  return make_unexpected("invalid args `provider` for command `" + call.command + "`: unknown variant `" + *name +
                         "`, expected `google` or `apple`");
}

// A plain success becomes a null answer; a failure keeps its error text.
CommandAnswer null_or(Result<void, std::string> done) {
  if (!done) return make_unexpected(std::move(done.error()));
  return nullptr;
}

support::Task<CommandAnswer> begin_login(CommandCall call) {
  auto env = call.managed<AccountEnvironment>();
  // The environment is checked before the provider, so a missing environment is the error reported
  // even when the provider is also wrong.
  if (!env) co_return make_unexpected(env.error());
  auto provider = provider_arg(call.invocation);
  if (!provider) co_return make_unexpected(provider.error());
  auto beginning = account::begin_login(call.state, *env, *provider);
  co_return null_or(co_await std::move(beginning));
}

support::Task<CommandAnswer> poll_login(CommandCall call) {
  auto env = call.managed<AccountEnvironment>();
  if (!env) co_return make_unexpected(env.error());
  auto polling = account::poll_login(call.state, *env);
  auto signed_in = co_await std::move(polling);
  if (!signed_in) co_return make_unexpected(std::move(signed_in.error()));
  co_return *signed_in;
}

support::Task<CommandAnswer> cancel_login(CommandCall call) {
  // Needs no environment and always answers null once the cancelling finishes.
  auto cancelling = account::cancel_login(call.state);
  co_await std::move(cancelling);
  co_return nullptr;
}

support::Task<CommandAnswer> logout(CommandCall call) {
  auto env = call.managed<AccountEnvironment>();
  if (!env) co_return make_unexpected(env.error());
  auto leaving = account::logout(call.state, *env);
  co_return null_or(co_await std::move(leaving));
}

support::Task<CommandAnswer> refresh_account(CommandCall call) {
  auto env = call.managed<AccountEnvironment>();
  if (!env) co_return make_unexpected(env.error());
  auto refreshing = account::refresh_and_publish_account(call.state, *env);
  co_return null_or(co_await std::move(refreshing));
}

}  // namespace

void add_account_commands(CommandTable& table) {
  table.add("begin_login", &begin_login);
  table.add("poll_login", &poll_login);
  table.add("cancel_login", &cancel_login);
  table.add("logout", &logout);
  table.add("refresh_account", &refresh_account);
}

}  // namespace corvalin::desktop
