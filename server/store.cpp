/*
 * Turns the workspace text into a `Store` and back, and keeps recorded messages as shared pieces
 * of text. Reading fills a local store through `read_tasks` and `read_history`; writing goes
 * through `gather_store`, which lists pieces that `write_store` joins. Two caches hang on the
 * tasks: `task_texts` spares unchanged tasks a new serialization, and `task_blocks` lets
 * successive announcements share memory. Both rely on `task_changed` being called after each
 * change to a task; without it a rewrite would put out the old text.
 */
#include "server/store.h"

#include <algorithm>
#include <cstring>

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
    // Creates the channel even when its map is empty, so a channel without tasks survives a read
    // and a rewrite.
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
    // If a channel id comes up twice, the later list replaces the earlier one, whereas
    // `read_tasks` merges the tasks of both.
    history.clear();
    for (const auto& message : *list) {
      StoredText text = keep_text(msg::write(message));
      // Announcements of one task share their history's blocks, as they did when recorded.
      if (const auto* update = std::get_if<msg::TaskUpdated>(&message.base())) {
        // Messages run oldest first, so the blocks left after loading are those of the newest long
        // announcement, and the next live one can share them.
        history.push_back(store.share_task_frame(channel_id, update->task.task_id, text));
      } else {
        history.emplace_back(std::move(text));
      }
    }
    while (history.size() > kMaxChannelHistory) history.pop_front();
  }
  return {};
}

}  // namespace

// The trim has to come before the move, since the shared text is const afterwards. For example,
// 3000 bytes in a capacity of 4096 leave 1096 spare and are trimmed; 3700 bytes leave 396 and stay
// as they are.
StoredText keep_text(std::string text) {
  // Small slack is not worth a copy.
  if (text.capacity() - text.size() > 512) text.shrink_to_fit();
  return std::make_shared<const std::string>(std::move(text));
}

HistoryText::HistoryText(StoredText whole) {
  if (!whole) return;
  // Read before the move, which leaves `whole` null.
  size_ = whole->size();
  pieces_.push_back(std::move(whole));
}

HistoryText::HistoryText(std::vector<StoredText> pieces) : pieces_(std::move(pieces)) {
  // An empty piece arises when a frame's blocks end exactly at its last byte, leaving no tail.
  std::erase_if(pieces_, [](const StoredText& piece) { return !piece || piece->empty(); });
  for (const auto& piece : pieces_) size_ += piece->size();
}

// The view points either into the kept text or into `scratch`, so it must not be used after this
// entry is gone or `scratch` is written again.
std::string_view HistoryText::text(std::string& scratch) const {
  if (pieces_.size() == 1) return *pieces_.front();
  scratch = joined();
  return scratch;
}

std::string HistoryText::joined() const {
  std::string out;
  out.reserve(size_);
  for (const auto& piece : pieces_) out += *piece;
  return out;
}

// An entry that fails to read is skipped, so the result can be shorter than the recorded history.
std::vector<msg::ServerMessage> Store::history_messages(const std::string& channel_id) const {
  std::vector<msg::ServerMessage> out;
  auto found = history.find(channel_id);
  if (found == history.end()) return out;
  out.reserve(found->second.size());
  std::string scratch;
  for (const auto& frame : found->second) {
    // Every entry was written by the server's own writer, so it reads back.
    if (auto message = msg::read_server_message(frame.text(scratch))) out.push_back(std::move(*message));
  }
  return out;
}

HistoryText Store::append_history(const std::string& channel_id, HistoryText frame) {
  auto& list = history[channel_id];
  list.push_back(std::move(frame));
  // Stays empty when nothing was dropped. A list already at the cap of 5000 grows to 5001 and
  // loses exactly one entry.
  HistoryText dropped;
  while (list.size() > kMaxChannelHistory) {
    dropped = std::move(list.front());
    list.pop_front();
  }
  return dropped;
}

// Call this after `tasks` has been changed or restored: whether the blocks go too is decided by
// looking the task up there. While the task exists its blocks stay, as the next announcement is
// compared with them.
void Store::task_changed(const std::string& channel_id, const std::string& task_id) {
  if (auto channel = task_texts.find(channel_id); channel != task_texts.end()) channel->second.erase(task_id);
  // A task that is gone (an undone creation) leaves no blocks behind for a later one.
  const auto channel = tasks.find(channel_id);
  if (channel == tasks.end() || !channel->second.contains(task_id)) {
    if (auto blocks = task_blocks.find(channel_id); blocks != task_blocks.end()) {
      blocks->second.erase(task_id);
      if (blocks->second.empty()) task_blocks.erase(blocks);
    }
  }
}

