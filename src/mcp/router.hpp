#pragma once
// The tool registry: tool definitions paired with the handlers that read a call's arguments into
// the tool's request record and run the tool body.
//
//   ToolRouter<Server> r;
//   r.add<tool_index("page_close"), &page_close>();   // Task<ToolResult> page_close(Server&, PageIdRequest)
//   r.add_without_arguments<tool_index("browser_list"), &browser_list>();  // Task<ToolResult>(Server&)
//
// The record a body takes must be the one the catalog names for the tool (checked when compiled);
// registering a tool twice throws std::logic_error, which the service meets when it builds its
// first handler at start-up.
#include <bitset>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "mcp/catalog.hpp"
#include "mcp/record.hpp"
#include "mcp/tool_result.hpp"

namespace dalu::mcp {

template <class T>
using Task = boost::asio::awaitable<T>;

inline constexpr std::string_view kToolNotFound = "tool not found";

// The input schema of a tool without arguments: {"properties":{},"type":"object"}.
const std::shared_ptr<const nlohmann::json>& no_arguments_schema();

namespace router_detail {
template <class F>
struct BodyTraits;
template <class S, class R>
struct BodyTraits<Task<ToolResult> (*)(S&, R)> {
  using Server = S;
  using Record = std::remove_cvref_t<R>;
};
}  // namespace router_detail

template <class Server>
class ToolRouter {
 public:
  using Handler = Task<ToolResult> (*)(Server&, const nlohmann::json* arguments);

  struct Route {
    const ToolSpec* spec;
    std::shared_ptr<const nlohmann::json> schema;
    Handler handler;
  };

  ToolRouter() { routes_.reserve(kToolCatalog.size()); }

  template <std::size_t I, auto Body>
  ToolRouter& add() {
    using Traits = router_detail::BodyTraits<decltype(Body)>;
    using R = typename Traits::Record;
    static_assert(std::is_same_v<typename Traits::Server, Server>);
    static_assert(kToolCatalog[I].record == R::kName, "the tool's body takes another request record");
    insert(I, input_schema<R>(), &call_with_record<R, Body>);
    return *this;
  }

  template <std::size_t I, auto Body>
  ToolRouter& add_without_arguments() {
    static_assert(std::is_same_v<decltype(Body), Task<ToolResult> (*)(Server&)>);
    static_assert(kToolCatalog[I].record.empty(), "the catalog gives this tool a request record");
    insert(I, no_arguments_schema(), &call_without_arguments<Body>);
    return *this;
  }

  // The route of exactly `name` (no case folding, no trimming), or nullptr.
  const Route* find(std::string_view name) const {
    for (const auto& r : routes_) {
      if (r.spec->name == name) return &r;
    }
    return nullptr;
  }

  const std::vector<Route>& routes() const { return routes_; }

  // The `tools` array of a tools/list answer: name, description, inputSchema per tool.
  nlohmann::ordered_json list() const {
    nlohmann::ordered_json tools = nlohmann::ordered_json::array();
    for (const auto& r : routes_) {
      nlohmann::ordered_json def;
      def["name"] = r.spec->name;
      def["description"] = r.spec->description;
      def["inputSchema"] = *r.schema;
      tools.push_back(std::move(def));
    }
    return tools;
  }

  // Looks the tool up and runs its handler; "tool not found" (-32602) for an unknown name.
  Task<ToolResult> call(Server& server, std::string_view name, const nlohmann::json* arguments) const {
    const Route* route = find(name);
    if (route == nullptr) co_return ToolResult::invalid_params(std::string(kToolNotFound));
    co_return co_await route->handler(server, arguments);
  }

 private:
  void insert(std::size_t index, std::shared_ptr<const nlohmann::json> schema, Handler handler) {
    if (present_.test(index)) {
      throw std::logic_error("tool registered twice: " + std::string(kToolCatalog[index].name));
    }
    present_.set(index);
    routes_.push_back(Route{&kToolCatalog[index], std::move(schema), handler});
  }

  template <class R, auto Body>
  static Task<ToolResult> call_with_record(Server& server, const nlohmann::json* arguments) {
    auto read = read_record<R>(arguments);
    if (auto* error = std::get_if<std::string>(&read)) {
      co_return ToolResult::invalid_params(std::string(kDeserializeErrorPrefix) + *error);
    }
    co_return co_await Body(server, std::move(std::get<R>(read)));
  }

  template <auto Body>
  static Task<ToolResult> call_without_arguments(Server& server, const nlohmann::json*) {
    co_return co_await Body(server);
  }

  std::vector<Route> routes_;
  std::bitset<kToolCatalog.size()> present_;
};

}  // namespace dalu::mcp
