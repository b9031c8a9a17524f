/*
 * Simulates an accessibility API for tests. AxNode builders describe element trees, including
 * stock browser pages, and SimAccessibility turns them into shared Node trees for each process id.
 * It answers attribute reads and actions through SimElement handles that hold only weak pointers
 * to those nodes, so a node that is removed, or windows that are replaced, make earlier handles
 * report invalid_element. One mutex guards all of State. Pressing a toggling button flips the
 * player state of the nearest enclosing page and rewrites every attribute registered through shows
 * in that page's subtree. accessibility_from_json builds the same model from a JSON section.
 */
#include "platform/sim/accessibility.hpp"

#include <functional>
#include <sstream>
#include <utility>

namespace corvalin::platform::sim {

namespace {

// How long calls wait for an application that has not been given a messaging time-out.
constexpr float system_messaging_timeout_s = 6.0F;

// The live form of an AxNode. Each child is its own shared_ptr so that an element handle can point
// weakly at exactly one node, and dropping a subtree makes its handles invalid.
struct Node {
  AxNode data;  // its children are in `children`
  std::vector<std::shared_ptr<Node>> children;
};

// Moves the children out before moving the description into data, so data keeps no copy of the
// subtree and every node exists once, inside the shared tree.
std::shared_ptr<Node> build(AxNode description) {
  auto node = std::make_shared<Node>();
  std::vector<AxNode> children = std::move(description.children);
  description.children.clear();
  node->data = std::move(description);
  for (AxNode& child : children) node->children.push_back(build(std::move(child)));
  return node;
}

// An element the agent holds: an application, or a node while it exists.
class SimElement final : public cf::Object {
 public:
  // An application handle has an empty node pointer and application set. pid selects the messaging
  // time-out and the window list that press_player searches.
  SimElement(std::int32_t pid, std::weak_ptr<Node> node, bool application)
      : pid(pid), node(std::move(node)), application(application) {}
  const std::int32_t pid;
  const std::weak_ptr<Node> node;
  const bool application;
};

// Makes a fresh SimElement on every call, so two reads of the same children give distinct handles
// that share the same nodes.
cf::Value element_array(std::int32_t pid, const std::vector<std::shared_ptr<Node>>& nodes) {
  cf::Array array;
  for (const auto& node : nodes) {
    array.push_back(cf::Value{cf::ObjectRef(std::make_shared<SimElement>(pid, node, false))});
  }
  return cf::Value{std::move(array)};
}

// Builds a CF array of CF strings; AXDOMClassList values are made with it.
cf::Value string_list(const std::vector<std::string>& items) {
  cf::Array list;
  for (const std::string& item : items) list.push_back(cf::Value{cf::string_from_utf8(item)});
  return cf::Value{std::move(list)};
}

// Every element under `node` (itself included) shows the state `plays`.
void show_playback(Node& node, bool plays) {
  // Writes the first value of each pair when playing and the second when paused. The recursion
  // covers the whole subtree, so one press on a YouTube page sets the button to "Pause (k)" and
  // the player's classes to playing-mode.
  for (const auto& [attribute, values] : node.data.shows_playback) {
    node.data.attributes.insert_or_assign(attribute, plays ? values.first : values.second);
  }
  for (const auto& child : node.children) show_playback(*child, plays);
}

// Appends the elements from one of `nodes` down to `target`, outermost first; false when it is not there.
bool path_to(const std::vector<std::shared_ptr<Node>>& nodes, const Node* target, std::vector<Node*>& path) {
  // Depth-first. A node is pushed before its subtree is searched and popped when the target is not
  // found there, so on success path runs from the window down to the target, with the target last.
  for (const auto& node : nodes) {
    path.push_back(node.get());
    if (node.get() == target || path_to(node->children, target, path)) return true;
    path.pop_back();
  }
  return false;
}

}  // namespace

// --- AxNode ----------------------------------------------------------------------------------------

AxNode::AxNode(std::string_view role) { text("AXRole", role); }

// The label is not an attribute: reads never see it. find, remove and change look nodes up by it,
// and each Press records it.
AxNode& AxNode::labelled(std::string_view name) {
  label = std::string(name);
  return *this;
}

// Converts the UTF-8 text to a CF string. Through value, a later call for the same attribute
// replaces the earlier content.
AxNode& AxNode::text(std::string_view attribute, std::string_view utf8) {
  return value(attribute, cf::Value{cf::string_from_utf8(utf8)});
}

AxNode& AxNode::value(std::string_view attribute, cf::Value content) {
  attributes.insert_or_assign(std::string(attribute), std::move(content));
  return *this;
}

AxNode& AxNode::url(std::string_view address) {
  return value("AXURL", cf::Value{cf::Url{cf::string_from_utf8(address)}});
}

AxNode& AxNode::dom_id(std::string_view id) { return text("AXDOMIdentifier", id); }

AxNode& AxNode::classes(const std::vector<std::string>& names) { return value("AXDOMClassList", string_list(names)); }

AxNode& AxNode::enabled(bool on) { return value("AXEnabled", cf::Value{on}); }

// One table serves both attribute names and action names. The error is returned only after the
// node's response time has been waited out.
AxNode& AxNode::fails(std::string_view attribute_or_action, AxError error) {
  failures.insert_or_assign(std::string(attribute_or_action), error);
  return *this;
}

// Checked by State::answer before every read or action on this node, against the application's
// messaging time-out.
AxNode& AxNode::slow(std::chrono::milliseconds time) {
  response_time = time;
  return *this;
}

AxNode& AxNode::child(AxNode node) {
  children.push_back(std::move(node));
  return *this;
}

// Only nodes whose playing is set are candidates when press_player looks for the page to flip.
AxNode& AxNode::player(bool plays) {
  playing = plays;
  return *this;
}

AxNode& AxNode::toggles() {
  toggles_playback = true;
  return *this;
}

// Convenience form of shows for string attributes; it converts both texts to CF strings.
AxNode& AxNode::shows(std::string_view attribute, bool plays, std::string_view when_playing,
                      std::string_view when_paused) {
  return shows(attribute, plays, cf::Value{cf::string_from_utf8(when_playing)},
               cf::Value{cf::string_from_utf8(when_paused)});
}

// Stores the value for the current state at once and keeps both values, so that show_playback can
// swap them on a later press.
AxNode& AxNode::shows(std::string_view attribute, bool plays, cf::Value when_playing, cf::Value when_paused) {
  value(attribute, plays ? when_playing : when_paused);
  shows_playback.insert_or_assign(std::string(attribute), std::pair{std::move(when_playing), std::move(when_paused)});
  return *this;
}

// --- Pages -----------------------------------------------------------------------------------------

AxNode youtube_page(std::string_view video_title, bool playing, std::string_view label, std::string_view address) {
  // The button sits in controls, inside the player, inside the page. Only the page holds the
  // player state, so a press walks up to the page and refreshes the button and the player element
  // together.
  AxNode button("AXButton");
  button.labelled(label)
      .classes({"ytp-play-button", "ytp-button"})
      .shows("AXDescription", playing, "Pause (k)", "Play (k)")
      .enabled(true)
      .toggles();
  AxNode controls;
  controls.classes({"ytp-chrome-bottom"})
      .child(std::move(button))
      .child(AxNode("AXSlider").text("AXDescription", "Seek slider"));
  AxNode player;
  player.dom_id("movie_player")
      .shows("AXDOMClassList", playing, string_list({"html5-video-player", "playing-mode"}),
             string_list({"html5-video-player", "paused-mode"}))
      .child(std::move(controls));
  AxNode page("AXWebArea");
  page.url(address)
      .player(playing)
      .text("AXTitle", std::string(video_title) + " - YouTube")
      .child(std::move(player))
      .child(AxNode("AXHeading").text("AXTitle", video_title));
  return page;
}

AxNode youtube_music_page(bool playing, std::string_view label) {
  AxNode button("AXButton");
  button.dom_id("button").labelled(label).shows("AXDescription", playing, "Pause", "Play").enabled(true).toggles();
  AxNode play_pause;
  play_pause.dom_id("play-pause-button").shows("AXTitle", playing, "Pause", "Play").child(std::move(button));
  AxNode bar;
  bar.dom_id("player-bar").child(std::move(play_pause));
  AxNode page("AXWebArea");
  page.url("https://music.youtube.com/watch?v=lYBUbBu4W08")
      .player(playing)
      .text("AXTitle", "YouTube Music")
      .child(std::move(bar));
  return page;
}

// Only the middle button toggles. Previous and Next presses are recorded but change no state.
AxNode web_player_page(bool playing, std::string_view label) {
  AxNode bar;
  bar.text("AXDescription", "Now playing bar")
      .child(AxNode("AXButton").text("AXDescription", "Previous").enabled(true))
      .child(AxNode("AXButton")
                 .labelled(label)
                 .shows("AXDescription", playing, "Pause", "Play")
                 .enabled(true)
                 .toggles())
      .child(AxNode("AXButton").text("AXDescription", "Next").enabled(true))
      .child(AxNode("AXSlider").text("AXDescription", "Playback progress"));
  AxNode page("AXWebArea");
  page.url("https://open.spotify.com/").player(playing).text("AXTitle", "Web Player").child(std::move(bar));
  return page;
}

// Has no player state, and its Play button does not toggle, so pressing it is only recorded.
AxNode other_page(std::string_view address, std::string_view title) {
  AxNode page("AXWebArea");
  page.url(address).text("AXTitle", title).child(AxNode("AXButton").text("AXDescription", "Play").enabled(true));
  return page;
}

// The toolbar comes first among the window's children, and the pages follow in the given order.
AxNode chrome_window(std::string_view title, std::vector<AxNode> pages) {
  AxNode window("AXWindow");
  window.text("AXTitle", title).child(AxNode("AXToolbar").child(AxNode("AXButton").text("AXDescription", "Reload")));
  for (AxNode& page : pages) window.child(std::move(page));
  return window;
}

// --- SimAccessibility -------------------------------------------------------------------------------

struct SimAccessibility::State {
  // Mutable so that the const getters can lock it.
  mutable std::mutex mutex;
  bool trusted = false;
  // Counts is_process_trusted calls that asked for a prompt while access was not yet granted.
  int prompts = 0;
  std::map<std::int32_t, std::vector<std::shared_ptr<Node>>> applications;  // windows by process id
  std::map<std::int32_t, float> timeouts;
  std::shared_ptr<support::ManualClock> clock;
  std::vector<Press> presses;
  // Counts every copy_attribute_value call on a SimElement, including the calls refused as
  // untrusted.
  std::size_t reads = 0;

