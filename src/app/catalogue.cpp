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
#include "vault/secret_commands.hpp"
#include "web_fetch/web_fetch.hpp"

namespace velloran {
namespace {

constexpr Runs in_place = Runs::in_place;
constexpr Runs task = Runs::task;

using HasSecret = Signature<"has_secret", in_place, Text<"key">>;
using SetSecret = Signature<"set_secret", in_place, Text<"key">, Text<"value">>;
using HasProviderKey = Signature<"has_provider_key", in_place, Text<"provider">>;
using SetProviderKey = Signature<"set_provider_key", in_place, Text<"provider">, Text<"key">>;
using CorvekAuthToken = Signature<"corvek_auth_token", in_place>;
using DiskFree = Signature<"disk_free", in_place>;
using OsVersion = Signature<"os_version", in_place>;
using ReadWorkflowFile = Signature<"read_workflow_file", in_place, Text<"path">>;
using WriteWorkflowFile = Signature<"write_workflow_file", in_place, Text<"path">, Text<"content">>;
using PrepareDeployWorkspace = Signature<"prepare_deploy_workspace", in_place, App, Text<"target">>;
using LlmProxyStream = Signature<"llm_proxy_stream", task, App, Text<"requestId">, Text<"provider">, Text<"url">,
                                 TextMapArg<"headers">, Text<"body">>;
using CancelLlmStream = Signature<"cancel_llm_stream", in_place, Text<"requestId">>;
using ListProviderModels = Signature<"list_provider_models", task, Text<"provider">>;
using ListBedrockModels = Signature<"list_bedrock_models", task, Text<"region">>;
using ListBedrockInferenceProfiles = Signature<"list_bedrock_inference_profiles", task, Text<"region">>;
using OllamaStatusCommand = Signature<"ollama_status", task, OptionalText<"baseUrl">>;
using OllamaPull = Signature<"ollama_pull", task, App, Text<"requestId">, Text<"model">, OptionalText<"baseUrl">>;
using OllamaInstall = Signature<"ollama_install", task, App, Text<"requestId">>;
using OllamaCancelPull = Signature<"ollama_cancel_pull", in_place, Text<"requestId">>;
using SqlQuery = Signature<"sql_query", task, OptionalText<"connectionId">, TextList<"secretKeys">,
                           Record<"request", SqlRequestDto, &decode_sql_request>>;
using DataRequest =
    Signature<"data_request", task, OptionalText<"connectionId">, TextList<"secretKeys">,
              OptionalRecord<"auth", AuthDto, &decode_auth>, Record<"request", DataRequestDto, &decode_data_request>>;
using McpConnect = Signature<"mcp_connect", in_place, Text<"serverId">, Text<"command">, TextList<"args">,
                             TextList<"envKeys">, OptionalText<"presetId">>;
using McpCall = Signature<"mcp_call", in_place, Text<"serverId">, Text<"name">, Text<"argumentsJson">>;
using McpDisconnect = Signature<"mcp_disconnect", in_place, Text<"serverId">>;
using GetMcpBearer = Signature<"get_mcp_bearer", in_place, Text<"serverId">, Text<"authKey">, OptionalText<"presetId">>;
using OAuthLoopbackStart = Signature<"oauth_loopback_start", in_place, OptionalPort<"preferredPort">>;
using OAuthLoopbackWait = Signature<"oauth_loopback_wait", task, Text<"listenerId">>;
using OAuthLoopbackCancel = Signature<"oauth_loopback_cancel", in_place, Text<"listenerId">>;
using HttpRequest =
    Signature<"http_request", task, Text<"url">, Text<"method">, TextMapArg<"headers">, OptionalText<"body">>;
using RunStreamedCommand = Signature<"run_streamed_command", task, App, Text<"requestId">, Text<"cwd">, Text<"program">,
                                     TextList<"args">, OptionalText<"stdinData">>;
using WebFetch = Signature<"web_fetch", task, Text<"url">, OptionalCount<"maxBytes">>;
using DecisionEvaluate = Signature<"decision_evaluate", task, Text<"body">>;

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
    bound<LlmProxyStream, &llm_proxy_stream, OnArrival<&register_stream, Text<"requestId">>>(),
    bound<CancelLlmStream, &cancel_llm_stream>(),
    bound<ListProviderModels, &list_provider_models>(),
    bound<ListBedrockModels, &list_bedrock_models>(),
    bound<ListBedrockInferenceProfiles, &list_bedrock_inference_profiles>(),
    bound<OllamaStatusCommand, &ollama_status>(),
    bound<OllamaPull, &ollama_pull, OnArrival<&register_pull, Text<"requestId">>>(),
    bound<OllamaInstall, &ollama_install, OnArrival<&claim_install>>(),
    bound<OllamaCancelPull, &ollama_cancel_pull>(),
    bound<SqlQuery, &sql_query>(),
    bound<DataRequest, &data_request>(),
    bound<McpConnect, &mcp_connect>(),
    bound<McpCall, &mcp_call>(),
    bound<McpDisconnect, &mcp_disconnect>(),
    bound<GetMcpBearer, &get_mcp_bearer>(),
    bound<OAuthLoopbackStart, &oauth_loopback_start>(),
    bound<OAuthLoopbackWait, &oauth_loopback_wait>(),
    bound<OAuthLoopbackCancel, &oauth_loopback_cancel>(),
    bound<HttpRequest, &http_request>(),
    bound<RunStreamedCommand, &run_streamed_command>(),
    bound<WebFetch, &web_fetch>(),
    bound<DecisionEvaluate, &decision_evaluate>(),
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
