// Test-only harness over the plugin library, for the end-to-end tests that compare it with
// outside implementations (Python's jsonschema and ipaddress, Node's URL). Never installed.
//
//   plugin_probe schema SCHEMA DATA...   each DATA: valid or invalid; refused when the schema is
//   plugin_probe validate-data SCHEMA DATA   ok, or the category (invalid_input for the data)
//   plugin_probe digest                  the digest of the JSON value on standard input
//   plugin_probe read manifest|action    the record read from standard input, written canonically;
//                                        or "invalid" and the reader's error text
//   plugin_probe manifest validate FILE  ok, or the category of the file's JSON value
//   plugin_probe manifest hash FILE      the hash of the manifest record read from FILE
//   plugin_probe manifest export FILE    the exported value of that record, written canonically
//   plugin_probe manifest schema         the embedded manifest schema text
//   plugin_probe manifest schema-check FILE...   valid or invalid by the embedded schema alone
//   plugin_probe manifest threads N FILE     N threads validate FILE at once from a cold start:
//                                        "compilations=C" and each thread's verdict
//   plugin_probe flags                   framework=F private=P rest=R remote_mcp=0
//   plugin_probe category NAME           the display text of the category with JSON name NAME
//   plugin_probe origin TEXT             ok
//   plugin_probe endpoint TEXT           ok
//   plugin_probe template PATH           ok
//   plugin_probe rest-url MANIFEST_FILE ACTION_ID INPUT_JSON   the URL (the manifest is read as
//                                        a record; an unreadable one prints "invalid" and the text)
//   plugin_probe public-ip ADDRESS...    one line each: public or not public
//   plugin_probe registry read           reads the local registry (under TARNWELL_DATA_DIR):
//                                        "ok definitions=D installations=I connections=C grants=G audit=A"
//   plugin_probe registry hold SECONDS   takes the registry lock, prints "held", sleeps, exits
//   plugin_probe secrets VALUE           the credential secrets of an "authorization" header
//                                        holding VALUE, one a line
//   plugin_probe review MANIFEST_FILE TOOLS   ok, or the category of the "tools/list" result TOOLS
//
// SCHEMA, DATA and INPUT_JSON are JSON texts. A refusal of the plugin library prints the
// category's JSON name and exits 1; a bad invocation prints a sentence on standard error and
// exits 2.

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/json_schema.h"
#include "plugins/contracts.h"
#include "plugins/manifest.h"
#include "plugins/metadata.h"
#include "plugins/host.h"
#include "plugins/network.h"
#include "plugins/registry.h"

namespace json = common::json;
namespace plugins = quillmarsh_plugins;

namespace {

int usage(const std::string& why) {
  std::cerr << "plugin_probe: " << why << "\n";
  return 2;
}

std::optional<json::Value> json_argument(const char* text) {
  auto v = json::parse(text);
  if (!v) {
    std::cerr << "plugin_probe: not JSON: " << v.error().to_string() << "\n";
    return std::nullopt;
  }
  return std::move(*v);
}

int refusal(plugins::Error e) {
  std::cout << plugins::json_name(e) << "\n";
  return 1;
}

template <class T>
int ok_or_refusal(const std::expected<T, plugins::Error>& r) {
  if (!r) return refusal(r.error());
  std::cout << "ok\n";
  return 0;
}

int schema_command(int argc, char** argv) {
  if (argc < 4) return usage("schema SCHEMA DATA...");
  auto s = json_argument(argv[2]);
  if (!s) return 2;
  auto compiled = common::json_schema::compile(*s);
  if (!compiled) {
    std::cerr << compiled.error() << "\n";
    std::cout << "refused\n";
    return 0;
  }
  for (int i = 3; i < argc; ++i) {
    auto data = json_argument(argv[i]);
    if (!data) return 2;
    std::cout << (compiled->valid(*data) ? "valid" : "invalid") << "\n";
  }
  return 0;
}

std::optional<std::string> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "plugin_probe: cannot read " << path << "\n";
    return std::nullopt;
  }
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::optional<json::Value> json_file(const char* path) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  auto v = json::parse(*text);
  if (!v) {
    std::cerr << "plugin_probe: " << path << " is not JSON: " << v.error().to_string() << "\n";
    return std::nullopt;
  }
  return std::move(*v);
}

