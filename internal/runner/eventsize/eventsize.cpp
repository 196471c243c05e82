#include "internal/runner/eventsize/eventsize.h"

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/protocol/envelope.h"

namespace vorn::eventsize {
namespace {

// Strings shorter than this are never cut: the mark alone is about as long.
constexpr size_t kMinCut = 65;
// Each pass cuts one string; the cap bounds the work on payloads made of many
// medium-sized strings.
constexpr int kMaxPasses = 16;
// The first guess of a kept length leaves this much room for escaping.
constexpr int64_t kGuessMargin = 64;
// One byte of a string takes at most this many bytes of JSON ("\u001f").
constexpr int64_t kMaxEscapedBytes = 6;

// A decoded payload that can be changed in place. Numbers keep their literal
// text; object members are kept sorted by key (of duplicate keys the last
// wins), which is also the order they are encoded in.
struct Node {
  base::JsonValue::Kind kind = base::JsonValue::Kind::kNull;
  bool boolean = false;
  std::string text;  // a string's value or a number's literal
  std::vector<Node> items;
  std::map<std::string, Node> members;
};

Node Build(const base::JsonValue& v) {
  using Kind = base::JsonValue::Kind;
  Node n;
  n.kind = v.kind();
  switch (v.kind()) {
    case Kind::kNull:
      break;
    case Kind::kBool:
      n.boolean = v.AsBool();
      break;
    case Kind::kNumber:
      n.text = std::string(v.NumberText());
      break;
    case Kind::kString:
      n.text = v.AsString();
      break;
    case Kind::kArray:
      n.items.reserve(v.items().size());
      for (const auto& item : v.items()) n.items.push_back(Build(item));
      break;
    case Kind::kObject:
      for (const auto& m : v.members()) n.members.insert_or_assign(m.key, Build(m.value));
      break;
  }
  return n;
}

void Write(base::JsonWriter& w, const Node& n) {
  using Kind = base::JsonValue::Kind;
  switch (n.kind) {
    case Kind::kNull:
      w.Null();
      break;
    case Kind::kBool:
      w.Bool(n.boolean);
      break;
    case Kind::kNumber:
      w.Raw(n.text);
      break;
    case Kind::kString:
      w.String(n.text);
      break;
    case Kind::kArray:
      w.BeginArray();
      for (const auto& item : n.items) Write(w, item);
      w.EndArray();
      break;
    case Kind::kObject:
      w.BeginObject();
      for (const auto& [key, value] : n.members) {
        w.Key(key);
        Write(w, value);
      }
      w.EndObject();
      break;
  }
}

// The longest string anywhere in the value (object keys do not count); of
// strings of equal length the first one met wins. nullptr when there is none.
Node* LargestString(Node& n) {
  using Kind = base::JsonValue::Kind;
  if (n.kind == Kind::kString) return &n;
  Node* best = nullptr;
  auto consider = [&best](Node* candidate) {
    if (candidate != nullptr && (best == nullptr || candidate->text.size() > best->text.size())) best = candidate;
  };
  if (n.kind == Kind::kArray) {
    for (auto& item : n.items) consider(LargestString(item));
  } else if (n.kind == Kind::kObject) {
    for (auto& [key, value] : n.members) consider(LargestString(value));
  }
  return best;
}

// The event with payload replaced by the encoded tree, and its frame size.
struct Measured {
  protocol::JobEvent event;
  int64_t size = 0;
};

// The tree encodes as valid compact JSON, which the frame carries byte for
// byte, so the frame size is the size of everything around the payload plus
// the payload's own length; measuring that way spares a full re-encoding of
// the frame on every step of the search.
Measured Measure(const protocol::JobEvent& current, const Node& payload, int64_t overhead) {
  base::JsonWriter w;
  Write(w, payload);
  Measured m{current, 0};
  // Numbers are copied as their text, so writing the tree cannot fail.
  m.event.payload.bytes = w.Take().value_or(std::string());
  m.size = overhead + static_cast<int64_t>(m.event.payload.bytes.size());
  return m;
}

// Cuts the largest strings of the payload, one per pass, until the event fits.
std::optional<protocol::JobEvent> TruncateLargestStrings(int64_t limit, const protocol::JobEvent& event) {
  auto parsed = base::ParseJSON(event.payload.bytes);
  if (!parsed) return std::nullopt;
  Node payload = Build(*parsed);
  protocol::JobEvent current = event;
  int64_t current_size = FrameSize(current);
  protocol::JobEvent bare = event;
  bare.payload.bytes = "0";
  const int64_t overhead = FrameSize(bare) - 1;
  if (overhead < 0) return std::nullopt;

  for (int pass = 0; pass < kMaxPasses; ++pass) {
    Node* target = LargestString(payload);
    if (target == nullptr || target->text.size() < kMinCut) return std::nullopt;
    const std::string original = std::move(target->text);
    const auto len = static_cast<int64_t>(original.size());
    auto cut = [&](int64_t keep) {
      target->text = Truncate(original, keep);
      return Measure(current, payload, overhead);
    };

    Measured all = cut(0);
    if (all.size > limit) {
      // Even the mark alone leaves the event too large: keep the mark and
      // look for the next largest string.
      current = std::move(all.event);
      current_size = all.size;
      continue;
    }

    const int64_t excess = current_size - limit;
    const int64_t guess = std::max<int64_t>(0, len - excess - kGuessMargin);
    const int64_t lower_start = cut(guess).size <= limit ? guess : 0;
    const int64_t shrink = (excess + kMaxEscapedBytes - 1) / kMaxEscapedBytes;
    int64_t lower = lower_start;
    int64_t upper = std::max(guess, len - shrink);
    while (lower < upper) {
      const int64_t mid = (lower + upper + 1) / 2;
      if (cut(mid).size <= limit) {
        lower = mid;
      } else {
        upper = mid - 1;
      }
    }
    return cut(lower).event;
  }
  return std::nullopt;
}

protocol::JobEvent TooLargeEvent(int64_t size, const protocol::JobEvent& event) {
  protocol::ErrorPayload payload{
      fmt::format("a {} event of {} bytes was too large to send and was dropped", event.type, size)};
  protocol::JobEvent out;
  out.job_id = event.job_id;
  out.seq = event.seq;
  out.type = std::string(protocol::kEventError);
  out.payload.bytes = base::ToJSON(payload).value_or(std::string());  // text only: cannot fail
  return out;
}

}  // namespace

int64_t FrameSize(const protocol::JobEvent& event) {
  auto frame = protocol::Encode(protocol::kFrameJobEvent, event);
  if (!frame) return 0;
  return static_cast<int64_t>(frame->size());
}

std::string Truncate(std::string_view s, int64_t keep) {
  const auto len = static_cast<int64_t>(s.size());
  if (keep >= len) return std::string(s);
  size_t at = static_cast<size_t>(std::max<int64_t>(keep, 0));
  while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
  return fmt::format("{}\u2026 [truncated {} bytes]", s.substr(0, at), s.size() - at);
}

Fitted Fit(int64_t limit, const protocol::JobEvent& event) {
  const int64_t before = FrameSize(event);
  if (before <= limit) return Fitted{before, before, false, false, event};
  if (auto cut = TruncateLargestStrings(limit, event)) {
    const int64_t after = FrameSize(*cut);
    return Fitted{before, after, true, false, std::move(*cut)};
  }
  protocol::JobEvent replacement = TooLargeEvent(before, event);
  const int64_t after = FrameSize(replacement);
  return Fitted{before, after, false, true, std::move(replacement)};
}

}  // namespace vorn::eventsize