  // The node with that label and the list that holds it.
  std::pair<std::vector<std::shared_ptr<Node>>*, std::size_t> find(std::string_view label) {
    // Preorder, depth-first search, across applications in ascending pid order; with duplicate
    // labels the first match wins. It returns the holding list and index so that remove can erase
    // from the parent's vector.
    std::function<std::pair<std::vector<std::shared_ptr<Node>>*, std::size_t>(std::vector<std::shared_ptr<Node>>&)>
        search = [&](std::vector<std::shared_ptr<Node>>& nodes) -> std::pair<std::vector<std::shared_ptr<Node>>*, std::size_t> {
      for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (nodes[i]->data.label == label) return {&nodes, i};
        auto found = search(nodes[i]->children);
        if (found.first != nullptr) return found;
      }
      return {nullptr, 0};
    };
    for (auto& [pid, windows] : applications) {
      auto found = search(windows);
      if (found.first != nullptr) return found;
    }
    return {nullptr, 0};
  }

  // A press on a play/pause button: the page it lies in (the nearest element holding a player
  // state) plays when it was paused and pauses when it played. A disabled button does nothing.
  void press_player(std::int32_t pid, Node& button) {
    // An AXEnabled that is missing or not a bool counts as enabled; only an explicit false blocks
    // the press.
    auto enabled = button.data.attributes.find("AXEnabled");
    const bool* flag = enabled != button.data.attributes.end() ? std::get_if<bool>(&enabled->second.held) : nullptr;
    if (flag != nullptr && !*flag) return;
    auto windows = applications.find(pid);
    std::vector<Node*> path;
    if (windows == applications.end() || !path_to(windows->second, &button, path)) return;
    // Walks from the button itself outwards, flips the first node that has a player state and
    // refreshes that node's whole subtree. A button outside any page changes nothing.
    for (auto page = path.rbegin(); page != path.rend(); ++page) {
      if (!(*page)->data.playing) continue;
      const bool plays = !*(*page)->data.playing;
      (*page)->data.playing = plays;
      show_playback(**page, plays);
      return;
    }
  }

