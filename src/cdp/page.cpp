#include "cdp/page.hpp"

#include <algorithm>
#include <set>

#include "cdp/oneshot.hpp"

namespace asio = boost::asio;
using nlohmann::json;

namespace dalu::cdp {

// One navigation in flight: waits for the main frame's load event of its loader.
struct Page::Watch {
  std::mutex mutex;
  std::optional<std::string> loader_id;
  std::set<std::string> early_loads;  // loads seen before the navigate answer named its loader
  std::shared_ptr<Oneshot<Expected<void, std::string>>> done = std::make_shared<Oneshot<Expected<void, std::string>>>();
  // Fires when the main frame navigates within its document (fragment, history API).
  std::shared_ptr<Oneshot<bool>> same_document = std::make_shared<Oneshot<bool>>();
};

namespace {

std::string string_member(const json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string frame_url(const json& frame) { return string_member(frame, "url") + string_member(frame, "urlFragment"); }

// Commands the browser handles without the page's renderer: a crashed page still takes them
// (a navigation is what brings it back).
bool works_without_renderer(std::string_view method) {
  return method == "Page.navigate" || method == "Page.stopLoading" || method == "Page.close";
}

// The limit of the stop that ends a navigation which ran out of time.
constexpr std::chrono::seconds kStopLimit{5};

}  // namespace

Page::Page(std::shared_ptr<Connection> connection, asio::any_io_executor ex, std::string target_id,
           std::string session_id)
    : connection_(std::move(connection)),
      ex_(ex),
      target_id_(std::move(target_id)),
      session_id_(std::move(session_id)),
      main_frame_(target_id_),  // a page target's main frame carries the target's id
      url_("about:blank"),
      dom_lock_(std::make_unique<AsyncRwLock>(ex)) {}

Page::~Page() { connection_->unsubscribe(session_id_); }

asio::awaitable<Expected<std::shared_ptr<Page>, CdpError>> Page::open(std::shared_ptr<Connection> connection,
                                                                     asio::any_io_executor ex, Viewport viewport,
                                                                     std::optional<std::string> blank_tab) {
  std::string target_id;
  if (blank_tab) {
    target_id = std::move(*blank_tab);
  } else {
    // A window of its own: headless Chromium renders only the front tab of a window, so a page
    // sharing a window with a newer one would never paint and could not be captured.
    json create_params = {{"url", "about:blank"}, {"newWindow", true}};
    Reply created = co_await connection->call("Target.createTarget", std::move(create_params));
    if (!created) co_return created.error();
    target_id = string_member(*created, "targetId");
  }

  auto close_target = [&]() -> asio::awaitable<void> {
    json params = {{"targetId", target_id}};
    (void)co_await connection->call("Target.closeTarget", std::move(params));
  };

  json attach_params = {{"targetId", target_id}, {"flatten", true}};
  Reply attached = co_await connection->call("Target.attachToTarget", std::move(attach_params));
  if (!attached) {
    co_await close_target();
    co_return attached.error();
  }
  std::string session_id = string_member(*attached, "sessionId");

  auto page = std::shared_ptr<Page>(new Page(connection, ex, target_id, session_id));
  std::weak_ptr<Page> weak = page;
  connection->subscribe(
      session_id,
      [weak](std::string_view method, const json& params) {
        if (auto p = weak.lock()) p->on_event(method, params);
      },
      [weak](std::string_view reason) {
        if (auto p = weak.lock()) p->on_gone(reason);
      });

  json metrics = {{"width", viewport.width},
                  {"height", viewport.height},
                  {"deviceScaleFactor", 1},
                  {"mobile", false},
                  {"screenOrientation", {{"type", "landscapePrimary"}, {"angle", 90}}}};
  json touch = {{"enabled", false}};
  json lifecycle = {{"enabled", true}};
  const std::pair<const char*, json> setup[] = {
      {"Page.enable", json::object()},
      {"Page.setLifecycleEventsEnabled", lifecycle},
      {"Emulation.setDeviceMetricsOverride", metrics},
      {"Emulation.setTouchEmulationEnabled", touch},
  };
  // Sent together: the browser handles a session's commands in order.
  std::vector<std::shared_ptr<Connection::Ticket>> tickets;
  for (const auto& [method, params] : setup) tickets.push_back(connection->send(method, params, session_id));
  std::optional<CdpError> failed;
  for (auto& ticket : tickets) {
    Reply r = co_await Connection::wait(ticket);
    if (!r && !failed) failed = r.error();
  }
  if (failed) {
    co_await close_target();
    co_return *failed;
  }
  co_return page;
}

asio::awaitable<Reply> Page::call(std::string_view method, json params,
                                  std::optional<std::chrono::steady_clock::duration> timeout) {
  if (detached_.load()) co_return CdpError{std::string(kReceiverGone), std::nullopt};
  co_return co_await Connection::wait(send(method, std::move(params), timeout));
}

std::shared_ptr<Connection::Ticket> Page::send(std::string_view method, json params,
                                               std::optional<std::chrono::steady_clock::duration> timeout) {
  const bool needs_renderer = !works_without_renderer(method);
  auto crash = [] { return CdpError{std::string(kTargetCrashed), std::nullopt}; };
  if (needs_renderer && crashed_.load()) return Connection::refused(crash());
  auto ticket = connection_->send(method, std::move(params), session_id_, timeout);
  // The crash may have been reported while the command went out: the connection fails the
  // commands it holds for the page only after the mark is set, so one of the two ends this one.
  if (needs_renderer && crashed_.load()) Connection::abandon(ticket, crash());
  return ticket;
}

void Page::on_event(std::string_view method, const json& params) {
  if (method == "Page.lifecycleEvent") {
    if (string_member(params, "name") != "load") {
      // fall through to listeners
    } else {
      std::string frame = string_member(params, "frameId");
      std::string loader = string_member(params, "loaderId");
      std::vector<std::shared_ptr<Watch>> finished;
      {
        std::lock_guard lock(mutex_);
        if (frame == main_frame_) {
          for (auto& w : watches_) {
            std::lock_guard wl(w->mutex);
            if (w->loader_id) {
              if (*w->loader_id == loader) finished.push_back(w);
            } else {
              w->early_loads.insert(loader);
            }
          }
        }
      }
      for (auto& w : finished) w->done->complete({});
    }
  } else if (method == "Page.frameNavigated") {
    const json& frame = params.is_object() && params.contains("frame") ? params["frame"] : json();
    if (frame.is_object() && !frame.contains("parentId")) {
      std::lock_guard lock(mutex_);
      main_frame_ = string_member(frame, "id");
      url_ = frame_url(frame);
      // A new document committed: a renderer runs the page again.
      crashed_.store(false);
    }
  } else if (method == "Page.navigatedWithinDocument") {
    std::lock_guard lock(mutex_);
    if (string_member(params, "frameId") == main_frame_) {
      url_ = string_member(params, "url");
      for (auto& w : watches_) w->same_document->complete(true);
    }
  } else if (method == "Inspector.targetCrashed") {
    // Remembered until a document loads again; the navigations waiting for a load end now.
    crashed_.store(true);
    std::vector<std::shared_ptr<Watch>> waiting;
    {
      std::lock_guard lock(mutex_);
      waiting.assign(watches_.begin(), watches_.end());
    }
    for (auto& w : waiting) w->done->complete(unexpected(std::string(kTargetCrashed)));
  }

  std::vector<std::shared_ptr<Listener>> listeners;
  {
    std::lock_guard lock(mutex_);
    for (auto& [token, l] : listeners_) listeners.push_back(l);
  }
  for (auto& l : listeners) (*l)(method, params);
}

void Page::on_gone(std::string_view reason) {
  detached_.store(true);
  std::list<std::shared_ptr<Watch>> watches;
  {
    std::lock_guard lock(mutex_);
    watches.swap(watches_);
  }
  for (auto& w : watches) w->done->complete(unexpected(std::string(reason)));
}

asio::awaitable<Expected<void, std::string>> Page::navigate(std::string url) {
  const auto deadline = std::chrono::steady_clock::now() + Connection::command_timeout();
  // The watch exists before the command is sent, so no load event can slip past it.
  auto watch = std::make_shared<Watch>();
  {
    std::lock_guard lock(mutex_);
    watches_.push_back(watch);
  }
  auto forget = [&] {
    std::lock_guard lock(mutex_);
    watches_.remove(watch);
  };

  json params = {{"url", std::move(url)}};
  Reply reply = co_await call("Page.navigate", std::move(params), deadline - std::chrono::steady_clock::now());
  if (!reply) {
    forget();
    if (reply.error().message == kTimedOut) co_await stop_loading();
    co_return unexpected(reply.error().message);
  }
  if (auto it = reply->find("errorText"); it != reply->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
    forget();
    co_return unexpected(it->get<std::string>());
  }
  std::string loader = string_member(*reply, "loaderId");
  if (loader.empty()) {
    // Same-document navigation: nothing loads. The URL change may trail the answer by a moment;
    // wait for it briefly so the page's URL is current when we return.
    auto remaining = std::min<std::chrono::steady_clock::duration>(deadline - std::chrono::steady_clock::now(),
                                                                   std::chrono::seconds(1));
    if (remaining > std::chrono::steady_clock::duration::zero())
      (void)co_await wait_for(watch->same_document, ex_, remaining, false);
    forget();
    co_return Expected<void, std::string>();
  }
  bool already = false;
  {
    std::lock_guard wl(watch->mutex);
    watch->loader_id = loader;
    already = watch->early_loads.count(loader) > 0;
  }
  if (already) watch->done->complete({});

  auto remaining = deadline - std::chrono::steady_clock::now();
  if (remaining < std::chrono::steady_clock::duration::zero()) remaining = std::chrono::steady_clock::duration::zero();
  auto result = co_await wait_for(watch->done, ex_, remaining,
                                  Expected<void, std::string>(unexpected(std::string(kTimedOut))));
  forget();
  if (!result && result.error() == kTimedOut) co_await stop_loading();
  co_return result;
}

asio::awaitable<void> Page::stop_loading() {
  // Until the navigation ends, the browser holds every command for the page's renderer.
  (void)co_await call("Page.stopLoading", json::object(), std::min<std::chrono::steady_clock::duration>(
                                                               kStopLimit, Connection::command_timeout()));
}

asio::awaitable<Expected<void, CdpError>> Page::close(std::optional<std::chrono::steady_clock::duration> limit) {
  Reply r = co_await call("Page.close", json::object(), limit);
  if (!r && r.error().code == -32000) {
    // After a failed navigation the session is no longer on an active page, and Page.close is
    // refused; the tab itself can still be closed as a target.
    json params = {{"targetId", target_id_}};
    r = co_await connection_->call("Target.closeTarget", std::move(params), {}, limit);
  }
  if (!r) co_return r.error();
  // The tab is going: nothing sent from now on would be answered.
  on_gone(kReceiverGone);
  co_return Expected<void, CdpError>();
}

std::string Page::url() const {
  std::lock_guard lock(mutex_);
  return url_;
}

std::uint64_t Page::add_listener(Listener listener) {
  std::lock_guard lock(mutex_);
  auto token = next_listener_++;
  listeners_.emplace_back(token, std::make_shared<Listener>(std::move(listener)));
  return token;
}

void Page::remove_listener(std::uint64_t token) {
  std::lock_guard lock(mutex_);
  listeners_.remove_if([&](const auto& entry) { return entry.first == token; });
}

}  // namespace dalu::cdp
