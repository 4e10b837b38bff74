#pragma once
// Input events sent to a page one after another, each awaited, with one exception: while a
// JavaScript dialog is open the page answers no input event (nor any script) until the dialog
// closes. The opening of a dialog therefore ends the wait on the event that caused it: the input
// happened, and the caller answers at once instead of after the command limit.
//
//   InputEvents events(page.cdp_ptr());   // for the duration of one gesture
//   auto sent = co_await events.send("Input.dispatchMouseEvent", pressed);
//   if (!sent) ...           // a dialog opened: the press happened
//   else if (!*sent) ...     // the browser refused: (*sent).error().message
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "browser/task.hpp"
#include "cdp/connection.hpp"

namespace dalu::cdp {
class Page;
}

namespace dalu::browser {

class InputEvents {
 public:
  // Starts watching the page for Page.javascriptDialogOpening.
  explicit InputEvents(std::shared_ptr<cdp::Page> page);
  ~InputEvents();  // stops watching
  InputEvents(const InputEvents&) = delete;
  InputEvents& operator=(const InputEvents&) = delete;

  // Sends one command now; its answer is awaited with `answer`. Commands started back to back
  // reach the page in order without waiting for each other.
  std::shared_ptr<cdp::Connection::Ticket> start(std::string_view method, nlohmann::json params);
  // The answer of a started command, or nothing as soon as a dialog opens (also when one opened
  // before).
  Task<std::optional<cdp::Reply>> answer(std::shared_ptr<cdp::Connection::Ticket> ticket);

  // Both in one. After a dialog, the command is still sent, unawaited: events that complete a
  // gesture (a key-up, a button release) go out behind the dialog.
  Task<std::optional<cdp::Reply>> send(std::string_view method, nlohmann::json params);

  bool dialog_opened() const;

 private:
  struct State;
  std::shared_ptr<cdp::Page> page_;
  std::shared_ptr<State> state_;
  std::uint64_t listener_ = 0;
};

}  // namespace dalu::browser
