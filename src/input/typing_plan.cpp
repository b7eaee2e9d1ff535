#include "input/typing_plan.h"

#include <algorithm>
#include <limits>

namespace palomir::input {
namespace {

// Keysyms of the keys that have no character of their own.
constexpr KeySymbol kReturn = 0xFF0D;
constexpr KeySymbol kTab = 0xFF09;
constexpr KeySymbol kBackSpace = 0xFF08;
constexpr KeySymbol kEscape = 0xFF1B;
constexpr KeySymbol kDelete = 0xFFFF;

bool contains(const std::vector<KeyNumber>& codes, KeyNumber code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

}  // namespace

KeySymbol keysym_for_scalar(char32_t scalar) {
  switch (scalar) {
    case U'\n':
    case U'\r':
      return kReturn;
    case U'\t':
      return kTab;
    case U'\b':
      return kBackSpace;
    case 0x1B:
      return kEscape;
    case 0x7F:
      return kDelete;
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

TypingPlanner::TypingPlanner(Keyboard keyboard, std::vector<KeyNumber> spares)
    : keyboard_(std::move(keyboard)), spares_(std::move(spares)) {}

std::optional<TypingPlanner::Step> TypingPlanner::plan(const std::vector<KeySymbol>& syms, std::size_t at) const {
  Step step;
  // Codes whose symbols this step presses: not to be remapped under it.
  std::vector<KeyNumber> taken;
  // Codes whose symbols come later in the text: remapped only when nothing
  // else is free, so that they need not come back.
  std::vector<KeyNumber> wanted;
  for (std::size_t i = at; i < syms.size(); ++i) {
    if (auto it = carrying_.find(syms[i]); it != carrying_.end() && !contains(wanted, it->second)) {
      wanted.push_back(it->second);
    }
  }
  for (std::size_t i = at; i < syms.size(); ++i) {
    const KeySymbol sym = syms[i];
    if (std::optional<PlacedKey> key = keyboard_(sym)) {
      step.presses.push_back(*key);
      continue;
    }
    auto in_step = std::find_if(step.remaps.begin(), step.remaps.end(), [&](const auto& r) { return r.second == sym; });
    if (in_step != step.remaps.end()) {
      step.presses.push_back({in_step->first, false});
      continue;
    }
    if (auto it = carrying_.find(sym); it != carrying_.end()) {
      // A code this step has already given another symbol no longer carries
      // this one: the step ends before it, and a later one maps it anew.
      const bool remapped_here = std::any_of(step.remaps.begin(), step.remaps.end(),
                                             [&](const auto& r) { return r.first == it->second; });
      if (remapped_here) break;
      taken.push_back(it->second);
      step.presses.push_back({it->second, false});
      continue;
    }
    if (step.remaps.size() == kRemapsPerPause) break;
    std::vector<KeyNumber> avoid = taken;
    avoid.insert(avoid.end(), wanted.begin(), wanted.end());
    std::optional<KeyNumber> code = spare_for(avoid);
    if (!code) code = spare_for(taken);
    if (!code) break;
    step.remaps.emplace_back(*code, sym);
    taken.push_back(*code);
    step.presses.push_back({*code, false});
  }
  if (step.presses.empty()) return std::nullopt;
  return step;
}

std::optional<KeyNumber> TypingPlanner::spare_for(const std::vector<KeyNumber>& taken) const {
  // A code never used, else the one whose symbol was typed longest ago.
  std::optional<KeyNumber> best;
  uint64_t best_use = std::numeric_limits<uint64_t>::max();
  for (KeyNumber code : spares_) {
    if (contains(taken, code)) continue;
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

void TypingPlanner::remapped(KeyNumber code, KeySymbol sym) {
  if (auto old = current_.find(code); old != current_.end()) carrying_.erase(old->second);
  // A symbol lives on one code at a time.
  if (auto other = carrying_.find(sym); other != carrying_.end()) current_.erase(other->second);
  current_[code] = sym;
  carrying_[sym] = code;
}

void TypingPlanner::pressed(KeyNumber code) {
  if (current_.contains(code)) last_used_[code] = ++presses_;
}

void TypingPlanner::given_back(KeyNumber code) {
  if (auto now = current_.find(code); now != current_.end()) {
    carrying_.erase(now->second);
    current_.erase(now);
  }
  last_used_.erase(code);
}

}  // namespace palomir::input
