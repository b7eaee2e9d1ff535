#pragma once
// Scriptable windows for tests: every operation is logged in call order
// ("overlay size 1920x1080", "emit pen {...}") and applied to a plain state
// record; any one operation of any window can be made to fail.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "commands/window_host.h"

namespace palomir::commands {

class FakeWindowHost : public WindowHost {
 public:
  struct State {
    int32_t left = 0, top = 0;
    uint32_t width = 0, height = 0;
    bool visible = false;
    bool on_top = false;
    bool click_through = false;
    bool minimized = false;
    bool focused = false;
    std::string title;
    Attention attention = Attention::Off;
    // The pixels that are seen, or nullopt: the whole window.
    std::optional<std::set<std::pair<int32_t, int32_t>>> shape;
  };

  class FakeWindow : public Window {
   public:
    FakeWindow(FakeWindowHost& host, std::string label) : host_(host), label_(std::move(label)) {}
    State state;

    Result<void> set_size(uint32_t w, uint32_t h) override {
      return step("size " + std::to_string(w) + "x" + std::to_string(h), [&] {
        state.width = w;
        state.height = h;
      });
    }
    Result<void> set_position(int32_t l, int32_t t) override {
      return step("position " + std::to_string(l) + "," + std::to_string(t), [&] {
        state.left = l;
        state.top = t;
      });
    }
    Result<void> set_always_on_top(bool on) override {
      return step(std::string("on_top ") + (on ? "true" : "false"), [&] { state.on_top = on; });
    }
    Result<void> show() override { return step("show", [&] { state.visible = true; }); }
    Result<void> hide() override { return step("hide", [&] { state.visible = false; }); }
    Result<void> set_title(std::string_view t) override {
      return step("title " + std::string(t), [&] { state.title = std::string(t); });
    }
    Result<void> request_attention(Attention level) override {
      const char* name = level == Attention::Critical        ? "critical"
                         : level == Attention::Informational ? "informational"
                                                             : "off";
      return step(std::string("attention ") + name, [&] { state.attention = level; });
    }
    Result<void> unminimize() override { return step("unminimize", [&] { state.minimized = false; }); }
    Result<void> focus() override { return step("focus", [&] { state.focused = true; }); }
    Result<void> set_click_through(bool on) override {
      return step(std::string("click_through ") + (on ? "true" : "false"), [&] { state.click_through = on; });
    }
    // Logged as "shape whole" or "shape <n> rects"; "shape_change +<n> -<m>".
    Result<void> set_shape(const std::optional<std::vector<ShapeRect>>& visible) override {
      return step(visible ? "shape " + std::to_string(visible->size()) + " rects" : std::string("shape whole"), [&] {
        if (!visible) {
          state.shape.reset();
          return;
        }
        state.shape.emplace();
        paint(*visible, true);
      });
    }
    Result<void> change_shape(std::span<const ShapeRect> added, std::span<const ShapeRect> removed) override {
      return step("shape_change +" + std::to_string(added.size()) + " -" + std::to_string(removed.size()), [&] {
        if (!state.shape) state.shape.emplace();
        paint(added, true);
        paint(removed, false);
      });
    }

   private:
    void paint(std::span<const ShapeRect> rects, bool on) {
      for (const ShapeRect& r : rects) {
        for (uint32_t dy = 0; dy < r.height; ++dy) {
          for (uint32_t dx = 0; dx < r.width; ++dx) {
            const std::pair<int32_t, int32_t> p{r.x + int32_t(dx), r.y + int32_t(dy)};
            if (on) {
              state.shape->insert(p);
            } else {
              state.shape->erase(p);
            }
          }
        }
      }
    }
    template <class F>
    Result<void> step(std::string op, F apply) {
      const std::string name = op.substr(0, op.find(' '));
      host_.log.push_back(label_ + " " + op);
      if (auto it = host_.failures.find(label_ + " " + name); it != host_.failures.end()) {
        return fail(it->second);
      }
      apply();
      return {};
    }
    FakeWindowHost& host_;
    std::string label_;
  };

  // Every operation, in call order.
  std::vector<std::string> log;
  // "<label> <op>" -> cause, e.g. {"overlay position", "가짜 실패"}; op is the
  // first word of the log line. "emit <event>" makes emitting fail.
  std::map<std::string, std::string> failures;
  std::vector<std::pair<std::string, Json>> emitted;

  FakeWindow& add(std::string label) {
    auto& slot = windows_[label];
    slot = std::make_unique<FakeWindow>(*this, label);
    return *slot;
  }
  void remove(const std::string& label) { windows_.erase(label); }
  FakeWindow* find(std::string_view label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
  }

  // Tasks posted from any thread wait here until the test runs them, as
  // the shell's event loop would; answers how many ran.
  size_t run_posted() {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard lock(posted_mutex_);
      tasks.swap(posted_);
    }
    for (auto& task : tasks) task();
    return tasks.size();
  }
  size_t posted() const {
    std::lock_guard lock(posted_mutex_);
    return posted_.size();
  }

  Window* window(std::string_view label) override { return find(label); }
  void post(std::function<void()> task) override {
    std::lock_guard lock(posted_mutex_);
    posted_.push_back(std::move(task));
  }
  Result<void> emit(std::string_view event, const Json& payload) override {
    log.push_back("emit " + std::string(event) + " " + payload.dump());
    if (auto it = failures.find("emit " + std::string(event)); it != failures.end()) return fail(it->second);
    emitted.emplace_back(std::string(event), payload);
    return {};
  }

 private:
  std::map<std::string, std::unique_ptr<FakeWindow>, std::less<>> windows_;
  mutable std::mutex posted_mutex_;
  std::vector<std::function<void()>> posted_;
};

}  // namespace palomir::commands
