// Test-only harness over the plugin library, for the end-to-end tests that compare it with
// outside implementations (Python's jsonschema and ipaddress, Node's URL). Never installed.
//
//   plugin_probe schema SCHEMA DATA...   each DATA: valid or invalid; refused when the schema is
//   plugin_probe flags                   framework=F private=P rest=R remote_mcp=0
//   plugin_probe category NAME           the display text of the category with JSON name NAME
//   plugin_probe origin TEXT             ok
//   plugin_probe endpoint TEXT           ok
//   plugin_probe template PATH           ok
//   plugin_probe rest-url MANIFEST_FILE ACTION_ID INPUT_JSON   the URL
//   plugin_probe public-ip ADDRESS...    one line each: public or not public
//
// SCHEMA, DATA and INPUT_JSON are JSON texts. A refusal of the plugin library prints the
// category's JSON name and exits 1; a bad invocation prints a sentence on standard error and
// exits 2.

#include <arpa/inet.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/json_schema.h"
#include "plugins/metadata.h"
#include "plugins/network.h"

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

// Reads the parts of a manifest that a REST URL is built from, straight from its JSON.
int rest_url_command(const char* manifest_file, const std::string& action_id, const char* input_text) {
  std::ifstream in(manifest_file, std::ios::binary);
  if (!in) return usage(std::string("cannot read ") + manifest_file);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  auto manifest = json::parse(text);
  if (!manifest) return usage("manifest is not JSON: " + manifest.error().to_string());
  auto input = json_argument(input_text);
  if (!input) return 2;

  std::vector<std::string> origins;
  if (const json::Value* network = manifest->find("network"))
    if (const json::Value* allowed = network->find("allowedOrigins"))
      for (const json::Value& o : allowed->as_array())
        if (o.is_string()) origins.push_back(o.as_string());
  const json::Value* action = nullptr;
  if (const json::Value* actions = manifest->find("actions"))
    for (const json::Value& a : actions->as_array())
      if (const json::Value* id = a.find("id"); id && id->is_string() && id->as_string() == action_id)
        action = &a;
  if (action == nullptr) return refusal(plugins::Error::NotFound);

  std::map<std::string, std::string> query;
  std::string path;
  std::optional<plugins::network::RestRoute> route;
  if (const json::Value* http = action->find("http")) {
    if (const json::Value* p = http->find("path")) path = p->as_string();
    if (const json::Value* q = http->find("query"))
      for (const json::Member& m : q->as_object()) query[m.first] = m.second.as_string();
    route = plugins::network::RestRoute{path, &query};
  }
  auto u = plugins::network::rest_url(origins, route, *input);
  if (!u) return refusal(u.error());
  std::cout << u->href() << "\n";
  return 0;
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

int main(int argc, char** argv) {
  if (argc < 2) return usage("missing command");
  const std::string command = argv[1];
  if (command == "schema") return schema_command(argc, argv);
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
  return usage("unknown command or wrong arguments: " + command);
}