std::string standard_input() { return std::string((std::istreambuf_iterator<char>(std::cin)), {}); }

// A manifest record read from a file's text; prints the reader's refusal.
std::optional<plugins::PluginManifest> manifest_file(const char* path) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  auto m = plugins::contracts::read_text<plugins::PluginManifest>(*text);
  if (!m) {
    std::cout << "invalid\n" << m.error().to_string() << "\n";
    return std::nullopt;
  }
  return std::move(*m);
}

template <class R>
int read_record(const std::string& text) {
  auto r = plugins::contracts::read_text<R>(text);
  if (!r) {
    std::cout << "invalid\n" << r.error().to_string() << "\n";
    return 1;
  }
  auto v = plugins::contracts::to_value(*r);
  if (!v) return usage("the record cannot be written");
  std::cout << json::write_canonical(*v) << "\n";
  return 0;
}

int rest_url_command(const char* manifest_path, const std::string& action_id, const char* input_text) {
  auto manifest = manifest_file(manifest_path);
  if (!manifest) return 1;
  auto input = json_argument(input_text);
  if (!input) return 2;
  for (const plugins::PluginAction& action : manifest->actions) {
    if (action.id != action_id) continue;
    auto u = plugins::network::rest_url(*manifest, action, *input);
    if (!u) return refusal(u.error());
    std::cout << u->href() << "\n";
    return 0;
  }
  return refusal(plugins::Error::NotFound);
}

int validate_data_command(const char* schema_text, const char* data_text) {
  auto schema = json_argument(schema_text);
  auto data = json_argument(data_text);
  if (!schema || !data) return 2;
  return ok_or_refusal(plugins::manifest::validate_data(*schema, *data, plugins::Error::InvalidInput));
}

int threads_command(const char* count_text, const char* path) {
  const int count = std::atoi(count_text);
  if (count < 1 || count > 64) return usage("threads: N from 1 to 64");
  auto value = json_file(path);
  if (!value) return 2;
  std::vector<std::string> verdicts(count);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < count; ++i)
      threads.emplace_back([&, i] {
        auto r = plugins::manifest::validate_value(*value);
        verdicts[i] = r ? "ok" : std::string(plugins::json_name(r.error()));
      });
  }
  std::cout << "compilations=" << plugins::manifest_validator::SCHEMA.compilations() << "\n";
  for (const std::string& v : verdicts) std::cout << v << "\n";
  return 0;
}

int manifest_command(int argc, char** argv) {
  const std::string what = argc > 2 ? argv[2] : "";
  if (what == "schema" && argc == 3) {
    std::cout << plugins::manifest_validator::text();
    return 0;
  }
  if (what == "threads" && argc == 5) return threads_command(argv[3], argv[4]);
  if (what == "schema-check" && argc >= 4) {
    const common::json_schema::Schema* schema = plugins::manifest_validator::SCHEMA.get();
    if (schema == nullptr) return usage("the embedded schema does not compile");
    for (int i = 3; i < argc; ++i) {
      auto value = json_file(argv[i]);
      if (!value) return 2;
      std::cout << (schema->valid(*value) ? "valid" : "invalid") << "\n";
    }
    return 0;
  }
  if (argc != 4) return usage("manifest validate|hash|export|schema-check FILE, or manifest schema");
  if (what == "validate") {
    auto value = json_file(argv[3]);
    if (!value) return 2;
    return ok_or_refusal(plugins::manifest::validate_value(*value));
  }
  if (what == "hash" || what == "export") {
    auto manifest = manifest_file(argv[3]);
    if (!manifest) return 1;
    if (what == "hash") {
      auto h = plugins::manifest::manifest_hash(*manifest);
      if (!h) return refusal(h.error());
      std::cout << *h << "\n";
      return 0;
    }
    auto v = plugins::manifest::export_(*manifest);
    if (!v) return refusal(v.error());
    std::cout << json::write_canonical(*v) << "\n";
    return 0;
  }
  return usage("unknown manifest command: " + what);
}

