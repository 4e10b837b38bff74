#pragma once
// One page (tab) of a browser, reached through its own flattened DevTools session for its whole
// life. Keeps the main frame's URL from frame events and waits for navigations to load.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "cdp/async_lock.hpp"
#include "cdp/connection.hpp"
#include "cdp/viewport.hpp"

namespace dalu::cdp {

class Page : public std::enable_shared_from_this<Page> {
 public:
  // Opens a tab at about:blank in a window of its own, attaches to it and prepares it (page and
  // lifecycle events, the device-metrics override of `viewport`). With `blank_tab`, that existing
  // about:blank tab (alone in the browser's first window) is taken instead of a new one. Being the
  // only tab of its window keeps every page rendering, whichever page came or was used last.
  static boost::asio::awaitable<Expected<std::shared_ptr<Page>, CdpError>> open(
      std::shared_ptr<Connection> connection, boost::asio::any_io_executor ex, Viewport viewport,
      std::optional<std::string> blank_tab = std::nullopt);
  ~Page();

  // A command on this page's session.
  boost::asio::awaitable<Reply> call(std::string_view method, nlohmann::json params = nlohmann::json::object(),
                                     std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt);

  // A command on this page's session, sent without waiting; its answer is awaited with
  // Connection::wait. Commands sent back to back travel together.
  // While the page's renderer is crashed, a command that needs the renderer is not sent: it
  // fails at once with "the page crashed" (the browser would hold it unanswered).
  std::shared_ptr<Connection::Ticket> send(std::string_view method, nlohmann::json params = nlohmann::json::object(),
                                           std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt);

  // Page.navigate, then the wait for the main frame's load event of the new document; one
  // deadline (the command limit) covers both. The error is the browser's errorText or the
  // client's error text. A navigation that runs out of time is stopped, so the page answers
  // again on the document it shows.
  boost::asio::awaitable<Expected<void, std::string>> navigate(std::string url);

  // Page.close on this page's session.
  // Waits at most `limit` for each answer (default: the command limit).
  boost::asio::awaitable<Expected<void, CdpError>> close(
      std::optional<std::chrono::steady_clock::duration> limit = std::nullopt);

  // The main frame's URL as last reported by the browser.
  std::string url() const;

  const std::string& target_id() const { return target_id_; }
  const std::string& session_id() const { return session_id_; }
  boost::asio::any_io_executor executor() const { return ex_; }
  bool attached() const { return !detached_.load(); }
  // The renderer died and no document has been loaded since: a navigation brings the page back.
  bool crashed() const { return crashed_.load(); }

  // Extra event listeners (dialogs, console ...). Called on the reader thread.
  using Listener = std::function<void(std::string_view method, const nlohmann::json& params)>;
  std::uint64_t add_listener(Listener listener);
  void remove_listener(std::uint64_t token);

  // Operations that use DOM node ids hold this for their whole sequence: a new document request
  // invalidates every earlier node id of the session.
  AsyncRwLock& dom_lock() { return *dom_lock_; }

  struct Watch;

 private:
  Page(std::shared_ptr<Connection> connection, boost::asio::any_io_executor ex, std::string target_id,
       std::string session_id);
  void on_event(std::string_view method, const nlohmann::json& params);
  void on_gone(std::string_view reason);
  // Ends the navigation in progress (its own short limit); the outcome does not matter.
  boost::asio::awaitable<void> stop_loading();

  std::shared_ptr<Connection> connection_;
  boost::asio::any_io_executor ex_;
  std::string target_id_;
  std::string session_id_;
  std::atomic<bool> detached_{false};
  std::atomic<bool> crashed_{false};

  mutable std::mutex mutex_;  // main_frame_, url_, watches_, listeners_
  std::string main_frame_;
  std::string url_;
  std::list<std::shared_ptr<Watch>> watches_;
  std::list<std::pair<std::uint64_t, std::shared_ptr<Listener>>> listeners_;
  std::uint64_t next_listener_ = 1;
  std::unique_ptr<AsyncRwLock> dom_lock_;
};

}  // namespace dalu::cdp
