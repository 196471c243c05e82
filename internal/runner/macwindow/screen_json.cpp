/*
 * Turns a Screen into one line of JSON, which the window keeps, logs, embeds in its snapshots and
 * lets the script search. std::visit picks the BlockJSON overload for each block, and the "kind"
 * it writes tells a reader which fields follow. Keys come out in the order written here, since
 * ordered_json does not sort them.
 */
#include <nlohmann/json.hpp>

#include "internal/runner/macwindow/window.h"

namespace vorn::macwindow {
namespace {

using nlohmann::ordered_json;
using namespace macsetup;

// A missing button becomes null, so its key is still present in the output.
ordered_json ButtonJSON(const std::optional<Button>& b) {
  if (!b) return nullptr;
  return ordered_json{{"label", b->label}, {"event", b->event}, {"busy", b->busy}, {"default", b->is_default}};
}

// Needs an overload for each kind a Block can hold; std::visit does not compile for one that no
// overload accepts.
struct BlockJSON {
  ordered_json operator()(const Bullets& b) const {
    // Made an array explicitly, because an empty default value would be written as null instead of
    // [].
    ordered_json items = ordered_json::array();
    for (const Bullet& i : b.items) items.push_back({{"symbol", i.symbol}, {"title", i.title}, {"text", i.text}});
    return {{"kind", "bullets"}, {"items", items}};
  }
  ordered_json operator()(const Choices& b) const {
    ordered_json items = ordered_json::array();
    for (const Choice& i : b.items) {
      items.push_back(
          {{"symbol", i.symbol}, {"title", i.title}, {"text", i.text}, {"button", ButtonJSON(i.button)}, {"qr", i.qr}});
    }
    return {{"kind", "choices"}, {"items", items}};
  }
  ordered_json operator()(const Checklist& b) const {
    ordered_json items = ordered_json::array();
    static constexpr const char* kStatus[] = {"pending", "running", "done", "failed"};
    for (const Check& i : b.items) {
      // The status indexes kStatus, so the names must stay in the order of the enum values; one
      // outside the range reads as "pending" instead of running off the array.
      const bool known = i.status >= StatusPending && i.status <= StatusFailed;
      items.push_back({{"label", i.label}, {"detail", i.detail}, {"status", known ? kStatus[i.status] : "pending"}});
    }
    return {{"kind", "checklist"}, {"items", items}};
  }
  ordered_json operator()(const Note& b) const {
    // A tone that is neither success nor error is written as "info".
    const char* tone = b.tone == ToneSuccess ? "success" : b.tone == ToneError ? "error" : "info";
    return {{"kind", "note"}, {"tone", tone}, {"text", b.text}};
  }
  ordered_json operator()(const Field& b) const {
    return {{"kind", "field"}, {"label", b.label}, {"value", b.value}, {"placeholder", b.placeholder}};
  }
  ordered_json operator()(const Code& b) const {
    return {{"kind", "code"}, {"label", b.label}, {"value", b.value}, {"hint", b.hint}};
  }
  ordered_json operator()(const Waiting& b) const { return {{"kind", "waiting"}, {"text", b.text}}; }
};

}  // namespace

std::string ScreenJSON(const Screen& screen) {
  static constexpr const char* kMark[] = {"upcoming", "current", "done"};
  ordered_json steps = ordered_json::array();
  for (const StepMark& m : screen.steps) {
    // The same guard as for the checklist: an unknown mark falls back to "upcoming".
    const bool known = m.mark >= MarkUpcoming && m.mark <= MarkDone;
    steps.push_back({{"title", m.title}, {"mark", known ? kMark[m.mark] : "upcoming"}});
  }
  ordered_json blocks = ordered_json::array();
  for (const Block& b : screen.blocks) blocks.push_back(std::visit(BlockJSON{}, b));
  // Dumped without indentation, and with line breaks inside texts escaped, this stays on one line
  // of screens.jsonl. Non-ASCII text is kept as it is, so a script can search for it directly.
  ordered_json j{{"steps", steps},
                 {"title", screen.title},
                 {"lead", screen.lead},
                 {"blocks", blocks},
                 {"primary", ButtonJSON(screen.primary)},
                 {"secondary", ButtonJSON(screen.secondary)},
                 {"aside", ButtonJSON(screen.aside)}};
  // Invalid UTF-8 is replaced rather than refused: a line per drawing is
  // always written.
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace vorn::macwindow
