/*
 * Reports whether an Ollama server answers at a base address, with its version and model names. A
 * server counts as running only when GET /api/version succeeds and its body holds a single string
 * "version". Only then is /api/tags asked; its model list is used whatever the status, but only
 * when every entry has a single string name, otherwise the list stays empty. Every failure leaves
 * the matching fields at their defaults instead of raising an error.
 */
#include "ollama/ollama_status.hpp"

#include "http/client.hpp"
#include "llm/response_text.hpp"
#include "ollama/ollama_base.hpp"

namespace velloran {
namespace {

// The whole body of a GET, when it came with a status the caller accepts and
// within the byte bound.
std::optional<std::string> get_body(const std::string& url, std::chrono::milliseconds limit, std::uint64_t max_bytes,
                                    bool need_success) {
  http::Request request("GET", url);
  // A total timeout, so a silent server cannot hold up the status check longer than this limit.
  request.timeout = limit;
  auto response = http::send(std::move(request));
  if (!response) return std::nullopt;
  if (need_success && !is_success_status(response->status())) return std::nullopt;
  auto body = response->read_body(max_bytes);
  // A body longer than max_bytes is refused outright rather than parsed in part.
  if (!body || body->truncated) return std::nullopt;
  return std::move(body->bytes);
}

// The member `key` of an object as a string; none when absent, repeated or
// of another type.
const std::string* string_member(const ParsedJson& doc, const Json& object, std::string_view key,
                                 std::string_view pointer) {
  auto it = object.find(key);
  // The pointer names the member within the whole document, so a duplicate key is caught even
  // though find returns only one of them.
  if (it == object.end() || !it->is_string() || doc.is_repeated(pointer)) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace

OrderedJson to_reply(const OllamaStatus& status) {
  OrderedJson out = OrderedJson::object();
  out["running"] = status.running;
  // The "version" key is left out when there is no version; "running" and "models" are always
  // present.
  if (status.version) out["version"] = *status.version;
  out["models"] = status.models;
  return out;
}

std::optional<std::string> parse_version_body(std::string_view body) {
  auto doc = parse_json(body);
  if (!doc || !doc->value.is_object()) return std::nullopt;
  const std::string* version = string_member(*doc, doc->value, "version", "/version");
  if (version == nullptr) return std::nullopt;
  return *version;
}

std::optional<std::vector<std::string>> parse_tags_body(std::string_view body) {
  auto doc = parse_json(body);
  if (!doc || !doc->value.is_object() || doc->is_repeated("/models")) return std::nullopt;
  auto models = doc->value.find("models");
  if (models == doc->value.end() || !models->is_array()) return std::nullopt;
  std::vector<std::string> names;
  names.reserve(models->size());
  for (std::size_t i = 0; i < models->size(); ++i) {
    const Json& model = (*models)[i];
    if (!model.is_object()) return std::nullopt;
    // For example, the third entry is checked at "/models/2/name".
    const std::string pointer = "/models/" + std::to_string(i) + "/name";
    const std::string* name = string_member(*doc, model, "name", pointer);
    if (name == nullptr) return std::nullopt;  // one bad entry spoils the list
    names.push_back(*name);
  }
  return names;
}

OllamaStatus check_ollama_status(const std::string& base, const StatusBounds& bounds) {
  OllamaStatus status;
  auto version_body = get_body(base + "/api/version", bounds.request_time, bounds.version_bytes, true);
  // When the version request fails, running stays false and the model list stays empty.
  if (!version_body) return status;
  status.version = parse_version_body(*version_body);
  // A reply whose body has no usable version also counts as not running.
  if (!status.version) return status;
  status.running = true;
  // The tags answer is used whatever its status, when its body parses.
  if (auto tags_body = get_body(base + "/api/tags", bounds.request_time, bounds.tags_bytes, false)) {
    if (auto names = parse_tags_body(*tags_body)) status.models = std::move(*names);
  }
  return status;
}

OllamaStatus ollama_status(const std::optional<std::string>& base_url) {
  // Uses the page's address or the default, with the default StatusBounds.
  return check_ollama_status(ollama_base_url(base_url), StatusBounds{});
}

}  // namespace velloran
