// The stand-in's picture of the window: no fonts are drawn, so texts are
// grey bars of their measured size; the panes, cards, buttons and the QR
// images sit where the window's layout puts them.
#include <algorithm>
#include <cmath>

#include "internal/runner/macwindow/png.h"
#include "internal/runner/macwindow/qr.h"
#include "internal/runner/macwindow/window.h"

namespace vorn::macwindow {
namespace {

using namespace macsetup;

struct RGB {
  uint8_t r, g, b;
};

// kLight and kDark fill these by position, so a change of order here must be made in both.
struct Palette {
  RGB background, sidebar, separator, text, secondary, card, button, accent;
};

constexpr Palette kLight{{255, 255, 255}, {236, 236, 238}, {214, 214, 218}, {40, 40, 40},
                         {150, 150, 155}, {247, 247, 248}, {226, 226, 230}, {149, 88, 22}};
constexpr Palette kDark{{30, 30, 32},    {44, 44, 48}, {70, 70, 74}, {230, 230, 230},
                        {140, 140, 145}, {40, 40, 43}, {70, 70, 76}, {225, 174, 81}};

// The pane starts right of the sidebar and its separator.
constexpr int kPaneX = 221;

// A grid of kWidth by kHeight pixels, stored row by row. Fill clips to the edges, so callers may
// pass boxes that lie partly or wholly outside.
class Canvas {
 public:
  explicit Canvas(RGB fill) : px_(kWidth * kHeight, fill) {}
  void Fill(int x, int y, int w, int h, RGB c) {
    // A width or height of zero or less paints nothing.
    for (int yy = std::max(0, y); yy < std::min(kHeight, y + h); ++yy)
      for (int xx = std::max(0, x); xx < std::min(kWidth, x + w); ++xx) px_[yy * kWidth + xx] = c;
  }
  // The one-pixel border lies inside the given box, so a frame covers the same area as a Fill with
  // the same numbers.
  void Frame(int x, int y, int w, int h, RGB c) {
    Fill(x, y, w, 1, c);
    Fill(x, y + h - 1, w, 1, c);
    Fill(x, y, 1, h, c);
    Fill(x + w - 1, y, 1, h, c);
  }
  // The screen's JSON travels inside the picture: PNGText with the keyword "screen" reads it back.
  std::string PNG(std::string json) const {
    PNGImage image{.width = kWidth, .height = kHeight, .bit_depth = 8, .color_type = 2};
    for (int y = 0; y < kHeight; ++y) {
      std::string row;
      row.reserve(kWidth * 3);
      for (int x = 0; x < kWidth; ++x) {
        const RGB& c = px_[y * kWidth + x];
        row += static_cast<char>(c.r);
        row += static_cast<char>(c.g);
        row += static_cast<char>(c.b);
      }
      image.rows.push_back(std::move(row));
    }
    image.texts.emplace_back("screen", std::move(json));
    return EncodePNG(image);
  }

 private:
  std::vector<RGB> px_;
};

// A text's wrapped size without a font: an average glyph is about half the
// font size wide, a line 1.25 times its size high.
int TextHeight(const std::string& text, double size, int width) {
  // No text takes no height, so an empty label leaves no gap of its own.
  if (text.empty()) return 0;
  // At size 12 and width 480 a line holds 80 bytes, so 100 bytes take 2 lines and 2 * 12 * 1.25 =
  // 30 pixels. The lower bound of 1 prevents a division by zero when the width is tiny.
  const double per_line = std::max(1.0, std::floor(width / (size * 0.5)));
  const int lines = static_cast<int>(std::ceil(static_cast<double>(text.size()) / per_line));
  return static_cast<int>(std::ceil(lines * size * 1.25));
}

// Draws the parts of a screen on a Canvas. The x passed to the label, button, QR and block methods
// counts from the pane's left edge, and kPaneX is added when filling; y counts from the window's
// top. Apart from Button, which returns its width, these methods return the height they used, and
// the caller stacks the next part from that. Canvas and palette are held by reference and must
// outlive the painter.
class Painter {
 public:
  Painter(Canvas& c, const Palette& p) : c_(c), p_(p) {}

  // A label as a grey bar per line; returns its height.
  int Label(const std::string& text, double size, int x, int y, int width, RGB color) {
    const int h = TextHeight(text, size, width);
    // The step from one line to the next; the bar fills about its middle half. At size 12 the step
    // is 15 and a bar is 7 high, starting 3 down.
    const int line = static_cast<int>(std::ceil(size * 1.25));
    const int per_line = std::max(1, static_cast<int>(width / (size * 0.5)));
    int left = static_cast<int>(text.size());
    for (int ly = y; left > 0 && ly < y + h; ly += line, left -= per_line) {
      // The last line gets a shorter bar: 100 bytes at size 12 and width 480 give bars of 480 and
      // 120 pixels.
      const int chars = std::min(left, per_line);
      c_.Fill(kPaneX + x, ly + line / 4, static_cast<int>(chars * size * 0.5), line / 2, color);
    }
    return h;
  }

