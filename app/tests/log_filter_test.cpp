/*
 * Checks LogFilter, which turns a comma-separated directive text into a filter by target and
 * level. parse gives nothing when any piece is bad. enabled answers for one level and one target
 * path. max_level is the most verbose level any directive allows. from_variable uses built-in
 * defaults when the variable's value is unusable.
 */
#include "app/log_filter.hpp"

#include <gtest/gtest.h>

namespace corvalin::desktop {
namespace {

using log::Level;

// One question put to a filter: whether a record at `level` from `target` should pass.
struct Probe {
  Level level;
  std::string_view target;
  bool passes;
};

TEST(LogFilter, DirectivesDecideByLongestTargetThenBareLevel) {
  struct Case {
    std::string_view text;
    std::vector<Probe> probes;
    std::optional<Level> max_level;
  };
  // First text: an Info record from hyper::client matches no named target, so the bare warn
  // decides and the record fails; max_level is Info, the most verbose of info, info and warn.
  // Third text: corvalin_core::media=TRACE is longer than corvalin_core=off, so it wins for
  // corvalin_core::media::players, and level names ignore case. Empty pieces are skipped. Empty
  // text, or off alone, lets nothing pass and gives no max_level. A bare 2 acts as Warn.
  const Case cases[] = {
      {.text = "corvalin_desktop_lib=info,corvalin_core=info,warn",
       .probes = {{Level::Info, "corvalin_desktop_lib::logging", true},
                  {Level::Debug, "corvalin_desktop_lib::logging", false},
                  {Level::Info, "corvalin_core::media", true},
                  {Level::Info, "hyper::client", false},
                  {Level::Warn, "hyper::client", true}},
       .max_level = Level::Info},
      {.text = "corvalin_core=debug",
       .probes = {{Level::Debug, "corvalin_core::server", true},
                  {Level::Trace, "corvalin_core::server", false},
                  {Level::Error, "corvalin_desktop_lib::logging", false}},
       .max_level = Level::Debug},
      {.text = "warn,corvalin_core::media=TRACE,corvalin_core=off",
       .probes = {{Level::Trace, "corvalin_core::media::players", true},
                  {Level::Error, "corvalin_core::server", false},
                  {Level::Warn, "other", true}},
       .max_level = Level::Trace},
      {.text = ",,debug,", .probes = {{Level::Debug, "anything", true}, {Level::Trace, "anything", false}}, .max_level = Level::Debug},
      {.text = "", .probes = {{Level::Error, "anything", false}}, .max_level = std::nullopt},
      {.text = "off", .probes = {{Level::Error, "anything", false}}, .max_level = std::nullopt},
      {.text = "2", .probes = {{Level::Warn, "x", true}, {Level::Info, "x", false}}, .max_level = Level::Warn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto filter = LogFilter::parse(c.text);
    ASSERT_TRUE(filter.has_value());
    for (const auto& probe : c.probes) {
      SCOPED_TRACE(std::string(probe.target) + " " + std::string(log::level_name(probe.level)));
      EXPECT_EQ(filter->enabled(probe.level, probe.target), probe.passes);
    }
    EXPECT_EQ(filter->max_level(), c.max_level);
  }
}

TEST(LogFilter, AnInvalidPieceRejectsTheWholeText) {
  // One bad piece fails the whole parse, even beside good pieces: an unknown level, an empty
  // target or level, a space or brackets in the target, or the number 6.
  for (std::string_view text : {"corvalin_core=loud", "loud", "=info", "corvalin_core=", "a b=info",
                                "corvalin_core[span]=info", "info,corvalin_core=6"}) {
    SCOPED_TRACE(std::string(text));
    EXPECT_FALSE(LogFilter::parse(text).has_value());
  }
}

TEST(LogFilter, VariableFallsBackToTheDefaultsWhenUnsetInvalidOrNotUnicode) {
  struct Case {
    std::optional<std::string> value;
    bool desktop_info;  // the start record passes
    bool core_debug;
  };
  // Unset, unparsable and non-Unicode values all give the defaults, under which desktop info
  // passes and core debug fails. A valid value replaces the defaults entirely, so desktop info is
  // dropped; an empty value is valid and lets nothing pass.
  const Case cases[] = {
      {.value = std::nullopt, .desktop_info = true, .core_debug = false},
      {.value = "corvalin_core=loud", .desktop_info = true, .core_debug = false},
      {.value = std::string("corvalin_core=debug\xff"), .desktop_info = true, .core_debug = false},
      {.value = "corvalin_core=debug", .desktop_info = false, .core_debug = true},
      {.value = "", .desktop_info = false, .core_debug = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    const auto filter = LogFilter::from_variable(c.value);
    EXPECT_EQ(filter.enabled(Level::Info, "corvalin_desktop_lib::logging"), c.desktop_info);
    EXPECT_EQ(filter.enabled(Level::Debug, "corvalin_core::media"), c.core_debug);
  }
}

}  // namespace
}  // namespace corvalin::desktop
