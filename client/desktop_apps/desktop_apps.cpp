#include "client/desktop_apps/desktop_apps.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "client/config.h"
#include "common/digest.h"
#include "common/unicode.h"

namespace client::desktop_apps {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t id_name_length = 40;

std::string display_name(const std::string& path) {
  const auto slash = path.find_last_of("/\\");
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  if (last.size() > 4 && common::unicode::ascii_lower(std::string_view(last).substr(last.size() - 4)) == ".exe") {
    last.resize(last.size() - 4);
  }
  return last;
}

std::string comparison_key(const std::string& path) {
  std::string key = path;
  std::replace(key.begin(), key.end(), '\\', '/');
  return common::unicode::to_lower(key);
}

std::string id_for(const std::string& name, const std::string& path) {
  std::string id;
  for (char c : common::unicode::ascii_lower(name)) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (keep) {
      id += c;
    } else if (!id.empty() && id.back() != '-') {
      id += '-';
    }
    if (id.size() >= id_name_length) break;
  }
  while (!id.empty() && id.back() == '-') id.pop_back();
  if (id.empty()) id = "app";
  return id + "-" + common::digest::sha256_hex(comparison_key(path)).substr(0, 8);
}

}  // namespace

std::expected<void, std::string> ApprovedApp::validate() const {
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::unexpected(ec.message());
  if (canonical == fs::path(path) && fs::is_directory(path, ec)) return {};
  return std::unexpected("Approved application changed or is no longer available; review the profile before launching.");
}

std::vector<ApprovedApp> approved_apps(const common::permissions::Permissions& permissions) {
  std::vector<ApprovedApp> apps;
  for (const std::string& path : permissions.desktop_apps) {
    std::string name = display_name(path);
    std::string id = id_for(name, path);
    apps.push_back({std::move(id), std::move(name), path});
  }
  return apps;
}

std::vector<std::string> allowed_tools(const common::permissions::Permissions& permissions) {
  std::vector<std::string> tools{"desktop_list_apps"};
  if (permissions.desktop_app_launch) tools.push_back("desktop_launch_app");
  if (permissions.desktop_app_inspect) tools.push_back("desktop_snapshot_app");
  return tools;
}

std::optional<std::string> start_refusal(const Config& config) {
  const auto& p = config.permissions;
  if (!p.desktop_app_launch && !p.desktop_app_inspect && !p.desktop_app_control) return std::nullopt;
  if (config.unattended || config.is_library_draft()) {
    return "Desktop application access is available only in manually launched chat agents, not Office or drafting "
           "roles.";
  }
  return "Desktop application launch is currently available on Windows only.";
}

}  // namespace client::desktop_apps