  int Button(const macsetup::Button& b, int x, int y) {
    // Seven pixels a byte plus 24 of padding, but at least 92: a label of 12 bytes gives 108, one
    // of 8 gives 92. Bar repeats this formula, so the two must change together.
    const int w = std::max(92, static_cast<int>(b.label.size() * 7) + 24);
    c_.Fill(kPaneX + x, y + 4, w, 24, b.is_default ? p_.accent : p_.button);
    return w;
  }

  // The QR at an integer number of pixels per module, centred in the
  // 112-point square, so that each module stays sharp.
  int QR(const std::string& text, int x, int y) {
    auto modules = QRModules(text);
    // Returns no height for a text that cannot be encoded, which agrees with the measuring pass in
    // Choices.
    if (!modules) return 0;
    const int n = static_cast<int>(modules->size());
    // The 8 is a margin of 4 modules on each side. With 25 modules the scale is 112 / 33 = 3, the
    // side 99 and the offset 6. At the minimum scale of 2 a large code can exceed 112; the offset
    // then turns negative and keeps it centred.
    const int scale = std::max(2, 112 / (n + 8));
    const int side = (n + 8) * scale;
    const int ox = kPaneX + x + (112 - side) / 2;
    const int oy = y + (112 - side) / 2;
    c_.Fill(ox, oy, side, side, {255, 255, 255});
    for (int my = 0; my < n; ++my)
      for (int mx = 0; mx < n; ++mx)
        if ((*modules)[my][mx]) c_.Fill(ox + (mx + 4) * scale, oy + (my + 4) * scale, scale, scale, {0, 0, 0});
    return 112;
  }

  // Works in two passes, because the cards share the height of the tallest and a card's background
  // must be painted before its contents. The first pass measures and the second draws; both
  // advance c by the same steps, so a change in one needs the same change in the other.
  int Choices(const macsetup::Choices& b, int y) {
    const int n = static_cast<int>(b.items.size());
    if (n == 0) return 0;
    // The cards share 480 pixels with gaps of 14: two cards are 233 wide each and start at x 40
    // and 287.
    const double w = (480.0 - 14.0 * (n - 1)) / n;
    int tallest = 0;
    std::vector<int> heights;
    for (const Choice& ch : b.items) {
      // The 62 is 16 of padding on each side plus 30 for the icon and its gap, matching the l + 30
      // where the title is drawn.
      const int title = TextHeight(ch.title, 13, static_cast<int>(w) - 62);
      // Taking at least 22, the icon's height, keeps the text below the icon when the title is
      // short or empty.
      int c = y + 16 + std::max(title, 22) + 8 + TextHeight(ch.text, 12, static_cast<int>(w) - 32) + 12;
      if (ch.button) c += 32;
      if (!ch.qr.empty() && QRModules(ch.qr)) c += 112;
      // The 16 is the padding at the bottom; taking y off turns the position into a height.
      tallest = std::max(tallest, c + 16 - y);
    }
    for (int i = 0; i < n; ++i) {
      const Choice& ch = b.items[i];
      const int x = static_cast<int>(40 + i * (w + 14));
      const int l = x + 16;
      c_.Fill(kPaneX + x, y, static_cast<int>(w), tallest, p_.card);
      c_.Frame(kPaneX + x, y, static_cast<int>(w), tallest, p_.separator);
      c_.Fill(kPaneX + l, y + 16, 22, 22, p_.accent);
      const int title = Label(ch.title, 13, l + 30, y + 18, static_cast<int>(w) - 62, p_.text);
      const int top = y + 16 + std::max(title, 22) + 8;
      int c = top + Label(ch.text, 12, l, top, static_cast<int>(w) - 32, p_.secondary) + 12;
      if (ch.button) {
        Button(*ch.button, l - 6, c);
        c += 32;
      }
      if (!ch.qr.empty()) c += QR(ch.qr, l, c);
    }
    return tallest;
  }

