/*
 * Builders that set only the fields they name and leave every other field at its default, so each
 * test states just what its case depends on.
 */
#pragma once

// Small builders for the media tests.

#include <optional>
#include <string>

#include "core/media/model.hpp"

namespace corvalin::media::test {

inline MediaSession session(std::string id, std::string app_name, std::optional<std::string> title = std::nullopt,
                            std::optional<std::string> window_title = std::nullopt) {
  MediaSession s;
  s.id = std::move(id);
  s.app_name = std::move(app_name);
  s.title = std::move(title);
  s.window_title = std::move(window_title);
  return s;
}

// Arguments follow the field order of RunningApp; the instance key is what merges use to tie a
// session to a running instance.
inline RunningApp app(std::string bundle_id, std::string name, std::string instance_key,
                      std::optional<std::string> window_title) {
  return RunningApp{std::move(bundle_id), std::move(name), std::move(instance_key), std::move(window_title)};
}

}  // namespace corvalin::media::test
