#pragma once

#include "platform/shell.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <webkit2/webkit2.h>

namespace twk {

// The script bridge between the page and the program: the bridge script in
// the page (injected/bridge.js), its messages read and answered, the
// replies kept until their commands answer, and the program's events handed
// to the page.
class Bridge {
public:
    // Handles a call; false when no command took it.
    using InvokeHandler = std::function<bool(const Call&)>;
    // One of the title bar's window operations.
    using WindowOperation = std::function<Result<Json>(const std::string&)>;
    // Runs work on the main thread: at once when called there, else queued.
    using ToMain = std::function<void(std::function<void()>)>;
    // Told on the main thread each time a page has its first listener.
    using Listening = std::function<void()>;

    // Puts the bridge script into the program's pages of `content`, whose
    // messages it answers from then on.
    Bridge(WebKitUserContentManager* content, InvokeHandler invoke, WindowOperation window,
           ToMain to_main, Listening listening);
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // The view that shows the page; null once it is gone.
    void attach(WebKitWebView* view) { m_view = view; }

    // Hands a batch of events (EventBatch's JSON list of [channel, payload]
    // pairs) to the page's listeners, in order; on the main thread.
    void deliver_events(const std::string& batch);

private:
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                               WebKitScriptMessageReply* reply, gpointer data);
    void handle_message(JSCValue* value, WebKitScriptMessageReply* reply);

    InvokeHandler m_invoke;
    WindowOperation m_window;
    ToMain m_to_main;
    Listening m_listening;
    WebKitWebView* m_view = nullptr;
};

} // namespace twk
