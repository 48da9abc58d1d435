// The self-updater: asks the update server whether a newer version exists,
// downloads its package with progress reported on a channel, verifies the
// package's minisign signature against the configured public key, and
// installs it.
//
// On Windows the package is an installer run quietly. On Linux the package
// is the executable itself: installing writes the verified download beside
// the running executable and renames it over it, so the next start (a
// restart) runs the new version, and a failure leaves the old one in place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <memory>

#include <fmt/format.h>
#include <libsoup/soup.h>

#include "shell/events.hpp"
#include "shell/minisign.hpp"
#include "shell/plugins.hpp"
#include "util/os_error.hpp"

namespace velloran {
namespace {

// This build's platform, as the endpoint template names it.
constexpr std::string_view kTarget = "linux";
constexpr std::string_view kArch =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#else
    "unknown";
#endif

constexpr std::size_t kMaxManifestBytes = 1024 * 1024;
constexpr unsigned kDefaultTimeoutSeconds = 30;

constexpr std::string_view kBadSection = "the updater section {}";
constexpr std::string_view kUnreachable = "Could not fetch the update manifest from {}: {}";
constexpr std::string_view kServerStatus = "The update server answered {} with status {}.";
constexpr std::string_view kBadManifest = "The update manifest from {} is invalid: {}";
constexpr std::string_view kNoPackage = "The update manifest from {} has no package for {}.";
constexpr std::string_view kDownloadFailed = "Could not download the update from {}: {}";
constexpr std::string_view kDownloadStatus = "The update download from {} answered with status {}.";
constexpr std::string_view kSignatureRefused = "The update's signature was refused: {}.";
constexpr std::string_view kNoSuchUpdate = "Update resource {} is invalid.";
constexpr std::string_view kNotDownloaded = "The update has not been downloaded yet.";
constexpr std::string_view kInstallFailed = "Could not install the update into {}: {}";
constexpr std::string_view kBadChannel = "invalid channel: {}";

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  MinisignKey key;
};

struct Update {
  std::string current_version;
  std::string version;
  Json date;
  Json body;
  Json raw;
  std::string url;
  std::string signature;
  std::vector<std::pair<std::string, std::string>> headers;
  unsigned timeout_seconds = kDefaultTimeoutSeconds;
  std::optional<std::string> verified;  // the downloaded, verified package
};

std::string fill_template(std::string url, std::string_view current_version, std::string_view target) {
  auto replace = [&](std::string_view from, std::string_view to) {
    for (auto at = url.find(from); at != std::string::npos; at = url.find(from, at + to.size())) {
      url.replace(at, from.size(), to);
    }
  };
  replace("{{target}}", target);
  replace("{{arch}}", kArch);
  replace("{{current_version}}", current_version);
  return url;
}

std::expected<UpdaterSettings, std::string> read_settings(const Json* section) {
  auto bad = [](std::string_view what) { return std::unexpected(fmt::format(fmt::runtime(kBadSection), what)); };
  if (section == nullptr || !section->is_object()) return bad("is missing");
  UpdaterSettings settings;
  const auto endpoints = section->find("endpoints");
  if (endpoints == section->end() || !endpoints->is_array() || endpoints->empty()) return bad("names no endpoint");
  for (const Json& e : *endpoints) {
    if (!e.is_string()) return bad("has an endpoint that is not text");
    GUri* uri = g_uri_parse(e.get_ref<const std::string&>().c_str(), G_URI_FLAGS_NONE, nullptr);
    const bool web = uri != nullptr && (g_strcmp0(g_uri_get_scheme(uri), "https") == 0 ||
                                        g_strcmp0(g_uri_get_scheme(uri), "http") == 0);
    if (uri != nullptr) g_uri_unref(uri);
    if (!web) return bad(fmt::format("has an endpoint that is not a web address: {}", e.get<std::string>()));
    settings.endpoints.push_back(e.get<std::string>());
  }
  const auto pubkey = section->find("pubkey");
  if (pubkey == section->end() || !pubkey->is_string()) return bad("names no public key");
  auto key = parse_minisign_key(pubkey->get_ref<const std::string&>());
  if (!key) return bad(fmt::format("has an invalid public key: {}", key.error()));
  settings.key = *key;
  return settings;
}

// ---- HTTP ---------------------------------------------------------------------------

// One GET on the main loop: the status once the headers are in, then the
// body in chunks, then the end (with an error text on failure).
class Fetch {
 public:
  struct Handlers {
    std::function<bool(guint status, goffset length)> on_headers;  // false stops
    std::function<bool(GBytes* chunk)> on_chunk;                   // false stops
    std::function<void(std::optional<std::string> error)> on_end;
  };

