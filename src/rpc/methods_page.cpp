// The methods that move a page, read it, capture it and run scripts in it.
#include <string>
#include <utility>

#include "blocking/blocking.hpp"
#include "browser/screenshot_file.hpp"
#include "rpc/methods.hpp"
#include "rpc/params.hpp"

namespace dalu::rpc {

using browser::PageHandle;
using browser::Task;
using nlohmann::json;

namespace {

// Prepends the prefix inside the caller's moved-in buffer and hands that buffer back instead of
// concatenating into a new string. For example, "data:image/png;base64," and "abc" give
// "data:image/png;base64,abc".
std::string data_url(std::string_view prefix, std::string&& base64) {
  base64.insert(0, prefix);
  return std::move(base64);
}

// The one method that words an unknown browser or page its own way.
Task<Outcome> page_navigate(Call call) {
  // The url is read when the lambda is built, before run_on_page reads browser_id and page_id, and
  // is then moved into navigate. The lambda is mutable so that move is allowed.
  return run_on_page(
      call, [url = call.text("url")](const PageHandle& page) mutable { return page.navigate(std::move(url)); },
      AnswerOk{}, "Browser/page not found: ");
}

Task<Outcome> page_navigate_back(Call call) {
  return run_on_page(call, [](const PageHandle& page) { return page.navigate_back(); });
}

Task<Outcome> page_navigate_forward(Call call) {
  return run_on_page(call, [](const PageHandle& page) { return page.navigate_forward(); });
}

Task<Outcome> page_content(Call call) {
  return run_on_page(call, [](const PageHandle& page) { return page.content(); }, under("content"));
}

Task<Outcome> page_title(Call call) {
  return run_on_page(call, [](const PageHandle& page) { return page.title(); }, under("title"));
}

Task<Outcome> page_url(Call call) {
  // page.url() gives its Result directly, so this coroutine lambda wraps it in a Task to fit the
  // operation shape that run_on_page awaits.
  return run_on_page(
      call, [](const PageHandle& page) -> Task<browser::Result<std::string>> { co_return page.url(); },
      under("url"));
}

Task<Outcome> page_screenshot(Call call) {
  // full_page defaults to false. The answer below returns a Task, so run_on_page awaits it rather
  // than returning it.
  const bool full_page = bool_param(call.params, "full_page").value_or(false);
  return run_on_page(
      call, [full_page](const PageHandle& page) { return page.screenshot_base64(full_page); },
      // A large image is written to a file: off the I/O threads.
      [](std::string base64) -> Task<Outcome> {
        // The reference capture of base64 holds because base64 is a parameter of this coroutine
        // and lives in its frame across the co_await.
        auto shot = co_await blocking::run([&] { return browser::keep_or_save_screenshot(std::move(base64)); });
        // When the image is kept, shot.text is the base64 data and goes back as a PNG data URL
        // under data. When it is saved, shot.text is the file path.
        if (!shot.saved) co_return Outcome::ok(json{{"data", data_url("data:image/png;base64,", std::move(shot.text))}});
        co_return Outcome::ok(json{{"path", std::move(shot.text)},
                                   {"reason", "base64 data exceeded 100KB threshold"},
                                   {"saved_to_file", true}});
      });
}

Task<Outcome> page_screenshot_save(Call call) {
  const bool full_page = bool_param(call.params, "full_page").value_or(false);
  return run_on_page(
      call, [full_page](const PageHandle& page) { return page.screenshot_base64(full_page); },
      // Failures of decoding and writing are answered with their own text, without a prefix. The
      // file is written off the I/O threads.
      [path = text_param(call.params, "path")](std::string base64) mutable -> Task<Outcome> {
        // With a path given, the image is written there and the answer echoes that same path.
        if (path) {
          auto saved = co_await blocking::run([&] { return browser::save_screenshot_to(base64, *path); });
          if (!saved) co_return Outcome::fail(std::move(saved).error().text);
          co_return Outcome::ok(json{{"path", std::move(*path)}});
        }
        // Without a path, save_screenshot_new receives the current epoch milliseconds (0 when
        // epoch_millis gives none), and the answer carries the path it returns.
        const auto millis = browser::epoch_millis().value_or(0);
        auto saved = co_await blocking::run([&] { return browser::save_screenshot_new(base64, millis); });
        if (!saved) co_return Outcome::fail(std::move(saved).error().text);
        co_return Outcome::ok(json{{"path", std::move(*saved)}});
      });
}

Task<Outcome> page_pdf(Call call) {
  // The PDF answer is a plain Outcome, so run_on_page returns it directly. The base64 becomes a
  // data:application/pdf data URL under data.
  return run_on_page(call, [](const PageHandle& page) { return page.pdf_base64(); }, [](std::string base64) {
    return Outcome::ok(json{{"data", data_url("data:application/pdf;base64,", std::move(base64))}});
  });
}

// A script method: the expression, which may be large, is moved into the page operation.
template <class Run>
Task<Outcome> run_script(Call call, Run run) {
  // run is a pointer to a PageHandle member that takes the expression. page.*run calls it on the
  // found page, and its value is answered as {"result": value}.
  return run_on_page(
      call,
      [run, expression = call.text("expression")](const PageHandle& page) mutable {
        return (page.*run)(std::move(expression));
      },
      under("result"));
}

// The three script methods differ only in which PageHandle member runs the expression.
Task<Outcome> js_execute(Call call) { return run_script(call, &PageHandle::execute); }
Task<Outcome> js_evaluate(Call call) { return run_script(call, &PageHandle::evaluate); }
Task<Outcome> js_evaluate_async(Call call) { return run_script(call, &PageHandle::evaluate_async); }

}  // namespace

// Registers the 12 navigation, reading, capture and script arms.
void add_page_methods(ArmTable& table) {
  set_arm(table, MethodId::page_navigate, page_navigate);
  set_arm(table, MethodId::page_navigate_back, page_navigate_back);
  set_arm(table, MethodId::page_navigate_forward, page_navigate_forward);
  set_arm(table, MethodId::page_content, page_content);
  set_arm(table, MethodId::page_title, page_title);
  set_arm(table, MethodId::page_url, page_url);
  set_arm(table, MethodId::page_screenshot, page_screenshot);
  set_arm(table, MethodId::page_screenshot_save, page_screenshot_save);
  set_arm(table, MethodId::page_pdf, page_pdf);
  set_arm(table, MethodId::js_execute, js_execute);
  set_arm(table, MethodId::js_evaluate, js_evaluate);
  set_arm(table, MethodId::js_evaluate_async, js_evaluate_async);
}

}  // namespace dalu::rpc
