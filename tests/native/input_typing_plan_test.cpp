// The typing planner against a small model of a keyboard: whatever the text
// and however few spare codes there are, the keys pressed type the text in
// order, only spare codes change, no step changes more than one code, and
// once the borrowed codes are given back the keymap is the original.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "input/text.h"
#include "input/typing_plan.h"

using namespace palomir;
using input::KeyNumber;
using input::KeySymbol;
using input::PlacedKey;
using input::TypingPlanner;

namespace {

using Row = std::array<KeySymbol, 2>;  // plain and shifted level

// A keyboard with letters, digits, space, Return and Tab on codes 10..48 and
// `spare_count` empty codes from 255 down; every other code is empty too but
// is not offered to the planner.
class ModelKeyboard {
 public:
  explicit ModelKeyboard(std::size_t spare_count) {
    int code = 10;
    for (char c = 'a'; c <= 'z'; ++c) rows_[code++] = {KeySymbol(c), KeySymbol(c - 'a' + 'A')};
    for (char c = '0'; c <= '9'; ++c) rows_[code++] = {KeySymbol(c), 0};
    rows_[code++] = {' ', 0};
    rows_[code++] = {0xFF0D, 0};  // Return
    rows_[code++] = {0xFF09, 0};  // Tab
    for (std::size_t i = 0; i < spare_count; ++i) spares_.push_back(static_cast<KeyNumber>(255 - i));
    original_ = rows_;
  }

  TypingPlanner planner() const {
    return TypingPlanner(
        [original = original_](KeySymbol sym) -> std::optional<PlacedKey> {
          for (int level : {0, 1}) {
            for (const auto& [code, row] : original) {
              if (row[level] == sym) return PlacedKey{static_cast<KeyNumber>(code), level == 1};
            }
          }
          return std::nullopt;
        },
        spares_);
  }

  // Carries out the planner's steps for one chunk as the X11 typer does;
  // appends what each press typed. False (with a message) on a broken rule.
  ::testing::AssertionResult type(TypingPlanner& planner, const std::vector<KeySymbol>& syms,
                                  std::vector<KeySymbol>& typed) {
    std::size_t at = 0;
    while (at < syms.size()) {
      const auto step = planner.plan(syms, at);
      if (!step) return ::testing::AssertionFailure() << "no step at " << at;
      if (step->presses.empty()) return ::testing::AssertionFailure() << "a step without presses";
      if (step->remaps.size() > input::kRemapsPerPause) return ::testing::AssertionFailure() << "too many remaps";
      if (at + step->presses.size() > syms.size()) return ::testing::AssertionFailure() << "presses past the end";
      for (const auto& [code, sym] : step->remaps) {
        if (std::find(spares_.begin(), spares_.end(), code) == spares_.end()) {
          return ::testing::AssertionFailure() << "remapped code " << int(code) << ", not a spare";
        }
        rows_[code] = {sym, sym};
        borrowed_.insert(code);
        planner.remapped(code, sym);
      }
      for (const PlacedKey& key : step->presses) {
        planner.pressed(key.code);
        auto it = rows_.find(key.code);
        typed.push_back(it == rows_.end() ? 0 : it->second[key.shifted ? 1 : 0]);
      }
      at += step->presses.size();
    }
    return ::testing::AssertionSuccess();
  }

  void give_back(TypingPlanner& planner) {
    for (KeyNumber code : borrowed_) {
      if (auto it = original_.find(code); it != original_.end()) {
        rows_[code] = it->second;
      } else {
        rows_.erase(code);
      }
      planner.given_back(code);
    }
    borrowed_.clear();
  }

  bool as_original() const { return rows_ == original_; }