  // Lets the element take its time: moves the clock, and fails when the time-out runs out first.
  AxError answer(std::int32_t pid, std::chrono::milliseconds response_time) {
    auto timeout_found = timeouts.find(pid);
    const float timeout_s = timeout_found != timeouts.end() ? timeout_found->second : system_messaging_timeout_s;
    const auto timeout = std::chrono::milliseconds(static_cast<std::int64_t>(timeout_s * 1000.0F + 0.5F));
    if (response_time > timeout) {
      if (clock) clock->advance(timeout);
      return ax::cannot_complete;
    }
    if (clock && response_time.count() > 0) clock->advance(response_time);
    return ax::success;
  }
};

SimAccessibility::SimAccessibility() : state_(std::make_unique<State>()) {}
SimAccessibility::~SimAccessibility() = default;

void SimAccessibility::set_trusted(bool trusted) {
  std::lock_guard lock(state_->mutex);
  state_->trusted = trusted;
}

int SimAccessibility::prompts() const {
  std::lock_guard lock(state_->mutex);
  return state_->prompts;
}

void SimAccessibility::set_windows(std::int32_t pid, std::vector<AxNode> windows) {
  std::vector<std::shared_ptr<Node>> built;
  for (AxNode& window : windows) built.push_back(build(std::move(window)));
  std::lock_guard lock(state_->mutex);
  state_->applications[pid] = std::move(built);
}

