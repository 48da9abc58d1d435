// The self-updater: asks the update server whether a newer version exists,
// downloads its package with progress reported on a channel, verifies the
// package's minisign signature against the configured public key, and
// installs it (update_install.hpp). The package goes to a file as it
// arrives, never into memory, and may be at most "maxPackageBytes" of the
// updater's section long (512 MiB unless set), a bound no real package
// meets: a declared length above it is refused at once, and reading stops
// there. Progress reaches only the page that asked for the download: once
// its web view shows another page, the channel's messages are dropped.
#include <algorithm>
#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "glib/handles.hpp"
#include "http/client.hpp"
#include "shell/events.hpp"
#include "shell/minisign.hpp"
#include "shell/plugins.hpp"
#include "shell/update_install.hpp"
#include "util/task_pool.hpp"
#include "util/unicode.hpp"

namespace velloran {
namespace {

// This build's platform, as the endpoint template names it.
constexpr std::string_view kTarget = "linux";
// Together with kTarget, this forms the "{{arch}}" value of the endpoint template and the
// manifest's platform key, e.g. "linux-x86_64".
constexpr std::string_view kArch =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#else
    "unknown";
#endif

// Bounds the manifest body to 1 MiB. A larger body is reported as too large rather than parsed in
// part.
constexpr std::size_t kMaxManifestBytes = 1024 * 1024;
// 512 MiB, that is 536870912 bytes.
constexpr std::uint64_t kDefaultMaxPackageBytes = 512ull << 20;
// Default idle time-out for both the check and the download; a page's "timeout" overrides it.
constexpr std::chrono::milliseconds kDefaultTimeout{30'000};
// Longer than any wait a page means; keeps the time-out's clock arithmetic in range.
constexpr std::chrono::milliseconds kMaxTimeout{24LL * 3600 * 1000};
constexpr std::string_view kUserAgent = "corvek-velloran-updater";

// fmt::runtime format strings: each {} is filled in at the call site, for example with the
// endpoint URL, the status or the cause.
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
constexpr std::string_view kBadChannel = "invalid channel: {}";
constexpr std::string_view kTooLarge = "it is larger than {} bytes";

using Headers = std::vector<std::pair<std::string, std::string>>;

// Filled once by the plugin's init and then only read by the operations, through a shared pointer.
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  MinisignKey key;
  std::uint64_t max_package_bytes = kDefaultMaxPackageBytes;
};

// Made by a check and kept in the shell's resource table under its rid; download and install look
// it up by that rid. `verified` holds the package between a download and its install.
struct Update {
  std::string current_version;
  std::string version;
  Json date;
  Json body;
  Json raw;
  std::string url;
  std::string signature;
  Headers headers;
  std::chrono::milliseconds timeout = kDefaultTimeout;
  std::unique_ptr<UpdateFile> verified;  // the downloaded, verified package
};

// A template "{{target}}-{{arch}}/{{current_version}}" becomes "linux-x86_64/1.2.0" on x86_64 when
// the version is 1.2.0.
std::string fill_template(std::string url, std::string_view current_version, std::string_view target) {
  replace_all(url, "{{target}}", target);
  replace_all(url, "{{arch}}", kArch);
  replace_all(url, "{{current_version}}", current_version);
  return url;
}

// Fails with "the updater section ..." when the section is missing or when any endpoint, the key
// or the bound is unusable.
std::expected<UpdaterSettings, std::string> read_settings(const Json* section) {
  auto bad = [](std::string_view what) { return std::unexpected(fmt::format(fmt::runtime(kBadSection), what)); };
  if (section == nullptr || !section->is_object()) return bad("is missing");
  UpdaterSettings settings;
  const auto endpoints = section->find("endpoints");
  if (endpoints == section->end() || !endpoints->is_array() || endpoints->empty()) return bad("names no endpoint");
  for (const Json& e : *endpoints) {
    if (!e.is_string()) return bad("has an endpoint that is not text");
    // Each endpoint must parse as a URI with an http or https scheme before it is accepted.
    const glib::UriPtr uri(g_uri_parse(e.get_ref<const std::string&>().c_str(), G_URI_FLAGS_NONE, nullptr));
    const bool web = uri && (g_strcmp0(g_uri_get_scheme(uri.get()), "https") == 0 ||
                             g_strcmp0(g_uri_get_scheme(uri.get()), "http") == 0);
    if (!web) return bad(fmt::format("has an endpoint that is not a web address: {}", e.get<std::string>()));
    settings.endpoints.push_back(e.get<std::string>());
  }
  const auto pubkey = section->find("pubkey");
  if (pubkey == section->end() || !pubkey->is_string()) return bad("names no public key");
  auto key = parse_minisign_key(pubkey->get_ref<const std::string&>());
  if (!key) return bad(fmt::format("has an invalid public key: {}", key.error()));
  settings.key = *key;
  if (const auto max = section->find("maxPackageBytes"); max != section->end()) {
    // Negative, fractional and zero bounds are all refused; an absent key keeps 512 MiB.
    if (!max->is_number_unsigned() || max->get<std::uint64_t>() == 0) {
      return bad("has a package bound that is not a positive whole number");
    }
    settings.max_package_bytes = max->get<std::uint64_t>();
  }
  return settings;
}

// ---- HTTP ---------------------------------------------------------------------------

// A GET of the update server. The time-out is one of silence (connecting,
// waiting, between two pieces), so that a large package on a slow line still
// arrives.
http::Request update_request(const std::string& url, const Headers& headers, std::chrono::milliseconds timeout) {
  // The caller's headers go first, and the default User-Agent is added only when none of them
  // names one, in any letter case.
  http::Request request("GET", url);
  for (const auto& [name, value] : headers) request.headers.push_back({name, value});
  const bool named = std::ranges::any_of(headers,
                                         [](const auto& h) { return to_lower_ascii(h.first) == "user-agent"; });
  if (!named) request.headers.push_back({"User-Agent", std::string(kUserAgent)});
  request.idle_timeout = timeout;
  return request;
}

// ---- check --------------------------------------------------------------------------

std::string strip_v(std::string v) { return v.starts_with('v') ? v.substr(1) : v; }

// The manifest: {"version", "notes", "pub_date", "platforms": {"linux-x86_64":
// {"url", "signature"}}}, or the same with "url" and "signature" at the top.
std::expected<Update, std::string> read_manifest(const std::string& endpoint, std::string_view text,
                                                 std::string_view target) {
  // Errors name the endpoint and the cause, using the kBadManifest message.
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
  // A leading 'v' is dropped, so "v1.4.0" is checked and reported as "1.4.0".
  u.version = strip_v(version->get<std::string>());
  if (!SemVer::parse(u.version)) return bad(fmt::format("{} is not a semantic version", u.version));
  const auto notes = m.find("notes");
  // Notes and the date are kept only when they are strings; otherwise they become JSON null.
  u.body = notes != m.end() && notes->is_string() ? *notes : Json(nullptr);
  const auto date = m.find("pub_date");
  u.date = date != m.end() && date->is_string() ? *date : Json(nullptr);
  u.raw = m;
  // Without "platforms", the top-level object itself carries "url" and "signature". With
  // "platforms", it must have an entry for this build's key.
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

// Everything the worker needs, copied out of the call, so the check touches no shell state off the
// main thread.
struct CheckRequest {
  std::shared_ptr<const UpdaterSettings> settings;
  std::string current;
  std::string target;
  Headers headers;
  std::chrono::milliseconds timeout = kDefaultTimeout;
};

// Asks each endpoint in turn until one answers: the update it offers, or none
// when the running version is the newest. Blocks; runs on a worker.
std::expected<std::optional<Update>, std::string> check_endpoints(const CheckRequest& req) {
  // Transport failures, statuses other than 200 or 204, and body read failures move on to the next
  // endpoint, keeping only the last error.
  std::string last_error;
  for (const std::string& endpoint : req.settings->endpoints) {
    const std::string url = fill_template(endpoint, req.current, req.target);
    auto response = http::send(update_request(url, req.headers, req.timeout));
    if (!response) {
      last_error = fmt::format(fmt::runtime(kUnreachable), url, response.error().text);
      continue;
    }
    // No content: the running version is the newest.
    if (response->status() == 204) return std::nullopt;
    if (response->status() != 200) {
      last_error = fmt::format(fmt::runtime(kServerStatus), url, response->status());
      continue;
    }
    auto body = response->read_body(kMaxManifestBytes);
    if (!body) {
      last_error = fmt::format(fmt::runtime(kUnreachable), url, body.error().text);
      continue;
    }
    // An oversized or invalid manifest ends the search with an error instead of trying the
    // remaining endpoints.
    if (body->truncated) return std::unexpected(fmt::format(fmt::runtime(kBadManifest), url, "it is too large"));
    auto update = read_manifest(url, body->bytes, req.target);
    if (!update) return std::unexpected(update.error());
    const auto current = SemVer::parse(req.current);
    const auto offered = SemVer::parse(update->version);
    // Only a strictly newer version is offered: an equal or older one, or a version that does not
    // parse, counts as no update.
    if (!current || !offered || !(*offered > *current)) return std::nullopt;
    update->current_version = req.current;
    update->headers = req.headers;
    update->timeout = req.timeout;
    return std::move(*update);
  }
  return std::unexpected(last_error);
}

// Answers with null when there is no update. Otherwise it answers with the version details and an
// "rid" for the download and install operations.
void check(OpCall&& call, std::shared_ptr<const UpdaterSettings> settings) {
  OpArgs a(call);
  auto target = a.optional_text("target");
  if (!target) return call.reply.reject(target.error());
  auto timeout = a.optional_count("timeout");
  if (!timeout) return call.reply.reject(timeout.error());
  Headers headers;
  if (!a.member("headers").is_null()) {
    auto map = a.text_map("headers");
    if (!map) return call.reply.reject(map.error());
    headers.assign(map->begin(), map->end());
  }
  CheckRequest req;
  req.settings = std::move(settings);
  req.current = call.shell->context().package.version.to_string();
  req.target = target->value_or(std::string(kTarget));
  req.headers = std::move(headers);
  if (*timeout) {
    // A present timeout is kept between 1 ms and one day: 0 becomes 1, and 100000000 becomes
    // 86400000.
    req.timeout = std::chrono::milliseconds(std::clamp<std::uint64_t>(**timeout, 1, kMaxTimeout.count()));
  }
  // The shell is there whenever a posted task runs.
  Shell* shell = call.shell;
  // The network work runs on a pool worker, and the answer is posted back to the main thread,
  // where the resource table and the reply are used.
  TaskPool::shared().spawn([main = shell->main_thread(), shell, req = std::move(req),
                            reply = std::move(call.reply)]() mutable {
    auto found = check_endpoints(req);
    main.post([shell, found = std::move(found), reply = std::move(reply)]() mutable {
      if (!found) return reply.reject(found.error());
      if (!*found) return reply.resolve(nullptr);
      Update& update = **found;
      Json answer{{"currentVersion", update.current_version},
                  {"version", update.version},
                  {"date", update.date},
                  {"body", update.body},
                  {"rawJson", update.raw}};
      answer["rid"] = shell->resources().add(std::make_shared<Update>(std::move(update)));
      reply.resolve(answer);
    });
  });
}

// ---- download and install -------------------------------------------------------------

std::expected<std::uint64_t, std::string> channel_id(const OpArgs& a, std::string_view key) {
  // "__CHANNEL__:42" gives 42. The 12 characters of the marker are cut off, and at most 15 digits
  // are accepted, which keeps std::stoull in range.
  const Json& v = a.member(key);
  if (v.is_string() && v.get_ref<const std::string&>().starts_with("__CHANNEL__:")) {
    const std::string digits = v.get<std::string>().substr(12);
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos && digits.size() < 16) {
      return std::stoull(digits);
    }
  }
  return std::unexpected(a.error(key, fmt::format(fmt::runtime(kBadChannel), write_json(v))));
}

// A missing or null rid, a value above UINT32_MAX, or a handle that holds no Update all give
// kNoSuchUpdate.
std::expected<std::shared_ptr<Update>, std::string> update_of(OpCall& call) {
  auto rid = OpArgs(call).optional_count("rid");
  if (!rid) return std::unexpected(rid.error());
  auto update = *rid && **rid <= UINT32_MAX ? call.shell->resources().get<Update>(static_cast<std::uint32_t>(**rid))
                                            : nullptr;
  if (!update) return std::unexpected(fmt::format(fmt::runtime(kNoSuchUpdate), *rid ? std::to_string(**rid) : "null"));
  return update;
}

// A self-contained copy for the worker. The event hub is held by a shared pointer, so it stays
// alive while the job runs.
struct DownloadJob {
  std::string url;
  Headers headers;
  std::chrono::milliseconds timeout;
  std::string signature;
  MinisignKey key;
  std::uint64_t max_bytes = kDefaultMaxPackageBytes;
  std::filesystem::path executable;
  bool then_install = false;
  std::shared_ptr<EventHub> events;
  ChannelTarget channel;
};

// At most one of the two is expected to matter, except when an install fails: the package is then
// kept along with the error.
struct Downloaded {
  std::unique_ptr<UpdateFile> verified;  // the package, once its signature holds
  std::optional<std::string> error;
};

// Downloads the package into a file beside the executable with progress on
// the channel, verifies it there, and installs it when asked. Blocks; runs
// on a worker.
Downloaded download_package(const DownloadJob& job) {
  // Progress messages go through the event hub to the channel of the view that asked for the
  // download.
  auto send = [&](const Json& message) { job.events->send(job.channel, write_json(message)); };
  auto failed = [&](std::string_view cause) {
    return Downloaded{nullptr, fmt::format(fmt::runtime(kDownloadFailed), job.url, cause)};
  };
  // Files from downloads cut off in earlier runs are cleared before a new file is made.
  remove_update_leftovers(job.executable);
  auto response = http::send(update_request(job.url, job.headers, job.timeout));
  if (!response) return failed(response.error().text);
  if (response->status() != 200) {
    return Downloaded{nullptr, fmt::format(fmt::runtime(kDownloadStatus), job.url, response->status())};
  }
  const auto length = response->content_length();
  const std::string too_large = fmt::format(fmt::runtime(kTooLarge), job.max_bytes);
  // A declared length above the bound is refused before any file is made. Without a declared
  // length, the running count below enforces the bound.
  if (length && *length > job.max_bytes) return failed(too_large);
  auto file = UpdateFile::create(job.executable);
  if (!file) return Downloaded{nullptr, std::move(file.error())};
  send(Json{{"event", "Started"}, {"data", {{"contentLength", length ? Json(*length) : Json(nullptr)}}}});
  std::uint64_t received = 0;
  for (;;) {
    auto chunk = response->next_chunk();
    if (!chunk) return failed(chunk.error().text);
    if (!*chunk) break;
    received += (*chunk)->size();
    // The check comes before the append, so a package over the bound never has its extra chunk
    // written.
    if (received > job.max_bytes) return failed(too_large);
    if (auto written = file->append(**chunk); !written) return Downloaded{nullptr, std::move(written.error())};
    send(Json{{"event", "Progress"}, {"data", {{"chunkLength", (*chunk)->size()}}}});
  }
  // "Finished" reports the end of the transfer only; the signature is checked after it.
  send(Json{{"event", "Finished"}});
  // Nothing unverified is kept, let alone installed.
  auto verified = verify_minisign_file(job.key, job.signature, file->fd());
  // On any failure, the UpdateFile is destroyed here, and its destructor unlinks the partial or
  // unverified file.
  if (!verified) return Downloaded{nullptr, fmt::format(fmt::runtime(kSignatureRefused), verified.error())};
  if (auto finished = file->finish(); !finished) return Downloaded{nullptr, std::move(finished.error())};
  // finish flushes the file only after the signature holds.
  Downloaded out{std::make_unique<UpdateFile>(std::move(*file)), std::nullopt};
  if (job.then_install) {
    if (auto installed = out.verified->install(); !installed) {
      out.error = installed.error();  // kept, so that an install may be tried again
    } else {
      out.verified.reset();
    }
  }
  return out;
}

// The page's call names the Update by its "rid" and the progress channel by "onEvent".
void download(OpCall&& call, std::shared_ptr<const UpdaterSettings> settings, bool then_install) {
  OpArgs a(call);
  auto update = update_of(call);
  if (!update) return call.reply.reject(update.error());
  auto channel = channel_id(a, "onEvent");
  if (!channel) return call.reply.reject(channel.error());
  const Update& u = **update;
  EventHub& events = call.shell->events();
  DownloadJob job{u.url,
                  u.headers,
                  u.timeout,
                  u.signature,
                  settings->key,
                  settings->max_package_bytes,
                  call.shell->executable(),
                  then_install,
                  events.shared_from_this(),
                  events.channel(call.window->view_id, *channel)};
  // The Update is captured by its shared pointer, so the verified file can be attached to it on
  // the main thread when the work is done.
  TaskPool::shared().spawn([main = call.shell->main_thread(), update = *update, job = std::move(job),
                            reply = std::move(call.reply)]() mutable {
    Downloaded done = download_package(job);
    main.post([update = std::move(update), done = std::move(done), reply = std::move(reply)]() mutable {
      // The file is stored before the error is looked at, so a failed install within
      // download_and_install can be retried through "install".
      if (done.verified) update->verified = std::move(done.verified);
      if (done.error) return reply.reject(*done.error);
      reply.resolve(nullptr);
    });
  });
}

// Runs at once on the main thread; after a successful install, `verified` is cleared, so a second
// call is refused with kNotDownloaded.
void install(OpCall&& call) {
  auto update = update_of(call);
  if (!update) return call.reply.reject(update.error());
  if (!(*update)->verified) return call.reply.reject(kNotDownloaded);
  auto installed = (*update)->verified->install();
  if (!installed) return call.reply.reject(installed.error());
  (*update)->verified.reset();
  call.reply.resolve(nullptr);
}

}  // namespace

// Every operation and init share one settings object: init fills it, and the operations read it
// afterwards. A missing or invalid section fails init and, with it, the shell's build.
Plugin updater_plugin() {
  auto settings = std::make_shared<UpdaterSettings>();
  Plugin p{"updater", {}, {}, {}};
  p.init = [settings](Shell& shell, const Json* section) -> std::expected<void, std::string> {
    auto read = read_settings(section);
    if (!read) return std::unexpected(read.error());
    *settings = std::move(*read);
    // What updates cut off in earlier runs left beside the executable.
    remove_update_leftovers(shell.executable());
    return {};
  };
  p.operations["check"] = [settings](OpCall&& call) { check(std::move(call), settings); };
  p.operations["download"] = [settings](OpCall&& call) { download(std::move(call), settings, false); };
  p.operations["download_and_install"] = [settings](OpCall&& call) { download(std::move(call), settings, true); };
  p.operations["install"] = install;
  return p;
}

}  // namespace velloran