  // Returns the block's height without the space after it, which Snapshot adds.
  int Block(const macsetup::Block& block, int y) {
    if (const auto* b = std::get_if<Bullets>(&block)) {
      int top = y;
      for (size_t i = 0; i < b->items.size(); ++i) {
        // The gap goes between items, so the last one adds none to the returned height.
        if (i > 0) top += 16;
        c_.Fill(kPaneX + 40, top + 2, 28, 28, p_.accent);
        const int th = Label(b->items[i].title, 13, 84, top, 436, p_.text);
        // Label still sees the old top here, since += stores its result after the right side has
        // been worked out.
        top += th + 2 + Label(b->items[i].text, 12, 84, top + th + 2, 436, p_.secondary);
      }
      return top - y;
    }
    if (const auto* b = std::get_if<Checklist>(&block)) {
      int top = y;
      for (size_t i = 0; i < b->items.size(); ++i) {
        if (i > 0) top += 14;
        const Check& ch = b->items[i];
        // A running check has the same mark as a pending one; the stronger colour of its label
        // tells them apart.
        const RGB mark = ch.status == StatusDone     ? RGB{52, 199, 89}
                         : ch.status == StatusFailed ? RGB{255, 59, 48}
                                                     : p_.separator;
        c_.Fill(kPaneX + 40, top, 20, 20, mark);
        const int lh = Label(ch.label, 13, 72, top, 448, ch.status == StatusPending ? p_.secondary : p_.text);
        top += lh + 1 + Label(ch.detail, 12, 72, top + lh + 1, 448, p_.secondary);
      }
      return top - y;
    }
    if (const auto* b = std::get_if<Note>(&block)) {
      const RGB mark = b->tone == ToneSuccess ? p_.accent : b->tone == ToneError ? RGB{255, 59, 48} : p_.secondary;
      c_.Fill(kPaneX + 40, y, 18, 18, mark);
      // At least the height of the mark, so that a short note does not let the next block overlap
      // it.
      return std::max(Label(b->text, 12, 68, y + 1, 452, p_.text), 18);
    }
    if (const auto* b = std::get_if<Field>(&block)) {
      const int lh = Label(b->label, 12, 40, y, 480, p_.secondary);
      // Just the empty frame is drawn; the field's value shows in the embedded JSON, not in the
      // picture.
      c_.Frame(kPaneX + 40, y + lh + 6, 360, 26, p_.separator);
      return lh + 6 + 26;
    }
    if (const auto* b = std::get_if<Code>(&block)) {
      const int lh = Label(b->label, 12, 40, y + 5, 48, p_.secondary);
      // Reserves 12 pixels a byte where Label counts 10 at size 20, so with the extra 20 below the
      // code stays on one line.
      const int vw = static_cast<int>(b->value.size() * 12);
      const int vh = Label(b->value, 20, 92, y, vw + 20, p_.text);
      // The hint takes what is left up to x 520: a value of 4 bytes is 48 wide, so the hint starts
      // at 156 and has 364 pixels. A long value would make the width negative, hence the bound of
      // 1.
      Label(b->hint, 12, 92 + vw + 16, y + 5, std::max(1, 412 - vw), p_.secondary);
      return std::max(lh + 5, vh);
    }
    if (const auto* b = std::get_if<Waiting>(&block)) {
      c_.Frame(kPaneX + 40, y, 16, 16, p_.secondary);
      return std::max(Label(b->text, 12, 64, y, 456, p_.secondary), 16);
    }
    // The other kinds have returned by now. A kind added to Block without a branch above would
    // make std::get throw here.
    return Choices(std::get<macsetup::Choices>(block), y);
  }

  // Uses window coordinates, without kPaneX, because the sidebar lies left of the pane.
  void Side(const Screen& s, bool has_icon) {
    c_.Fill(0, 0, 220, kHeight, p_.sidebar);
    c_.Fill(220, 0, 1, kHeight, p_.separator);
    if (has_icon) c_.Fill(70, 52, 80, 80, p_.accent);
    c_.Fill(90, 146, 40, 8, p_.text);
    int y = 196;
    for (const StepMark& m : s.steps) {
      // Current and done steps share the accent mark; the darker or lighter title bar below shows
      // which one is current.
      c_.Fill(30, y + 1, 16, 16, m.mark == MarkUpcoming ? p_.separator : p_.accent);
      c_.Fill(56, y + 4, static_cast<int>(m.title.size() * 7), 8, m.mark == MarkCurrent ? p_.text : p_.secondary);
      y += 30;
    }
  }

  void Bar(const Screen& s) {
    c_.Fill(kPaneX, 476, 560, 1, p_.separator);
    // Buttons are laid out from the right edge inwards: a primary 92 wide starts at 448, and the
    // secondary then ends at 440.
    int right = 540;
    for (const auto* b : {&s.primary, &s.secondary}) {
      if (!*b) continue;
      const int w = std::max(92, static_cast<int>((*b)->label.size() * 7) + 24);
      macsetup::Button shown = **b;
      // Set on a copy, so the primary gets the accent colour and the secondary does not, whatever
      // their own flags say.
      shown.is_default = b == &s.primary;
      Button(shown, right - w, 492);
      right -= w + 8;
    }
    if (s.aside) Label(s.aside->label, 13, 40, 500, 200, p_.accent);
  }

 private:
  Canvas& c_;
  const Palette& p_;
};

}  // namespace

// Before the first drawing this gives a plain background with an empty "screen" text.
std::string Window::Snapshot() {
  const Palette& p = dark_ ? kDark : kLight;
  Canvas canvas(p.background);
  Painter paint(canvas, p);
  if (shown_) {
    const Screen& s = *shown_;
    paint.Side(s, !icon_.empty());
    // Each part starts where the one before ended: the title at 56, then 8 pixels, the lead if
    // there is one, 24 more, and the blocks with 18 after each. Blocks that run past the bottom
    // are clipped by Canvas, and the bar is painted last, over them.
    int y = 56 + paint.Label(s.title, 24, 40, 56, 480, p.text) + 8;
    if (!s.lead.empty()) y += paint.Label(s.lead, 13, 40, y, 480, p.secondary);
    y += 24;
    for (const Block& b : s.blocks) y += paint.Block(b, y) + 18;
    paint.Bar(s);
  }
  return canvas.PNG(shown_json_);
}

}  // namespace vorn::macwindow
