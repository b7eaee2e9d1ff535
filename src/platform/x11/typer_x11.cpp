#include "platform/x11/typer_x11.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <condition_variable>
#include <mutex>

#include "platform/x11/connection.h"

namespace palomir::input::x11_impl {

namespace {

std::vector<KeyNumber> spare_codes(x11::Connection& connection, const KeyboardMap& map) {
  const KeysDown held = KeysDown::read(connection);
  std::vector<KeyNumber> spares;
  // From the top down: low codes are where real keys live.
  for (int code = map.max(); code >= map.min(); --code) {
    if (map.empty(code) && !held(code)) spares.push_back(static_cast<KeyNumber>(code));
  }
  return spares;
}

}  // namespace

SpareKeyTyper::SpareKeyTyper(x11::Connection& connection, PressedKeys& keys, KeyboardMap map,
                             std::chrono::milliseconds settle)
    : connection_(connection),
      keys_(keys),
      map_(std::move(map)),
      settle_(settle),
      planner_(
          [this](KeySymbol sym) -> std::optional<PlacedKey> {
            if (auto found = map_.find(sym)) return PlacedKey{found->code, found->shifted};
            return std::nullopt;
          },
          spare_codes(connection, map_)) {}

SpareKeyTyper::~SpareKeyTyper() { restore(); }

bool SpareKeyTyper::type(const std::vector<KeySymbol>& syms, std::stop_token stop) {
  std::size_t at = 0;
  while (at < syms.size()) {
    if (stop.stop_requested()) return true;
    const std::optional<TypingPlanner::Step> step = planner_.plan(syms, at);
    if (!step) return false;
    if (!remap(step->remaps, stop)) return true;
    for (const PlacedKey& key : step->presses) {
      if (stop.stop_requested()) return true;
      planner_.pressed(key.code);
      press_release(key);
    }
    at += step->presses.size();
  }
  return true;
}

bool SpareKeyTyper::remap(const std::vector<std::pair<KeyNumber, KeySymbol>>& remaps, std::stop_token stop) {
  if (remaps.empty()) return true;
  // Clients may still be reading keys pressed with the symbols now leaving.
  if (!planner_.carried().empty()) pause(stop);
  if (stop.stop_requested()) return false;
  Display* display = connection_.display();
  for (const auto& [code, sym] : remaps) {
    if (!originals_.contains(code)) originals_[code] = map_.row(code);
    KeySym row[2] = {sym, sym};
    XChangeKeyboardMapping(display, code, 2, row, 1);
    planner_.remapped(code, sym);
  }
  XSync(display, False);
  return true;
}

void SpareKeyTyper::press_release(PlacedKey key) {
  {
    ModifierScope modifiers(connection_, keys_, map_, key.shifted ? kFlagShift : 0, 0);
    keys_.post(connection_, key.code, true);
    keys_.post(connection_, key.code, false);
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
    planner_.given_back(code);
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

}  // namespace palomir::input::x11_impl
