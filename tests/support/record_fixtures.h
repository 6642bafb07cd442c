// Reading record fixtures from a folder of tests/fixtures: NAME.json is the payload, NAME.out the
// expected canonical text, NAME.error and NAME.tree.error the expected refusals.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "common/json.h"

namespace tests::support {

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string chomp(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

/// The fixture names of one kind in `folder` ("meeting" for meeting-*.json, not meeting_draft-*),
/// sorted, without their ".json".
inline std::vector<std::string> fixtures_of(const std::filesystem::path& folder, const std::string& kind) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string file = entry.path().filename().string();
    if (file.ends_with(".json") && file.starts_with(kind + "-")) names.push_back(file.substr(0, file.size() - 5));
  }
  std::sort(names.begin(), names.end());
  return names;
}

/// The error of reading the fixture from a parsed tree: its own tree error, the parse error when
/// the text does not parse (too deep), else the text's error without its position.
inline std::string tree_error(const std::filesystem::path& folder, const std::string& name,
                              const std::string& text_error, const std::string& payload) {
  if (std::filesystem::exists(folder / (name + ".tree.error"))) return chomp(slurp(folder / (name + ".tree.error")));
  if (!common::json::parse(payload)) return text_error;
  return std::regex_replace(text_error, std::regex(" at line [0-9]+ column [0-9]+$"), "");
}

}  // namespace tests::support
