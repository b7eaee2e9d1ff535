#include "update_api.h"

#include <array>
#include <charconv>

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

using VersionParts = std::array<unsigned long long, 3>;

// major.minor.patch at the start of `text` (after white space). Each number
// saturates rather than wraps, so absurdly long ones still order.
std::optional<VersionParts> version_head(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  text = first == std::string_view::npos ? std::string_view() : text.substr(first);
  VersionParts parts{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0) return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + digits, parts[i]);
    if (error == std::errc::result_out_of_range) parts[i] = ~0ULL;
    text.remove_prefix(digits);
  }
  return parts;
}

}  // namespace

int compare_versions(std::string_view a, std::string_view b) {
  const VersionParts left = version_head(a).value_or(VersionParts{});
  const VersionParts right = version_head(b).value_or(VersionParts{});
  if (left == right) return 0;
  return left > right ? 1 : -1;
}

std::optional<AgentPackage> agent_package(std::string_view file_name) {
  constexpr std::string_view kPrefix = "palomir-agent_";
  constexpr std::string_view kSuffix = ".deb";
  if (!file_name.starts_with(kPrefix) || !file_name.ends_with(kSuffix)) return std::nullopt;
  const std::string_view middle =
      file_name.substr(kPrefix.size(), file_name.size() - kPrefix.size() - kSuffix.size());
  const auto cut = middle.find('_');
  if (cut == std::string_view::npos || cut == 0 || cut + 1 == middle.size()) return std::nullopt;
  const std::string_view version = middle.substr(0, cut);
  const std::string_view arch = middle.substr(cut + 1);
  if (arch.find('_') != std::string_view::npos) return std::nullopt;
  // Only names the agent's version rule reads as a version, and that the
  // downloads path serves as they are.
  if (!version_head(version)) return std::nullopt;
  if (plain_file_name(file_name, 255) != file_name) return std::nullopt;
  return AgentPackage{std::string(file_name), std::string(version)};
}

std::optional<AgentPackage> newest_agent_package(const std::vector<std::string>& file_names) {
  std::optional<AgentPackage> newest;
  for (const auto& name : file_names) {
    auto package = agent_package(name);
    if (package && (!newest || compare_versions(package->version, newest->version) > 0)) newest = std::move(package);
  }
  return newest;
}

UpdateConfig offer_package(UpdateConfig config, const AgentPackage& package) {
  config.linux = {package.version, std::nullopt, "/downloads/" + package.file_name};
  return config;
}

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
      .linux = UpdateInfo{v, v, "/downloads/palomir-agent_" + v + "_amd64.deb"},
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
  UpdateConfig config{shared, shared, std::nullopt};
  // Linux is answered only where the file names it: top-level fields were
  // written for the other two, and a Linux customer must not be offered
  // their installers.
  if (root.contains("linux")) config.linux = shared;
  for (auto [name, info] : {std::pair<const char*, UpdateInfo*>{"macos", &config.macos},
                            {"windows", &config.windows},
                            {"linux", config.linux ? &*config.linux : nullptr}}) {
    if (info == nullptr) continue;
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
  if (platform == "linux") {
    if (!config.linux) return {404, Json{{"error", "Linux용 업데이트 정보가 없습니다."}}.dump()};
    return {200, config.linux->to_json().dump()};
  }
  return {400, Json{{"error", "platform은 macos, windows 또는 linux여야 합니다."}}.dump()};
}

}  // namespace palomir::devserver
