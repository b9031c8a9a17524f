/*
 * Tests how one adapter report, a JSON object, becomes stored AdapterState plus a list of
 * MediaEvents, and how artwork text is decoded and the state cleared. The fixture keeps one
 * SharedAdapterState and NameCache across calls. Each test therefore applies a baseline report
 * first and then checks only the events the next report produces. Expected events are compared as
 * whole ordered vectors: a current-session change comes before its artwork, and a sessions change
 * comes last. decode_artwork is tested on its own for MIME detection and for which base64 text it
 * accepts.
 */
#include "core/media/macos/adapter_state.hpp"

#include <memory>

#include <gtest/gtest.h>

#include "support/ids.hpp"
#include "platform/sim/process_paths.hpp"

namespace corvalin::media::macos {
namespace {

using nlohmann::json;
using namespace std::string_literals;

// Copies each character into the byte vector using the view's length, so the embedded zero bytes
// of the "s" literals in the decoding cases are kept.
support::Bytes bytes_of(std::string_view text) { return support::Bytes(text.begin(), text.end()); }

std::string base64_of(std::string_view text) { return support::base64_encode(bytes_of(text)); }

// The explicit length 8 fixes the prefix exactly; decode_artwork must recognise this prefix as
// image/png when no artworkMimeType is given, and the "rest" suffix shows that trailing bytes do
// not stop recognition.
const std::string png_bytes = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
// This base64 text is what the report carries and what state().artwork_text is expected to hold
// verbatim.
const std::string png_text = base64_of(png_bytes);

// Only the title varies, so two calls with the same title give identical reports; the tests below
// rely on that to compare a report with its predecessor field by field.
json track(std::string title) {
  return {{"bundleIdentifier", "com.spotify.client"}, {"title", std::move(title)}, {"artist", "The Lanterns"},
          {"playing", true}, {"elapsedTimeMicros", 1'000'000}, {"artworkData", png_text}};
}

MediaEvent current(std::string id) { return MediaEvent::CurrentSessionChanged{std::move(id)}; }
// nullopt data models artwork that is absent or does not decode; every such expected event in
// these tests pairs it with an empty MIME string.
MediaEvent artwork(std::string id, std::optional<std::string> data, std::string mime) {
  std::optional<support::Bytes> bytes;
  if (data) bytes = bytes_of(*data);
  return MediaEvent::ArtworkChanged{std::move(id), std::move(bytes), std::move(mime)};
}
const MediaEvent sessions_changed = MediaEvent::SessionsChanged{};

class ApplyAdapterUpdate : public ::testing::Test {
 protected:
  // Passes the fixture's shared state, name cache and seams, so consecutive calls within one test
  // see each other's effects.
  std::vector<MediaEvent> apply(const json& item) { return apply_adapter_update(item, shared_, names_, seams_); }
  AdapterState state() {
    // state() copies the state under the shared mutex, the same lock apply_adapter_update is given
    // through shared_.
    std::lock_guard lock(shared_.mutex);
    return shared_.state;
  }