  static void start(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                    unsigned timeout_seconds, Handlers handlers) {
    auto* f = new Fetch(std::move(handlers));
    f->session_ = soup_session_new_with_options("timeout", timeout_seconds, "idle-timeout", timeout_seconds,
                                                "user-agent", "corvek-velloran-updater", nullptr);
    f->message_ = soup_message_new("GET", url.c_str());
    if (f->message_ == nullptr) return f->finish(std::string("the address is not a valid URL"));
    SoupMessageHeaders* h = soup_message_get_request_headers(f->message_);
    for (const auto& [name, value] : headers) soup_message_headers_append(h, name.c_str(), value.c_str());
    soup_session_send_async(f->session_, f->message_, G_PRIORITY_DEFAULT, nullptr, &Fetch::on_sent, f);
  }

 private:
  explicit Fetch(Handlers handlers) : handlers_(std::move(handlers)) {}
  ~Fetch() {
    if (stream_ != nullptr) g_object_unref(stream_);
    if (message_ != nullptr) g_object_unref(message_);
    if (session_ != nullptr) g_object_unref(session_);
  }

  void finish(std::optional<std::string> error) {
    handlers_.on_end(std::move(error));
    delete this;
  }

  static void on_sent(GObject*, GAsyncResult* result, gpointer data) {
    auto* f = static_cast<Fetch*>(data);
    GError* error = nullptr;
    f->stream_ = soup_session_send_finish(f->session_, result, &error);
    if (f->stream_ == nullptr) {
      std::string text = error->message;
      g_error_free(error);
      return f->finish(std::move(text));
    }
    const goffset length = soup_message_headers_get_content_length(soup_message_get_response_headers(f->message_));
    if (!f->handlers_.on_headers(soup_message_get_status(f->message_), length)) return f->finish(std::nullopt);
    f->read_next();
  }

  void read_next() {
    g_input_stream_read_bytes_async(stream_, 64 * 1024, G_PRIORITY_DEFAULT, nullptr, &Fetch::on_read, this);
  }

  static void on_read(GObject*, GAsyncResult* result, gpointer data) {
    auto* f = static_cast<Fetch*>(data);
    GError* error = nullptr;
    GBytes* chunk = g_input_stream_read_bytes_finish(f->stream_, result, &error);
    if (chunk == nullptr) {
      std::string text = error->message;
      g_error_free(error);
      return f->finish(std::move(text));
    }
    if (g_bytes_get_size(chunk) == 0) {
      g_bytes_unref(chunk);
      return f->finish(std::nullopt);
    }
    const bool more = f->handlers_.on_chunk(chunk);
    g_bytes_unref(chunk);
    if (!more) return f->finish(std::nullopt);
    f->read_next();
  }

