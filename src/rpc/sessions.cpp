/*
 * Takes a snapshot of the browser pool and renders it two ways. collect_sessions walks the pool's
 * listings, and sessions_view adds the count and the limit. The single template to_value fills
 * either an nlohmann::json, whose object keys come out sorted, or an ordered_json, which keeps
 * insertion order, for the direct text form.
 */
#include "rpc/sessions.hpp"

#include "browser/pool.hpp"
#include "jsonread/dump.hpp"

namespace dalu::rpc {

namespace {

// Insertion order here fixes the key order of the direct form: sessions, count, max; page_id
// before url.
template <class Json>
Json to_value(const SessionsResponse& view) {
  Json sessions = Json::array();
  for (const SessionInfo& s : view.sessions) {
    Json pages = Json::array();
    for (const PageInfo& p : s.pages) {
      Json page = Json::object();
      page["page_id"] = p.page_id;
      // A missing url becomes JSON null rather than being left out, so every page object has both
      // keys.
      page["url"] = p.url ? Json(*p.url) : Json(nullptr);
      pages.push_back(std::move(page));
    }
    Json session = Json::object();
    session["browser_id"] = s.browser_id;
    session["pages"] = std::move(pages);
    sessions.push_back(std::move(session));
  }
  Json out = Json::object();
  out["sessions"] = std::move(sessions);
  out["count"] = view.count;
  out["max"] = view.max;
  return out;
}

}  // namespace

nlohmann::json SessionsResponse::to_json() const { return to_value<nlohmann::json>(*this); }

std::string SessionsResponse::to_direct_json() const {
  return jsonread::dump_lossy(to_value<nlohmann::ordered_json>(*this));
}

std::vector<SessionInfo> collect_sessions(const browser::BrowserPool& pool) {
  std::vector<SessionInfo> sessions;
  for (std::string& browser_id : pool.list_browsers()) {
    auto instance = pool.get_browser(browser_id);
    if (!instance) continue;  // destroyed since the listing
    SessionInfo session{std::move(browser_id), {}};
    for (std::string& page_id : instance->list_pages()) {
      auto page = instance->get_page(page_id);
      // A page gone between the listing and the lookup is skipped, so a session may hold fewer
      // pages than were listed.
      if (!page) continue;
      auto url = page->url();
      session.pages.push_back(PageInfo{std::move(page_id), url ? std::optional<std::string>(std::move(*url)) : std::nullopt});
    }
    sessions.push_back(std::move(session));
  }
  return sessions;
}

SessionsResponse sessions_view(const browser::BrowserPool& pool) {
  SessionsResponse view;
  view.sessions = collect_sessions(pool);
  // Counts what was collected, not what was listed: with two browsers listed and one gone by its
  // lookup, count is 1.
  view.count = view.sessions.size();
  view.max = pool.config().max_browsers;
  return view;
}

}  // namespace dalu::rpc
