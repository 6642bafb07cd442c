#include "common/paths.h"

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

const char* const variables[] = {"TARNWELL_DATA_DIR", "LOCALAPPDATA", "XDG_DATA_HOME", "HOME",
                                 "TMPDIR"};

// Sets exactly the given variables among those the data directory reads, and puts the
// environment back afterwards.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const std::map<std::string, std::string>& values) {
    for (const char* name : variables) {
      if (const char* old = std::getenv(name)) saved_[name] = old;
      else saved_[name] = std::nullopt;
      ::unsetenv(name);
    }
    for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(DataDir, PicksTheFirstPresentVariable) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string expected;
  } cases[] = {
      {{{"TARNWELL_DATA_DIR", "/x"}, {"HOME", "/home/u"}}, "/x"},
      {{{"TARNWELL_DATA_DIR", ""}, {"HOME", "/home/u"}}, ""},
      {{{"LOCALAPPDATA", "/l"}, {"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/u"}}, "/l/Tarnwell"},
      {{{"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/u"}}, "/xdg/Tarnwell"},
      {{{"XDG_DATA_HOME", "/xdg/"}}, "/xdg/Tarnwell"},
      // Present but empty still wins over the later variables.
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "Tarnwell"},
      {{{"HOME", "/home/u"}}, "/home/u/Library/Application Support/Tarnwell"},
      {{{"TMPDIR", "/var/tmp"}}, "/var/tmp/tarnwell/Tarnwell"},
      {{}, "/tmp/tarnwell/Tarnwell"},
  };
  for (const auto& c : cases) {
    ScopedEnvironment env(c.env);
    EXPECT_EQ(common::paths::data_dir().string(), c.expected) << c.expected;
  }
}

}  // namespace
