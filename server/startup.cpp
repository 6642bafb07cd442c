#include "server/startup.h"

#include <malloc.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "common/build_info.h"
#include "common/hidden_arguments.h"
#include "common/paths.h"
#include "common/process.h"
#include "common/unicode.h"
#include "common/runtime_identity.h"
#include "server/app_state.h"
#include "server/data_dir_lock.h"
#include "server/http_server.h"
#include "server/office/office.h"
#include "server/server_state.h"
#include "server/server_config.h"
#include "server/settings.h"
#include "server/task_rules.h"
#include "server/workspace.h"

namespace server {

namespace {

int fail(const std::string& text) {
  std::cerr << text << '\n' << std::flush;
  return 1;
}

// Loads the workspace and puts it in the hub. The file is written back only when start-up changed
// something (a task put back) or it did not exist yet, so the file always exists once the server
// serves, and a full disk still lets a server start whose workspace needs no writing.
std::expected<void, std::string> prepare_store(AppState& state, const std::filesystem::path& workspace) {
  std::error_code ec;
  const bool existed = std::filesystem::exists(workspace, ec);
  auto loaded = load_workspace(workspace);
  if (!loaded) return std::unexpected(loaded.error());
  // A rewrite cut short by a kill may have left its files half-way; the backup is made whole.
  if (existed) repair_workspace_files(workspace);
  // Nobody holds a task across a restart: work left in progress goes back to open.
  bool changed = !existed;
  for (auto& [channel_id, tasks] : loaded->tasks) {
    for (auto& [task_id, task] : tasks) changed = requeue_after_restart(task) || changed;
  }
  state.use_workspace(workspace);
  {
    auto store = state.lock_store();
    *store = std::move(*loaded);
  }
  if (!changed) return {};
  auto store = state.lock_store();
  return state.persist(*store);
}

}  // namespace

int main(int argc, char** argv) {
  // A client that vanishes mid-write must not end the process.
  common::process::ignore_sigpipe();
  // Large blocks (workspace texts, big frames) go straight back to the system when freed, and
  // the blocking pool's threads share a few heaps instead of each keeping freed memory of its own.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_ARENA_MAX, 4);

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    args.emplace_back(argv[i]);
    if (!common::unicode::valid_utf8(args.back())) {
      std::cerr << "Failed reading the command line: an argument is not valid UTF-8\n";
      return 101;
    }
  }

  // The admission token must not stay readable by other local users (`ps`, /proc/PID/cmdline).
  for (const auto at : ServerConfig::token_positions(args)) common::hidden_arguments::overwrite(argv[at + 1]);

  if (args.size() == 1 && args[0] == "--runtime-info") {
    auto printed = common::runtime_identity::print_runtime_info("server");
    if (!printed) return fail(printed.error());
    return 0;
  }

  auto parsed = ServerConfig::parse(args);
  if (!parsed) return fail(parsed.error() + "\n" + std::string(kUsageLine));
  const ServerConfig& config = *parsed;
  const bool loopback = config.bind.is_loopback();

  // A numeric setting that is mistyped or out of range stops a server before it writes anything,
  // instead of being replaced by its default without a word. Restoring reads none of them.
  if (!config.restore_source) {
    if (auto refused = settings::first_refusal()) return fail(*refused);
  }

  if (!loopback && !config.token) {
    std::cerr << "Network server has no token. Set --token to control who can join.\n" << std::flush;
  }

  if (config.restore_source) {
    if (!config.data_dir) return fail("Offline restore requires an explicit fresh --data-dir target");
    auto restored = office::Office::restore_backup(*config.restore_source, *config.data_dir);
    if (!restored) return fail("Office restore refused: " + restored.error());
    std::cout << *restored << '\n' << std::flush;
    return 0;
  }
  const std::filesystem::path data_dir = config.data_dir ? *config.data_dir : common::paths::data_dir();

  // One server per data directory, and nothing is read or written before this server holds it
  // and its port: a second server on the same directory, or one that cannot bind, leaves the
  // workspace exactly as it was.
  auto lock = DataDirLock::acquire(data_dir);
  if (!lock) return fail(lock.error());

  AppState state;
  ServerState served{state, std::nullopt, config.token, loopback};
  // The listener is bound but accepts nobody until serving begins, after the store is ready.
  auto listener = HttpServer::bind(served, config.bind);
  if (!listener) return fail("Could not listen on " + config.bind.to_string() + ": " + listener.error());

  if (auto prepared = prepare_store(state, data_dir / "workspace.json"); !prepared) {
    return fail(prepared.error());
  }
  // Reading the workspace built a whole parsed tree of it; give that memory back.
  malloc_trim(0);

  // The office is opened whatever the listener, and attached only for a loopback one. A build
  // without the office runs the chat server alone.
  std::optional<office::Office> office;
  if (office::available()) {
    auto opened = office::Office::open(data_dir);
    if (!opened) return fail("Could not start persistent office: " + opened.error());
    office = std::move(*opened);
  }
  if (config.test_fixtures) {
    if (!loopback) return fail("Synthetic fixtures are loopback-only");
    if (!office) return fail(office::kUnavailableSentence);
    if (auto enabled = office->enable_fixture_mode(); !enabled) return fail(enabled.error());
  }
  if (loopback) {
    served.office = office;
  } else {
    std::cerr << "Office Runtime is disabled for a non-loopback listener. Remote execution/transport is "
                 "outside this local release.\n"
              << std::flush;
  }

  // The banner names the port that is really listening: with port 0 the system chose it.
  BindAddress listening = config.bind;
  listening.port = (*listener)->port();
  std::cout << common::build_info::product_name << " server: ws://" << listening.to_string() << "/ws\n"
            << "Data: " << data_dir.string() << '\n'
            << std::flush;

  // Office automation starts only when the office gate allows it, which this build never does.
  if (loopback && served.office && common::runtime_identity::require_office_dispatch()) served.office->start();

  unsigned cores = std::max(2u, std::thread::hardware_concurrency());
  std::string failure = (*listener)->serve(cores, HttpServer::pool_threads_for(std::max(4u, cores)));
  std::cerr << "serve chat server: " << failure << '\n' << std::flush;
  return 1;
}

}  // namespace server
