#include "app/api_base.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/endpoints.hpp"
#include "app/tests/sandbox.hpp"
#include "app/web_url.hpp"
#include "support/process.hpp"
#include "support/text.hpp"

namespace corvalin::desktop {
namespace {

constexpr std::string_view builtin = "https://api.corvalin.example";

struct Case {
  std::optional<std::string> variable;
  std::optional<std::string> expected;
};

// Every edge case of the base-address rules.
const Case part_cases[] = {
    {std::nullopt, "https://api.corvalin.example"},
    {std::string("https://api.corvalin.example/\xff"), "https://api.corvalin.example"},  // not UTF-8: the default
    {"  https://api.example.com/  ", "https://api.example.com"},
    {"\t\u3000https://api.example.com/v1/\u2003\n", "https://api.example.com/v1"},
    {"https://api.example.com/v1//", "https://api.example.com/v1"},
    {"HTTPS://API.Example.COM:443/", "https://api.example.com"},
    {"https://api.example.com:8443/x/", "https://api.example.com:8443/x"},
    {"http://localhost:8080/", "http://localhost:8080"},
    {"http://[::1]:3000/api/", "http://[::1]:3000/api"},
    {"http://127.0.0.1", "http://127.0.0.1"},
    {"http://LOCALHOST:80/", "http://localhost"},
    {"http://192.168.1.10", std::nullopt},
    {"http://example.com", std::nullopt},
    {"http://localhost.example.com", std::nullopt},
    {"https://user:secret@api.example.com", std::nullopt},
    {"https://user@api.example.com", std::nullopt},
    {"https://:secret@api.example.com", std::nullopt},
    {"https://api.example.com/?a=1", std::nullopt},
    {"https://api.example.com?", std::nullopt},
    {"https://api.example.com/#top", std::nullopt},
    {"https://api.example.com#", std::nullopt},
    {"ftp://api.example.com", std::nullopt},
    {"file:///etc/passwd", std::nullopt},
    {"not an address", std::nullopt},
    {"https://", std::nullopt},
    {"", std::nullopt},
    {"   ", std::nullopt},
};

TEST(ResolveApiBaseUrl, EveryEdgeCase) {
  for (const auto& c : part_cases) {
    SCOPED_TRACE(c.variable.value_or("(unset)"));
    EXPECT_EQ(resolve_api_base_url(c.variable, builtin), c.expected);
  }
}

TEST(ResolveApiBaseUrl, ReadsTheVariableAtEveryCall) {
  const char* old = std::getenv(api_url_variable);
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::unsetenv(api_url_variable);
  const auto unset = resolve_api_base_url();
  ::setenv(api_url_variable, " https://api.example.com/ ", 1);
  const auto set = resolve_api_base_url();
  ::setenv(api_url_variable, "", 1);
  const auto empty = resolve_api_base_url();
  if (saved) ::setenv(api_url_variable, saved->c_str(), 1); else ::unsetenv(api_url_variable);

  EXPECT_EQ(unset, resolve_api_base_url(std::nullopt, default_api_origin));
  EXPECT_TRUE(unset.has_value()) << "the built-in default origin must be usable";
  EXPECT_EQ(set, "https://api.example.com");
  EXPECT_EQ(empty, std::nullopt);
}

using namespace std::string_literals;

// Addresses whose parsing the URL Standard fixes in detail, compared with node's URL.
const std::string oracle_inputs[] = {
    // Code points the IPv6 parser refuses inside the brackets, a NUL among them.
    "http://[::1\0x]/"s,
    "http://[::1\0]/"s,
    "http://[\0::1]/"s,
    "http://[::1]\0/"s,
    "https://[::1 ]/",
    "https://[::1\x7f]/",
    "https://[::1%00]/",
    "https://[::\xC2\xA0" "1]/",
    "https://[::g]/",
    "https://[v1.x]/",
    "https://ho\0st/"s,
    "https://host/a\0b"s,
    "https://0x7f.1/",
    "https://2130706433",
    "https://0177.0.0.1/",
    "https://0x7F.0X0.00.1",
    "https://1.2.3/",
    "https://1.2.3.4./",
    "https://256.0.0.1/",
    "https://1.2.3.4.5/",
    "https://1.2.3.09/",
    "https://foo.1/",
    "https://99999999999/",
    "http://0x7f.0.0.1:8080/",
    "http://2130706433/",
    "http://[0:0:0:0:0:0:0:1]:9000/",
    "http://[0::1]/",
    "https://[2001:DB8:0:0:1:0:0:1]/",
    "https://[2001:db8::0:1:0:0:1]/",
    "https://[::ffff:1.2.3.4]/",
    "https://[1:0:0:2::3:0]/",
    "https://[::]/",
    "https://[fe80::1%25eth0]/",
    "https://[::1/",
    "HTTPS://EXAMPLE.COM/Path/",
    "https://Ex%41mple.com/",
    "https://ex%2Fample.com/",
    "https://bücher.de/",
    "https://BÜCHER.de/a/",
    "https://xn--bcher-kva.de/",
    "https://faß.de/",
    "https://ＥＸＡＭＰＬＥ．com/",
    "https://example。com/",
    "https://xn--ls8h.la/",
    "https://a..b.example/",
    "https://-lead.example/",
    "https://xn--a.example/",
    "https://exa mple.com/",
    "https://exa<mple.com/",
    "https://host:/",
    "https://host:0443/",
    "https://host:65536/",
    "https://host:1:2/",
    "https:host/x",
    "https:\\\\host\\a\\b",
    "https:////host///",
    "https://@host/",
    "https://:@host/",
    "https://a@b@host/",
    "https://host/a/./b/../c/%2e%2E/d/.",
    "https://host/a b/\"q\"/<x>/`{}`/é/%41",
    "https://host/a\tb\nc",
    "https://host/..",
    "https://host/.%2e/x",
    "http://localhost./",
    "http://[::1]",
    "http://127.1/",
    "http://127.0.0.1.:80/",
    "ht+tp://host/",
    "1https://host/",
    "https://ho\xC2\xADst/",
    "https://\xE2\x80\x8D.example/",
};

// The path of `name` on PATH, or nothing.
std::optional<std::string> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');) {
    const auto candidate = std::filesystem::path(folder.empty() ? "." : folder) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

// What node's URL answers for each input in `mode` (url_oracle.js): an array as long as `inputs`,
// or null (and a failure) when it cannot be asked.
nlohmann::json ask_oracle(const std::vector<std::string>& inputs, const std::string& mode) {
  const auto node = find_on_path("node");
  EXPECT_TRUE(node.has_value()) << "node is needed for this test (scripts/bootstrap installs it)";
  if (!node) return nullptr;
  testkit::Sandbox sandbox;
  testkit::write_file(sandbox.root() / "inputs.json", nlohmann::json(inputs).dump());
  auto output = support::run(
      {.program = *node, .args = {URL_ORACLE_SCRIPT, (sandbox.root() / "inputs.json").string(), mode}},
      std::chrono::seconds(60));
  EXPECT_TRUE(output.has_value()) << output.error();
  if (!output) return nullptr;
  EXPECT_TRUE(output->status.success()) << output->stderr_bytes;
  auto answers = nlohmann::json::parse(output->stdout_bytes, nullptr, false);
  EXPECT_TRUE(answers.is_array() && answers.size() == inputs.size()) << output->stdout_bytes;
  return answers.is_array() && answers.size() == inputs.size() ? answers : nlohmann::json();
}

TEST(ResolveApiBaseUrl, AgreesWithNodesWhatwgUrl) {
  std::vector<std::string> all;
  for (const auto& c : part_cases) {
    if (c.variable && support::is_valid_utf8(*c.variable)) all.push_back(*c.variable);
  }
  all.insert(all.end(), std::begin(oracle_inputs), std::end(oracle_inputs));
  std::vector<std::string> inputs;
  for (const auto& text : all) inputs.emplace_back(support::trim(text));
  const auto expected = ask_oracle(inputs, "base");
  ASSERT_FALSE(expected.is_null());

  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i]);
    const auto ours = resolve_api_base_url(all[i], builtin);
    if (expected[i].is_null()) {
      EXPECT_EQ(ours, std::nullopt);
    } else {
      EXPECT_EQ(ours, expected[i].get<std::string>());
    }
  }
}