void SimAccessibility::remove_application(std::int32_t pid) {
  std::lock_guard lock(state_->mutex);
  state_->applications.erase(pid);
}

bool SimAccessibility::remove(std::string_view label) {
  std::lock_guard lock(state_->mutex);
  auto [list, index] = state_->find(label);
  if (list == nullptr) return false;
  list->erase(list->begin() + static_cast<std::ptrdiff_t>(index));
  return true;
}

bool SimAccessibility::change(std::string_view label, std::string_view attribute, std::optional<cf::Value> value) {
  std::lock_guard lock(state_->mutex);
  auto [list, index] = state_->find(label);
  if (list == nullptr) return false;
  auto& attributes = (*list)[index]->data.attributes;
  if (value) {
    attributes.insert_or_assign(std::string(attribute), std::move(*value));
  } else if (auto found = attributes.find(attribute); found != attributes.end()) {
    attributes.erase(found);
  }
  return true;
}

void SimAccessibility::set_clock(std::shared_ptr<support::ManualClock> clock) {
  std::lock_guard lock(state_->mutex);
  state_->clock = std::move(clock);
}

std::optional<float> SimAccessibility::messaging_timeout(std::int32_t pid) const {
  std::lock_guard lock(state_->mutex);
  auto found = state_->timeouts.find(pid);
  if (found == state_->timeouts.end()) return std::nullopt;
  return found->second;
}

std::vector<SimAccessibility::Press> SimAccessibility::presses() const {
  std::lock_guard lock(state_->mutex);
  return state_->presses;
}

std::size_t SimAccessibility::attribute_reads() const {
  std::lock_guard lock(state_->mutex);
  return state_->reads;
}

bool SimAccessibility::is_process_trusted(bool prompt) {
  std::lock_guard lock(state_->mutex);
  // The prompt is counted only when access is not yet granted, and asking never grants it.
  if (prompt && !state_->trusted) ++state_->prompts;
  return state_->trusted;
}

// Needs no trust and no known pid; the checks happen when the handle is read.
cf::ObjectRef SimAccessibility::create_application(std::int32_t pid) {
  return std::make_shared<SimElement>(pid, std::weak_ptr<Node>(), true);
}

AxError SimAccessibility::set_messaging_timeout(const cf::ObjectRef& element, float seconds) {
  const auto* sim = dynamic_cast<const SimElement*>(element.get());
  // Written as a negated comparison so that NaN is refused as well as negative values.
  if (sim == nullptr || !(seconds >= 0.0F)) return ax::illegal_argument;
  std::lock_guard lock(state_->mutex);
  state_->timeouts[sim->pid] = seconds;
  return ax::success;
}

