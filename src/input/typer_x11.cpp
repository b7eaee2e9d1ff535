#include "input/typer_x11.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

#include "x11/connection.h"

namespace palomir::input::x11_impl {
namespace {

// Xlib clients read keymap changes lazily and lose a change notice that
// arrives while they are fetching an earlier one, so changes and key presses
// must not interleave: the text goes out in batches, each remapping all the
// spare codes it needs at once before any of its keys is pressed, with a
// pause before the keymap changes again.
class SpareKeyTyper {
 public:
  SpareKeyTyper(x11::Connection& connection, KeyboardMap map, std::chrono::milliseconds settle, std::stop_token stop)
      : connection_(connection), map_(std::move(map)), settle_(settle), stop_(std::move(stop)) {
    const KeysDown held = KeysDown::read(connection);
    // From the top down: low codes are where real keys live.
    for (int code = map_.max(); code >= map_.min(); --code) {
      if (map_.empty(code) && !held(code)) spares_.push_back(static_cast<KeyNumber>(code));
    }
  }
  ~SpareKeyTyper() { restore(); }
  SpareKeyTyper(const SpareKeyTyper&) = delete;
  SpareKeyTyper& operator=(const SpareKeyTyper&) = delete;

  bool type(const std::vector<KeySymbol>& syms) {
    std::size_t at = 0;
    while (at < syms.size()) {
      // Plan the longest run whose new symbols fit on the spare codes.
      std::map<KeySymbol, KeyNumber> batch;
      std::vector<KeyNumber> free_codes = spares_;
      std::size_t end = at;
      for (; end < syms.size(); ++end) {
        const KeySymbol sym = syms[end];
        if (map_.find(sym) || batch.contains(sym)) continue;
        if (batch.size() == spares_.size()) break;
        batch[sym] = take_code(sym, free_codes);
      }
      if (end == at) return false;
      remap(batch);
      for (std::size_t i = at; i < end; ++i) {
        if (stop_.stop_requested()) return true;
        if (auto found = map_.find(syms[i])) {
          press_release(found->code, found->shifted ? kFlagShift : 0);
        } else {
          press_release(batch.at(syms[i]), 0);
        }
      }
      at = end;
    }
    return true;
  }

 private:
  // A free spare code for `sym`, preferring one that already carries it.
  KeyNumber take_code(KeySymbol sym, std::vector<KeyNumber>& free_codes) {
    auto pick = std::find_if(free_codes.begin(), free_codes.end(), [&](KeyNumber code) {
      auto it = current_.find(code);
      return it != current_.end() && it->second == sym;
    });
    if (pick == free_codes.end()) {
      pick = std::find_if(free_codes.begin(), free_codes.end(), [&](KeyNumber code) { return !current_.contains(code); });
    }
    if (pick == free_codes.end()) pick = free_codes.begin();
    const KeyNumber code = *pick;
    free_codes.erase(pick);
    return code;
  }

  void remap(const std::map<KeySymbol, KeyNumber>& batch) {
    bool changing = false;
    for (const auto& [sym, code] : batch) {
      auto it = current_.find(code);
      if (it == current_.end() || it->second != sym) changing = true;
    }
    if (!changing) return;
    // Clients may still be reading the previous batch's symbols.
    if (!current_.empty()) settle(stop_);
    if (stop_.stop_requested()) return;
    Display* display = connection_.display();
    for (const auto& [sym, code] : batch) {
      auto it = current_.find(code);
      if (it != current_.end() && it->second == sym) continue;
      if (!originals_.contains(code)) originals_[code] = map_.row(code);
      KeySym row[2] = {sym, sym};
      XChangeKeyboardMapping(display, code, 2, row, 1);
      current_[code] = sym;
    }
    XSync(display, False);
  }

  void press_release(KeyNumber code, EventFlags flags) {
    {
      ModifierScope modifiers(connection_, map_, flags, 0);
      fake_key(connection_, code, true);
      fake_key(connection_, code, false);
    }
    XSync(connection_.display(), False);
  }

  void restore() {
    if (originals_.empty()) return;
    // Even when stopped: the keys already pressed must still read their
    // symbols, so this pause is not cut short.
    settle(std::stop_token());
    Display* display = connection_.display();
    for (auto& [code, row] : originals_) {
      XChangeKeyboardMapping(display, code, static_cast<int>(row.size()), row.data(), 1);
    }
    XSync(display, False);
    originals_.clear();
    current_.clear();
  }

  // Waits `settle_`, or less once `stop` is requested.
  void settle(std::stop_token stop) {
    XSync(connection_.display(), False);
    std::mutex mutex;
    std::condition_variable_any stopped;
    std::unique_lock lock(mutex);
    stopped.wait_for(lock, stop, settle_, [] { return false; });
  }

  x11::Connection& connection_;
  KeyboardMap map_;  // as it was before any change of ours
  std::chrono::milliseconds settle_;
  std::stop_token stop_;
  std::vector<KeyNumber> spares_;
  std::map<KeyNumber, std::vector<KeySymbol>> originals_;
  std::map<KeyNumber, KeySymbol> current_;  // what our spare codes carry now
};

}  // namespace

KeySymbol keysym_for_scalar(char32_t scalar) {
  switch (scalar) {
    case U'\n':
    case U'\r':
      return XK_Return;
    case U'\t':
      return XK_Tab;
    case U'\b':
      return XK_BackSpace;
    case 0x1B:
      return XK_Escape;
    case 0x7F:
      return XK_Delete;
    default:
      break;
  }
  // Latin-1 keysyms are the code points themselves; everything else has a
  // Unicode keysym.
  if ((scalar >= 0x20 && scalar <= 0x7E) || (scalar >= 0xA0 && scalar <= 0xFF)) return scalar;
  return 0x01000000ul + scalar;
}

std::vector<KeySymbol> keysyms_for_text(std::u16string_view text) {
  std::vector<KeySymbol> out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    char32_t scalar = u;
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      scalar = 0x10000 + ((char32_t{u} - 0xD800) << 10) + (char32_t{text[i + 1]} - 0xDC00);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      scalar = U'\uFFFD';
    }
    out.push_back(keysym_for_scalar(scalar));
  }
  return out;
}

bool type_on_spare_keys(x11::Connection& connection, KeyboardMap map, const std::vector<KeySymbol>& syms,
                        std::chrono::milliseconds settle, std::stop_token stop) {
  SpareKeyTyper typer(connection, std::move(map), settle, std::move(stop));
  return typer.type(syms);
}

}  // namespace palomir::input::x11_impl
