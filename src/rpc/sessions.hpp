#pragma once
// The sessions view: every running browser with its pages and their current URLs. Served straight
// by GET "/api/sessions" (keys in declared order) and as a generic JSON value by the method
// browser_list_sessions (keys ascending).
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace dalu::browser {
class BrowserPool;
}

namespace dalu::rpc {

struct PageInfo {
  std::string page_id;
  std::optional<std::string> url;  // "" when the browser reports none; absent when the read failed
};

struct SessionInfo {
  std::string browser_id;
  std::vector<PageInfo> pages;
};

struct SessionsResponse {
  std::vector<SessionInfo> sessions;
  std::size_t count = 0;
  std::size_t max = 0;

  // Generic JSON value: {"count":..,"max":..,"sessions":[{"browser_id":..,"pages":[{"page_id":..,"url":..}]}]}.
  nlohmann::json to_json() const;
  // Compact text in declared order: {"sessions":[...],"count":..,"max":..}; an absent url is null.
  std::string to_direct_json() const;
};

// Walks the pool: each listed browser is looked up (which refreshes its idle timer) and skipped
// when it is gone by then; likewise each page; a URL that cannot be read stays absent.
std::vector<SessionInfo> collect_sessions(const browser::BrowserPool& pool);

// collect_sessions with the count of what was collected and the pool's browser limit.
SessionsResponse sessions_view(const browser::BrowserPool& pool);

}  // namespace dalu::rpc
