// The catalogue of the 32 commands: name, where each runs, and its arguments
// in the order they are read. A command answers once its body is bound here.
#include "app/catalogue.hpp"

#include <array>

#include "commands/signature.hpp"
#include "data/data_request.hpp"
#include "decisions/decision_evaluate.hpp"
#include "llm/llm_proxy.hpp"
#include "llm/provider_models.hpp"
#include "mcp/mcp_commands.hpp"
#include "oauth/loopback.hpp"
#include "ollama/ollama_install.hpp"
#include "ollama/ollama_pull.hpp"
#include "ollama/ollama_status.hpp"
#include "process/streamed_command.hpp"
#include "sql/sql_query.hpp"
#include "system/deploy_workspace.hpp"
#include "system/system_commands.hpp"
#include "tools_http/http_request.hpp"
#include "vault/connection_secrets.hpp"
#include "vault/secret_commands.hpp"
#include "web_fetch/web_fetch.hpp"

namespace velloran {
namespace {

constexpr Runs in_place = Runs::in_place;
constexpr Runs at_once = Runs::at_once;
constexpr Runs task = Runs::task;

// What each command touches of the shared state. Two calls keep their
// arrival order when one writes what the other reads or writes
// (commands/touches.hpp); every other pair runs side by side. An in-place
// command is ordered for its whole body, a task command for its start (its
// arrival step, then its OnStart, where it reads what it touches, or the
// bare hand-over to the pool); once running, a task waits for nothing
// else. An arrival step (OnArrival, below) is ordered by what it touches
// alone, before the command waits for what the command touches.
//
// - The vault: the secret and provider-key commands write or read it, and so
//   does every command that reads a stored secret (MCP connect, streams,
//   model lists, SQL, data requests, decisions, the MCP bearer), some only
//   when their arguments name one (TouchesWhen, below).
// - The MCP registry: every MCP command but get_mcp_bearer writes it;
//   mcp_call holds it for its whole request, so tool calls run one at a time
//   and a slow server holds only the MCP calls behind it.
// - The stream, pull and OAuth listener registries: written by the arrival
//   steps of streams and pulls, by oauth_loopback_start and the start of a
//   wait, and by their cancels, which therefore wait only for those quick
//   steps and never for a peer. The cancels run at once: a registry
//   operation each, right where the call arrives when nothing it touches is
//   held.
// - Files: workflow files and the deploy workspace, written by
//   write_workflow_file and prepare_deploy_workspace, read by
//   read_workflow_file and by a streamed command, which may run in the
//   workspace.
constexpr Touches nothing = touches_nothing;
constexpr Shared vault = Shared::vault;
constexpr Shared mcp_servers = Shared::mcp_servers;
constexpr Shared oauth_listeners = Shared::oauth_listeners;
constexpr Shared streams = Shared::streams;
constexpr Shared pulls = Shared::pulls;
constexpr Shared ollama_install_claim = Shared::ollama_install;
constexpr Shared files = Shared::files;

using HasSecret = Signature<"has_secret", in_place, reads(vault), Text<"key">>;
using SetSecret = Signature<"set_secret", in_place, writes(vault), Text<"key">, Text<"value">>;
using HasProviderKey = Signature<"has_provider_key", in_place, reads(vault), Text<"provider">>;
using SetProviderKey = Signature<"set_provider_key", in_place, writes(vault), Text<"provider">, Text<"key">>;
using CorvekAuthToken = Signature<"corvek_auth_token", in_place, reads(vault)>;
using DiskFree = Signature<"disk_free", in_place, nothing>;
using OsVersion = Signature<"os_version", in_place, nothing>;
using ReadWorkflowFile = Signature<"read_workflow_file", in_place, reads(files), Text<"path">>;
using WriteWorkflowFile = Signature<"write_workflow_file", in_place, writes(files), Text<"path">, Text<"content">>;
using PrepareDeployWorkspace = Signature<"prepare_deploy_workspace", in_place, writes(files), App, Text<"target">>;
// Reads of the vault that the arguments decide: a stream fills a key in
// only where its request holds the placeholder; SQL and data requests read
// only the secrets they name; a Bedrock list reads its key only for a
// region it can use; an MCP server reads only the secrets it names.
constexpr auto stream_key = TouchesWhen<reads(vault), &fills_api_key, Text<"url">, TextMapArg<"headers">>{};
constexpr auto named_secrets = TouchesWhen<reads(vault), &names_a_secret, TextList<"secretKeys">>{};
constexpr auto bedrock_key = TouchesWhen<reads(vault), &is_bedrock_region, Text<"region">>{};
constexpr auto mcp_secrets = TouchesWhen<reads(vault), &names_env_keys, TextList<"envKeys">>{};

using LlmProxyStream = Signature<"llm_proxy_stream", task, stream_key, App, Text<"requestId">, Text<"provider">,
                                 Text<"url">, TextMapArg<"headers">, Text<"body">>;
using CancelLlmStream = Signature<"cancel_llm_stream", at_once, writes(streams), Text<"requestId">>;
using ListProviderModels = Signature<"list_provider_models", task, reads(vault), Text<"provider">>;
using ListBedrockModels = Signature<"list_bedrock_models", task, bedrock_key, Text<"region">>;
using ListBedrockInferenceProfiles = Signature<"list_bedrock_inference_profiles", task, bedrock_key, Text<"region">>;
using OllamaStatusCommand = Signature<"ollama_status", task, nothing, OptionalText<"baseUrl">>;
using OllamaPull =
    Signature<"ollama_pull", task, nothing, App, Text<"requestId">, Text<"model">, OptionalText<"baseUrl">>;
using OllamaInstall = Signature<"ollama_install", task, nothing, App, Text<"requestId">>;
using OllamaCancelPull = Signature<"ollama_cancel_pull", at_once, writes(pulls), Text<"requestId">>;
using SqlQuery = Signature<"sql_query", task, named_secrets, OptionalText<"connectionId">, TextList<"secretKeys">,
                           Record<"request", SqlRequestDto, &decode_sql_request>>;
using DataRequest =
    Signature<"data_request", task, named_secrets, OptionalText<"connectionId">, TextList<"secretKeys">,
              OptionalRecord<"auth", AuthDto, &decode_auth>, Record<"request", DataRequestDto, &decode_data_request>>;
using McpConnect = Signature<"mcp_connect", in_place, writes(mcp_servers), Text<"serverId">, Text<"command">,
                             TextList<"args">, TextList<"envKeys">, OptionalText<"presetId">>;
using McpCall =
    Signature<"mcp_call", in_place, writes(mcp_servers), Text<"serverId">, Text<"name">, Text<"argumentsJson">>;
using McpDisconnect = Signature<"mcp_disconnect", in_place, writes(mcp_servers), Text<"serverId">>;
using GetMcpBearer =
    Signature<"get_mcp_bearer", in_place, reads(vault), Text<"serverId">, Text<"authKey">, OptionalText<"presetId">>;
using OAuthLoopbackStart =
    Signature<"oauth_loopback_start", in_place, writes(oauth_listeners), OptionalPort<"preferredPort">>;
using OAuthLoopbackWait = Signature<"oauth_loopback_wait", task, writes(oauth_listeners), Text<"listenerId">>;
using OAuthLoopbackCancel = Signature<"oauth_loopback_cancel", at_once, writes(oauth_listeners), Text<"listenerId">>;
using HttpRequest =
    Signature<"http_request", task, nothing, Text<"url">, Text<"method">, TextMapArg<"headers">, OptionalText<"body">>;
using RunStreamedCommand = Signature<"run_streamed_command", task, reads(files), App, Text<"requestId">, Text<"cwd">,
                                     Text<"program">, TextList<"args">, OptionalText<"stdinData">>;
using WebFetch = Signature<"web_fetch", task, nothing, Text<"url">, OptionalCount<"maxBytes">>;
using DecisionEvaluate = Signature<"decision_evaluate", task, reads(vault), Text<"body">>;

// The arrival steps: a stream's and a pull's registration, the install's
// claim (so that of two installs the first call wins), and the secrets of an
// MCP server's environment.
using StreamArrives = OnArrival<&register_stream, writes(streams), Text<"requestId">>;
using PullArrives = OnArrival<&register_pull, writes(pulls), Text<"requestId">>;
using InstallArrives = OnArrival<&claim_install, writes(ollama_install_claim)>;
using McpSecretsArrive =
    OnArrival<&read_mcp_environment, mcp_secrets, Text<"serverId">, TextList<"envKeys">, OptionalText<"presetId">>;

// The starts: each task reads what it touches of the shared state in its
// ordered start, and the task takes what the start read.
using StreamStarts = OnStart<&prepare_stream, Text<"provider">, Text<"url">, TextMapArg<"headers">, Text<"body">>;
using ProviderListStarts = OnStart<&read_provider_list_key, Text<"provider">>;
using BedrockListStarts = OnStart<&read_bedrock_access, Text<"region">>;
using SecretsStart = OnStart<&read_connection_secrets, OptionalText<"connectionId">, TextList<"secretKeys">>;
using DecisionStarts = OnStart<&read_decision_key, Text<"body">>;
using WaitStarts = OnStart<&take_oauth_listener, Text<"listenerId">>;
using CommandStarts =
    OnStart<&start_streamed_command, Text<"cwd">, Text<"program">, TextList<"args">, OptionalText<"stdinData">>;

// The tasks whose body takes, after what its start gave, fewer of the
// command's arguments than the command reads.
std::expected<OAuthCallbackResult, std::string> oauth_wait_task(UniqueFd listener, const std::string& /*listener_id*/) {
  return wait_for_oauth_callback(std::move(listener), OAuthWaitLimits{});
}
std::expected<StreamedCommandResult, std::string> streamed_command_task(StartedCommand started, AppHandle& app,
                                                                        const std::string& request_id,
                                                                        const std::string& /*cwd*/,
                                                                        const std::string& /*program*/,
                                                                        const std::vector<std::string>& /*args*/,
                                                                        const std::optional<std::string>& stdin_data) {
  return finish_streamed_command(std::move(started), app, request_id, stdin_data);
}

constexpr std::array kCatalogue = {
    bound<HasSecret, &has_secret>(),
    bound<SetSecret, &set_secret>(),
    bound<HasProviderKey, &has_provider_key>(),
    bound<SetProviderKey, &set_provider_key>(),
    bound<CorvekAuthToken, &corvek_auth_token>(),
    bound<DiskFree, &disk_free>(),
    bound<OsVersion, &os_version>(),
    bound<ReadWorkflowFile, &read_workflow_file>(),
    bound<WriteWorkflowFile, &write_workflow_file>(),
    bound<PrepareDeployWorkspace, &prepare_deploy_workspace>(),
    bound<LlmProxyStream, &llm_proxy_stream, StreamArrives, StreamStarts>(),
    bound<CancelLlmStream, &cancel_llm_stream>(),
    bound<ListProviderModels, &list_provider_models, ProviderListStarts>(),
    bound<ListBedrockModels, &list_bedrock_models, BedrockListStarts>(),
    bound<ListBedrockInferenceProfiles, &list_bedrock_inference_profiles, BedrockListStarts>(),
    bound<OllamaStatusCommand, &ollama_status>(),
    bound<OllamaPull, &ollama_pull, PullArrives>(),
    bound<OllamaInstall, &ollama_install, InstallArrives>(),
    bound<OllamaCancelPull, &ollama_cancel_pull>(),
    bound<SqlQuery, &sql_query, SecretsStart>(),
    bound<DataRequest, &data_request, SecretsStart>(),
    bound<McpConnect, &connect_mcp_server, McpSecretsArrive>(),
    bound<McpCall, &mcp_call>(),
    bound<McpDisconnect, &mcp_disconnect>(),
    bound<GetMcpBearer, &get_mcp_bearer>(),
    bound<OAuthLoopbackStart, &oauth_loopback_start>(),
    bound<OAuthLoopbackWait, &oauth_wait_task, WaitStarts>(),
    bound<OAuthLoopbackCancel, &oauth_loopback_cancel>(),
    bound<HttpRequest, &http_request>(),
    bound<RunStreamedCommand, &streamed_command_task, CommandStarts>(),
    bound<WebFetch, &web_fetch>(),
    bound<DecisionEvaluate, &decision_evaluate, DecisionStarts>(),
};
static_assert(kCatalogue.size() == 32);

}  // namespace

std::span<const CommandEntry> command_catalogue() { return kCatalogue; }

const CommandEntry* find_command(std::string_view name) {
  // The names are 8 to 31 bytes long; anything else is no command.
  if (name.size() < 8 || name.size() > 31) return nullptr;
  return find_command_in(kCatalogue, name);
}

bool dispatch_command(Invocation&& inv) { return dispatch_in(kCatalogue, std::move(inv)); }

void invoke_command(Invocation&& inv) { invoke_in(kCatalogue, std::move(inv)); }

}  // namespace velloran
