#include "server/store.h"

#include "common/json.h"

namespace server {

namespace msg = common::message;
namespace json = common::json;

namespace {

std::expected<void, std::string> read_tasks(const json::Value& value, Store& store) {
  if (!value.is_object()) {
    return std::unexpected("invalid type: " + json::describe(value) + ", expected a map");
  }
  for (const auto& [channel_id, tasks] : value.as_object()) {
    auto map = msg::read_task_map(tasks);
    if (!map) return std::unexpected(map.error().with_path());
    auto& channel = store.tasks[channel_id];
    for (auto& [task_id, task] : *map) channel.insert_or_assign(task_id, std::move(task));
  }
  return {};
}

std::expected<void, std::string> read_history(const json::Value& value, Store& store) {
  if (!value.is_object()) {
    return std::unexpected("invalid type: " + json::describe(value) + ", expected a map");
  }
  for (const auto& [channel_id, messages] : value.as_object()) {
    auto list = msg::read_server_messages(messages);
    if (!list) return std::unexpected(list.error().with_path());
    // Kept in their written form so that the next rewrite needs no conversion.
    auto& history = store.history[channel_id];
    history.clear();
    for (const auto& message : *list) history.push_back(msg::write(message));
    while (history.size() > kMaxChannelHistory) history.pop_front();
  }
  return {};
}

}  // namespace

std::vector<msg::ServerMessage> Store::history_messages(const std::string& channel_id) const {
  std::vector<msg::ServerMessage> out;
  auto found = history.find(channel_id);
  if (found == history.end()) return out;
  out.reserve(found->second.size());
  for (const auto& frame : found->second) {
    // Every entry was written by the server's own writer, so it reads back.
    if (auto message = msg::read_server_message(std::string_view(frame))) out.push_back(std::move(*message));
  }
  return out;
}

void Store::append_history(const std::string& channel_id, std::string frame) {
  auto& list = history[channel_id];
  list.push_back(std::move(frame));
  while (list.size() > kMaxChannelHistory) list.pop_front();
}

void Store::task_changed(const std::string& channel_id, const std::string& task_id) {
  if (auto channel = task_texts.find(channel_id); channel != task_texts.end()) channel->second.erase(task_id);
}

std::string write_store(const Store& store) {
  std::string out;
  write_store(out, store);
  return out;
}

void write_store(std::string& out, const Store& store) {
  std::size_t size = 32;
  for (const auto& [channel_id, texts] : store.task_texts) {
    for (const auto& [task_id, text] : texts) size += task_id.size() + text.size() + 4;
  }
  for (const auto& [channel_id, list] : store.history) {
    size += channel_id.size() + 8;
    for (const auto& frame : list) size += frame.size() + 1;
  }
  out.clear();
  out.reserve(size);
  out += R"({"tasks":{)";
  bool first_channel = true;
  for (const auto& [channel_id, tasks] : store.tasks) {
    if (!first_channel) out += ',';
    first_channel = false;
    json::append_string(out, channel_id);
    out += ":{";
    bool first_task = true;
    auto& texts = store.task_texts[channel_id];
    for (const auto& [task_id, task] : tasks) {
      if (!first_task) out += ',';
      first_task = false;
      json::append_string(out, task_id);
      out += ':';
      auto [text, fresh] = texts.try_emplace(task_id);
      if (fresh) msg::append(text->second, task);
      out += text->second;
    }
    // Tasks that are gone (an undone creation) must not leave their text for a later one.
    if (texts.size() != tasks.size()) std::erase_if(texts, [&](const auto& kept) { return !tasks.contains(kept.first); });
    out += '}';
  }
  out += R"(},"history":{)";
  first_channel = true;
  for (const auto& [channel_id, list] : store.history) {
    if (!first_channel) out += ',';
    first_channel = false;
    json::append_string(out, channel_id);
    out += ":[";
    bool first_message = true;
    for (const auto& frame : list) {
      if (!first_message) out += ',';
      first_message = false;
      out += frame;
    }
    out += ']';
  }
  out += "}}";
}

std::expected<Store, std::string> read_store(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error().to_string());
  const json::Value& value = *parsed;
  Store store;
  if (value.is_array()) {
    // The positional form: [tasks, history], either of them may be left off.
    const auto& items = value.as_array();
    if (items.size() > 2) return std::unexpected(std::string("invalid length 3, expected struct Store with 2 elements"));
    if (items.size() > 0) {
      if (auto ok = read_tasks(items[0], store); !ok) return std::unexpected(ok.error());
    }
    if (items.size() > 1) {
      if (auto ok = read_history(items[1], store); !ok) return std::unexpected(ok.error());
    }
    return store;
  }
  if (!value.is_object()) {
    return std::unexpected("invalid type: " + json::describe(value) + ", expected struct Store");
  }
  bool seen_tasks = false;
  bool seen_history = false;
  for (const auto& [key, member] : value.as_object()) {
    if (key == "tasks") {
      if (seen_tasks) return std::unexpected(std::string("duplicate field `tasks`"));
      seen_tasks = true;
      if (auto ok = read_tasks(member, store); !ok) return std::unexpected(ok.error());
    } else if (key == "history") {
      if (seen_history) return std::unexpected(std::string("duplicate field `history`"));
      seen_history = true;
      if (auto ok = read_history(member, store); !ok) return std::unexpected(ok.error());
    }
  }
  return store;
}

}  // namespace server