// `frame` must not be null. With the history starting at byte 100 of a 5300-byte frame, 5200 /
// 2048 gives two blocks, up to byte 4196, and a tail of 1104 bytes.
HistoryText Store::share_task_frame(const std::string& channel_id, const std::string& task_id,
                                    const StoredText& frame) {
  // Inside a JSON string every quotation mark is escaped, so the key with its quotes and the
  // opening bracket after it can only be the task's own history member.
  static constexpr std::string_view kHistory = R"("history":[)";
  const std::string_view text = *frame;
  const std::size_t key = text.find(kHistory);
  if (key == std::string_view::npos) return frame;
  // Counting blocks from here rather than from the frame's start keeps them aligned when a field
  // before the history, such as the title, changes length.
  const std::size_t start = key + kHistory.size();
  const std::size_t count = (text.size() - start) / kSharedBlockBytes;
  if (count < 2) return frame;
  auto& blocks = task_blocks[channel_id][task_id];
  std::vector<StoredText> pieces;
  pieces.reserve(count + 2);
  pieces.push_back(std::make_shared<const std::string>(text.substr(0, start)));
  // A shorter history drops the surplus blocks; a longer one adds null entries, which the loop
  // below fills.
  blocks.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view block = text.substr(start + i * kSharedBlockBytes, kSharedBlockBytes);
    StoredText& kept = blocks[i];
    // A differing block gets a new string instead of being overwritten, because older history
    // entries may still hold the previous one.
    if (!kept || std::string_view(*kept) != block) kept = std::make_shared<const std::string>(block);
    pieces.push_back(kept);
  }
  pieces.push_back(std::make_shared<const std::string>(text.substr(start + count * kSharedBlockBytes)));
  return HistoryText(std::move(pieces));
}

std::size_t StoreText::size() const {
  std::size_t total = 0;
  for (const auto& view : views_) total += view.size();
  return total;
}

std::string StoreText::joined() const {
  std::string out;
  out.reserve(size());
  for (const auto& view : views_) out += view;
  return out;
}

void StoreText::add_glue(std::string_view text) {
  // Extends the last piece when it is glue too. The opening `{"tasks":{` (10 bytes) and a key
  // `"general":{` (11 bytes) become one piece of 21 bytes at offset 0. Offsets are stored because
  // `glue_` may move in memory as it grows.
  if (!pieces_.empty() && !pieces_.back().text && pieces_.back().offset + pieces_.back().size == glue_.size()) {
    pieces_.back().size += text.size();
  } else {
    pieces_.push_back({nullptr, glue_.size(), text.size()});
  }
  glue_ += text;
}

// The piece shares ownership, so the text outlives its removal from the store.
void StoreText::add_text(const StoredText& text) { pieces_.push_back({text, 0, text->size()}); }

void gather_store(StoreText& out, const Store& store) {
  out.glue_.clear();
  out.pieces_.clear();
  out.views_.clear();
  std::string key;
  out.add_glue(R"({"tasks":{)");
  bool first_channel = true;
  for (const auto& [channel_id, tasks] : store.tasks) {
    key.clear();
    if (!first_channel) key += ',';
    first_channel = false;
    json::append_string(key, channel_id);
    key += ":{";
    out.add_glue(key);
    bool first_task = true;
    // This writes to the mutable cache although the store is const, so gathering needs the store
    // lock just as a change does.
    auto& texts = store.task_texts[channel_id];
    for (const auto& [task_id, task] : tasks) {
      key.clear();
      if (!first_task) key += ',';
      first_task = false;
      json::append_string(key, task_id);
      key += ':';
      out.add_glue(key);
      // A fresh entry is null until it is filled below, which must happen before `add_text`
      // dereferences it.
      auto [text, fresh] = texts.try_emplace(task_id);
      if (fresh) {
        std::string written;
        msg::append(written, task);
        text->second = keep_text(std::move(written));
      }
      out.add_text(text->second);
    }
    // Tasks that are gone (an undone creation) must not leave their text for a later one.
    if (texts.size() != tasks.size()) std::erase_if(texts, [&](const auto& kept) { return !tasks.contains(kept.first); });
    out.add_glue("}");
  }
  out.add_glue(R"(},"history":{)");
  first_channel = true;
  for (const auto& [channel_id, list] : store.history) {
    key.clear();
    if (!first_channel) key += ',';
    first_channel = false;
    json::append_string(key, channel_id);
    key += ":[";
    out.add_glue(key);
    bool first_message = true;
    for (const auto& frame : list) {
      if (!first_message) out.add_glue(",");
      first_message = false;
      // Pieces of one message follow each other without a separator, since only together are they
      // valid JSON.
      for (const auto& piece : frame.pieces()) out.add_text(piece);
    }
    out.add_glue("]");
  }
  out.add_glue("}}");
  // The glue no longer grows, so views into it stay valid.
  out.views_.reserve(out.pieces_.size());
  for (const auto& piece : out.pieces_) {
    out.views_.push_back(piece.text ? std::string_view(*piece.text)
                                    : std::string_view(out.glue_).substr(piece.offset, piece.size));
  }
}

std::string write_store(const Store& store) {
  StoreText text;
  gather_store(text, store);
  return text.joined();
}

// A missing member leaves its part empty, and any error discards the partly filled store.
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
  // Either member may come first, because sharing history blocks does not consult `tasks`.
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
