// Links the API library alone: a fresh token of the documented form, an
// endpoint read from an address text, and a server started on a free port
// of loopback that refuses a request without the token.

#include <cstring>

#include "check.h"
#include "zavu/api/client.h"
#include "zavu/api/server.h"

namespace {

void never(void*, const ApiRequest*, std::FILE*, std::FILE*, ApiOutcome* outcome) {
  outcome->status = 1;
}

int every_path(void*, const char*) { return 1; }

}  // namespace

int main() {
  char token[API_TOKEN_LEN + 1] = {};
  consumer_check(
      api_token_new(token, sizeof token, nullptr) == 1 && std::strlen(token) == API_TOKEN_LEN,
      "token");
  ApiServerOptions options{};
  options.listen_address = "/ip4/127.0.0.1/tcp/0";
  options.token = token;
  options.handler = never;
  options.route_check = every_path;
  ApiServer* server = nullptr;
  consumer_check(api_server_start(&options, &server, nullptr) == 1, "start");
  ApiEndpoint endpoint{};
  consumer_check(
      api_endpoint_from_address(api_server_address(server), "wrong", &endpoint, nullptr) == 1,
      "endpoint");
  ApiCallOptions call{"repo/stat", nullptr, 0, nullptr, nullptr, nullptr};
  ApiOutcome outcome{};
  consumer_check(api_call(&endpoint, &call, stdout, &outcome, nullptr, nullptr) == 1 &&
                     outcome.status == 1 && std::strstr(outcome.message, "token") != nullptr,
                 "refused without the token");
  api_server_stop(server, 0);
  return consumer_failures == 0 ? 0 : 1;
}