  // The seams give the mapping a simulated process-path source and a manual clock, so results do
  // not depend on real processes or wall time.
  MappingSeams seams_{std::make_shared<platform::sim::SimProcessPaths>(), std::make_shared<support::ManualClock>()};
  SharedAdapterState shared_;
  NameCache names_;
};

// The first report for a bundle id yields three events in this order, with the decoded artwork
// announced under its detected type.
TEST_F(ApplyAdapterUpdate, ANewSessionIsAnnouncedWithItsArtwork) {
  EXPECT_EQ(apply(track("A")), (std::vector<MediaEvent>{current("com.spotify.client"),
                                                        artwork("com.spotify.client", png_bytes, "image/png"),
                                                        sessions_changed}));
  // Besides the decoded artwork, the state keeps the raw base64 text and the id the artwork
  // belongs to; later reports are compared against that text.
  const AdapterState now = state();
  ASSERT_EQ(now.sessions.size(), 1U);
  EXPECT_EQ(now.sessions[0].title, "A");
  EXPECT_EQ(now.current_session_id, "com.spotify.client");
  EXPECT_EQ(now.artwork_text, png_text);
  EXPECT_EQ(now.artwork, (Artwork{bytes_of(png_bytes), "image/png"}));
  EXPECT_EQ(now.artwork_session_id, "com.spotify.client");
}

// An identical second report yields an empty event list, not a repeated SessionsChanged.
TEST_F(ApplyAdapterUpdate, TheSameReportTwiceChangesNothing) {
  (void)apply(track("A"));
  EXPECT_TRUE(apply(track("A")).empty());
}

// Only elapsedTimeMicros moves, from 1,000,000 to 5,000,000, so neither the current session nor
// the artwork changed and SessionsChanged alone is emitted.
TEST_F(ApplyAdapterUpdate, APositionChangeIsOnlyASessionsChange) {
  (void)apply(track("A"));
  json moved = track("A");
  moved["elapsedTimeMicros"] = 5'000'000;
  EXPECT_EQ(apply(moved), (std::vector<MediaEvent>{sessions_changed}));
}

// Going from title A to B with the same artworkData still re-announces current and artwork, so the
// artwork events follow a track change, not just a change of the artwork text.
TEST_F(ApplyAdapterUpdate, ANewTrackWithTheSameArtworkTextRepeatsTheArtwork) {
  (void)apply(track("A"));
  EXPECT_EQ(apply(track("B")), (std::vector<MediaEvent>{current("com.spotify.client"),
                                                        artwork("com.spotify.client", png_bytes, "image/png"),
                                                        sessions_changed}));
}

// Text that does not decode still counts as an artwork change: the event carries no data and an
// empty MIME, and the state drops the decoded artwork while keeping the raw text.
TEST_F(ApplyAdapterUpdate, ArtworkThatDoesNotDecodeIsAnnouncedWithoutData) {
  (void)apply(track("A"));
  json broken = track("A");
  broken["artworkData"] = "not base64!";
  EXPECT_EQ(apply(broken), (std::vector<MediaEvent>{artwork("com.spotify.client", std::nullopt, "")}));
  EXPECT_EQ(state().artwork, std::nullopt);
  EXPECT_EQ(state().artwork_text, "not base64!");

  // Going from "not base64!" to no key at all is another change, giving the same data-less event
  // and clearing artwork_text to nullopt.
  json removed = track("A");
  removed.erase("artworkData");
  EXPECT_EQ(apply(removed), (std::vector<MediaEvent>{artwork("com.spotify.client", std::nullopt, "")}));
  EXPECT_EQ(state().artwork_text, std::nullopt);
}

// An empty object removes the session and yields only SessionsChanged, leaving a default
// AdapterState; a second empty report has nothing to remove and yields no events.
TEST_F(ApplyAdapterUpdate, AnEmptyReportRemovesTheSessionWithoutCurrentOrArtworkEvents) {
  (void)apply(track("A"));
  EXPECT_EQ(apply(json::object()), (std::vector<MediaEvent>{sessions_changed}));
  EXPECT_EQ(state(), AdapterState{});
  EXPECT_TRUE(apply(json::object()).empty());
}

// This report has no artworkData, so switching to the other bundle id announces it as current with
// data-less artwork, and artwork_session_id moves with it.
TEST_F(ApplyAdapterUpdate, AnotherPlayerBecomesCurrent) {
  (void)apply(track("A"));
  json other = {{"bundleIdentifier", "com.apple.Music"}, {"title", "A"}, {"artist", "The Lanterns"}};
  EXPECT_EQ(apply(other), (std::vector<MediaEvent>{current("com.apple.Music"), artwork("com.apple.Music", std::nullopt, ""),
                                                   sessions_changed}));
  EXPECT_EQ(state().artwork_session_id, "com.apple.Music");
}

// A non-empty string artworkMimeType is used as given. A null, empty or non-string type falls back
// to detection from the bytes, and image/jpeg is used when no known prefix matches.
TEST(ArtworkDecoding, TheMimeTypeIsGivenOrRecognisedFromTheBytes) {
  struct Case {
    const char* name;
    std::string bytes;
    json mime;
    std::string expected;
  };
  // "riff too short" stops before the WEBP tag and "short" has only two bytes, so both fall back
  // to image/jpeg; the last two rows show "" and the number 3 are ignored and "GIF8" alone
  // suffices for image/gif.
  const Case cases[] = {
      {"png", png_bytes, nullptr, "image/png"},
      {"gif", "GIF89a....", nullptr, "image/gif"},
      {"webp", "RIFF\x10\0\0\0WEBPVP8 "s, nullptr, "image/webp"},
      {"riff too short", "RIFF\x10\0\0\0WE"s, nullptr, "image/jpeg"},
      {"jpeg", "\xFF\xD8\xFF\xE0", nullptr, "image/jpeg"},
      {"short", "\x89P", nullptr, "image/jpeg"},
      {"given type", png_bytes, "image/heic", "image/heic"},
      {"empty type", "GIF8", "", "image/gif"},
      {"type not a text", "GIF8", 3, "image/gif"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json item = json::object();
    // A null mime in the table means the key is left out, which differs from the "" and 3 rows
    // that set it.
    if (!c.mime.is_null()) item["artworkMimeType"] = c.mime;
    auto decoded = decode_artwork(base64_of(c.bytes), item);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->data, bytes_of(c.bytes));
    EXPECT_EQ(decoded->mime_type, c.expected);
  }
}

TEST(ArtworkDecoding, OnlyCanonicalNonEmptyBase64Decodes) {
  // Rejected in turn: empty text, missing padding, short padding, embedded whitespace, non-zero
  // leftover bits in "QR==", data after padding, and the URL-safe alphabet.
  for (const char* text : {"", "QQ", "QQ=", "Q Q==", "QR==", "QQ==QQ==", "-_=="}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(decode_artwork(text, json::object()), std::nullopt);
  }
  EXPECT_TRUE(decode_artwork("QQ==", json::object()));
}

// Clearing an already-empty state sends nothing; once a session exists, clearing resets the state
// and sends exactly one SessionsChanged.
TEST(ClearAdapterState, EmptiesTheStateAndReportsOnlyARemovedSession) {
  auto [sender, receiver] = support::unbounded<MediaEvent>();
  SharedAdapterState shared;
  clear_adapter_state(shared, sender);
  EXPECT_EQ(receiver.size(), 0U);

  NameCache names;
  MappingSeams seams{std::make_shared<platform::sim::SimProcessPaths>(), std::make_shared<support::ManualClock>()};
  (void)apply_adapter_update(track("A"), shared, names, seams);
  clear_adapter_state(shared, sender);
  EXPECT_EQ(shared.state, AdapterState{});
  auto event = receiver.try_recv();
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, sessions_changed);

  // Nobody listening: the event is dropped.
  (void)apply_adapter_update(track("A"), shared, names, seams);
  { auto gone = std::move(receiver); }
  // The receiver was moved into a block and destroyed there, so this send has no listener; the
  // state must still be emptied.
  clear_adapter_state(shared, sender);
  EXPECT_EQ(shared.state, AdapterState{});
}

}  // namespace
}  // namespace corvalin::media::macos