AxAttributeValue SimAccessibility::copy_attribute_value(const cf::ObjectRef& element, std::string_view attribute) {
  const auto* sim = dynamic_cast<const SimElement*>(element.get());
  if (sim == nullptr) return {ax::illegal_argument, std::nullopt};
  std::lock_guard lock(state_->mutex);
  // Counted before the trust check, so refused reads add to attribute_reads as well.
  ++state_->reads;
  if (!state_->trusted) return {ax::api_disabled, std::nullopt};
  // Application handles answer only the windows (under either name) and the role. No response time
  // and no failure table apply to them, and an unknown pid gives cannot_complete.
  if (sim->application) {
    auto found = state_->applications.find(sim->pid);
    if (found == state_->applications.end()) return {ax::cannot_complete, std::nullopt};
    if (attribute == "AXWindows" || attribute == "AXChildren") return {ax::success, element_array(sim->pid, found->second)};
    if (attribute == "AXRole") return {ax::success, cf::Value{cf::string_from_utf8("AXApplication")}};
    return {ax::no_value, std::nullopt};
  }
  // Locking fails once remove or set_windows has dropped the node.
  const std::shared_ptr<Node> node = sim->node.lock();
  if (!node) return {ax::invalid_element, std::nullopt};
  // The wait comes first, then the failure table, then AXChildren, then the stored attributes, so
  // a read configured to fail still costs its response time.
  if (AxError waited = state_->answer(sim->pid, node->data.response_time); waited != ax::success) {
    return {waited, std::nullopt};
  }
  if (auto failure = node->data.failures.find(attribute); failure != node->data.failures.end()) {
    return {failure->second, std::nullopt};
  }
  // Children are computed from the tree rather than stored, so the attributes never hold them.
  if (attribute == "AXChildren") return {ax::success, element_array(sim->pid, node->children)};
  auto found = node->data.attributes.find(attribute);
  if (found == node->data.attributes.end()) return {ax::no_value, std::nullopt};
  return {ax::success, found->second};
}

AxError SimAccessibility::perform_action(const cf::ObjectRef& element, std::string_view action) {
  const auto* sim = dynamic_cast<const SimElement*>(element.get());
  // Actions are refused on application handles even before the trust check.
  if (sim == nullptr || sim->application) return ax::illegal_argument;
  std::lock_guard lock(state_->mutex);
  if (!state_->trusted) return ax::api_disabled;
  const std::shared_ptr<Node> node = sim->node.lock();
  if (!node) return ax::invalid_element;
  if (AxError waited = state_->answer(sim->pid, node->data.response_time); waited != ax::success) return waited;
  if (auto failure = node->data.failures.find(action); failure != node->data.failures.end()) return failure->second;
  // Every action that passes the wait and the failure table is recorded under the node's label,
  // whatever its name; only AXPress on a toggling button also changes the player state.
  state_->presses.push_back(Press{sim->pid, node->data.label, std::string(action)});
  if (action == "AXPress" && node->data.toggles_playback) state_->press_player(sim->pid, *node);
  return ax::success;
}

std::string SimAccessibility::describe() const {
  std::lock_guard lock(state_->mutex);
  std::ostringstream out;
  out << "accessibility: " << (state_->trusted ? "trusted" : "not trusted");
  // For each application, lists the window count and then each URL found in a depth-first walk of
  // its windows.
  for (const auto& [pid, windows] : state_->applications) {
    out << "\n  pid " << pid << ": " << windows.size() << (windows.size() == 1 ? " window" : " windows");
    std::function<void(const std::vector<std::shared_ptr<Node>>&)> pages = [&](const auto& nodes) {
      for (const auto& node : nodes) {
        auto url = node->data.attributes.find("AXURL");
        if (url != node->data.attributes.end()) {
          if (const auto* address = std::get_if<cf::Url>(&url->second.held)) {
            // A URL whose string does not convert to UTF-8 is shown as "?".
            out << ", page " << cf::to_utf8(address->string).value_or("?");
          }
        }
        pages(node->children);
      }
    };
    pages(windows);
  }
  return out.str();
}

// --- World file ------------------------------------------------------------------------------------

