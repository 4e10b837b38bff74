// Running JavaScript in a page: Runtime.evaluate in the page's default context.
#include <string>
#include <utility>

#include "browser/exception_text.hpp"
#include "browser/page.hpp"
#include "cdp/page.hpp"
#include "jsonread/dump.hpp"

namespace dalu::browser {

using nlohmann::json;

namespace {

// The remote object describing the completion value, or the failure.
Task<Result<json>> run(cdp::Page& page, json params) {
  cdp::Reply reply = co_await page.call("Runtime.evaluate", std::move(params));
  if (!reply) co_return Error::javascript(std::move(reply).error().message);
  json& answer = *reply;
  if (auto it = answer.find("exceptionDetails"); it != answer.end()) {
    co_return Error::javascript(render_exception_details(*it));
  }
  auto result = answer.find("result");
  if (result == answer.end() || !result->is_object()) co_return json::object();
  co_return std::move(*result);
}

json value_or_null(json& remote) {
  auto it = remote.find("value");
  return it == remote.end() ? json() : std::move(*it);
}

}  // namespace

Task<Result<std::string>> PageHandle::evaluate(std::string expression) const {
  json params{{"expression", std::move(expression)}};
  auto remote = co_await run(*page_, std::move(params));
  if (!remote) co_return std::move(remote).error();
  auto it = remote->find("value");
  if (it == remote->end() || it->is_null()) co_return std::string("undefined");
  co_return jsonread::dump_lossy(*it);
}

Task<Result<json>> PageHandle::execute(std::string expression) const {
  json params{{"expression", std::move(expression)}, {"returnByValue", true}};
  auto remote = co_await run(*page_, std::move(params));
  if (!remote) co_return std::move(remote).error();
  co_return value_or_null(*remote);
}

Task<Result<json>> PageHandle::evaluate_async(std::string code) const {
  // The line break before the closing lets code that ends in a // comment still close the body.
  std::string expression = "(async () => { " + code + "\n })()";
  json params{{"expression", std::move(expression)}, {"returnByValue", true}, {"awaitPromise", true}};
  auto remote = co_await run(*page_, std::move(params));
  if (!remote) co_return std::move(remote).error();
  co_return value_or_null(*remote);
}

}  // namespace dalu::browser
