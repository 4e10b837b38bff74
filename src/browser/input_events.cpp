/*
 * Tracks, for one InputEvents object, whether the page opened a JavaScript dialog and which
 * command is being awaited, in a State shared with a page listener. When a dialog opens, the
 * listener sets the flag and abandons the awaited ticket, so answer returns nothing instead of
 * waiting out the command. answer checks the flag both before and after its wait.
 */
#include "browser/input_events.hpp"

#include <utility>

#include "cdp/page.hpp"

namespace dalu::browser {

struct InputEvents::State {
  std::mutex mutex;
  bool opened = false;
  std::shared_ptr<cdp::Connection::Ticket> waiting;  // the command being awaited
};

InputEvents::InputEvents(std::shared_ptr<cdp::Page> page) : page_(std::move(page)), state_(std::make_shared<State>()) {
  // The listener captures only a weak reference, so an event arriving after the State is gone does
  // nothing.
  std::weak_ptr<State> weak = state_;
  listener_ = page_->add_listener([weak](std::string_view method, const nlohmann::json&) {
    if (method != "Page.javascriptDialogOpening") return;
    auto state = weak.lock();
    if (!state) return;
    std::shared_ptr<cdp::Connection::Ticket> waiting;
    {
      std::lock_guard lock(state->mutex);
      state->opened = true;
      waiting = std::move(state->waiting);
    }
    // Abandoned outside the lock; because the ticket was moved out under the lock, each awaited
    // ticket is abandoned at most once.
    if (waiting) cdp::Connection::abandon(waiting, cdp::CdpError{"JavaScript dialog opened", std::nullopt});
  });
}

InputEvents::~InputEvents() { page_->remove_listener(listener_); }

bool InputEvents::dialog_opened() const {
  std::lock_guard lock(state_->mutex);
  return state_->opened;
}

std::shared_ptr<cdp::Connection::Ticket> InputEvents::start(std::string_view method, nlohmann::json params) {
  return page_->send(method, std::move(params));
}

Task<std::optional<cdp::Reply>> InputEvents::answer(std::shared_ptr<cdp::Connection::Ticket> ticket) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->opened) co_return std::nullopt;
    state_->waiting = ticket;
  }
  cdp::Reply reply = co_await cdp::Connection::wait(ticket);
  {
    std::lock_guard lock(state_->mutex);
    state_->waiting.reset();
    // A dialog that opened while this command was out explains its missing or late answer.
    if (!reply && state_->opened) co_return std::nullopt;
  }
  co_return reply;
}

Task<std::optional<cdp::Reply>> InputEvents::send(std::string_view method, nlohmann::json params) {
  return answer(start(method, std::move(params)));
}

}  // namespace dalu::browser