 private:
  std::map<int, Row> rows_;
  std::map<int, Row> original_;
  std::vector<KeyNumber> spares_;
  std::set<KeyNumber> borrowed_;
};

std::string utf8(const std::u32string& text) {
  std::string out;
  for (char32_t c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// What the typed keys must give: one keysym per scalar value, in order.
std::vector<KeySymbol> expected_syms(const std::string& text) {
  std::vector<KeySymbol> out;
  for (char32_t c : input::utf8_scalars(text)) out.push_back(input::keysym_for_scalar(c));
  return out;
}

// Types `text` chunk by chunk, as the input system gets it.
::testing::AssertionResult type_text(ModelKeyboard& keyboard, TypingPlanner& planner, const std::string& text,
                                     std::vector<KeySymbol>& typed) {
  for (const std::u16string& chunk : input::text_chunks(text)) {
    auto r = keyboard.type(planner, input::keysyms_for_text(chunk), typed);
    if (!r) return r;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace

TEST(TypingPlanner, KoreanTextWithOneSyllableMoreThanTheSpareCodes) {
  // 19 distinct syllables fill 19 spare codes; the 20th is new, the last
  // repeats one. The new one must not take the code of a syllable that the
  // same step still types.
  ModelKeyboard keyboard(19);
  TypingPlanner planner = keyboard.planner();
  const std::string text = "가각갂갃간갅갆갇갈갉갊갋갌갍갎갏감갑값 갓가";
  std::vector<KeySymbol> typed;
  ASSERT_TRUE(type_text(keyboard, planner, text, typed));
  EXPECT_EQ(typed, expected_syms(text));
  keyboard.give_back(planner);
  EXPECT_TRUE(keyboard.as_original());
  EXPECT_TRUE(planner.carried().empty());
}

TEST(TypingPlanner, NoSpareCodeTypesWhatTheKeyboardHasAndStopsAtTheRest) {
  ModelKeyboard keyboard(0);
  TypingPlanner planner = keyboard.planner();
  std::vector<KeySymbol> typed;
  ASSERT_TRUE(type_text(keyboard, planner, "Hello 1\n", typed));
  EXPECT_EQ(typed, expected_syms("Hello 1\n"));
  const std::vector<KeySymbol> syms = input::keysyms_for_text(u"ab가");
  const auto first = planner.plan(syms, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->presses.size(), 2u);  // the step ends before the syllable
  EXPECT_FALSE(planner.plan(syms, 2));   // which has no key at all
}

TEST(TypingPlanner, RandomTextsAgainstTheModel) {
  std::mt19937 random(20261218);
  auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
  constexpr int kSessions = 1500;
  for (int session = 0; session < kSessions; ++session) {
    ModelKeyboard keyboard(static_cast<std::size_t>(pick(1, 20)));
    TypingPlanner planner = keyboard.planner();
    // A session types a few texts before the borrowed codes go back.
    const int texts = pick(1, 3);
    // A small alphabet of syllables makes repeats; a large one runs past
    // the pool.
    const int syllables = pick(1, 60);
    for (int t = 0; t < texts; ++t) {
      std::u32string text;
      const int length = pick(0, 90);
      for (int i = 0; i < length; ++i) {
        const int kind = pick(0, 99);
        if (kind < 25) {
          text += static_cast<char32_t>(pick(0, 1) ? pick('a', 'z') : pick('A', 'Z'));
        } else if (kind < 55) {
          text += static_cast<char32_t>(0xAC00 + pick(0, syllables - 1));
        } else if (kind < 65) {
          text += static_cast<char32_t>(0x1F600 + pick(0, 40));  // a surrogate pair in UTF-16
        } else if (kind < 73) {
          text += static_cast<char32_t>(0x0300 + pick(0, 20));  // combining marks
        } else if (kind < 85 && !text.empty()) {
          text += text[static_cast<std::size_t>(pick(0, static_cast<int>(text.size()) - 1))];
        } else if (kind < 90) {
          text += pick(0, 1) ? U'\n' : U'\t';
        } else if (kind < 95) {
          text += static_cast<char32_t>(0x4E00 + pick(0, 30));
        } else {
          text += static_cast<char32_t>(pick(0xA0, 0xFF));  // Latin-1, on no key of this model
        }
      }
      const std::string encoded = utf8(text);
      std::vector<KeySymbol> typed;
      ASSERT_TRUE(type_text(keyboard, planner, encoded, typed)) << "session " << session << " text " << t;
      ASSERT_EQ(typed, expected_syms(encoded)) << "session " << session << " text " << t;
    }
    keyboard.give_back(planner);
    ASSERT_TRUE(keyboard.as_original()) << "session " << session;
    ASSERT_TRUE(planner.carried().empty());
  }
}

TEST(TypingPlanner, KeysymsOfText) {
  EXPECT_EQ(input::keysyms_for_text(u"a\n\t가🙂"),
            (std::vector<KeySymbol>{'a', 0xFF0D, 0xFF09, 0x0100AC00, 0x0101F642}));
  // A lone surrogate types U+FFFD.
  EXPECT_EQ(input::keysyms_for_text(std::u16string(1, char16_t(0xD800))), (std::vector<KeySymbol>{0x0100FFFD}));
}