namespace {

// Every error carries the "accessibility: " prefix, and errors from nested children are passed up
// unchanged, so the prefix appears once.
Result<AxNode, std::string> node_from_json(const nlohmann::json& entry) {
  const auto fail = [](std::string text) { return make_unexpected("accessibility: " + std::move(text)); };
  if (!entry.is_object()) return fail("an element is an object");
  const auto text = [&](const char* key) -> std::optional<std::string> {
    auto found = entry.find(key);
    if (found == entry.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  // A missing or non-boolean value reads as false, so a page without "playing" starts paused.
  const auto flag = [&](const char* key) {
    auto found = entry.find(key);
    return found != entry.end() && found->is_boolean() && found->get<bool>();
  };

  // A "page" entry reads only label, title, playing and url, and ignores any other member. An
  // empty label counts as absent and leaves the builder's default label.
  if (auto page = text("page")) {
    const std::string label = text("label").value_or("");
    if (*page == "youtube") {
      auto title = text("title");
      if (!title) return fail("a youtube page needs a \"title\"");
      return label.empty() ? youtube_page(*title, flag("playing")) : youtube_page(*title, flag("playing"), label);
    }
    if (*page == "youtube_music") {
      return label.empty() ? youtube_music_page(flag("playing")) : youtube_music_page(flag("playing"), label);
    }
    if (*page == "web_player") {
      return label.empty() ? web_player_page(flag("playing")) : web_player_page(flag("playing"), label);
    }
    if (*page == "other") return other_page(text("url").value_or(""), text("title").value_or(""));
    return fail("unknown page \"" + *page + "\"");
  }

  // Without "role" an element is an AXGroup. Each member must have its expected type; for example
  // "enabled": "yes" falls through to the unknown-member error.
  AxNode node(text("role").value_or("AXGroup"));
  for (const auto& [key, value] : entry.items()) {
    if (key == "role") {
      continue;
    } else if (key == "label" && value.is_string()) {
      node.labelled(value.get<std::string>());
    } else if ((key == "title" || key == "description") && value.is_string()) {
      node.text(key == "title" ? "AXTitle" : "AXDescription", value.get<std::string>());
    } else if (key == "dom_id" && value.is_string()) {
      node.dom_id(value.get<std::string>());
    } else if (key == "url" && value.is_string()) {
      node.url(value.get<std::string>());
    } else if (key == "enabled" && value.is_boolean()) {
      node.enabled(value.get<bool>());
    } else if (key == "classes" && value.is_array()) {
      std::vector<std::string> names;
      for (const auto& name : value) {
        if (!name.is_string()) return fail("\"classes\" holds strings");
        names.push_back(name.get<std::string>());
      }
      node.classes(names);
    } else if (key == "children" && value.is_array()) {
      for (const auto& child : value) {
        auto built = node_from_json(child);
        if (!built) return make_unexpected(built.error());
        node.child(std::move(*built));
      }
    } else {
      return fail("unknown or malformed member \"" + key + "\" of an element");
    }
  }
  return node;
}

}  // namespace

Result<std::shared_ptr<SimAccessibility>, std::string> accessibility_from_json(const nlohmann::json& section) {
  const auto fail = [](std::string text) { return make_unexpected("accessibility: " + std::move(text)); };
  if (!section.is_object()) return fail("expected an object");
  auto accessibility = std::make_shared<SimAccessibility>();
  for (const auto& [key, value] : section.items()) {
    if (key == "trusted") {
      if (!value.is_boolean()) return fail("\"trusted\" must be true or false");
      accessibility->set_trusted(value.get<bool>());
    } else if (key == "applications") {
      if (!value.is_object()) return fail("\"applications\" maps process ids to windows");
      for (const auto& [pid_text, windows] : value.items()) {
        // The whole text must parse: "12" is accepted, while "12a" and "" are refused. A number
        // outside int range throws, which clears used and so is refused too.
        std::size_t used = 0;
        int pid = 0;
        try {
          pid = std::stoi(pid_text, &used);
        } catch (const std::exception&) {
          used = 0;
        }
        if (used == 0 || used != pid_text.size()) return fail("\"" + pid_text + "\" is no process id");
        if (!windows.is_array()) return fail("the windows of an application are an array");
        std::vector<AxNode> built;
        for (const auto& window : windows) {
          auto node = node_from_json(window);
          if (!node) return make_unexpected(node.error());
          built.push_back(std::move(*node));
        }
        // Replaces any windows set earlier for the same pid, so two keys that parse to one pid
        // leave only the last one read.
        accessibility->set_windows(pid, std::move(built));
      }
    } else {
      // Any unknown key fails the whole section; without "trusted" the model stays untrusted.
      return fail("unknown key \"" + key + "\"");
    }
  }
  return accessibility;
}

}  // namespace corvalin::platform::sim
