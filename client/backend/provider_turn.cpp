/*
 * Translates one agent conversation between a neutral form and three chat dialects. A provider's
 * answer is read by reply into text and tool calls; once the calls have run, record stores that
 * reply followed by its results, and request replays the whole history into a new body for the
 * next round. Anthropic content is kept whole and sent back as received, while the other dialects
 * are rebuilt from text and calls. Results must stay tied to their calls, by id or by tool name,
 * and images from older results shrink to a text note.
 */
#include "client/backend/provider_turn.h"

#include <fmt/format.h>

#include "client/backend/http_provider.h"

namespace client::backend::provider_turn {

namespace json = common::json;
using skill_client::Outcome;
using skill_client::Part;
using skill_client::Tool;

namespace {

constexpr std::string_view kNoText = "The provider returned no supported text reply.";
constexpr std::string_view kNoSkills =
    "This agent has no skills switched on, so the tool calls its model asked for were not executed.";
constexpr std::string_view kBadCall = "The provider returned an unreadable tool call.";
constexpr std::string_view kDeclined = "The model declined this request.";
// Inclusive and counted in bytes: an id of 256 is kept, one of 257 is refused.
constexpr std::size_t kLongestCallId = 256;

// Accepts a null holder and one that is not an object, so lookups can be chained and tested once
// at the end.
const json::Value* member(const json::Value* holder, std::string_view key) {
  return holder && holder->is_object() ? holder->find(key) : nullptr;
}

// A value of another type counts as absent, so a number where text belongs reads like a missing
// key.
const std::string* string_member(const json::Value* holder, std::string_view key) {
  const json::Value* value = member(holder, key);
  return value && value->is_string() ? &value->as_string() : nullptr;
}

json::Value text_block(std::string_view text) {
  return json::Object{{"type", "text"}, {"text", text}};
}

// The same three facts go out in two shapes: Anthropic takes them flat with input_schema, the
// others nest them under function and call the schema parameters.
json::Value tool_definitions(ProviderKind kind, std::span<const Tool* const> tools) {
  json::Value list = json::Value::array();
  for (const Tool* tool : tools) {
    if (kind == ProviderKind::Anthropic) {
      list.push_back(json::Object{
          {"name", tool->name}, {"description", tool->description}, {"input_schema", tool->input_schema}});
    } else {
      list.push_back(json::Object{
          {"type", "function"},
          {"function", json::Object{{"name", tool->name},
                                    {"description", tool->description},
                                    {"parameters", tool->input_schema}}}});
    }
  }
  return list;
}

// The image parts of a results entry, in pair order and part order.
std::vector<const Part*> images_of(const Results& results) {
  // The pointers refer into results, which must outlive them unchanged.
  std::vector<const Part*> images;
  for (const auto& [call, outcome] : results) {
    for (const auto& part : outcome.parts) {
      if (part.kind == Part::Kind::Image) images.push_back(&part);
    }
  }
  return images;
}

// The OpenAI dialect carries arguments as JSON text. A string here is usually text that reply
// could not parse, and it goes back as it came; writing it as JSON would quote it a second time.
json::Value arguments_text(const json::Value& arguments) {
  if (arguments.is_string()) return arguments;
  return json::write_compact(arguments);
}

// The first user message of each dialect.
std::expected<json::Value, std::string> first_message(ProviderKind kind, const std::string& prompt,
                                                      const std::vector<std::string>& images) {
  // Ollama takes bare image data without a media type, so no type is looked up and this branch
  // cannot fail. The list is sent even when empty.
  if (kind == ProviderKind::Ollama) {
    json::Value list = json::Value::array();
    for (const auto& image : images) list.push_back(image);
    return json::Object{{"role", "user"}, {"content", prompt}, {"images", std::move(list)}};
  }
  if (images.empty()) return json::Object{{"role", "user"}, {"content", prompt}};
  json::Value content = json::Value::array();
  // The prompt comes before the images here but after them for Anthropic, which is why the same
  // block is added in two places.
  if (kind == ProviderKind::OpenaiCompatible) content.push_back(text_block(prompt));
  for (const auto& image : images) {
    auto media = http_provider::image_type(image);
    // One image of unknown type fails the whole request rather than being left out.
    if (!media) return std::unexpected(std::move(media.error()));
    content.push_back(kind == ProviderKind::Anthropic ? anthropic_image(*media, image) : image_url(*media, image));
  }
  if (kind == ProviderKind::Anthropic) content.push_back(text_block(prompt));
  return json::Object{{"role", "user"}, {"content", std::move(content)}};
}

void add_assistant(json::Value& messages, ProviderKind kind, const Reply& reply) {
  if (kind == ProviderKind::Anthropic) {
    // Sent back exactly as received, so the tool_use blocks that the following results refer to,
    // and any thinking blocks, stay in place.
    messages.push_back(json::Object{{"role", "assistant"}, {"content", reply.content}});
    return;
  }
  json::Value calls = json::Value::array();
  for (const auto& call : reply.calls) {
    if (kind == ProviderKind::OpenaiCompatible) {
      calls.push_back(json::Object{
          {"id", call.id},
          {"type", "function"},
          {"function", json::Object{{"name", call.name}, {"arguments", arguments_text(call.arguments)}}}});
    } else {
      // These calls carry no id, and their arguments stay JSON rather than text; add_results names
      // the tool instead.
      calls.push_back(json::Object{{"function", json::Object{{"name", call.name}, {"arguments", call.arguments}}}});
    }
  }
  // An OpenAI message without text carries null as its content, while Ollama gets the empty
  // string.
  json::Value content = kind == ProviderKind::OpenaiCompatible && reply.text.empty() ? json::Value()
                                                                                     : json::Value(reply.text);
  messages.push_back(json::Object{{"role", "assistant"}, {"content", std::move(content)}, {"tool_calls", std::move(calls)}});
}

// Anthropic takes all results of a round in one user message, with images inside them. The other
// dialects get one tool message per call, in text only, so recent images follow in a single extra
// user message.
void add_results(json::Value& messages, ProviderKind kind, const Results& results, bool recent) {
  if (kind == ProviderKind::Anthropic) {
    json::Value blocks = json::Value::array();
    for (const auto& [call, outcome] : results) {
      json::Value parts = json::Value::array();
      for (const auto& part : outcome.parts) {
        if (part.kind == Part::Kind::Text) {
          parts.push_back(text_block(part.text));
        } else if (recent) {
          parts.push_back(anthropic_image(part.media_type, part.text));
        } else {
          parts.push_back(text_block(older_image));
        }
      }
      blocks.push_back(json::Object{{"type", "tool_result"},
                                    {"tool_use_id", call.id},
                                    {"content", std::move(parts)},
                                    {"is_error", outcome.is_error}});
    }
    messages.push_back(json::Object{{"role", "user"}, {"content", std::move(blocks)}});
    return;
  }
  for (const auto& [call, outcome] : results) {
    if (kind == ProviderKind::OpenaiCompatible) {
      messages.push_back(
          json::Object{{"role", "tool"}, {"tool_call_id", call.id}, {"content", text_of(outcome, recent)}});
    } else {
      messages.push_back(json::Object{{"role", "tool"}, {"tool_name", call.name}, {"content", text_of(outcome, recent)}});
    }
  }
  // Older rounds already carry the note that text_of put in place of each image, so the image data
  // is not sent again.
  if (!recent) return;
  const auto images = images_of(results);
  if (images.empty()) return;
  if (kind == ProviderKind::OpenaiCompatible) {
    json::Value content = json::Value::array();
    content.push_back(text_block(images_note));
    for (const Part* image : images) content.push_back(image_url(image->media_type, image->text));
    messages.push_back(json::Object{{"role", "user"}, {"content", std::move(content)}});
  } else {
    json::Value list = json::Value::array();
    for (const Part* image : images) list.push_back(image->text);
    messages.push_back(json::Object{{"role", "user"}, {"content", images_note}, {"images", std::move(list)}});
  }
}

std::string_view path_of(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::OpenaiCompatible: return "chat/completions";
    case ProviderKind::Anthropic: return "v1/messages";
    // Leaves the switch for the return below, so there is a value on every path, and the absence
    // of a default lets a compiler warn about a new kind.
    case ProviderKind::Ollama: break;
  }
  return "api/chat";
}

std::expected<Reply, std::string> anthropic_reply(const json::Value& body, bool tools_enabled, std::uint64_t round) {
  // Tested before the content, so a refusal gives its own sentence even when no content came with
  // it.
  if (const auto* stop = string_member(&body, "stop_reason"); stop && *stop == "refusal") {
    return std::unexpected(std::string(kDeclined));
  }
  const json::Value* content = member(&body, "content");
  if (!content || !content->is_array()) return std::unexpected(std::string(kNoText));
  Reply reply;
  for (const auto& block : content->as_array()) {
    const std::string* type = string_member(&block, "type");
    if (!type) continue;
    if (*type == "text") {
      // Text blocks are joined without a separator: "Hel" and "lo" give "Hello".
      if (const auto* text = string_member(&block, "text")) reply.text += *text;
    } else if (*type == "tool_use") {
      if (!tools_enabled) return std::unexpected(std::string(kNoSkills));
      // The index counts calls, not blocks: a first tool_use after a text block still gets index
      // 0.
      auto id = call_id(member(&block, "id"), round, reply.calls.size());
      if (!id) return std::unexpected(std::move(id.error()));
      const std::string* name = string_member(&block, "name");
      const json::Value* input = member(&block, "input");
      // A missing name becomes an empty string and a missing input becomes null; neither fails the
      // reply here.
      reply.calls.push_back(Call{std::move(*id), name ? *name : std::string(), input ? *input : json::Value()});
    }
    // Thinking blocks, and blocks of any other type, carry no text for the reply; they are sent
    // back with the content.
  }
  reply.content = *content;
  return reply;
}

}  // namespace

