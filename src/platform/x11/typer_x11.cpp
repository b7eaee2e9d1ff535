#include "platform/x11/typer_x11.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <condition_variable>
#include <mutex>

#include "platform/x11/connection.h"

namespace palomir::input::x11_impl {

SpareKeyTyper::SpareKeyTyper(x11::Connection& connection, KeyboardMap map, std::chrono::milliseconds settle)
    : connection_(connection), map_(std::move(map)), settle_(settle) {
  const KeysDown held = KeysDown::read(connection);
  // From the top down: low codes are where real keys live.
  for (int code = map_.max(); code >= map_.min(); --code) {
    if (map_.empty(code) && !held(code)) spares_.push_back(static_cast<KeyNumber>(code));
  }
}

SpareKeyTyper::~SpareKeyTyper() { restore(); }

bool SpareKeyTyper::type(const std::vector<KeySymbol>& syms, std::stop_token stop) {
  std::size_t at = 0;
  while (at < syms.size()) {
    if (stop.stop_requested()) return true;
    // The longest run that needs at most kRemapsPerPause new codes, none of
    // them taken from a symbol the run itself types.
    std::map<KeySymbol, KeyNumber> batch;
    std::map<KeyNumber, bool> taken;
    std::size_t end = at;
    for (; end < syms.size(); ++end) {
      const KeySymbol sym = syms[end];
      if (map_.find(sym) || batch.contains(sym)) continue;
      if (auto it = carrying_.find(sym); it != carrying_.end()) {
        taken[it->second] = true;
        continue;
      }
      if (batch.size() == kRemapsPerPause) break;
      const std::optional<KeyNumber> code = spare_for(taken);
      if (!code) break;
      batch[sym] = *code;
      taken[*code] = true;
    }
    if (end == at) return false;
    remap(batch, stop);
    for (std::size_t i = at; i < end; ++i) {
      if (stop.stop_requested()) return true;
      if (auto found = map_.find(syms[i])) {
        press_release(found->code, found->shifted ? kFlagShift : 0);
      } else {
        const KeyNumber code = carrying_.at(syms[i]);
        last_used_[code] = ++presses_;
        press_release(code, 0);
      }
    }
    at = end;
  }
  return true;
}

std::optional<KeyNumber> SpareKeyTyper::spare_for(const std::map<KeyNumber, bool>& taken) const {
  // A code never used, else the one whose symbol was typed longest ago.
  std::optional<KeyNumber> best;
  uint64_t best_use = UINT64_MAX;
  for (KeyNumber code : spares_) {
    if (taken.contains(code)) continue;
    if (!current_.contains(code)) return code;
    auto it = last_used_.find(code);
    const uint64_t use = it == last_used_.end() ? 0 : it->second;
    if (use < best_use) {
      best = code;
      best_use = use;
    }
  }
  return best;
}

void SpareKeyTyper::remap(const std::map<KeySymbol, KeyNumber>& batch, std::stop_token stop) {
  if (batch.empty()) return;
  // Clients may still be reading keys pressed with the symbols now leaving.
  if (!current_.empty()) pause(stop);
  if (stop.stop_requested()) return;
  Display* display = connection_.display();
  for (const auto& [sym, code] : batch) {
    if (!originals_.contains(code)) originals_[code] = map_.row(code);
    if (auto old = current_.find(code); old != current_.end()) carrying_.erase(old->second);
    KeySym row[2] = {sym, sym};
    XChangeKeyboardMapping(display, code, 2, row, 1);
    current_[code] = sym;
    carrying_[sym] = code;
  }
  XSync(display, False);
}

void SpareKeyTyper::press_release(KeyNumber code, EventFlags flags) {
  {
    ModifierScope modifiers(connection_, map_, flags, 0);
    fake_key(connection_, code, true);
    fake_key(connection_, code, false);
  }
  XSync(connection_.display(), False);
}

void SpareKeyTyper::restore(std::stop_token interrupt) {
  if (originals_.empty()) return;
  Display* display = connection_.display();
  // Clients must still read the keys already pressed with the borrowed
  // symbols before any of them goes.
  pause(interrupt);
  std::size_t in_group = 0;
  while (!originals_.empty() && !interrupt.stop_requested()) {
    if (in_group == kRemapsPerPause) {
      pause(interrupt);
      in_group = 0;
      continue;
    }
    auto it = originals_.begin();
    const KeyNumber code = it->first;
    XChangeKeyboardMapping(display, code, static_cast<int>(it->second.size()), it->second.data(), 1);
    originals_.erase(it);
    if (auto now = current_.find(code); now != current_.end()) {
      carrying_.erase(now->second);
      current_.erase(now);
    }
    last_used_.erase(code);
    ++in_group;
  }
  XSync(display, False);
}

void SpareKeyTyper::pause(std::stop_token stop) {
  XSync(connection_.display(), False);
  std::mutex mutex;
  std::condition_variable_any stopped;
  std::unique_lock lock(mutex);
  stopped.wait_for(lock, stop, settle_, [] { return false; });
}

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

}  // namespace palomir::input::x11_impl