// Queries and fragments, which the base-address rules refuse and a sign-in address keeps.
const std::string serialised_oracle_inputs[] = {
    "https://host?",
    "https://host#",
    "https://host?#",
    "https://host/p?a=1&b=2#top",
    "https://host/p?q=a b'c\"<>`{}|^#f g'c\"<>`{}|^?#",
    "https://host/?\xC3\xA9=\xC3\xBC#\xC3\xA9",
    "https://host/?a%20b%zz#c%2",
    "https://host/?a\tb\nc#d\re",
    "https://host#a?b",
    "https://a?b@host/",
    "https://host\\@evil.example/x",
    " \thttps://host/x?y ",
    "ht\ttps:host?x",
    "https://host/?\x7f#\x7f",
};

TEST(ParseHttpUrl, SerialisesAsNodesWhatwgUrl) {
  std::vector<std::string> inputs;
  for (const auto& c : part_cases) {
    if (c.variable && support::is_valid_utf8(*c.variable)) inputs.push_back(*c.variable);
  }
  inputs.insert(inputs.end(), std::begin(oracle_inputs), std::end(oracle_inputs));
  inputs.insert(inputs.end(), std::begin(serialised_oracle_inputs), std::end(serialised_oracle_inputs));
  const auto expected = ask_oracle(inputs, "href");
  ASSERT_FALSE(expected.is_null());

  for (std::size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(inputs[i]);
    const auto ours = parse_http_url(inputs[i]);
    if (expected[i].is_null()) {
      EXPECT_EQ(ours, std::nullopt);
    } else if (!ours) {
      ADD_FAILURE() << "node's URL gives " << expected[i];
    } else if (!ours->has_username && !ours->has_password) {  // the parser keeps no credentials to write
      EXPECT_EQ(ours->serialise(), expected[i].get<std::string>());
    }
  }
}

}  // namespace
}  // namespace corvalin::desktop
