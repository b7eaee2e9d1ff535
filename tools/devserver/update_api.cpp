#include "update_api.h"

#include "http.h"

namespace palomir::devserver {

namespace {

Result<void> apply(const Json& object, UpdateInfo& info, std::string_view where) {
  const std::string at = where.empty() ? std::string() : " in \"" + std::string(where) + "\"";
  if (auto it = object.find("latest"); it != object.end()) {
    if (!it->is_string()) return fail("\"latest\" must be a string" + at);
    info.latest = it->get<std::string>();
  }
  if (auto it = object.find("minSupported"); it != object.end()) {
    if (it->is_null()) {
      info.min_supported.reset();
    } else if (it->is_string()) {
      info.min_supported = it->get<std::string>();
    } else {
      return fail("\"minSupported\" must be a string" + at);
    }
  }
  if (auto it = object.find("setup"); it != object.end()) {
    if (it->is_null()) {
      info.setup_url.reset();
    } else {
      auto url = it->is_object() ? it->find("url") : it->end();
      if (!it->is_object() || url == it->end() || !url->is_string()) {
        return fail("\"setup\" must be an object with a string \"url\"" + at);
      }
      const std::string path = url->get<std::string>();
      // The agent appends it to its base URL, so it must be a path.
      if (path.empty() || path.front() != '/' || path.starts_with("//")) {
        return fail("\"setup.url\" must be a path starting with \"/\"" + at);
      }
      info.setup_url = path;
    }
  }
  return {};
}

}  // namespace

Json UpdateInfo::to_json() const {
  Json out;
  out["latest"] = latest;
  if (min_supported) out["minSupported"] = *min_supported;
  if (setup_url) out["setup"] = Json{{"url", *setup_url}};
  return out;
}

UpdateConfig default_update_config(std::string_view version) {
  const std::string v(version);
  return {
      .macos = {v, v, "/downloads/PalomirAgent-" + v + ".dmg"},
      .windows = {v, v, "/downloads/PalomirAgent-" + v + "-setup.exe"},
  };
}

Result<UpdateConfig> parse_update_config(std::string_view text) {
  Json root;
  try {
    root = Json::parse(text);
  } catch (const Json::exception& e) {
    return fail(std::string("not JSON: ") + e.what());
  }
  if (!root.is_object()) return fail("the update file must hold a JSON object");
  UpdateInfo shared;
  bool has_latest = root.contains("latest");
  if (auto ok = apply(root, shared, ""); !ok) return fail(ok.error());
  UpdateConfig config{shared, shared};
  for (auto [name, info] : {std::pair<const char*, UpdateInfo*>{"macos", &config.macos},
                            {"windows", &config.windows}}) {
    auto it = root.find(name);
    if (it == root.end()) {
      if (!has_latest) return fail(std::string("no \"latest\" for ") + name);
      continue;
    }
    if (!it->is_object()) return fail(std::string("\"") + name + "\" must be an object");
    if (auto ok = apply(*it, *info, name); !ok) return fail(ok.error());
    if (!has_latest && !it->contains("latest")) return fail(std::string("no \"latest\" for ") + name);
  }
  return config;
}

HttpAnswer answer_latest(const UpdateConfig& config, std::string_view query) {
  const auto platform = query_value(query, "platform");
  if (platform == "macos") return {200, config.macos.to_json().dump()};
  if (platform == "windows") return {200, config.windows.to_json().dump()};
  return {400, Json{{"error", "platform은 macos 또는 windows여야 합니다."}}.dump()};
}

}  // namespace palomir::devserver