  Handlers handlers_;
  SoupSession* session_ = nullptr;
  SoupMessage* message_ = nullptr;
  GInputStream* stream_ = nullptr;
};

// ---- check --------------------------------------------------------------------------

std::string strip_v(std::string v) { return v.starts_with('v') ? v.substr(1) : v; }

// The manifest: {"version", "notes", "pub_date", "platforms": {"linux-x86_64":
// {"url", "signature"}}}, or the same with "url" and "signature" at the top.
std::expected<Update, std::string> read_manifest(const std::string& endpoint, std::string_view text,
                                                 std::string_view target) {
  auto bad = [&](std::string_view why) {
    return std::unexpected(fmt::format(fmt::runtime(kBadManifest), endpoint, why));
  };
  auto doc = parse_json(text);
  if (!doc) return bad(doc.error());
  const Json& m = doc->value;
  if (!m.is_object()) return bad("expected a JSON object");
  Update u;
  const auto version = m.find("version");
  if (version == m.end() || !version->is_string()) return bad("it names no version");
  u.version = strip_v(version->get<std::string>());
  if (!SemVer::parse(u.version)) return bad(fmt::format("{} is not a semantic version", u.version));
  const auto notes = m.find("notes");
  u.body = notes != m.end() && notes->is_string() ? *notes : Json(nullptr);
  const auto date = m.find("pub_date");
  u.date = date != m.end() && date->is_string() ? *date : Json(nullptr);
  u.raw = m;
  const Json* package = &m;
  const std::string platform = fmt::format("{}-{}", target, kArch);
  if (const auto platforms = m.find("platforms"); platforms != m.end()) {
    if (!platforms->is_object()) return bad("\"platforms\" is not an object");
    const auto entry = platforms->find(platform);
    if (entry == platforms->end()) return std::unexpected(fmt::format(fmt::runtime(kNoPackage), endpoint, platform));
    package = &*entry;
  }
  const auto url = package->is_object() ? package->find("url") : package->end();
  const auto signature = package->is_object() ? package->find("signature") : package->end();
  if (url == package->end() || !url->is_string() || signature == package->end() || !signature->is_string()) {
    return std::unexpected(fmt::format(fmt::runtime(kNoPackage), endpoint, platform));
  }
  u.url = url->get<std::string>();
  u.signature = signature->get<std::string>();
  return u;
}

struct CheckRequest {
  std::shared_ptr<UpdaterSettings> settings;
  std::string current;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  unsigned timeout_seconds = kDefaultTimeoutSeconds;
  std::size_t next_endpoint = 0;
  std::string last_error;
  CallReply reply;
  Shell* shell;
};

void check_next(std::shared_ptr<CheckRequest> req) {
  if (req->next_endpoint >= req->settings->endpoints.size()) return req->reply.reject(req->last_error);
  const std::string url =
      fill_template(req->settings->endpoints[req->next_endpoint++], req->current, req->target);
  auto status = std::make_shared<guint>(0);
  auto body = std::make_shared<std::string>();
  Fetch::start(url, req->headers, req->timeout_seconds,
               {[status](guint s, goffset) {
                  *status = s;
                  return s == SOUP_STATUS_OK;
                },
                [body](GBytes* chunk) {
                  gsize size = 0;
                  const auto* data = static_cast<const char*>(g_bytes_get_data(chunk, &size));
                  body->append(data, size);
                  return body->size() <= kMaxManifestBytes;
                },
                [req, url, status, body](std::optional<std::string> error) {
                  if (error) {
                    req->last_error = fmt::format(fmt::runtime(kUnreachable), url, *error);
                    return check_next(req);
                  }
                  // No content: the running version is the newest.
                  if (*status == SOUP_STATUS_NO_CONTENT) return req->reply.resolve(nullptr);
                  if (*status != SOUP_STATUS_OK) {
                    req->last_error = fmt::format(fmt::runtime(kServerStatus), url, *status);
                    return check_next(req);
                  }
                  if (body->size() > kMaxManifestBytes) {
                    return req->reply.reject(fmt::format(fmt::runtime(kBadManifest), url, "it is too large"));
                  }
                  auto update = read_manifest(url, *body, req->target);
                  if (!update) return req->reply.reject(update.error());
                  const auto current = SemVer::parse(req->current);
                  const auto offered = SemVer::parse(update->version);
                  if (!current || !offered || !(*offered > *current)) return req->reply.resolve(nullptr);
                  update->current_version = req->current;
                  update->headers = req->headers;
                  update->timeout_seconds = req->timeout_seconds;
                  Json answer{{"currentVersion", update->current_version},
                              {"version", update->version},
                              {"date", update->date},
                              {"body", update->body},
                              {"rawJson", update->raw}};
                  answer["rid"] = req->shell->resources().add(std::make_shared<Update>(std::move(*update)));
                  req->reply.resolve(answer);
                }});
}

// ---- download and install -------------------------------------------------------------

std::expected<std::uint64_t, std::string> channel_id(const OpArgs& a, std::string_view key) {
  const Json& v = a.member(key);
  if (v.is_string() && v.get_ref<const std::string&>().starts_with("__CHANNEL__:")) {
    const std::string digits = v.get<std::string>().substr(12);
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos && digits.size() < 16) {
      return std::stoull(digits);
    }
  }
  return std::unexpected(a.error(key, fmt::format(fmt::runtime(kBadChannel), write_json(v))));
}

std::expected<std::shared_ptr<Update>, std::string> update_of(OpCall& call) {
  auto rid = OpArgs(call).optional_count("rid");
  if (!rid) return std::unexpected(rid.error());
  auto update = *rid && **rid <= UINT32_MAX ? call.shell->resources().get<Update>(static_cast<std::uint32_t>(**rid))
                                            : nullptr;
  if (!update) return std::unexpected(fmt::format(fmt::runtime(kNoSuchUpdate), *rid ? std::to_string(**rid) : "null"));
  return update;
}

