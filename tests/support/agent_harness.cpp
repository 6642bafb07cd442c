// Reaches agent backend code that the closed launch gate keeps from the shipped programs.
//
//   agent_harness image PATH
//     Prepares the private provider image of PATH and prints its path, or the refusal sentence
//     (exit status 1).
//   agent_harness supervise-without LAYER --mac-owned-provider-supervisor
//     Acts as the provider supervisor on descriptor 3 with one containment layer
//     ("user_namespace", "landlock" or "seccomp") taken away, as on a kernel without it.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/backend/macos_image.h"
#include "common/owned_process_macos.h"

namespace {

int usage() {
  std::fputs("usage: agent_harness image PATH | supervise-without LAYER --mac-owned-provider-supervisor\n", stderr);
  return 2;
}

int image(const std::string& path) {
  auto source = client::backend::PinnedProvider::open(path);
  if (!source) {
    std::printf("%s\n", source.error().c_str());
    return 1;
  }
  auto prepared = client::backend::macos_image::prepare(std::move(*source));
  std::printf("%s\n", prepared ? prepared->path.c_str() : prepared.error().c_str());
  return prepared ? 0 : 1;
}

int supervise_without(std::string_view layer) {
  common::containment::Layers layers;
  if (layer == "user_namespace") {
    layers.user_namespace = false;
  } else if (layer == "landlock") {
    layers.landlock = false;
  } else if (layer == "seccomp") {
    layers.seccomp = false;
  } else {
    return usage();
  }
  return common::owned_process_macos::supervise(layers) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "image" && argc == 3) return image(argv[2]);
  if (command == "supervise-without" && argc == 4 && common::owned_process_macos::supervisor_flag == argv[3]) {
    const int status = supervise_without(argv[2]);
    std::_Exit(status);
  }
  return usage();
}