std::expected<std::string, std::string> call_id(const json::Value* id, std::uint64_t round, std::size_t index) {
  // Makes an id when the provider sent none: round 3 and index 1 give "call_3_1". The index keeps
  // the made ids of one reply apart. An id that is empty, too long or not a string is refused
  // instead of replaced.
  if (!id || id->is_null()) return fmt::format("call_{}_{}", round, index);
  if (id->is_string() && !id->as_string().empty() && id->as_string().size() <= kLongestCallId) {
    return id->as_string();
  }
  return std::unexpected(std::string(kBadCall));
}

std::string text_of(const Outcome& outcome, bool recent) {
  std::string text;
  for (std::size_t i = 0; i < outcome.parts.size(); ++i) {
    // Goes by position and not by the text so far, so an empty first part still gets its line.
    if (i) text += '\n';
    const auto& part = outcome.parts[i];
    if (part.kind == Part::Kind::Text) {
      text += part.text;
    } else {
      // Each image leaves a note at its place among the parts, with wording that depends on
      // whether the image itself is still sent.
      text += recent ? recent_image : older_image;
    }
  }
  return outcome.is_error ? "Error: " + text : text;
}

json::Value image_url(std::string_view media_type, std::string_view data) {
  std::string url = "data:";
  // The 8 is the length of ";base64,", so the url is built in one allocation even for a large
  // image.
  url.reserve(url.size() + media_type.size() + 8 + data.size());
  url += media_type;
  url += ";base64,";
  url += data;
  return json::Object{{"type", "image_url"}, {"image_url", json::Object{{"url", std::move(url)}}}};
}