int public_ip_command(int argc, char** argv) {
  for (int i = 2; i < argc; ++i) {
    unsigned char bytes[16];
    std::size_t size = 0;
    if (inet_pton(AF_INET, argv[i], bytes) == 1) size = 4;
    else if (inet_pton(AF_INET6, argv[i], bytes) == 1) size = 16;
    else return usage(std::string("not an IP address: ") + argv[i]);
    const bool open = plugins::network::public_ip(std::span<const std::uint8_t>(bytes, size));
    std::cout << (open ? "public" : "not public") << "\n";
  }
  return 0;
}

}  // namespace

int registry_command(int argc, char** argv) {
  const std::string what = argc >= 3 ? argv[2] : "";
  const auto store = plugins::registry::Store::local();
  if (what == "read" && argc == 3) {
    auto r = store.read();
    if (!r) return refusal(r.error());
    std::cout << "ok definitions=" << r->definitions.size() << " installations=" << r->installations.size()
              << " connections=" << r->connections.size() << " grants=" << r->grants.size()
              << " audit=" << r->audit.size() << "\n";
    return 0;
  }
  if (what == "hold" && argc == 4) {
    auto held = store.lock();
    if (!held) return refusal(held.error());
    std::cout << "held" << std::endl;
    std::this_thread::sleep_for(std::chrono::duration<double>(std::stod(argv[3])));
    return 0;
  }
  return usage("registry read | registry hold SECONDS");
}

int secrets_command(const char* value) {
  const std::vector<plugins::Header> headers = {{"authorization", value}};
  for (const plugins::Secret& s : plugins::reflected_credentials(headers)) std::cout << s.view() << "\n";
  return 0;
}

int review_command(const char* manifest_file, const char* tools) {
  std::ifstream in(manifest_file, std::ios::binary);
  if (!in) return usage(std::string("cannot read ") + manifest_file);
  auto manifest = plugins::contracts::read_text<plugins::PluginManifest>(
      std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  if (!manifest) return usage("not a manifest: " + manifest.error().to_string());
  auto result = json_argument(tools);
  if (!result) return 2;
  return ok_or_refusal(plugins::review_tools(*manifest, *result));
}

int main(int argc, char** argv) {
  if (argc < 2) return usage("missing command");
  const std::string command = argv[1];
  if (command == "schema") return schema_command(argc, argv);
  if (command == "validate-data" && argc == 4) return validate_data_command(argv[2], argv[3]);
  if (command == "manifest") return manifest_command(argc, argv);
  if (command == "digest" && argc == 2) {
    auto v = json::parse(standard_input());
    if (!v) return usage("standard input is not JSON: " + v.error().to_string());
    std::cout << plugins::manifest::digest(*v) << "\n";
    return 0;
  }
  if (command == "read" && argc == 3) {
    const std::string what = argv[2];
    if (what == "manifest") return read_record<plugins::PluginManifest>(standard_input());
    if (what == "action") return read_record<plugins::PluginAction>(standard_input());
    return usage("read manifest|action");
  }
  if (command == "flags" && argc == 2) {
    const plugins::PluginFlags f = plugins::metadata::flags();
    std::cout << "framework=" << f.framework_enabled << " private=" << f.private_creation_enabled
              << " rest=" << f.rest_enabled << " remote_mcp=" << f.remote_mcp_enabled << "\n";
    return 0;
  }
  if (command == "category" && argc == 3) {
    auto e = plugins::read_error(json::Value(argv[2]));
    if (!e) {
      std::cout << e.error() << "\n";
      return 1;
    }
    std::cout << plugins::display(*e) << "\n";
    return 0;
  }
  if (command == "origin" && argc == 3) return ok_or_refusal(plugins::network::origin(argv[2]));
  if (command == "endpoint" && argc == 3) return ok_or_refusal(plugins::network::endpoint(argv[2]));
  if (command == "template" && argc == 3) return ok_or_refusal(plugins::network::validate_template(argv[2]));
  if (command == "rest-url" && argc == 5) return rest_url_command(argv[2], argv[3], argv[4]);
  if (command == "public-ip" && argc >= 3) return public_ip_command(argc, argv);
  if (command == "registry") return registry_command(argc, argv);
  if (command == "secrets" && argc == 3) return secrets_command(argv[2]);
  if (command == "review" && argc == 4) return review_command(argv[2], argv[3]);
  return usage("unknown command or wrong arguments: " + command);
}