// Writes the package beside the executable and renames it into place.
std::expected<void, std::string> install_package(const std::filesystem::path& executable, const std::string& bytes) {
  auto fail = [&](const std::string& cause) {
    return std::unexpected(fmt::format(fmt::runtime(kInstallFailed), executable.string(), cause));
  };
  if (executable.empty()) return fail("the executable's path is unknown");
  struct stat st{};
  const mode_t mode = ::stat(executable.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
  std::string temp = (executable.parent_path() / ("." + executable.filename().string() + ".update-XXXXXX")).string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return fail(last_os_error_text());
  auto abandon = [&](std::string cause) {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(cause);
  };
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(last_os_error_text());
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fchmod(fd, mode | S_IXUSR) != 0 || ::fsync(fd) != 0) return abandon(last_os_error_text());
  if (::close(fd) != 0) {
    ::unlink(temp.c_str());
    return fail(last_os_error_text());
  }
  if (::rename(temp.c_str(), executable.c_str()) != 0) {
    const std::string cause = last_os_error_text();
    ::unlink(temp.c_str());
    return fail(cause);
  }
  // The rename itself is durable once the folder is.
  if (const int dir = ::open(executable.parent_path().c_str(), O_RDONLY | O_DIRECTORY); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

void download(OpCall&& call, std::shared_ptr<UpdaterSettings> settings, bool then_install) {
  OpArgs a(call);
  auto update = update_of(call);
  if (!update) return call.reply.reject(update.error());
  auto channel = channel_id(a, "onEvent");
  if (!channel) return call.reply.reject(channel.error());

  struct State {
    std::shared_ptr<Update> update;
    std::shared_ptr<UpdaterSettings> settings;
    std::shared_ptr<EventHub> events;
    std::uint64_t view_id;
    std::uint64_t channel;
    std::filesystem::path executable;
    bool then_install;
    CallReply reply;
    guint status = 0;
    std::string bytes;
  };
  auto s = std::make_shared<State>(State{*update, std::move(settings), call.shell->events().shared_from_this(),
                                         call.window->view_id, *channel, call.shell->executable(), then_install,
                                         std::move(call.reply), 0, {}});
  auto send = [s](const Json& message) { s->events->send(s->view_id, s->channel, write_json(message)); };
  Fetch::start(
      s->update->url, s->update->headers, s->update->timeout_seconds,
      {[s, send](guint status, goffset length) {
         s->status = status;
         if (status != SOUP_STATUS_OK) return false;
         send(Json{{"event", "Started"}, {"data", {{"contentLength", length > 0 ? Json(length) : Json(nullptr)}}}});
         return true;
       },
       [s, send](GBytes* chunk) {
         gsize size = 0;
         const auto* data = static_cast<const char*>(g_bytes_get_data(chunk, &size));
         s->bytes.append(data, size);
         send(Json{{"event", "Progress"}, {"data", {{"chunkLength", size}}}});
         return true;
       },
       [s, send](std::optional<std::string> error) {
         const std::string& url = s->update->url;
         if (error) return s->reply.reject(fmt::format(fmt::runtime(kDownloadFailed), url, *error));
         if (s->status != SOUP_STATUS_OK) {
           return s->reply.reject(fmt::format(fmt::runtime(kDownloadStatus), url, s->status));
         }
         send(Json{{"event", "Finished"}});
         // Nothing unverified is kept, let alone installed.
         auto verified = verify_minisign(s->settings->key, s->update->signature, s->bytes);
         if (!verified) return s->reply.reject(fmt::format(fmt::runtime(kSignatureRefused), verified.error()));
         s->update->verified = std::move(s->bytes);
         if (s->then_install) {
           auto installed = install_package(s->executable, *s->update->verified);
           if (!installed) return s->reply.reject(installed.error());
         }
         s->reply.resolve(nullptr);
       }});
}

void install(OpCall&& call) {
  auto update = update_of(call);
  if (!update) return call.reply.reject(update.error());
  if (!(*update)->verified) return call.reply.reject(kNotDownloaded);
  auto installed = install_package(call.shell->executable(), *(*update)->verified);
  if (!installed) return call.reply.reject(installed.error());
  call.reply.resolve(nullptr);
}

}  // namespace

Plugin updater_plugin() {
  auto settings = std::make_shared<UpdaterSettings>();
  Plugin p{"updater", {}, {}, {}};
  p.init = [settings](Shell&, const Json* section) -> std::expected<void, std::string> {
    auto read = read_settings(section);
    if (!read) return std::unexpected(read.error());
    *settings = std::move(*read);
    return {};
  };
  p.operations["check"] = [settings](OpCall&& call) {
    OpArgs a(call);
    auto target = a.optional_text("target");
    if (!target) return call.reply.reject(target.error());
    auto timeout = a.optional_count("timeout");
    if (!timeout) return call.reply.reject(timeout.error());
    std::vector<std::pair<std::string, std::string>> headers;
    if (!a.member("headers").is_null()) {
      auto map = a.text_map("headers");
      if (!map) return call.reply.reject(map.error());
      headers.assign(map->begin(), map->end());
    }
    auto req = std::make_shared<CheckRequest>();
    req->settings = settings;
    req->current = call.shell->context().package.version.to_string();
    req->target = target->value_or(std::string(kTarget));
    req->headers = std::move(headers);
    if (*timeout) {
      req->timeout_seconds = static_cast<unsigned>(std::max<std::uint64_t>(1, (**timeout + 999) / 1000));
    }
    req->reply = std::move(call.reply);
    req->shell = call.shell;
    check_next(std::move(req));
  };
  p.operations["download"] = [settings](OpCall&& call) { download(std::move(call), settings, false); };
  p.operations["download_and_install"] = [settings](OpCall&& call) { download(std::move(call), settings, true); };
  p.operations["install"] = install;
  return p;
}

}  // namespace velloran