json::Value anthropic_image(std::string_view media_type, std::string_view data) {
  return json::Object{
      {"type", "image"},
      {"source", json::Object{{"type", "base64"}, {"media_type", media_type}, {"data", data}}}};
}

// Rebuilds every message from the stored entries and changes none of them, so it can be called
// again for the same state.
std::expected<Request, std::string> Conversation::request(ProviderKind kind, std::string_view model,
                                                          std::span<const Tool* const> tools) const {
  auto first = first_message(kind, prompt_, images_);
  if (!first) return std::unexpected(std::move(first.error()));
  json::Value messages = json::Value::array();
  messages.push_back(std::move(*first));
  std::size_t results_total = 0;
  // Adds 0 or 1 per entry. The total is needed before the loop because whether an entry is recent
  // depends on how many come after it.
  for (const auto& entry : entries_) results_total += std::holds_alternative<Results>(entry);
  std::size_t results_seen = 0;
  for (const auto& entry : entries_) {
    if (const auto* assistant = std::get_if<Reply>(&entry)) {
      add_assistant(messages, kind, *assistant);
    } else {
      // Recent: fewer than two results entries follow this one.
      const bool recent = results_total - results_seen <= 2;
      // Counted after the test: with four results entries the difference runs 4, 3, 2, 1, so the
      // last two keep their images.
      ++results_seen;
      add_results(messages, kind, std::get<Results>(entry), recent);
    }
  }
  json::Value body = json::Value::object();
  body.add("model", model);
  // The Anthropic API requires this limit in each request.
  if (kind == ProviderKind::Anthropic) body.add("max_tokens", 16000);
  body.add("messages", std::move(messages));
  // The reader expects one complete JSON body. Anthropic streams only on request, while Ollama
  // streams unless told not to.
  if (kind != ProviderKind::Anthropic) body.add("stream", false);
  if (kind == ProviderKind::Ollama) body.add("options", json::Object{{"num_predict", 4096}});
  // Without tools the key is left out entirely rather than sent as an empty list.
  if (!tools.empty()) body.add("tools", tool_definitions(kind, tools));
  return Request{std::string(path_of(kind)), std::move(body)};
}

void Conversation::record(Reply reply, std::vector<Outcome> outcomes) {
  Results results;
  // Pairs calls and outcomes by position, so outcomes must be in call order; whatever the longer
  // list has beyond the shorter is dropped.
  for (std::size_t i = 0; i < reply.calls.size() && i < outcomes.size(); ++i) {
    results.emplace_back(reply.calls[i], std::move(outcomes[i]));
  }
  // Moved only after the loop has copied its calls. The reply must come before its results, since
  // request replays entries in this order.
  entries_.emplace_back(std::move(reply));
  entries_.emplace_back(std::move(results));
}

std::expected<Reply, std::string> reply(ProviderKind kind, const json::Value& body, bool tools_enabled,
                                        std::uint64_t round) {
  if (kind == ProviderKind::Anthropic) return anthropic_reply(body, tools_enabled, round);
  // Ollama holds its message at the top of the body, while the OpenAI dialect puts it in the first
  // of its choices.
  const json::Value* choice = &body;
  if (kind == ProviderKind::OpenaiCompatible) {
    const json::Value* choices = member(&body, "choices");
    // With no usable choice this is null, each lookup below then gives null too, and the result is
    // an empty reply rather than an error.
    choice = choices && choices->is_array() && choices->size() > 0 ? &choices->as_array().front() : nullptr;
  }
  const json::Value* message = member(choice, "message");
  Reply reply;
  const json::Value* calls = member(message, "tool_calls");
  if (calls && calls->is_array() && calls->size() > 0) {
    // Calls that arrive although no tools are enabled fail the reply, even when it also has text.
    if (!tools_enabled) return std::unexpected(std::string(kNoSkills));
    for (const auto& call : calls->as_array()) {
      const json::Value* function = member(&call, "function");
      const json::Value* given = member(function, "arguments");
      json::Value arguments;
      // A call without arguments gets an empty object, so that case does not reach the tool as
      // null.
      if (!given || given->is_null()) {
        arguments = json::Value::object();
      } else if (given->is_string()) {
        json::ParseOptions options;
        options.keep_source = false;
        auto parsed = json::parse(given->as_string(), options);
        // Text that does not parse is kept as a string, so the call survives and arguments_text
        // can return it unchanged.
        arguments = parsed ? std::move(*parsed) : *given;
      } else {
        arguments = *given;
      }
      auto id = call_id(member(&call, "id"), round, reply.calls.size());
      if (!id) return std::unexpected(std::move(id.error()));
      const std::string* name = string_member(function, "name");
      reply.calls.push_back(Call{std::move(*id), name ? *name : std::string(), std::move(arguments)});
    }
  }
  // A null content, common when a message holds only calls, leaves the text empty.
  if (const auto* text = string_member(message, "content")) reply.text = *text;
  return reply;
}

}  // namespace client::backend::provider_turn
